"""Desktop integration under Wayland: a notification click and the global hot key bring the
window forward with the activation token that came with the user's action.

The page is the desktop test page of the X11 lane (desktop_page_server.py); notifications go to
python3-dbusmock's daemon and the hot key to the GlobalShortcuts portal stand-in
(tests/support/lumvex_testkit/stand_ins/global_shortcuts_portal.py), both on the desktop's session bus. Tokens come from
sway itself, asked for by the wire-protocol helper as a notification daemon or a launcher asks
when the user clicks it: with the seat and serial of that click and the clicked surface (see
VirtualPointer.token). The lane's sway brings a window forward for such a token; with sway's
default configuration it marks the window urgent instead.
"""
from __future__ import annotations

import json
import subprocess

import pytest
from gi.repository import GLib

from lumvex_testkit.desktop_page import NOTIFICATIONS, NOTIFICATIONS_PATH, DesktopPage, NotificationDaemon, SessionBus
from lumvex_testkit.processes import PYTHON, end_process
from lumvex_testkit.servers import GLOBAL_SHORTCUTS_PORTAL
from lumvex_testkit.waiting import nothing_happens, wait_until
from lumvex_testkit.wayland import activation_requests

PORTAL_SCRIPT = GLOBAL_SHORTCUTS_PORTAL
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"


@pytest.fixture
def bus(e2e):
    connection = SessionBus(e2e.desktop)
    yield connection
    connection.close()


@pytest.fixture
def daemon(e2e, bus):
    service = NotificationDaemon(e2e.desktop, bus, e2e.desktop.logs / "notifications.log")
    yield service
    service.stop()


@pytest.fixture
def page(e2e) -> DesktopPage:
    # The protocol log shows which token the shell activates its window with.
    return DesktopPage(e2e, shell_env={"WAYLAND_DEBUG": "client"})


class ShortcutsPortal:
    """The GlobalShortcuts stand-in on the desktop's bus, with its call log."""

    def __init__(self, e2e, bus: SessionBus):
        self.bus = bus
        self.log = e2e.desktop.logs / "portal-calls.jsonl"
        with open(e2e.desktop.logs / "portal.log", "ab") as errors:
            self.proc = subprocess.Popen([PYTHON, str(PORTAL_SCRIPT), "--log", str(self.log)], env=e2e.desktop.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                         start_new_session=True)
        wait_until(lambda: bus.name_owned(PORTAL), 20, "the portal to own its name")

    def calls(self, kind: str | None = None) -> list[dict]:
        if not self.log.exists():
            return []
        found = [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line.strip()]
        return [c for c in found if kind is None or c["call"] == kind]

    def activate(self, shortcut_id: str, token: str) -> int:
        """The user presses the shortcut; returns how many sessions were told."""
        return self.bus.call(PORTAL, PORTAL_PATH, "org.lumvex.Test.GlobalShortcutsMock", "Activate",
                             GLib.Variant("(ss)", (shortcut_id, token)), "(u)")[0]

    def stop(self) -> None:
        end_process(self.proc)


@pytest.fixture
def portal(e2e, bus):
    service = ShortcutsPortal(e2e, bus)
    yield service
    service.stop()


def emit(bus: SessionBus, name: str, signature: str, values: list[GLib.Variant]) -> None:
    """A signal from the notification daemon, as the notification server sends it."""
    bus.call(NOTIFICATIONS, NOTIFICATIONS_PATH, "org.freedesktop.DBus.Mock", "EmitSignal",
             GLib.Variant("(sssav)", (NOTIFICATIONS, name, signature, values)), None)


def new_activations(page: DesktopPage, before: int) -> list[str]:
    return activation_requests(page.shell)[before:]


