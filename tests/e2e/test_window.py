"""The main window as the window manager and the user see it: geometry, fade-in, drag strip,
maximise and the frame kept across runs.

The page comes from a server that the test runs itself on a free port (LUMVEX_PORT), so every
test here is independent of the fixed candidate ports.
"""
from __future__ import annotations

import configparser
import signal
import time

import pytest

from lumvex_testkit.processes import free_port
from lumvex_testkit.product import CONTENT_HEIGHT, CONTENT_WIDTH, MIN_HEIGHT, MIN_WIDTH, STRIP_HEIGHT, WINDOW_TITLE
from lumvex_testkit.waiting import wait_until
from lumvex_testkit.x11 import SCREEN_HEIGHT, SCREEN_WIDTH

STRIP_Y = STRIP_HEIGHT // 2
STRIP_X = 500  # in the strip, clear of its buttons at either end
APP_ID = "org.lumvex.Lumvex"


def start_on_found_server(e2e, **server_config):
    port = free_port()
    server = e2e.start_server(port, "found", **server_config)
    bundle = e2e.bundle(version="1.0.0")
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    return server, bundle, shell, port


def shown(e2e, shell, port):
    """The window once the start page has loaded and the fade-in is over."""
    window = shell.wait_window()
    e2e.wait_page_served("found", port)
    wait_until(lambda: window.opacity() is None, 10, "the window to be fully revealed")
    return window


def page_mousedowns(server) -> list[dict]:
    return [r for r in server.requests() if r["path"].startswith("/e2e/mousedown")]


def mousedown_y(request: dict) -> int:
    return int(request["path"].split("y=")[1].split("&")[0])


def mousedown_points(server) -> list[tuple[int, int]]:
    """Where the page saw its mouse-downs, in window coordinates, sorted."""
    return sorted((int(r["path"].split("x=")[1].split("&")[0]), mousedown_y(r)) for r in page_mousedowns(server))


