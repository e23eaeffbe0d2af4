"""A screen smaller than the window's minimum: 1024 x 600 with a 48-px panel along its bottom
edge leaves a work area of 1024 x 552, and the window's minimum height (560) gives way to it, so
that its bottom edge stays above the panel, maximised or not.

The panel is a stand-in dock window reserving the strip with _NET_WM_STRUT_PARTIAL; openbox then
publishes the smaller work area in _NET_WORKAREA, as it does for a real task bar."""
from __future__ import annotations

import configparser

import pytest

from lumvex_testkit.processes import end_process, free_port
from lumvex_testkit.product import MIN_HEIGHT, MIN_WIDTH, STRIP_HEIGHT
from lumvex_testkit.waiting import wait_until

SCREEN = (1024, 600)
PANEL = 48
WORK_AREA = (0, 0, 1024, 600 - PANEL)
STRIP = (500, STRIP_HEIGHT // 2)  # in the strip, clear of its buttons

pytestmark = pytest.mark.screen(*SCREEN)


def frame(geometry) -> tuple[int, int, int, int]:
    return geometry.x, geometry.y, geometry.width, geometry.height


def inside(area, geometry) -> bool:
    x, y, width, height = area
    return (geometry.x >= x and geometry.y >= y and geometry.x + geometry.width <= x + width
            and geometry.y + geometry.height <= y + height)


def launch(e2e):
    port = free_port()
    e2e.start_server(port, "found")
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    e2e.wait_page_served("found", port)
    wait_until(lambda: window.opacity() is None, 10, "the window to be fully revealed")
    return shell, window


def toggle_maximised(window, maximised: bool) -> None:
    window.click(*STRIP, count=2)
    wait_until(lambda: window.maximized() == maximised, 10, f"the window {'' if maximised else 'not '}maximised")


def state_file(e2e):
    return e2e.desktop.root / "home" / ".local" / "state" / "lumvex" / "window-state.ini"


def test_with_a_panel_the_window_opens_above_it_and_maximises_into_the_work_area(e2e):
    e2e.desktop.start_panel(PANEL)
    assert e2e.desktop.work_area() == WORK_AREA
    shell, window = launch(e2e)

    # Its own size (1360 x 880) is fitted into the work area, and the minimum height gives way.
    window.wait_geometry(lambda g: frame(g) == WORK_AREA, 10, f"the window to fill the work area {WORK_AREA}")
    assert window.min_size() == (MIN_WIDTH, WORK_AREA[3])

    toggle_maximised(window, True)
    window.wait_geometry(lambda g: frame(g) == WORK_AREA, 10, "the maximised window to fill the work area")
    toggle_maximised(window, False)

    # Made smaller, it stops at the usual minimum width and the work area's height.
    e2e.desktop.xdotool("windowsize", window.wid, "500", "300")
    window.wait_geometry(lambda g: (g.width, g.height) == (MIN_WIDTH, WORK_AREA[3]), 10,
                         "the window to stop at 900 wide and the work area's height")
    window.close()
    assert shell.wait_exit(10) == 0


def test_a_panel_that_appears_while_the_window_is_open_pushes_it_up_and_going_away_restores_the_minimum(e2e):
    shell, window = launch(e2e)
    # Without the panel the screen is taller than the minimum: the usual minimum holds.
    assert window.min_size() == (MIN_WIDTH, MIN_HEIGHT)
    e2e.desktop.xdotool("windowsize", window.wid, "1000", "580")
    e2e.desktop.xdotool("windowmove", window.wid, "10", "15")
    window.wait_geometry(lambda g: frame(g) == (10, 15, 1000, 580), 10, "the window at (10, 15) 1000 x 580")

    panel = e2e.desktop.start_panel(PANEL)
    window.wait_geometry(lambda g: inside(WORK_AREA, g) and g.height == WORK_AREA[3], 10,
                         f"the window moved and shrunk into the work area {WORK_AREA}")
    assert frame(window.geometry()) == (10, 0, 1000, WORK_AREA[3])
    wait_until(lambda: window.min_size() == (MIN_WIDTH, WORK_AREA[3]), 10, "the minimum to give way")

    toggle_maximised(window, True)
    window.wait_geometry(lambda g: frame(g) == WORK_AREA, 10, "the maximised window to fill the work area")

    end_process(panel)
    wait_until(lambda: e2e.desktop.work_area() == (0, 0, *SCREEN), 10, "the work area to be the whole screen")
    wait_until(lambda: window.min_size() == (MIN_WIDTH, MIN_HEIGHT), 10, "the usual minimum to come back")
    window.wait_geometry(lambda g: frame(g) == (0, 0, *SCREEN), 10, "the maximised window to fill the screen")
    window.close()
    assert shell.wait_exit(10) == 0


def test_a_frame_saved_on_a_big_monitor_is_fitted_into_the_work_area_maximised_and_restored(e2e):
    state_file(e2e).parent.mkdir(parents=True)
    state_file(e2e).write_text("[LumvexMain]\nx=700\ny=300\nwidth=1360\nheight=880\nmaximized=true\n")
    e2e.desktop.start_panel(PANEL)
    shell, window = launch(e2e)

    wait_until(window.maximized, 10, "the window to open maximised")
    window.wait_geometry(lambda g: frame(g) == WORK_AREA, 10, "the maximised window to fill the work area")
    toggle_maximised(window, False)
    window.wait_geometry(lambda g: frame(g) == WORK_AREA, 10, "the saved frame, fitted into the work area")

    # What is saved is the frame the window has here, not the big monitor's.
    window.close()
    assert shell.wait_exit(10) == 0
    state = configparser.ConfigParser()
    state.read(state_file(e2e))
    saved = dict(state["LumvexMain"])
    assert (saved["x"], saved["y"], saved["width"], saved["height"], saved["maximized"]) == \
        ("0", "0", "1024", str(WORK_AREA[3]), "false"), saved


@pytest.mark.monitors((1920, 1080), (800, 600))
def test_the_minimum_follows_the_monitor_the_window_is_on(e2e):
    shell, window = launch(e2e)
    assert window.min_size() == (MIN_WIDTH, MIN_HEIGHT)

    # Mostly on the narrow monitor at the right: its width is the minimum's.
    e2e.desktop.xdotool("windowsize", window.wid, "1000", "580")
    e2e.desktop.xdotool("windowmove", window.wid, "1950", "10")
    window.wait_geometry(lambda g: (g.x, g.y) == (1950, 10), 10, "the window on the right monitor")
    wait_until(lambda: window.min_size() == (800, MIN_HEIGHT), 10, "the minimum width to give way to 800")
    e2e.desktop.xdotool("windowsize", window.wid, "500", "300")
    window.wait_geometry(lambda g: (g.width, g.height) == (800, MIN_HEIGHT), 10, "the window to stop at 800 x 560")

    e2e.desktop.xdotool("windowmove", window.wid, "100", "100")
    wait_until(lambda: window.min_size() == (MIN_WIDTH, MIN_HEIGHT), 10, "the usual minimum back on the left monitor")
    window.wait_geometry(lambda g: g.width >= MIN_WIDTH, 10, "the window at least 900 wide again")
    window.close()
    assert shell.wait_exit(10) == 0
