"""The shell under GNOME Shell 43 on Wayland: GNOME knows the window as the application of its desktop
entry, the window fades in, a click on its notification banner brings it forward, with no global
shortcuts on the desktop the hot key is a custom shortcut in GNOME's keyboard settings while it is
on (and a press of it, through gnome-settings-daemon, runs the command that focuses the search),
and the window's own corner zone resizes it under GNOME's pointer.

Everything here is GNOME's own: its notification service shows the banners and the test clicks
them with the pointer; its portal is the one the shell asks for global shortcuts; its settings are
kept by dconf, and gnome-settings-daemon's media keys plugin reads them. A notification of
the shell carries no "default" action under GNOME Shell, so a click on it makes GNOME activate the
application of its desktop entry: the running window, brought forward by GNOME itself (a click that
invokes the action instead reaches the shell without an activation token, and the window stays
behind).
"""
from __future__ import annotations

import json
import os
import shlex
import signal
import subprocess
import time

import pytest

from lumvex_testkit.desktop_page import DesktopPage
from lumvex_testkit.gnome import (BACKGROUND, DESKTOP_ENTRY, PORTAL, SCREEN_HEIGHT, SCREEN_WIDTH, BusMonitor,
                                  OtherWindow)
from lumvex_testkit.image import changed_box
from lumvex_testkit.processes import end_process, free_port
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


def press_hot_key(desktop) -> None:
    """Ctrl+Alt+Space on the desktop's keyboard (Mutter's remote desktop input)."""
    desktop.remote.chord(CONTROL_L, ALT_L, SPACE)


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


# GNOME's keyboard settings, as gnome-settings-daemon's media keys plugin reads them.
MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM = f"{MEDIA_KEYS}.custom-keybinding"
CUSTOM_PATHS = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
OURS = CUSTOM_PATHS + "lumvex-hot-key/"
USERS = CUSTOM_PATHS + "custom0/"
USERS_KEYS = {"name": "Terminál", "binding": "<Super>t", "command": "gnome-terminal"}
SETTINGS_SCRIPT = """
import json, sys
from gi.repository import Gio
source = Gio.SettingsSchemaSource.get_default()
listed = Gio.Settings.new_full(source.lookup(sys.argv[1], True), None, None)
entry = lambda path: Gio.Settings.new_full(source.lookup(sys.argv[1] + ".custom-keybinding", True), None, path)
if sys.argv[2] == "add":
    values = json.loads(sys.argv[4])
    for key, value in values.items():
        entry(sys.argv[3]).set_string(key, value)
    listed.set_strv("custom-keybindings", listed.get_strv("custom-keybindings") + [sys.argv[3]])
    Gio.Settings.sync()
else:
    def user_values(settings, keys):
        return {key: settings.get_user_value(key).unpack() for key in keys if settings.get_user_value(key) is not None}
    print(json.dumps({"list": user_values(listed, ["custom-keybindings"]).get("custom-keybindings"),
                      "entries": {path: user_values(entry(path), ["name", "binding", "command"])
                                  for path in sys.argv[3:]}}))
"""