def test_window_is_undecorated_centred_and_keeps_its_minimum_size(e2e):
    _, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)

    assert window.title() == WINDOW_TITLE
    assert window.prop("WM_CLASS").strip() == f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"'
    assert window.frame_extents() in (None, [0, 0, 0, 0]), "no window manager decoration"
    geometry = window.geometry()
    assert (geometry.width, geometry.height) == (CONTENT_WIDTH, CONTENT_HEIGHT)
    assert abs(geometry.x - (SCREEN_WIDTH - CONTENT_WIDTH) // 2) <= 1
    assert abs(geometry.y - (SCREEN_HEIGHT - CONTENT_HEIGHT) // 2) <= 1
    assert window.min_size() == (MIN_WIDTH, MIN_HEIGHT)

    e2e.desktop.xdotool("windowsize", window.wid, "1000", "700")
    window.wait_geometry(lambda g: (g.width, g.height) == (1000, 700), 10, "the window to take 1000x700")
    e2e.desktop.xdotool("windowsize", window.wid, "500", "300")
    window.wait_geometry(lambda g: (g.width, g.height) == (MIN_WIDTH, MIN_HEIGHT), 10,
                         "the window to stop at its minimum size")

    # The strip follows the narrowed window's right edge: its close button, the last one there,
    # closes the window and so quits the shell.
    close = (MIN_WIDTH - 22, STRIP_Y)
    dark = lambda p: max(p) < 120

    def close_button_drawn():
        image = e2e.desktop.pixels(window.wid)
        return image.count(dark, (close[0] - 10, close[1] - 10, close[0] + 10, close[1] + 10)) > 3

    wait_until(close_button_drawn, 10, "the close button at the right end of the narrowed strip")
    window.click(*close)
    assert shell.wait_exit(15) == 0


def test_fade_in_starts_when_the_page_has_loaded(e2e):
    release = e2e.root / "release-page"
    server, _, shell, port = start_on_found_server(e2e, page_release_file=str(release))
    window = shell.wait_window()
    spy = e2e.spy(window)
    wait_until(lambda: server.requests("/"), 20, "the start page request")

    # The page is held back: the window must stay transparent meanwhile.
    time.sleep(0.5)
    assert spy.values() and set(spy.values()) == {0.0}, spy.values()
    released = time.monotonic()
    release.touch()

    gone = spy.wait_gone(10)
    fade_start = spy.first_time(lambda v: v is None or v > 0)
    assert fade_start >= released
    assert fade_start - released < 1.5, f"fade began {fade_start - released:.2f} s after the page was released"
    assert fade_start - window.mapped_at < 2.2, "the page load, not the 2.5 s timer, must start the fade"
    steps = [v for v in spy.values() if v is not None and 0 < v < 1]
    assert steps, f"the opacity jumped instead of fading: {spy.values()}"
    assert steps == sorted(steps), "the fade only rises"
    assert gone - fade_start < 1.5


def test_fade_in_after_two_and_a_half_seconds_when_the_page_never_loads(e2e):
    release = e2e.root / "release-page"
    server, _, shell, port = start_on_found_server(e2e, page_release_file=str(release))
    window = shell.wait_window()
    spy = e2e.spy(window)
    wait_until(lambda: server.requests("/"), 20, "the start page request")

    gone = spy.wait_gone(10)
    fade_start = spy.first_time(lambda v: v is None or v > 0)
    assert fade_start - window.mapped_at >= 2.0, \
        f"faded in {fade_start - window.mapped_at:.2f} s after the window appeared, before the 2.5 s timer"
    assert gone - window.mapped_at <= 5.0
    assert not e2e.records.events("page-served"), "the page was still held when the window appeared"

    # The late page load finds the window revealed: it never turns transparent again.
    release.touch()
    e2e.wait_page_served("found", port)
    changes = len(spy.values())
    time.sleep(1.0)
    assert window.opacity() is None
    assert len(spy.values()) == changes, spy.values()


def test_drag_strip_moves_the_window_and_keeps_mouse_downs_from_the_page(e2e):
    server, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    start = window.geometry()

    window.drag(STRIP_X, STRIP_Y, 150, 100)
    moved = window.wait_geometry(lambda g: (g.x, g.y) != (start.x, start.y), 10, "the window to move")
    window.wait_geometry(lambda g: abs(g.x - start.x - 150) <= 2 and abs(g.y - start.y - 100) <= 2, 5,
                         f"the window to follow the pointer by (150, 100) from {start} (now {moved})")
    assert (window.geometry().width, window.geometry().height) == (start.width, start.height)

    # A click below the strip reaches the page; the drag above did not.
    window.click(STRIP_X, 300)
    wait_until(lambda: page_mousedowns(server), 10, "the page to report the click below the strip")
    assert [mousedown_y(r) for r in page_mousedowns(server)] == [300]


def test_double_click_on_the_strip_toggles_maximise(e2e):
    server, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    # At the screen's top left the strip stays under the pointer whether maximised or not, so every
    # click of a gesture lands in the strip.
    e2e.desktop.xdotool("windowmove", window.wid, "0", "0")
    start = window.wait_geometry(lambda g: (g.x, g.y) == (0, 0), 10, "the window to move to the top left")

    window.click(STRIP_X, STRIP_Y, count=2)
    wait_until(window.maximized, 10, "the window to be maximised")
    window.wait_geometry(lambda g: (g.width, g.height) == (SCREEN_WIDTH, SCREEN_HEIGHT), 10,
                         "the maximised window to fill the screen")

    window.click(STRIP_X, STRIP_Y, count=2)
    wait_until(lambda: not window.maximized(), 10, "the window to be restored")
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (start.x, start.y, start.width, start.height),
                         10, f"the window to return to {start}")

    # A triple click zooms once, on its second click; its third press starts no second zoom.
    window.click(STRIP_X, STRIP_Y, count=3)
    wait_until(window.maximized, 10, "the triple click to maximise")
    time.sleep(0.5)
    assert window.maximized()
    assert not page_mousedowns(server), "mouse-downs in the strip must not reach the page"

    window.click(STRIP_X, 300)
    wait_until(lambda: page_mousedowns(server), 10, "the page to report a click below the strip")


def state_file(e2e):
    return e2e.desktop.root / "home" / ".local" / "state" / "lumvex" / "window-state.ini"


def test_frame_and_maximised_state_are_restored_on_the_next_run(e2e):
    port = free_port()
    e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")
    state_file_dir = state_file(e2e).parent

    first = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shown(e2e, first, port)
    e2e.desktop.xdotool("windowsize", window.wid, "1000", "640")
    e2e.desktop.xdotool("windowmove", window.wid, "123", "77")
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (123, 77, 1000, 640), 10,
                         "the window to take its new frame")
    window.close()
    assert first.wait_exit(10) == 0
    saved = list(state_file_dir.glob("*")) if state_file_dir.exists() else []
    assert saved and any("[LumvexMain]" in f.read_text() for f in saved if f.is_file()), saved

    second = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = second.wait_window()
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (123, 77, 1000, 640), 10,
                         "the saved frame to be restored")
    assert not window.maximized()
    window.click(STRIP_X, STRIP_Y, count=2)
    wait_until(window.maximized, 10, "the window to be maximised")
    second.send(signal.SIGTERM)
    assert second.wait_exit(10) == 0

    third = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = third.wait_window()
    wait_until(window.maximized, 10, "the window to open maximised")
    window.click(STRIP_X, STRIP_Y, count=2)
    wait_until(lambda: not window.maximized(), 10, "the window to be restored")
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (123, 77, 1000, 640), 10,
                         "the window to return to the frame saved before it was maximised")


