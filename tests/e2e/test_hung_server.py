"""A launched server that hangs before it listens (a stuck interpreter or script), with and
without its SIGTERM ignored: the failure page after one launch, and no server of the shell's left
a few seconds after the shell, however it ends.

The bundles' script is the fake server in mode "no-listen": it runs and never binds its port; with
"sigterm": "ignore" it records each SIGTERM and carries on, and it never reads its lifeline.
"""
from __future__ import annotations

import os
import signal

import pytest

from lumvex_testkit.processes import all_pids, free_port, pid_alive, proc_stat
from lumvex_testkit.product import FAILURE_HEADING
from lumvex_testkit.waiting import wait_until

# The watchdog's grace is 3 s; "a few seconds" with room for a loaded machine.
GONE_WITHIN = 12.0


def session_members(sid: int) -> list[int]:
    """Live processes in the session that a shell leads (its server, the server's watchdog,
    WebKit's processes): the shell is started in a session of its own."""
    return [p for p in all_pids() if (f := proc_stat(p)) and f[3] == str(sid) and f[0] not in ("Z", "X")]


def debug_lines(shell) -> list[str]:
    """What the shell says with G_MESSAGES_DEBUG=Lumvex (GLib prints it on standard output)."""
    return [line for line in shell.stdout_path.read_text(errors="replace").splitlines() if "Lumvex-DEBUG" in line]


def said(shell, text: str) -> bool:
    return any(text in line for line in debug_lines(shell))


def command_name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def check_watchdog_program(shell, bundle) -> None:
    """The server's watchdog is the bundle's program lumvex-watchdog, not a copy of the shell, and
    holds nothing but its standard streams on /dev/null, the server's pidfd (3) and the leash (4)."""
    watchdogs: list[int] = []
    wait_until(lambda: watchdogs.extend(p for p in session_members(shell.pid) if command_name(p) == "lumvex-watchdog")
               or watchdogs, 30, "the server's watchdog")
    [watchdog] = watchdogs
    # The same file (inside a Debian root, /proc may name it by its path outside).
    assert os.path.samefile(f"/proc/{watchdog}/exe", bundle.watchdog), os.readlink(f"/proc/{watchdog}/exe")
    fds = {name: os.readlink(f"/proc/{watchdog}/fd/{name}") for name in os.listdir(f"/proc/{watchdog}/fd")}

    def kind(name: str, target: str) -> str:
        if target.startswith("pipe:"):
            return "pipe"
        return "/dev/null" if os.path.samefile(f"/proc/{watchdog}/fd/{name}", "/dev/null") else target
    assert {name: kind(name, target) for name, target in fds.items()} == {
        "0": "/dev/null", "1": "/dev/null", "2": "/dev/null", "3": "anon_inode:[pidfd]", "4": "pipe"}, fds


@pytest.mark.candidate_ports(2)
@pytest.mark.parametrize("sigterm", ["exit", "ignore"])
def test_a_server_that_never_listens_gets_one_launch_then_the_failure_page(e2e, sigterm):
    bundle = e2e.bundle(version="1.0.0", server={"mode": "no-listen", "sigterm": sigterm})
    shell = e2e.launch(bundle, LUMVEX_PORT=None, G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    check_watchdog_program(shell, bundle)

    wait_until(lambda: said(shell, "is stuck") or len(e2e.launched_servers()) > 1, 60,
               "the start wait to end with the failure page or another launch")
    assert [s["port"] for s in e2e.launched_servers()] == [8777], "the next candidate must not be tried"
    text = window.page_text()
    assert FAILURE_HEADING in text and "na žiadnom porte od 8777." in text, text
    launched = e2e.launched_servers()
    # The shell gave it SIGTERM once; one that ignores it is killed by its watchdog while the
    # shell runs on, so that no Reload adds another hung process to it.
    assert [(s["signal"], s.get("ignored", False)) for s in e2e.records.signals(pid=launched[0]["pid"])] == [
        ("SIGTERM", sigterm == "ignore")]
    wait_until(lambda: not pid_alive(launched[0]["pid"]), GONE_WITHIN, "the hung server to end")
    # Its watchdog ended with it; the shell and WebKit's processes are what is left.
    wait_until(lambda: "lumvex-watchdog" not in [command_name(p) for p in session_members(shell.pid)], GONE_WITHIN,
               "the watchdog to end")
    assert shell.running()


@pytest.mark.candidate_ports(2)
def test_a_port_taken_during_the_start_wait_gives_way_to_the_next_candidate(e2e):
    """Another program takes the port while the launched server has not listened yet (the server
    still runs): the port is at fault, not the interpreter, and the next port is tried."""
    bundle = e2e.bundle(version="1.0.0", server={"ports": {"8777": {"mode": "no-listen"}}})
    shell = e2e.launch(bundle, LUMVEX_PORT=None)
    wait_until(lambda: e2e.launched_servers(), 30, "the launch on 8777")
    squatter = e2e.start_server(8777, "squatter", info_status=404)
    window = shell.wait_window()

    e2e.wait_page_served("bundled", 8778, timeout=60)
    assert "FAKE-LUMVEX-PAGE name=bundled port=8778" in window.page_text()
    assert [s["port"] for s in e2e.launched_servers()] == [8777, 8778]
    assert squatter.requests("/api/info"), "the start wait's probes found the squatter"


def quit_shell(e2e, shell, window, how: str) -> None:
    if how == "ctrl+q":
        e2e.desktop.xdotool("windowactivate", "--sync", window.wid, check=False)
        e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+q")
    else:
        shell.send(getattr(signal, how))


@pytest.mark.parametrize("how", ["ctrl+q", "SIGTERM", "SIGKILL"])
def test_no_hung_server_ignoring_sigterm_outlives_the_shell(e2e, how):
    """Quit during the start wait, while the hung server is the shell's: it is gone a grace after
    the shell, whether the shell sent it SIGTERM (a quit) or could not (SIGKILL)."""
    port = free_port()
    bundle = e2e.bundle(version="1.0.0", server={"mode": "no-listen", "sigterm": "ignore"})
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_until(lambda: e2e.launched_servers(), 30, "the launch")
    server = e2e.launched_servers()[0]["pid"]
    check_watchdog_program(shell, bundle)

    quit_shell(e2e, shell, window, how)
    status = shell.wait_exit(20)
    assert status == (-signal.SIGKILL if how == "SIGKILL" else 0)
    # Quit during the start wait: had the failure page come first, the server would have been
    # given up while the shell ran, which is the test above.
    assert not said(shell, "is stuck"), "the start wait ended before the quit: this machine is too slow for this test"
    # A quit sends SIGTERM (and the start wait, should it see the quit before the shell has
    # ended, gives the server up with another); a killed shell sends nothing, and the watchdog
    # only SIGKILL.
    signals = [s["signal"] for s in e2e.records.signals(pid=server)]
    if how == "SIGKILL":
        assert signals == [], signals
    else:
        assert signals and set(signals) == {"SIGTERM"}, signals

    wait_until(lambda: not session_members(shell.pid), GONE_WITHIN, "the shell's processes to end")
    assert not pid_alive(server)
