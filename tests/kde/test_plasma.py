"""The shell on KDE Plasma (5.27 or 6): KWin draws no title bar of its own above the shell's strip,
the global hot key goes through the real KDE portal into kglobalaccel, whose press reaches the page
(and on Plasma 6 brings the window to the front), and the window's own corner zone resizes it
under KWin's pointer.

One desktop and one shell serve the whole module (see conftest.py); the tests run in file order.
The page is the desktop test page of the X11 lane (desktop_page_server.py).
"""
from __future__ import annotations

import time
from pathlib import Path

import pytest

from lumvex_testkit.desktop_page import DesktopPage

from lumvex_testkit.kde import CTRL_ALT_SPACE, OtherWindow
from lumvex_testkit.product import APP_ID, CONTENT_HEIGHT, CONTENT_WIDTH, MIN_HEIGHT, MIN_WIDTH
from lumvex_testkit.waiting import nothing_happens, wait_until
from lumvex_testkit.wayland import activation_requests

SHORTCUT_ID = "focus-search"
SHORTCUT_DESCRIPTION = "Zobraziť Lumvex a hľadať"


def shell_tmp(kde) -> Path:
    """The shell's TMPDIR: where it writes KWin's script."""
    return kde.desktop.root / "shell-tmp"


@pytest.fixture(scope="module")
def page(kde) -> DesktopPage:
    # The shell's diagnostics say what the portal answered; the protocol log shows whether it
    # asks KWin to activate its window, and with which token.
    shell_tmp(kde).mkdir()
    kde.desktop._own(shell_tmp(kde))
    return DesktopPage(kde, shell_env={"G_MESSAGES_DEBUG": "Lumvex", "WAYLAND_DEBUG": "client",
                                       "TMPDIR": str(shell_tmp(kde))})


@pytest.fixture(scope="module")
def other_window(kde, page):
    window = OtherWindow(kde.desktop)
    yield window
    window.stop()


def binding_verdicts(page) -> list[str]:
    """The shell's diagnostics on what the portal bound (GLib prints them to standard output)."""
    return [line for line in page.shell.output().splitlines() if "global shortcut portal: shortcut" in line]


def shell_window(kde, page) -> dict:
    return wait_until(lambda: kde.desktop.view(pid=page.shell.pid), 10, "KWin to list the shell's window")


def test_the_window_has_no_title_bar_of_kwins_and_the_applications_identity(kde, page):
    window = shell_window(kde, page)
    assert window["app_id"] == APP_ID, window
    # KWin's frame is the content alone: no title bar of KWin's above the strip (KWin's
    # noBorder stays false for a window that decorates itself, so the size is what tells).
    assert (window["rect"]["width"], window["rect"]["height"]) == (CONTENT_WIDTH, CONTENT_HEIGHT), window


def test_hot_key_is_held_by_kglobalaccel_and_its_press_focuses_the_search(kde, page, other_window):
    desktop = kde.desktop
    page.post({"type": "hotkey", "on": True})
    held = wait_until(lambda: [s for s in desktop.holders_of(CTRL_ALT_SPACE) if s["action"] == SHORTCUT_ID], 20,
                      "kglobalaccel to hold Control+Alt+Space for the shell's shortcut")
    assert len(held) == 1, held
    assert held[0]["description"] == SHORTCUT_DESCRIPTION, held
    verdicts = wait_until(lambda: binding_verdicts(page), 10, "the shell's verdict on the binding")
    assert "shortcut bound" in verdicts[0], verdicts

    other_window.focus()
    before = len(activation_requests(page.shell))
    desktop.invoke_shortcut(held[0]["component"], SHORTCUT_ID)
    focus = page.wait_report("focus")
    assert focus["active"] == "search"

    if desktop.kwin_version >= 6:
        # Plasma 6 sends the press without an activation token too, and KWin refuses the shell's
        # own; the shell then has KWin's scripting make its window the active one.
        wait_until(lambda: shell_window(kde, page)["focused"], 10, "the window to come to the front")
        assert desktop.focused_app_id() == APP_ID
        # ... through the script (GTK's own token was refused), as the shell's diagnostics say.
        wait_until(lambda: [line for line in page.shell.output().splitlines() if "raised after KWin's script" in line],
                   10, "the shell's diagnostics on KWin's script")
        # The script's private folder is gone once KWin has unloaded it.
        wait_until(lambda: not list(shell_tmp(kde).iterdir()), 10, "the shell to remove KWin's script")
    else:
        # Plasma 5.27 passes no activation token with the press: KWin does not hand the focus
        # over, it marks the window as wanting attention.
        wait_until(lambda: shell_window(kde, page)["demands_attention"], 10, "the window to want attention")
        assert nothing_happens(lambda: shell_window(kde, page)["focused"], seconds=1.5), \
            "the window took the focus without an activation token"
        assert desktop.focused_app_id() == OtherWindow.APP_ID
    print(f"activation requests on the press: {activation_requests(page.shell)[before:]}")