def test_a_frame_saved_without_a_position_opens_centred_with_its_size(e2e):
    # As a Wayland run saves it: size and state, no position.
    state_file(e2e).parent.mkdir(parents=True)
    state_file(e2e).write_text("[LumvexMain]\nwidth=1000\nheight=640\nmaximized=false\n")
    port = free_port()
    e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")

    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shown(e2e, shell, port)
    centred = ((SCREEN_WIDTH - 1000) // 2, (SCREEN_HEIGHT - 640) // 2)
    placed = window.wait_geometry(lambda g: (g.width, g.height) == (1000, 640) and abs(g.x - centred[0]) <= 1
                                  and abs(g.y - centred[1]) <= 1, 10, f"the saved size, centred at {centred}")
    assert not window.maximized()

    # On X11 the position is known again and saved with the frame.
    window.close()
    assert shell.wait_exit(10) == 0
    state = configparser.ConfigParser()
    state.read(state_file(e2e))
    saved = dict(state["LumvexMain"])
    assert (saved.get("x"), saved.get("y"), saved["width"], saved["height"]) == \
        (str(placed.x), str(placed.y), "1000", "640"), saved


@pytest.mark.monitors((1920, 1080), (1920, 1080))
def test_a_frame_saved_on_the_right_monitor_comes_back_there(e2e):
    monitors = e2e.desktop.tool("xrandr", "--listmonitors")
    assert monitors.startswith("Monitors: 2"), monitors
    port = free_port()
    e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")

    first = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shown(e2e, first, port)
    e2e.desktop.xdotool("windowsize", window.wid, "1000", "640")
    e2e.desktop.xdotool("windowmove", window.wid, "2200", "150")
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (2200, 150, 1000, 640), 10,
                         "the window to move onto the right monitor")
    window.close()
    assert first.wait_exit(10) == 0

    second = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = second.wait_window()
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (2200, 150, 1000, 640), 10,
                         "the frame to come back on the right monitor")

    # Hanging off the right monitor's far corner, it comes back inside that monitor, not the primary.
    e2e.desktop.xdotool("windowmove", window.wid, "3300", "500")
    window.wait_geometry(lambda g: (g.x, g.y) == (3300, 500), 10, "the window to hang off the right monitor")
    window.close()
    assert second.wait_exit(10) == 0

    third = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = third.wait_window()
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (3840 - 1000, 1080 - 640, 1000, 640), 10,
                         "the frame to be fitted into the right monitor")


# -- Resizing with the pointer, from the shell's own zones inside the window's edge: a band this
# deep along the sides, corners this far along both edges (the top corners only a band deep).

