"""How the shell ends, and what it leaves behind: a server it launched is sent SIGTERM, a server
it found running is left alone; and a second launch hands over to the first instance (under
Wayland with the launcher's activation token). Ends that are not quits (the display going away,
the shell killed) leave no launched server behind either.

Each test runs on every desktop it names (tests/conftest.py); the display going away under
Wayland is tests/wayland/test_display_loss.py."""
from __future__ import annotations

import signal
from pathlib import Path

import pytest

from lumvex_testkit.processes import free_port, kill_pid, pid_alive, processes_running
from lumvex_testkit.waiting import nothing_happens, wait_until
from lumvex_testkit.wayland import activation_requests

pytestmark = pytest.mark.desktops("x11", "wayland")

QUITS = {
    "close-window": lambda shell, window: window.close(),
    "SIGTERM": lambda shell, window: shell.send(signal.SIGTERM),
    "SIGINT": lambda shell, window: shell.send(signal.SIGINT),
    "SIGHUP": lambda shell, window: shell.send(signal.SIGHUP),
}


@pytest.mark.parametrize("quit_by", list(QUITS))
def test_quitting_sends_sigterm_to_the_server_the_shell_launched(e2e, quit_by):
    port = free_port()
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    e2e.wait_page_served("bundled", port)
    [launched] = e2e.launched_servers()

    QUITS[quit_by](shell, window)
    assert shell.wait_exit(10) == 0
    signals = wait_until(lambda: e2e.records.signals(pid=launched["pid"]), 10, "the server to be signalled")
    assert [s["signal"] for s in signals] == ["SIGTERM"]
    assert not e2e.leftover_launched_servers()


@pytest.mark.parametrize("quit_by", ["close-window", "SIGTERM"])
def test_quitting_leaves_a_server_found_running_alone(e2e, quit_by):
    port = free_port()
    found = e2e.start_server(port, "found")
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    e2e.wait_page_served("found", port)

    QUITS[quit_by](shell, window)
    assert shell.wait_exit(10) == 0
    assert found.alive()
    assert e2e.fetch_json(port, "/api/info") == {"app": "Lumvex", "version": "1.0.0"}
    assert not e2e.records.signals(name="found")
    assert not found.requests("/api/quit")


def test_quitting_while_the_launched_server_is_still_starting_stops_it(e2e):
    port = free_port()
    # A server that runs but never answers keeps the shell in its start wait.
    shell = e2e.launch(e2e.bundle(version="1.0.0", server={"mode": "no-listen"}), LUMVEX_PORT=str(port))
    shell.wait_window()
    [launched] = wait_until(e2e.launched_servers, 20, "the server to be launched")

    shell.send(signal.SIGTERM)
    assert shell.wait_exit(10) == 0
    signals = wait_until(lambda: e2e.records.signals(pid=launched["pid"]), 10, "the server to be signalled")
    assert [s["signal"] for s in signals] == ["SIGTERM"]
    assert len(e2e.launched_servers()) == 1


@pytest.mark.desktops("x11")
def test_second_launch_exits_and_brings_the_first_window_back(e2e):
    port = free_port()
    found = e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")
    first = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = first.wait_window()
    e2e.wait_page_served("found", port)
    e2e.desktop.xdotool("windowminimize", "--sync", window.wid)
    wait_until(lambda: not window.geometry().viewable, 10, "the window to be minimised")
    requests_before = len(found.requests())

    second = e2e.launch(bundle, LUMVEX_PORT=str(port))
    assert second.wait_exit(10) == 0
    wait_until(lambda: window.geometry().viewable, 10, "the first window to come back")
    wait_until(lambda: e2e.desktop.active_window() == window.wid, 10, "the first window to be active")
    assert "_NET_WM_STATE_HIDDEN" not in window.state()

    assert e2e.desktop.window_ids() == [window.wid], "one window only"
    assert first.running()
    assert len(found.requests()) == requests_before, "the second launch must neither probe nor load"
    assert not e2e.launched_servers()


