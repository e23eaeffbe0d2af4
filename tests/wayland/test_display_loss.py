"""The compositor going away under the shell. GTK then ends the shell with _exit, so none of the
shell's own code runs: the bundled server notices through its lifeline that the shell is gone and
stops by itself."""
from __future__ import annotations

import signal

import pytest

from lumvex_testkit.processes import free_port, pid_alive, processes_running
from lumvex_testkit.waiting import wait_until


@pytest.mark.parametrize("sway_ends_by", [signal.SIGTERM, signal.SIGKILL], ids=["log-out", "crash"])
def test_losing_the_compositor_stops_the_bundled_server(e2e, sway_ends_by):
    port = free_port()
    bundle = e2e.real_bundle()
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    shell.wait_window()
    [server] = wait_until(lambda: processes_running(bundle.script), 30, "the bundled server to run")
    wait_until(lambda: " GET / 200" in e2e.log_text(), 30, "the bundled server to serve the start page")

    [sway] = [proc for proc in e2e.desktop._procs if "sway" in proc.args and proc.poll() is None]
    sway.send_signal(sway_ends_by)
    sway.wait(timeout=10)
    assert shell.wait_exit(10) == 1  # GDK's own end once the compositor is gone
    wait_until(lambda: not pid_alive(server), 10, "the bundled server to notice that the shell is gone")
    assert " stop: the shell is gone" in e2e.log_text()