RESIZE_BAND, RESIZE_CORNER = 6, 14
W, H = CONTENT_WIDTH, CONTENT_HEIGHT
HOME_FRAME = ((SCREEN_WIDTH - W) // 2, (SCREEN_HEIGHT - H) // 2, W, H)  # where the window opens

# Edge or corner (with its cursor's name, n-resize for north and so on): (press point in the
# window, 3 px inside the edge; pointer movement; expected change of (x, y, width, height)). A
# side follows only the movement across it.
RESIZE_DRAGS = {
    "north-west": ((3, 3), (-120, -40), (-120, -40, 120, 40)),
    "north": ((W // 2, 3), (30, -40), (0, -40, 0, 40)),
    "north-east": ((W - 4, 3), (120, -40), (0, -40, 120, 40)),
    "east": ((W - 4, H // 2), (120, 30), (0, 0, 120, 0)),
    "south-east": ((W - 4, H - 4), (120, 40), (0, 0, 120, 40)),
    "south": ((W // 2, H - 4), (30, 40), (0, 0, 0, 40)),
    "south-west": ((3, H - 4), (-120, 40), (-120, 0, 120, 40)),
    "west": ((3, H // 2), (-120, 30), (-120, 0, 120, 0)),
}


def frame_of(geometry) -> tuple[int, int, int, int]:
    return geometry.x, geometry.y, geometry.width, geometry.height


def put_window(e2e, window, frame=HOME_FRAME):
    x, y, width, height = frame
    e2e.desktop.xdotool("windowsize", window.wid, str(width), str(height))
    e2e.desktop.xdotool("windowmove", window.wid, str(x), str(y))
    window.wait_geometry(lambda g: frame_of(g) == frame, 10, f"the window to take {frame}")


def resize_cursor(edge: str) -> str:
    return "".join(word[0] for word in edge.split("-")) + "-resize"


def resize_mismatches(e2e, window, edges) -> list[str]:
    """Drags from each edge's zone in turn, from the window's opening frame, and describes every
    edge whose zone did not show its resize cursor or whose drag did not change the frame as
    expected."""
    wrong = []
    for edge in edges:
        put_window(e2e, window)
        (dx, dy), (by_x, by_y), change = RESIZE_DRAGS[edge]
        x, y = window.point(dx, dy)
        e2e.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y))
        try:
            wait_until(lambda: e2e.desktop.cursor_name() == resize_cursor(edge), 3, f"{edge}: {resize_cursor(edge)}")
        except AssertionError as error:
            wrong.append(f"{error}, not {e2e.desktop.cursor_name()!r}")
        window.drag(dx, dy, by_x, by_y)
        expected = tuple(a + b for a, b in zip(HOME_FRAME, change))
        try:
            window.wait_geometry(lambda g: frame_of(g) == expected, 5, f"{edge}: the frame {expected}")
        except AssertionError as error:
            wrong.append(str(error))
    return wrong


def test_resize_from_every_edge_and_corner_follows_the_pointer(e2e):
    _, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    wrong = resize_mismatches(e2e, window, RESIZE_DRAGS)
    assert not wrong, "\n".join(wrong)


@pytest.mark.compositor
def test_resize_works_under_a_compositing_manager(e2e):
    _, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    # The shell saw the compositor: it chose the screen's RGBA visual for its translucent window.
    assert "Depth: 32" in e2e.desktop.tool("xwininfo", "-id", window.wid)
    wrong = resize_mismatches(e2e, window, ["south-east", "west", "north"])
    assert not wrong, "\n".join(wrong)


def test_resize_stops_at_the_minimum_size(e2e):
    _, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    x, y, _, _ = HOME_FRAME
    for edge, press, movement, expected in [
            # The opposite edges stay where they were.
            ("south-east", (W - 4, H - 4), (-800, -600), (x, y, MIN_WIDTH, MIN_HEIGHT)),
            ("north-west", (3, 3), (800, 600), (x + W - MIN_WIDTH, y + H - MIN_HEIGHT, MIN_WIDTH, MIN_HEIGHT))]:
        put_window(e2e, window)
        window.drag(*press, *movement)
        window.wait_geometry(lambda g: frame_of(g) == expected, 5, f"{edge}: the minimum size at {expected}")


@pytest.mark.parametrize("state", ["maximized", "fullscreen"])
def test_no_resize_while_maximised_or_full_screen_the_page_gets_the_edge_clicks(e2e, state):
    server, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    wm_state = "maximized_vert,maximized_horz" if state == "maximized" else "fullscreen"
    entered = {"maximized": window.maximized, "fullscreen": lambda: "_NET_WM_STATE_FULLSCREEN" in window.state()}
    full = (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT)
    e2e.desktop.tool("wmctrl", "-i", "-r", window.wid, "-b", f"add,{wm_state}")
    wait_until(entered[state], 10, f"the window to be {state}")
    window.wait_geometry(lambda g: frame_of(g) == full, 10, "the window to fill the screen")

    # Where the zones were, presses are the page's: the right and left edges, the bottom corners.
    presses = [(SCREEN_WIDTH - 3, 500), (2, 500), (SCREEN_WIDTH - 3, SCREEN_HEIGHT - 3), (3, SCREEN_HEIGHT - 3)]
    # The window manager's new frame can come before the shell has taken the new state and put its
    # zones away: each point waits for its zone's resize cursor to be gone (a slow shell, under a
    # sanitizer, once took the first press as a resize).
    for point in presses:
        x, y = window.point(*point)
        e2e.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y))
        wait_until(lambda: not e2e.desktop.cursor_name().endswith("-resize"), 10, f"no resize cursor at {point}")
        window.click(*point)
    wait_until(lambda: len(page_mousedowns(server)) >= len(presses), 10, "the page to report the edge clicks")
    assert mousedown_points(server) == sorted(presses)
    window.drag(SCREEN_WIDTH - 3, SCREEN_HEIGHT - 3, -300, -200)
    time.sleep(1.0)
    assert frame_of(window.geometry()) == full and entered[state]()

    # Back in the normal state, the zones are back.
    e2e.desktop.tool("wmctrl", "-i", "-r", window.wid, "-b", f"remove,{wm_state}")
    window.wait_geometry(lambda g: frame_of(g) == HOME_FRAME, 10, "the window to return to its frame")
    wrong = resize_mismatches(e2e, window, ["south-east"])
    assert not wrong, "\n".join(wrong)


def test_the_resized_frame_is_saved_at_quit(e2e):
    _, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    assert not resize_mismatches(e2e, window, ["north-west"])
    x, y, width, height = (a + b for a, b in zip(HOME_FRAME, RESIZE_DRAGS["north-west"][2]))
    window.activate()
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+q")
    assert shell.wait_exit(10) == 0
    state = configparser.ConfigParser()
    state.read(state_file(e2e))
    saved = dict(state["LumvexMain"])
    assert (saved.get("x"), saved.get("y"), saved.get("width"), saved.get("height")) == \
        (str(x), str(y), str(width), str(height)), saved


def test_resize_zones_take_only_the_edge_band_the_page_and_the_close_button_keep_their_clicks(e2e):
    server, _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    band, corner = RESIZE_BAND, RESIZE_CORNER
    # The innermost pixels of the zones, then the page's pixels right beside them.
    inside = [(W - band, 400), (band - 1, 400), (600, H - band), (W - corner, H - corner), (corner - 1, H - corner)]
    beside = [(W - band - 1, 400), (band, 400), (600, H - band - 1), (W - corner - 1, H - corner - 1),
              (W - corner, H - corner - 1), (corner, H - corner)]
    for point in inside + beside:
        window.click(*point)
    wait_until(lambda: len(page_mousedowns(server)) >= len(beside), 10, "the page to report the clicks beside the zones")
    time.sleep(0.5)
    assert mousedown_points(server) == sorted(beside)
    assert frame_of(window.geometry()) == HOME_FRAME, "a click without a drag resizes nothing"

    # The close button fills the top right corner of the strip, below the corner zone's band: a
    # click there, inside the corner's reach, is the button's.
    window.click(W - 10, 10)
    assert shell.wait_exit(15) == 0
