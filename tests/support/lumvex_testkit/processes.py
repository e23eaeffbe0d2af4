"""Ports, processes and their files, read from /proc: what every lane's harness and the
benchmarks use to start, watch and end the programs they run."""
from __future__ import annotations

import os
import select
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

# Debian's Python, with the GObject bindings; the python3 first on PATH may lack them.
PYTHON = "/usr/bin/python3"


def free_port() -> int:
    """A loopback port that nothing listens on right now (chosen by the kernel)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair() -> int:
    """A free port P such that P + 1 is free as well."""
    for _ in range(50):
        port = free_port()
        if port < 65535 and port_is_free(port + 1):
            return port
    raise RuntimeError("no two adjacent free ports")


def port_is_free(port: int) -> bool:
    """Nothing accepts connections on the port and it can be bound."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        if s.connect_ex(("127.0.0.1", port)) == 0:
            return False
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def proc_stat(pid: int) -> list[str] | None:
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    rest = text[text.rindex(")") + 2:].split()
    return rest  # rest[0] = state, rest[1] = ppid, rest[2] = pgrp


def pid_alive(pid: int) -> bool:
    """The process exists and is not a zombie."""
    fields = proc_stat(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def process_cmdline(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [p.decode("utf-8", "surrogateescape") for p in raw.split(b"\0")[:-1]]


def all_pids() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children_of(pid: int) -> list[int]:
    return [p for p in all_pids() if (f := proc_stat(p)) and f[1] == str(pid) and f[0] not in ("Z", "X")]


def descendants_of(pid: int) -> list[int]:
    found, frontier = [], [pid]
    while frontier:
        kids = children_of(frontier.pop())
        found += kids
        frontier += kids
    return found


def processes_running(script: Path) -> list[int]:
    """Live processes whose command line holds the path `script` (the servers of one bundle)."""
    return [p for p in all_pids() if str(script) in process_cmdline(p) and pid_alive(p)]


def process_group_members(pgid: int) -> list[int]:
    return [p for p in all_pids() if (f := proc_stat(p)) and f[2] == str(pgid) and f[0] not in ("Z", "X")]


def end_process(proc: subprocess.Popen, grace: float = 3.0) -> None:
    """SIGTERM, then SIGKILL after `grace` seconds, for one process that this harness started."""
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)
    except ProcessLookupError:
        pass


def kill_pid(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def read_line_with_timeout(fd: int, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RuntimeError(f"no line within {timeout} s (got {data!r})")
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"stream closed before a line (got {data!r})")
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def file_mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)