class KeyboardSettings:
    """The user's custom shortcuts in GNOME's settings (dconf, as on a GNOME desktop): the service
    that writes them runs on the desktop's bus, and every reader reads the same store."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.env = {**desktop.env, "GSETTINGS_BACKEND": "dconf"}
        service = desktop._spawn(desktop.as_user(["/usr/libexec/dconf-service"]), "dconf.log", env=self.env)
        desktop._wait_name("ca.desrt.dconf", 20, service)

    def _run(self, *args: str) -> str:
        done = subprocess.run(self.desktop.as_user(["/usr/bin/python3", "-c", SETTINGS_SCRIPT, MEDIA_KEYS, *args]),
                              env=self.env, capture_output=True, text=True, timeout=30, check=True)
        return done.stdout

    def add(self, path: str, keys: dict[str, str]) -> None:
        self._run("add", path, json.dumps(keys))

    def read(self) -> dict:
        """What the user's settings hold (not the schemas' defaults): the custom shortcut list (None
        when never written) and, for the user's and the shell's entries, the keys set."""
        return json.loads(self._run("read", USERS, OURS))


@pytest.fixture(scope="module")
def keyboard_settings(desktop):
    """GNOME's keyboard settings, on a GNOME whose portal has no global shortcuts (GNOME 43 to 47;
    GNOME 48's portal binds the hot key itself, and these tests do not apply there)."""
    introspection = desktop.call(PORTAL, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", None, "(s)")[0]
    assert "org.freedesktop.portal.Settings" in introspection
    if GLOBAL_SHORTCUTS in introspection:
        pytest.skip("this GNOME's portal has global shortcuts: the shell binds the hot key through it")
    return KeyboardSettings(desktop)


def test_without_global_shortcuts_the_hot_key_is_a_custom_shortcut_in_gnomes_settings_while_on(
        desktop, e2e, keyboard_settings):
    settings = keyboard_settings
    settings.add(USERS, USERS_KEYS)
    users = {"list": [USERS], "entries": {USERS: USERS_KEYS, OURS: {}}}
    assert settings.read() == users

    def launch() -> DesktopPage:
        return DesktopPage(e2e, shell_env={"GSETTINGS_BACKEND": "dconf"})

    def switch(page: DesktopPage, on: bool) -> None:
        page.post({"type": "hotkey", "on": on})
        page.ready_round_trip(timeout=10)

    ours = {"list": [USERS, OURS], "entries": {USERS: USERS_KEYS, OURS: {}}}
    monitor = BusMonitor(desktop, [f"interface='{GLOBAL_SHORTCUTS}'", "interface='org.freedesktop.DBus.Properties'"])
    try:
        page = launch()
        switch(page, True)
        found = wait_until(lambda: (lambda now: now if now["list"] == [USERS, OURS] else None)(settings.read()), 20,
                           "the shortcut to be listed among the user's")
        command = found["entries"][OURS].pop("command")
        assert found["entries"] == {USERS: USERS_KEYS, OURS: {"name": "Zobraziť Lumvex a hľadať",
                                                              "binding": "<Control><Alt>space"}}
        assert shlex.split(command) == [os.path.realpath(page.shell.bundle.shell), "--hot-key"]
        # The shell asked the portal whether it has global shortcuts, and asked for no session.
        assert [m for m in monitor.calls("org.freedesktop.DBus.Properties", "Get")
                if m.get_body().unpack() == (GLOBAL_SHORTCUTS, "version")]
        assert not monitor.calls(GLOBAL_SHORTCUTS)
    finally:
        monitor.close()

    # Off: nothing of it is left, and the user's own shortcut is as it was.
    switch(page, False)
    wait_until(lambda: settings.read() == users, 20, "the shortcut to be gone from the user's settings")

    # At quit it goes too.
    switch(page, True)
    wait_until(lambda: settings.read()["list"] == ours["list"], 20, "the shortcut to be listed again")
    page.shell.send(signal.SIGTERM)
    assert page.shell.wait_exit(15) == 0
    assert settings.read() == users

    # A shell that ends without a quit leaves it behind; the next start takes it away before the
    # page has said anything about the hot key.
    page = launch()
    switch(page, True)
    wait_until(lambda: settings.read()["list"] == ours["list"], 20, "the shortcut to be listed again")
    page.shell.send(signal.SIGKILL)
    page.shell.wait_exit(15)
    assert settings.read()["list"] == ours["list"]
    page = launch()
    wait_until(lambda: settings.read() == users, 20, "the stale shortcut to be removed at start")
    assert page.shell.running()


def test_a_press_of_the_key_runs_the_command_through_gnomes_settings_daemon(desktop, e2e, keyboard_settings):
    """The whole way on GNOME 43: gnome-settings-daemon's media keys plugin reads the custom shortcut,
    gnome-shell grabs the key for it, and a press runs `lumvex --hot-key`, which focuses the search."""
    log = e2e.root / "gsd-media-keys.log"
    env = {**keyboard_settings.env, "G_MESSAGES_DEBUG": "media-keys-plugin"}
    with open(log, "wb") as out:
        daemon = subprocess.Popen(desktop.as_user(["/usr/libexec/gsd-media-keys", "--verbose"]), env=env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    try:
        desktop._wait_name("org.gnome.SettingsDaemon.MediaKeys", 30, daemon)
        page = DesktopPage(e2e, shell_env={"GSETTINGS_BACKEND": "dconf"})
        page.post({"type": "hotkey", "on": True})
        page.ready_round_trip(timeout=10)

        # The plugin has taken the shortcut and gnome-shell has granted its grab (the plugin says so).
        def grabbed() -> bool:
            text = log.read_text(errors="replace")
            added = text.find(f"Adding new custom key binding {OURS}")
            return added >= 0 and "Grab call completed" in text[added:]
        wait_until(grabbed, 20, "gnome-settings-daemon to grab the shortcut's key")
        press_hot_key(desktop)
        assert page.wait_report("focus")["active"] == "search"
        assert nothing_happens(lambda: len(page.reports("focus")) > 1), "one press, one focus"

        # Off: the plugin lets the key go, and a press does nothing.
        pressed_at = len(log.read_text(errors="replace"))
        page.post({"type": "hotkey", "on": False})
        page.ready_round_trip(timeout=10)
        wait_until(lambda: "Ungrab call completed" in log.read_text(errors="replace")[pressed_at:], 20,
                   "gnome-settings-daemon to let the key go")
        press_hot_key(desktop)
        assert nothing_happens(lambda: len(page.reports("focus")) > 1), "a press with the hot key off"
        assert "Launching custom action" not in log.read_text(errors="replace")[pressed_at:]
        assert page.shell.running()
    finally:
        end_process(daemon)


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
