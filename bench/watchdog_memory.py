#!/usr/bin/env python3
"""What the server's watchdog costs: its resident and private memory (Private_Clean +
Private_Dirty of /proc/PID/smaps_rollup) once the start page is shown, and again after five
Reloads (Ctrl+R), each read after the reloaded page was served and a second to settle; then the
watchdog of the next server, which the shell starts once the first is killed.

A watchdog forked from the shell starts out sharing the shell's pages and comes to own a copy of
each one that the shell writes afterwards, so its private memory grows as the shell works; the
program lumvex-watchdog shares nothing with the shell and stays as it starts. Each bundle runs
the real shell with its bundled server on the test kit's private X11 desktop. Run with Debian's
Python:

    /usr/bin/python3 bench/watchdog_memory.py [--reloads 5] [--runs 3] BUNDLE [BUNDLE...]

(a bundle without libexec/lumvex/lumvex-watchdog, or a build from before the program, shows the
forked form).
"""
from __future__ import annotations

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from lumvex_testkit import processes, waiting, x11  # noqa: E402
from lumvex_testkit.bundles import Bundle  # noqa: E402


def memory_kib(pid: int) -> tuple[int, int]:
    """(RSS, private) of a process, in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, _, value = line.partition(":")
        fields[name] = int(value.split()[0])
    return fields["Rss"], fields["Private_Clean"] + fields["Private_Dirty"]


def watchdog_of(shell_pid: int) -> int:
    [pid] = waiting.wait_until(lambda: [p for p in processes.children_of(shell_pid)
                                        if Path(f"/proc/{p}/comm").read_text().strip() == "lumvex-watchdog"],
                               30, "the server's watchdog")
    return pid


def one_run(desktop: x11.X11Desktop, bundle_dir: Path, port: int, scratch: Path, reloads: int) -> dict[str, float]:
    data_dir = scratch / "data"
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(desktop.env, LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(data_dir))
    shell = x11.X11Shell(desktop, Bundle(bundle_dir), env, f"watchdog-{time.monotonic_ns()}")
    log = data_dir / "server.log"

    def served() -> int:
        return log.read_text(errors="replace").count("GET / ") if log.exists() else 0

    try:
        window = shell.wait_window(timeout=60)
        spy = x11.OpacitySpy(window)
        try:
            spy.wait_gone(30)
        finally:
            spy.stop()
        waiting.wait_until(lambda: served() >= 1, 30, "the start page to be served")
        time.sleep(1.0)
        watchdog = watchdog_of(shell.pid)
        exe = os.readlink(f"/proc/{watchdog}/exe")
        start = memory_kib(watchdog)
        for done in range(reloads):
            window.activate()
            desktop.xdotool("key", "--clearmodifiers", "ctrl+r")
            waiting.wait_until(lambda: served() >= done + 2, 30, f"reload {done + 1} to be served")
            time.sleep(1.0)
        after = memory_kib(watchdog)
        # The server killed: the shell starts another, with a watchdog made from the shell as it
        # is now.
        [server] = [p for p in processes.children_of(shell.pid) if "lumvex.py" in " ".join(processes.process_cmdline(p))]
        before = served()
        os.kill(server, signal.SIGKILL)
        waiting.wait_until(lambda: served() > before, 60, "the restarted server's page to be served")
        time.sleep(1.0)
        [restarted] = waiting.wait_until(lambda: [p for p in processes.children_of(shell.pid) if p != watchdog and
                                                  Path(f"/proc/{p}/comm").read_text().strip() == "lumvex-watchdog"],
                                         30, "the restarted server's watchdog")
        again = memory_kib(restarted)
        return {"exe": exe, "RSS at start (MiB)": start[0] / 1024, "private at start (MiB)": start[1] / 1024,
                f"RSS after {reloads} reloads (MiB)": after[0] / 1024,
                f"private after {reloads} reloads (MiB)": after[1] / 1024,
                "RSS, next server's (MiB)": again[0] / 1024, "private, next server's (MiB)": again[1] / 1024}
    finally:
        shell.send(signal.SIGTERM)
        shell.wait_exit(30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reloads", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("bundles", type=lambda text: Path(text).resolve(), nargs="+")
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="lumvex-bench-"))
    desktop = x11.X11Desktop(scratch).start()
    try:
        port = processes.free_port()
        for bundle in args.bundles:
            results = [one_run(desktop, bundle, port, scratch, args.reloads) for _ in range(args.runs)]
            print(f"{bundle}: watchdog {results[0]['exe']}, {args.runs} runs")
            for name in [key for key in results[0] if key != "exe"]:
                values = sorted(r[name] for r in results)
                print(f"  {name:30} min {values[0]:6.2f}   median {statistics.median(values):6.2f}"
                      f"   max {values[-1]:6.2f}")
    finally:
        desktop.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