@pytest.mark.desktops("wayland")
@pytest.mark.parametrize("with_token", [True, False], ids=["with-token", "without-token"])
def test_second_launch_exits_and_the_launchers_token_brings_the_first_window_forward(e2e, other_window, with_token):
    port = free_port()
    found = e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")
    first = e2e.launch(bundle, LUMVEX_PORT=str(port), WAYLAND_DEBUG="client")
    window = first.wait_window()
    e2e.wait_page_served("found", port)
    other_window.focus()
    requests_before = len(found.requests())
    activations_before = len(activation_requests(first))

    token = e2e.desktop.pointer.token() if with_token else None
    second = e2e.launch(bundle, LUMVEX_PORT=str(port), XDG_ACTIVATION_TOKEN=token)
    assert second.wait_exit(10) == 0
    # The first instance asks sway to activate its window: with the launcher's token when it had one.
    new = wait_until(lambda: activation_requests(first)[activations_before:], 10,
                     "the first instance to ask for activation")
    if with_token:
        assert new == [token]
        wait_until(window.focused, 10, "the first window to have the focus")
    else:
        # Without a token, nothing of the user's entitles it to the focus: sway keeps it where it is.
        assert nothing_happens(window.focused), "the window took the focus without an activation token"
        assert e2e.desktop.focused_app_id() == other_window.APP_ID

    assert e2e.desktop.window_ids() == [str(window.con_id)], "one window only"
    assert first.running()
    assert len(found.requests()) == requests_before, "the second launch must neither probe nor load"
    assert not e2e.launched_servers()


@pytest.mark.desktops("x11")
@pytest.mark.parametrize("x_ends_by", [signal.SIGTERM, signal.SIGKILL], ids=["log-out", "crash"])
def test_losing_the_display_stops_the_server_the_shell_launched(e2e, x_ends_by):
    port = free_port()
    # The fake server ignores its lifeline: only the shell's own SIGTERM can end it.
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    shell.wait_window()
    e2e.wait_page_served("bundled", port)
    [launched] = e2e.launched_servers()

    e2e.desktop.end_display(x_ends_by)
    assert shell.wait_exit(10) == 1  # GDK ends the process once the display is gone
    signals = wait_until(lambda: e2e.records.signals(pid=launched["pid"]), 10, "the server to be signalled")
    assert [s["signal"] for s in signals] == ["SIGTERM"]
    wait_until(lambda: not pid_alive(launched["pid"]), 10, "the server to end")


def test_a_launched_server_that_ends_while_the_shell_runs_is_reaped(e2e):
    port = free_port()
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    shell.wait_window()
    e2e.wait_page_served("bundled", port)
    [launched] = e2e.launched_servers()

    kill_pid(launched["pid"])
    # Gone from /proc once reaped; a zombie of the shell would stay there as long as the shell runs.
    wait_until(lambda: not Path(f"/proc/{launched['pid']}").exists(), 10, "the shell to reap its ended server")
    assert shell.running()


def test_a_killed_shell_leaves_no_bundled_server_behind(e2e):
    port = free_port()
    bundle = e2e.real_bundle()
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    shell.wait_window()
    [server] = wait_until(lambda: processes_running(bundle.script), 30, "the bundled server to run")
    wait_until(lambda: " GET / 200" in e2e.log_text(), 30, "the bundled server to serve the start page")

    shell.send(signal.SIGKILL)
    assert shell.wait_exit(10) == -signal.SIGKILL
    wait_until(lambda: not pid_alive(server), 10, "the bundled server to notice that the shell is gone")
    assert " stop: the shell is gone" in e2e.log_text()
    assert e2e.log_text().rstrip().endswith(" stopped")


ENDS = {
    "SIGKILL": lambda e2e, shell: shell.send(signal.SIGKILL),
    "display-loss": lambda e2e, shell: e2e.desktop.end_display(signal.SIGKILL),
}


@pytest.mark.parametrize("end", ["SIGKILL", pytest.param("display-loss", marks=pytest.mark.desktops("x11"))])
def test_a_server_found_running_outlives_the_shell_however_it_ends(e2e, end):
    port = free_port()
    bundle = e2e.real_bundle()
    found = e2e.start_real_server(port, bundle, "by-hand")
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    shell.wait_window()
    wait_until(lambda: "GET / 200" in (e2e.desktop.logs / "server-by-hand.log").read_text(), 30,
               "the found server to serve the start page")

    ENDS[end](e2e, shell)
    assert shell.wait_exit(10) != 0
    assert found.alive()
    assert processes_running(bundle.script) == [found.pid]
    assert e2e.fetch_json(port, "/api/info")["app"] == "Lumvex"
    assert "stop:" not in (e2e.desktop.logs / "server-by-hand.log").read_text()
