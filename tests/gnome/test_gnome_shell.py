"""The shell under GNOME Shell 43 on Wayland: GNOME knows the window as the application of its desktop
entry, the window fades in, a click on its notification banner brings it forward, a hot key
request with no global shortcuts on the desktop neither fails nor holds up the page, and the
window's own corner zone resizes it under GNOME's pointer.

Everything here is GNOME's own: its notification service shows the banners and the test clicks
them with the pointer; its portal is the one the shell asks for global shortcuts. A notification of
the shell carries no "default" action under GNOME Shell, so a click on it makes GNOME activate the
application of its desktop entry: the running window, brought forward by GNOME itself (a click that
invokes the action instead reaches the shell without an activation token, and the window stays
behind).
"""
from __future__ import annotations

import time

import pytest

from lumvex_testkit.desktop_page import DesktopPage
from lumvex_testkit.gnome import (BACKGROUND, DESKTOP_ENTRY, PORTAL, SCREEN_HEIGHT, SCREEN_WIDTH, BusMonitor,
                                  OtherWindow)
from lumvex_testkit.image import changed_box
from lumvex_testkit.processes import free_port
from lumvex_testkit.product import APP_ID, MIN_HEIGHT, MIN_WIDTH
from lumvex_testkit.waiting import nothing_happens, wait_until

