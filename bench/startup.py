#!/usr/bin/env python3
"""Start-up benchmark: how long the real shell takes, with its bundled server, from launch to a
window showing the start page, and how much memory the shell and its web processes take.

Each run starts the bundle's shell on a private virtual desktop (the test kit's X11 desktop: Xvfb,
openbox, a private session bus, fresh HOME and data folder) with nothing running on its port, so
every run includes launching the server and waiting for it. Run with Debian's Python:

    /usr/bin/python3 bench/startup.py [--runs N] [--bundle build/bundle]

Figures are printed as min / median / max; quote medians.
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

# The test kit (tests/support/lumvex_testkit): its private desktop, shell and observers.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from lumvex_testkit import processes, waiting, x11  # noqa: E402
from lumvex_testkit.bundles import Bundle  # noqa: E402


def resident_kib(pid: int, field: str) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(desktop: x11.X11Desktop, bundle_dir: Path, port: int, scratch: Path) -> dict[str, float]:
    data_dir = scratch / "data"
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(desktop.env, LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(data_dir))
    bundle = Bundle(bundle_dir)
    shell = x11.X11Shell(desktop, bundle, env, f"bench-{time.monotonic_ns()}")
    try:
        window = shell.wait_window(timeout=60)
        spy = x11.OpacitySpy(window)
        try:
            revealed = spy.wait_gone(30)
        finally:
            spy.stop()
        log = data_dir / "server.log"
        waiting.wait_until(lambda: log.exists() and "GET / " in log.read_text(errors="replace"), 30,
                           "the start page to be served")
        time.sleep(1.0)  # let the page settle before reading memory
        web = [pid for pid in processes.descendants_of(shell.pid)
               if processes.process_cmdline(pid)[:1] and "WebKit" in processes.process_cmdline(pid)[0]]
        return {
            "window mapped (s)": window.mapped_at - shell.started,
            "page shown, fade-in done (s)": revealed - shell.started,
            "shell peak RSS (MiB)": resident_kib(shell.pid, "VmHWM") / 1024,
            "shell + web processes RSS (MiB)": (resident_kib(shell.pid, "VmRSS")
                                                + sum(resident_kib(pid, "VmRSS") for pid in web)) / 1024,
        }
    finally:
        shell.send(signal.SIGTERM)
        shell.wait_exit(30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bundle", type=Path, default=Path(__file__).resolve().parent.parent / "build" / "bundle")
    args = parser.parse_args()
    if not (args.bundle / "bin" / "lumvex").exists():
        print(f"no shell at {args.bundle}/bin/lumvex: build first (scripts/build.sh)", file=sys.stderr)
        return 2

    scratch = Path(tempfile.mkdtemp(prefix="lumvex-bench-"))
    desktop = x11.X11Desktop(scratch).start()
    try:
        port = processes.free_port()
        one_run(desktop, args.bundle, port, scratch)  # warm-up: caches, fonts, first WebKit start
        results = [one_run(desktop, args.bundle, port, scratch) for _ in range(args.runs)]
    finally:
        desktop.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{args.runs} runs after one warm-up, bundle {args.bundle}, {os.cpu_count()} CPUs")
    for name in results[0]:
        values = sorted(r[name] for r in results)
        print(f"  {name:34} min {values[0]:7.2f}   median {statistics.median(values):7.2f}   max {values[-1]:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
