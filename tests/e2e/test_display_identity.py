"""The shell runs on the X server that the test watches and ends, whatever other X servers of the
machine do with the display's name.

The shell runs in the test's network namespace, where it reaches X only through the socket file
/tmp/.X11-unix/XN; the test's tools (xdotool, wmctrl, xprop), outside it, reach the same display
through its abstract socket. Another X server of the machine can take the file over: one started
with -displayfd keeps no lock file, and one in a network namespace of its own finds the display's
abstract socket free and replaces the file with its own. The shell then runs on that server: the
test never sees its window (the quit stress waited 30 s for a window that was mapped elsewhere), and
ending the test's X server does not end it (the quit stress's display loss found it still running
20 s later). The same holds for a display number taken over after the test ended its server, by a
shell that connects only then.

Each case puts the other X server in place at the point where it did harm, deterministically: one
that takes the socket file before the shell starts, and one that takes the number of a display
just ended while the shell is held (SIGSTOP) before it has opened its display.
"""
from __future__ import annotations

import os
import signal
import subprocess
from contextlib import contextmanager
from pathlib import Path

import pytest

from lumvex_testkit.processes import end_process, free_port
from lumvex_testkit.waiting import wait_until

EXIT_DEADLINE = 20.0
X11_SOCKETS = Path("/tmp/.X11-unix")


def socket_file(display: str) -> tuple[int, int] | None:
    """Which file the display's socket name is now (a name bound anew is a new file, which may
    reuse the inode number of the one it replaced, not its change time)."""
    try:
        status = (X11_SOCKETS / f"X{display.lstrip(':')}").stat()
    except OSError:
        return None
    return status.st_ino, status.st_ctime_ns


@contextmanager
def other_x_server(display: str):
    """Another X server on the display's number, as another test's desktop in a network namespace
    of its own starts it (there the display's abstract socket is free, whatever holds it outside).
    Yields once it has taken the socket file."""
    before = socket_file(display)
    proc = subprocess.Popen(["unshare", "--net", "Xvfb", display, "-nolisten", "tcp", "-noreset"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        wait_until(lambda: proc.poll() is None and socket_file(display) not in (None, before), 20,
                   f"another X server to take the socket file of {display}")
        yield proc
    finally:
        end_process(proc)


@pytest.fixture
def found_server(e2e):
    bundle = e2e.real_bundle(dirname="bundle-found")
    port = free_port()
    server = e2e.start_real_server(port, bundle, "found")
    yield bundle, {"LUMVEX_PORT": str(port), "LUMVEX_DATA_DIR": str(e2e.root / "data"), "G_MESSAGES_DEBUG": "Lumvex"}
    server.stop()


@pytest.fixture(autouse=True)
def private_network(e2e):
    if not e2e.desktop.isolated_network:
        pytest.skip("the shell shares the machine's network here: it reaches X the way the tools do")


def test_socket_file_taken_by_another_server(e2e, found_server):
    bundle, env = found_server
    display = e2e.desktop.display
    with other_x_server(display):
        shell = e2e.launch(bundle, **env)
        wait_until(lambda: len(e2e.desktop.window_ids()) == 1 or not shell.running(), 30,
                   "the shell's window on the test's display")
        assert shell.running(), shell.output()[-2000:]
        # Its display lost, the shell ends as GDK ends it.
        e2e.desktop.end_display(signal.SIGKILL)
        assert shell.wait_exit(EXIT_DEADLINE) == 1, shell.output()[-2000:]


def test_number_of_an_ended_display_taken_by_another_server(e2e, found_server):
    bundle, env = found_server
    shell = e2e.launch(bundle, **env)
    shell.send(signal.SIGSTOP)  # before it can have opened its display
    try:
        e2e.desktop.end_display(signal.SIGKILL)
        with other_x_server(e2e.desktop.display):
            shell.send(signal.SIGCONT)
            # It cannot open its display: GTK says so and ends the process.
            assert shell.wait_exit(EXIT_DEADLINE) == 1, shell.output()[-2000:]
    finally:
        if shell.running():
            os.kill(shell.pid, signal.SIGCONT)