def test_hot_key_switched_off_and_on_again_still_works(kde, page):
    """Plasma 5.27 keeps a closed session's shortcut in kglobalaccel, key and all: off must stop
    the presses reaching the page, and on again must get the key back rather than lose it to
    the earlier session."""
    desktop = kde.desktop
    page.post({"type": "hotkey", "on": False})
    page.ready_round_trip()
    focus_reports = len(page.reports("focus"))
    for held in desktop.holders_of(CTRL_ALT_SPACE):
        desktop.invoke_shortcut(held["component"], held["action"])
    page.ready_round_trip()
    assert nothing_happens(lambda: len(page.reports("focus")) > focus_reports, seconds=1.5), \
        "a press reached the page with the hot key off"

    earlier = len(binding_verdicts(page))
    page.post({"type": "hotkey", "on": True})
    verdicts = wait_until(lambda: binding_verdicts(page)[earlier:], 20, "the shell's verdict on the new binding")
    assert "shortcut bound" in verdicts[0], verdicts
    held = [s for s in desktop.holders_of(CTRL_ALT_SPACE) if s["action"] == SHORTCUT_ID]
    assert len(held) == 1, held
    desktop.invoke_shortcut(held[0]["component"], SHORTCUT_ID)
    page.wait_report("focus", after=focus_reports)


def drag_corner(kde, page, step: tuple[int, int], count: int = 4) -> dict:
    """Presses 4 px inside the window's bottom right corner (its corner zone reaches further), moves
    the pointer `count` times by `step` with a pause after each, as a hand does, and releases it.
    Returns KWin's frame once it has stayed put after the release."""
    rect = shell_window(kde, page)["rect"]
    x, y = rect["x"] + rect["width"] - 4, rect["y"] + rect["height"] - 4
    pointer = kde.desktop.pointer
    pointer.move_to(x + 1, y)
    pointer.move_to(x, y)
    pointer.press()
    try:
        for i in range(1, count + 1):
            time.sleep(0.1)
            pointer.move_to(x + step[0] * i, y + step[1] * i)
        time.sleep(0.1)
    finally:
        pointer.release()
    readings = []

    def settled():
        readings.append(shell_window(kde, page)["rect"])
        return readings[-1] if len(readings) >= 4 and all(r == readings[-1] for r in readings[-4:]) else None
    return wait_until(settled, 10, "the window's frame to settle after the drag", interval=0.1)


def test_dragging_the_bottom_right_corner_resizes_the_window_down_to_the_minimum_size(kde, page):
    # KWin draws no border of its own around the window: only the shell's corner zone can start
    # the resize. The top left corner stays where it is. The window is brought to the front first:
    # another program's window, opened by an earlier test, may lie over the corner.
    window = shell_window(kde, page)
    kde.desktop.activate(window["id"])
    wait_until(lambda: shell_window(kde, page)["focused"], 10, "the shell's window to be in front")
    start = window["rect"]
    grown = drag_corner(kde, page, (20, 8))
    assert grown == {**start, "width": start["width"] + 80, "height": start["height"] + 32}, (start, grown)

    least = drag_corner(kde, page, (-150, -100))
    assert least == {**start, "width": MIN_WIDTH, "height": MIN_HEIGHT}, (start, least)
