"""How the shell ends under Wayland, and a second launch handing over to the first instance with
the launcher's activation token."""
from __future__ import annotations

import signal

import pytest

from harness import free_port, wait_until
from wayland_harness import activation_requests, nothing_happens

QUITS = {
    "close-window": lambda shell, window: window.close(),
    "SIGTERM": lambda shell, window: shell.send(signal.SIGTERM),
}


@pytest.mark.parametrize("quit_by", list(QUITS))
def test_quitting_stops_the_server_the_shell_launched(e2e, quit_by):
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
