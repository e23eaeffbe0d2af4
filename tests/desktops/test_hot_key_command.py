"""`lumvex --hot-key`, the command that a desktop's own shortcut runs where no global shortcuts
portal binds the hot key (sway, GNOME 43 to 47, Plasma 5.27 with a newer portal): while the page
has the hot key on, it brings the running window forward and focuses the search, under Wayland
with the activation token that the desktop gave the command; while it is off, it does nothing.
It never starts the shell itself.

Runs on every desktop it names (tests/conftest.py). Wayland tokens come from sway itself, through
the kit's wire-protocol helper, and the shell's protocol log shows which token it activates with.
"""
from __future__ import annotations

import subprocess

import pytest

from lumvex_testkit.desktop_page import DesktopPage
from lumvex_testkit.waiting import nothing_happens, wait_until
from lumvex_testkit.wayland import activation_requests

pytestmark = pytest.mark.desktops("x11", "wayland")


@pytest.fixture
def page(e2e) -> DesktopPage:
    return DesktopPage(e2e, shell_env={"WAYLAND_DEBUG": "client"})


def run_hot_key_command(e2e, bundle, token: str | None = None) -> subprocess.CompletedProcess:
    """Runs `lumvex --hot-key` as a desktop's shortcut would: with the press's token, if any."""
    return subprocess.run(e2e.desktop.in_network([str(bundle.shell), "--hot-key"]),
                          env=e2e.shell_env(XDG_ACTIVATION_TOKEN=token), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30, cwd=e2e.desktop.root)


def hot_key_message(page: DesktopPage, on: bool) -> None:
    page.post({"type": "hotkey", "on": on})
    page.ready_round_trip()


def in_front(page: DesktopPage, desktop_kind: str) -> bool:
    return page.shown_in_front() if desktop_kind == "x11" else page.window.focused()


def other_in_front(e2e, other_window, desktop_kind: str) -> bool:
    if desktop_kind == "x11":
        return e2e.desktop.active_window() == other_window.wid
    return e2e.desktop.focused_app_id() == other_window.APP_ID


def test_the_command_brings_the_window_forward_and_focuses_the_search_only_while_the_hot_key_is_on(
        e2e, page, other_window, desktop_kind):
    wayland = desktop_kind == "wayland"

    def press() -> tuple[str | None, int]:
        other_window.focus()
        wait_until(lambda: other_in_front(e2e, other_window, desktop_kind), 10, "the other window in front")
        token = e2e.desktop.pointer.token() if wayland else None
        before = len(activation_requests(page.shell)) if wayland else 0
        command = run_hot_key_command(e2e, page.shell.bundle, token)
        assert command.returncode == 0, command.stdout + command.stderr
        assert command.stdout == command.stderr == b"", "the command prints nothing"
        return token, before

    # Before the page asks, and once it has switched the hot key off: nothing.
    for step in ("before", "off"):
        if step == "off":
            hot_key_message(page, True)
            hot_key_message(page, False)
        focuses = len(page.reports("focus"))
        token, before = press()
        assert nothing_happens(lambda: len(page.reports("focus")) > focuses), f"the search focused ({step})"
        assert other_in_front(e2e, other_window, desktop_kind), f"the window came forward ({step})"
        if wayland:
            assert activation_requests(page.shell)[before:] == [], f"the shell asked for activation ({step})"

    # On: each run is one press, which brings the window forward (under Wayland with its token)
    # and focuses the search.
    hot_key_message(page, True)
    for round_ in range(2):
        focuses = len(page.reports("focus"))
        token, before = press()
        assert page.wait_report("focus", after=focuses)["active"] == "search"
        if wayland:
            assert wait_until(lambda: activation_requests(page.shell)[before:], 10,
                              "the shell to ask for activation") == [token]
        wait_until(lambda: in_front(page, desktop_kind), 10, f"the window in front (run {round_ + 1})")
        assert nothing_happens(lambda: len(page.reports("focus")) > focuses + 1), "one run, one focus"
    assert page.shell.running()


def test_without_a_running_instance_the_command_does_nothing(e2e, desktop_kind):
    bundle = e2e.bundle(version="1.0.0")
    token = e2e.desktop.pointer.token() if desktop_kind == "wayland" else None
    command = run_hot_key_command(e2e, bundle, token)
    assert command.returncode == 0, command.stdout + command.stderr
    assert command.stdout == command.stderr == b""
    # No shell started, no window, no server, nothing left running.
    assert not e2e.launched_servers()
    assert e2e.desktop.window_ids() == []