def click_notification(e2e, page: DesktopPage, daemon, bus: SessionBus, other_window, with_token: bool) -> list[str]:
    """Shows a notification, gives the other window the focus and clicks the notification (with
    the click's token when `with_token`); the tokens of the shell's activation requests then."""
    page.post({"type": "notify", "title": "Klikni", "text": "na mňa"})
    daemon.wait_notifications(1)
    other_window.focus()
    before = len(activation_requests(page.shell))

    # The daemon numbers its notifications from 1. A server hands the token over just before the
    # action it belongs to.
    token = e2e.desktop.pointer.token() if with_token else None
    if token:
        emit(bus, "ActivationToken", "us", [GLib.Variant("u", 1), GLib.Variant("s", token)])
    emit(bus, "ActionInvoked", "us", [GLib.Variant("u", 1), GLib.Variant("s", "default")])

    new = wait_until(lambda: new_activations(page, before), 10, "the shell to ask for activation")
    if with_token:
        assert new == [token]
    return new


@pytest.mark.parametrize("with_token", [True, False], ids=["with-token", "without-token"])
def test_clicking_a_notification_brings_the_window_forward_with_the_clicks_token(e2e, page, daemon, bus, other_window,
                                                                                with_token):
    click_notification(e2e, page, daemon, bus, other_window, with_token)
    if with_token:
        wait_until(page.window.focused, 10, "the window to have the focus")
    else:
        assert nothing_happens(page.window.focused), "the window took the focus without an activation token"
        assert e2e.desktop.focused_app_id() == other_window.APP_ID
        assert not page.window.urgent()


@pytest.mark.sway_default_activation
def test_with_sways_default_configuration_a_notification_click_marks_the_window_urgent(e2e, page, daemon, bus,
                                                                                       other_window):
    # sway's default focus_on_window_activation (urgent), as a user without that line in the
    # configuration has it: the token is honoured, but by a mark instead of the focus.
    assert not page.window.urgent()
    click_notification(e2e, page, daemon, bus, other_window, with_token=True)
    wait_until(page.window.urgent, 10, "the window to be marked urgent")
    assert nothing_happens(page.window.focused), "the window took the focus against sway's configuration"
    assert e2e.desktop.focused_app_id() == other_window.APP_ID


def hot_key_message(page: DesktopPage, message: dict) -> None:
    """Posts a "hotkey" message and waits until the shell has handled it (messages are handled in
    order, so the answer to a later "ready" means it has)."""
    page.post(message)
    page.ready_round_trip()


def trigger_keys(trigger: str) -> set[str]:
    aliases = {"control": "ctrl", "primary": "ctrl"}
    return {aliases.get(key, key) for key in trigger.lower().split("+")}


def test_hot_key_through_the_portal_brings_the_window_forward_and_focuses_the_search(e2e, page, portal, other_window):
    hot_key_message(page, {"type": "hotkey", "on": True})
    bound = wait_until(lambda: portal.calls("BindShortcuts"), 10, "the shell to bind its shortcut")
    [[shortcut_id, properties]] = bound[0]["shortcuts"]
    assert trigger_keys(properties.get("preferred_trigger", "")) == {"ctrl", "alt", "space"}, properties
    session = bound[0]["session"]

    other_window.focus()
    before = len(activation_requests(page.shell))
    token = e2e.desktop.pointer.token()
    assert portal.activate(shortcut_id, token) == 1
    focus = page.wait_report("focus")
    assert focus["active"] == "search"
    assert new_activations(page, before) == [token]
    wait_until(page.window.focused, 10, "the window to have the focus")

    # Off ends the shortcut's portal session.
    hot_key_message(page, {"type": "hotkey", "on": False})
    wait_until(lambda: [c for c in portal.calls("Close") if c["session"] == session], 10,
               "the shell to close its portal session")
    assert portal.activate(shortcut_id, e2e.desktop.pointer.token()) == 0


def test_hot_key_without_a_portal_neither_fails_nor_holds_up_the_page(page, bus):
    assert not bus.name_owned("org.freedesktop.portal.Desktop")
    hot_key_message(page, {"type": "hotkey", "on": True})
    page.ready_round_trip(timeout=10)
    hot_key_message(page, {"type": "hotkey", "on": False})
    assert page.shell.running()
