"""The bundled server's lifeline: with LUMVEX_LIFELINE_FD naming a pipe's read end, end of file
there (the shell that launched it is gone, however it ended) stops the server as SIGTERM does.
Started by hand, or with anything else in the variable, it watches nothing and keeps serving.
"""

import os
import signal
import subprocess
import threading

import pytest

from test_server import (BUNDLE_DIR, START_DEADLINE, STOP_DEADLINE, bundle_script, free_port, port_answers,
                         request, wait_for)

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")

VARIABLE = "LUMVEX_LIFELINE_FD"


class Server:
    """The bundled server started with `variable` as LUMVEX_LIFELINE_FD (None: unset) and `fds`
    open in it; through a shell that exits at once when `orphaned`, as from a closed terminal."""

    def __init__(self, variable=None, fds=(), orphaned=False):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("LUMVEX_PORT", VARIABLE)}
        env["LUMVEX_PORT"] = str(self.port)
        if variable is not None:
            env[VARIABLE] = variable
        args = ["/usr/bin/python3", str(bundle_script()), "--no-browser"]
        if orphaned:
            args = ["sh", "-c", '"$@" & echo $!', "sh"] + args
        self.proc = subprocess.Popen(args, env=env, pass_fds=fds, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, encoding="utf-8")
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if orphaned:
            assert self.proc.wait(timeout=STOP_DEADLINE) == 0
            self.pid = int(wait_for(lambda: self.output()[:1], START_DEADLINE, "the server's pid")[0])
        else:
            self.pid = self.proc.pid

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def answers(self):
        try:
            return request(self.port, "GET", "/api/info")[0] == 200
        except OSError:
            return False

    def running(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
        except OSError:
            return False

    def wait_serving(self):
        wait_for(lambda: self.answers() or not self.running(), START_DEADLINE, "the server to answer")
        assert self.answers(), "\n".join(self.output())

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=STOP_DEADLINE)
        self._reader.join(timeout=STOP_DEADLINE)


@pytest.mark.parametrize("when", ["serving", "starting"])
def test_end_of_the_lifeline_stops_the_server_cleanly(when):
    read_end, write_end = os.pipe()
    server = Server(str(read_end), fds=(read_end,))
    os.close(read_end)
    try:
        if when == "serving":
            server.wait_serving()
        os.close(write_end)  # the shell is gone
        write_end = -1
        assert server.proc.wait(timeout=STOP_DEADLINE) == 0
        server._reader.join(timeout=STOP_DEADLINE)
        lines = server.output()
        assert any(line.endswith(" stop: the shell is gone") for line in lines), lines
        assert lines[-1].endswith(" stopped"), lines
        assert not port_answers(server.port)
    finally:
        if write_end >= 0:
            os.close(write_end)
        server.stop()


def open_file(tmp_path):
    fd = os.open(tmp_path / "a file", os.O_RDWR | os.O_CREAT, 0o600)
    return fd, [fd]


def pipe_write_end(tmp_path):
    read_end, write_end = os.pipe()
    return write_end, [read_end, write_end]


NOT_A_LIFELINE = {
    # name: (variable, descriptors to open for it, what the log says)
    "started by hand": (lambda tmp: (None, []), None),
    "a regular file": (lambda tmp: open_file(tmp), "which is not a pipe's read end"),
    "a pipe's write end": (lambda tmp: pipe_write_end(tmp), "which is not a pipe's read end"),
    "nothing open there": (lambda tmp: (99, []), "which is not open"),
    "not a number": (lambda tmp: ("three", []), "is not a descriptor number"),
}


@pytest.mark.parametrize("case", list(NOT_A_LIFELINE))
def test_without_a_lifeline_the_server_keeps_serving_after_its_parent_is_gone(case, tmp_path):
    make, complaint = NOT_A_LIFELINE[case]
    variable, fds = make(tmp_path)
    passed = [fd for fd in fds if str(fd) == str(variable)]
    server = Server(None if variable is None else str(variable), fds=passed, orphaned=True)
    try:
        server.wait_serving()
        lines = server.output()
        if complaint is None:
            assert not any("lifeline" in line or "not watched" in line for line in lines), lines
        else:
            wait_for(lambda: any(complaint in line and line.endswith("the shell is not watched")
                                 for line in server.output()), START_DEADLINE, "the log line about the variable")
        # Its parent (the shell that started it) has ended; a watched end of file would have
        # stopped it before it served.
        assert server.proc.poll() is not None
        assert server.answers(), server.output()
        assert not any("stop:" in line for line in server.output())
    finally:
        server.stop()
        for fd in fds:
            os.close(fd)