PAGE = (0xD0, 0x20, 0xD0)  # the fake server's page background
# New windows are centred (the lane's settings), so the screen's centre lies in the page, well below
# the strip, wherever GNOME's panel ends.
CENTRE_BOX = (SCREEN_WIDTH // 2 - 20, SCREEN_HEIGHT // 2 - 20, 40, 40)
# Where GNOME Shell shows a banner: at the top, in the middle, below the panel.
BANNER_AREA = (SCREEN_WIDTH // 4, 36, SCREEN_WIDTH // 2, 200)
# A point of that area in the shell's (centred) window, below any banner and above the other window.
BANNER_WINDOW_POINT = (SCREEN_WIDTH // 4, 190)
GLOBAL_SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
SHORTCUTS_DIALOG = "org.gnome.Settings.GlobalShortcutsProvider"  # GNOME Settings' dialog (its app_id)
SHORTCUT_ID = "focus-search"
CONTROL_L, ALT_L, SPACE = 0xFFE3, 0xFFE9, 0x20
ACCENT = (0x35, 0x84, 0xE4)  # Adwaita's accent blue: the suggested action, the dialog's Add


def near(colour, expected, tolerance=2) -> bool:
    return all(abs(c - e) <= tolerance for c, e in zip(colour, expected))


def test_window_is_the_desktop_entrys_application_and_fades_in(e2e, desktop):
    # The page is held back, so the window is revealed by the shell's own deadline for a page that
    # takes long, with the same fade as at a load, at a time that does not depend on the load.
    release = e2e.root / "release-page"
    port = free_port()
    server = e2e.start_server(port, "found", page_release_file=str(release))
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()

    # Mapped, yet transparent: only the background shows where the window is.
    held_until = time.monotonic() + 0.6
    while time.monotonic() < held_until:
        image = desktop.pixels(*CENTRE_BOX)
        odd = {image.pixel(x, y) for x in range(0, 40, 4) for y in range(0, 40, 4)} - {BACKGROUND}
        assert not odd, f"the window showed {sorted(odd)[:5]} at once"

    # GNOME matched the window (its Wayland app_id) to the application's desktop entry: the dock,
    # the notifications and activation all go through that entry.
    properties = window.properties()
    assert properties["wm-class"] == APP_ID
    assert properties["app-id"] == DESKTOP_ENTRY

    # Then it rises through intermediate frames to its own (translucent) background: the colours
    # seen at the centre, each with when it first showed, until one has stayed for longer than the
    # fade takes.
    frames: list[tuple[float, tuple[int, int, int]]] = []
    started = time.monotonic()

    def settled():
        now, colour = time.monotonic() - started, desktop.pixels(*CENTRE_BOX).pixel(20, 20)
        if not frames or frames[-1][1] != colour:
            frames.append((round(now, 2), colour))
        return now - frames[-1][0] > 0.5 and not near(colour, BACKGROUND, 8)
    wait_until(settled, 15, "the window to be fully shown", interval=0)
    colours = [colour for _, colour in frames]
    shown = colours[-1]

    def between(colour) -> bool:
        return all(min(b, s) + 3 < c < max(b, s) - 3 for c, b, s in zip(colour, BACKGROUND, shown) if abs(b - s) > 8)
    assert any(between(c) for c in colours), f"no frame between the background and the window: {frames}"
    progress = [(c[0] - BACKGROUND[0]) / (shown[0] - BACKGROUND[0]) for c in colours]
    assert all(b >= a - 0.02 for a, b in zip(progress, progress[1:])), frames

    release.touch()
    wait_until(lambda: near(desktop.pixels(*CENTRE_BOX).pixel(20, 20), PAGE), 20, "the page to show")
    assert server.requests("/")


def settled_window_pixels(desktop, box, inside: tuple[int, int]):
    """The box's pixels once the shell's window shows at `inside` (a point of the box) and nothing in
    the box has changed for longer than the window's fade takes."""
    since, last = time.monotonic(), None

    def settled():
        nonlocal since, last
        image = desktop.pixels(*box)
        if image != last:
            since, last = time.monotonic(), image
        return image if time.monotonic() - since > 0.5 and not near(image.pixel(*inside), BACKGROUND, 8) else None
    return wait_until(settled, 15, "the shell's window to be fully shown under the banner's area", interval=0.05)


def test_clicking_the_notification_banner_brings_the_window_forward(desktop, page, other_window):
    wait_until(lambda: desktop.focused_wm_class() == other_window.APP_ID, 10, "the other window to have the focus")

    # The banner is found as what changes in the area once it shows, so the area must be settled
    # first: the shell's window lies under it (below the banner's place), just opened and fading in.
    before = settled_window_pixels(desktop, BANNER_AREA, BANNER_WINDOW_POINT)
    page.post({"type": "notify", "title": "Klikni", "text": "na mňa"})
    banner = wait_until(lambda: changed_box(before, desktop.pixels(*BANNER_AREA)), 20, "the banner to show")
    x0, y0, x1, y1 = banner
    assert x1 - x0 > 100 and y1 - y0 > 30, f"too small for a banner: {banner}"
    assert x1 - x0 < BANNER_AREA[2] - 8, f"wider than a banner, something else changed too: {banner}"
    desktop.remote.click(BANNER_AREA[0] + (x0 + x1) // 2, BANNER_AREA[1] + (y0 + y1) // 2)

    wait_until(page.window.focused, 15, "the shell's window to have the focus")
    assert desktop.focused_wm_class() == APP_ID
    assert page.shell.running()


def test_hot_key_without_global_shortcuts_leaves_no_hot_key_and_the_page_working(desktop, page):
    if desktop.shell_version() >= (48,):
        pytest.skip("GNOME 48 and later have global shortcuts (the next test)")
    # GNOME 43's portal offers no global shortcuts.
    introspection = desktop.call(PORTAL, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", None, "(s)")[0]
    assert "org.freedesktop.portal.Settings" in introspection and GLOBAL_SHORTCUTS not in introspection

    monitor = BusMonitor(desktop, [f"interface='{GLOBAL_SHORTCUTS}'", f"type='error',sender='{PORTAL}'",
                                   f"type='method_return',sender='{PORTAL}'"])
    try:
        page.post({"type": "hotkey", "on": True})
        page.ready_round_trip(timeout=10)
        # The shell asked for a session, was refused, and bound nothing.
        [create] = wait_until(lambda: monitor.calls(GLOBAL_SHORTCUTS, "CreateSession"), 10,
                              "the shell to ask the portal for a session")
        reply = wait_until(lambda: monitor.reply_to(create), 10, "the portal's answer")
        assert reply.get_error_name(), reply.print_(0)
        assert not monitor.calls(GLOBAL_SHORTCUTS, "BindShortcuts")

        page.post({"type": "hotkey", "on": False})
        page.ready_round_trip(timeout=10)
        assert page.shell.running()
    finally:
        monitor.close()


def binding_verdicts(shell) -> list[str]:
    """The shell's diagnostics on what the portal bound (GLib prints them to standard output)."""
    return [line for line in shell.output().splitlines() if "global shortcut portal: shortcut" in line]


def shortcuts_dialogs(desktop) -> list[dict]:
    return [w for w in desktop.windows() if w.get("wm-class") == SHORTCUTS_DIALOG]


def colour_box(image, colour, tolerance=12) -> tuple[int, int, int, int] | None:
    """The bounding box (x0, y0, x1, y1) of the pixels of `colour` in the image (every other pixel
    of every other row looked at)."""
    xs, ys = [], []
    for y in range(0, image.height, 2):
        for x in range(0, image.width, 2):
            if near(image.pixel(x, y), colour, tolerance):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None


def press_hot_key(desktop) -> None:
    desktop.remote.chord(CONTROL_L, ALT_L, SPACE)


def test_hot_key_is_added_once_in_gnome_settings_and_its_press_focuses_the_search(e2e, desktop):
    """GNOME 48 binds global shortcuts through GNOME Settings, which asks the user once, in a
    dialog of its own, whether the application may have them, and keeps the answer. The shell is
    started as the lane starts it (not in a cgroup scope of GNOME's): the portal knows its id from
    its registration. GNOME 48 and 49 send the press without an activation token, so the window
    cannot come forward: the press focuses the search, and the window stays behind."""
    if desktop.shell_version() < (48,):
        pytest.skip("GNOME 43 has no global shortcuts (the previous test)")
    page = DesktopPage(e2e, shell_env={"G_MESSAGES_DEBUG": "Lumvex"})
    assert not desktop.global_shortcut_choices(APP_ID), "a choice saved before the test"

    page.post({"type": "hotkey", "on": True})
    [dialog] = wait_until(lambda: shortcuts_dialogs(desktop), 20, "GNOME Settings to ask for the shortcut")
    assert dialog["title"] == "Add Keyboard Shortcuts", dialog
    # The user clicks Add: the dialog's one button in the accent colour, in the middle of the
    # screen where GNOME puts the dialog.
    area = (SCREEN_WIDTH // 4, SCREEN_HEIGHT // 4, SCREEN_WIDTH // 2, SCREEN_HEIGHT // 2)
    x0, y0, x1, y1 = wait_until(lambda: colour_box(desktop.pixels(*area), ACCENT), 10, "the dialog's Add button")
    assert 30 < x1 - x0 < 200 and 15 < y1 - y0 < 60, f"not a button: {(x0, y0, x1, y1)}"
    desktop.remote.click(area[0] + (x0 + x1) // 2, area[1] + (y0 + y1) // 2)
    wait_until(lambda: not shortcuts_dialogs(desktop), 10, "the dialog to close")

    verdicts = wait_until(lambda: binding_verdicts(page.shell), 20, "the shell's verdict on the binding")
    assert "shortcut bound" in verdicts[0], verdicts
    choices = wait_until(lambda: desktop.global_shortcut_choices(APP_ID), 10, "GNOME to keep the user's choice")
    assert SHORTCUT_ID in str(choices), choices

    other = OtherWindow(desktop)
    try:
        wait_until(lambda: desktop.focused_wm_class() == other.APP_ID, 10, "the other window to have the focus")
        press_hot_key(desktop)
        assert page.wait_report("focus")["active"] == "search"
        # No activation token with the press: GNOME does not hand the window the focus.
        assert nothing_happens(page.window.focused, seconds=1.5), "the window took the focus without a token"
        assert desktop.focused_wm_class() == other.APP_ID

        # Off: the key is GNOME's no more, and a press reaches nothing.
        page.post({"type": "hotkey", "on": False})
        page.ready_round_trip()
        focus_reports = len(page.reports("focus"))
        press_hot_key(desktop)
        assert nothing_happens(lambda: len(page.reports("focus")) > focus_reports, seconds=1.5), \
            "a press reached the page with the hot key off"

        # On again: bound from the kept choice, without asking again, and the press arrives.
        earlier = len(binding_verdicts(page.shell))
        page.post({"type": "hotkey", "on": True})
        dialogs: list[dict] = []

        def verdict():
            dialogs.extend(shortcuts_dialogs(desktop))
            return binding_verdicts(page.shell)[earlier:]
        verdicts = wait_until(verdict, 20, "the shell's verdict on the new binding")
        assert "shortcut bound" in verdicts[0], verdicts
        assert nothing_happens(lambda: dialogs.extend(shortcuts_dialogs(desktop)) or dialogs, seconds=1.5), \
            f"GNOME asked again: {dialogs}"
        press_hot_key(desktop)
        page.wait_report("focus", after=focus_reports)
        assert page.shell.running()
    finally:
        other.stop()


def window_size(page) -> tuple[int, int]:
    """The window's frame size as GNOME has it."""
    properties = page.window.properties()
    return properties["width"], properties["height"]


def bottom_right_corner(desktop) -> tuple[int, int]:
    """The window's bottom right corner on the screen: where the last pixel other than the
    background lies on the screen's middle row and middle column (the window is centred), once the
    window shows there (it fades in)."""
    def found():
        row = desktop.pixels(0, SCREEN_HEIGHT // 2, SCREEN_WIDTH, 1)
        column = desktop.pixels(SCREEN_WIDTH // 2, 0, 1, SCREEN_HEIGHT)
        xs = [x for x in range(SCREEN_WIDTH) if not near(row.pixel(x, 0), BACKGROUND, 8)]
        ys = [y for y in range(SCREEN_HEIGHT) if not near(column.pixel(0, y), BACKGROUND, 8)]
        return (xs[-1] + 1, ys[-1] + 1) if xs and ys else None
    return wait_until(found, 10, "the window to show on the screen", interval=0.1)


def drag_corner(desktop, page, step: tuple[int, int], count: int = 4) -> tuple[int, int]:
    """Presses 4 px inside the window's bottom right corner (its corner zone reaches further), moves
    the pointer `count` times by `step` with a pause after each, as a hand does, and releases it.
    Returns GNOME's window size once it has stayed put after the release."""
    right, bottom = bottom_right_corner(desktop)
    x, y = right - 4, bottom - 4
    remote = desktop.remote
    remote.move_to(x + 2, y)
    time.sleep(0.05)
    remote.move_to(x, y)
    time.sleep(0.05)
    remote.button(True)
    try:
        for i in range(1, count + 1):
            time.sleep(0.1)
            remote.move_to(x + step[0] * i, y + step[1] * i)
        time.sleep(0.1)
    finally:
        remote.button(False)
    readings = []

    def settled():
        readings.append(window_size(page))
        return readings[-1] if len(readings) >= 4 and len(set(readings[-4:])) == 1 else None
    return wait_until(settled, 10, "the window's size to settle after the drag", interval=0.1)


def test_dragging_the_bottom_right_corner_resizes_the_window_down_to_the_minimum_size(desktop, page):
    # Nothing of GNOME's own is there to grab: the window has no title bar or border from GNOME,
    # so only the shell's corner zone can start the resize.
    width, height = wait_until(lambda: window_size(page), 5, "GNOME to know the window's size")
    grown = drag_corner(desktop, page, (20, 8))
    assert grown == (width + 80, height + 32), f"{(width, height)} dragged by (80, 32) gave {grown}"

    assert drag_corner(desktop, page, (-150, -100)) == (MIN_WIDTH, MIN_HEIGHT)
    assert page.shell.running()
