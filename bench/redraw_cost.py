#!/usr/bin/env python3
"""What a small animation in the page costs the shell: the processor time of the shell's process
and of the page's web process over a stretch of seconds, while the start page shows one small
spinning square (16 x 16 px) and nothing else moves. A redraw of part of the web view is widened
to all of it (see src/shell/Rendering.cpp), so this is where that shows: run it for a build with
the widening and one without, on the test kit's private X11 desktop, without a compositor.

    /usr/bin/python3 bench/redraw_cost.py [--seconds 10] [--runs 3] BUNDLE [BUNDLE...]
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

SPINNER = ('<div style="position:fixed;left:40px;bottom:40px;width:16px;height:16px;background:#36c;'
           'animation:lumvex-bench-spin 1s linear infinite"></div>'
           '<style>@keyframes lumvex-bench-spin { to { transform: rotate(360deg); } }</style>')
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def web_process_of(shell_pid: int) -> int:
    def found():
        return [p for p in processes.children_of(shell_pid)
                if Path(f"/proc/{p}/comm").read_text().strip().startswith("WebKitWebProces")]
    return waiting.wait_until(found, 30, "the page's web process")[0]


def with_spinner(bundle: Path, into: Path) -> Path:
    shutil.rmtree(into, ignore_errors=True)
    shutil.copytree(bundle, into, symlinks=True)
    page = into / "share" / "lumvex" / "start.html"
    text = page.read_text()
    page.write_text(text.replace("</body>", SPINNER + "</body>", 1))
    return into


def one_run(desktop: x11.X11Desktop, bundle_dir: Path, port: int, scratch: Path, seconds: float) -> dict[str, float]:
    data_dir = scratch / "data"
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(desktop.env, LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(data_dir))
    shell = x11.X11Shell(desktop, Bundle(bundle_dir), env, f"redraw-{time.monotonic_ns()}")
    try:
        window = shell.wait_window(timeout=60)
        spy = x11.OpacitySpy(window)
        try:
            spy.wait_gone(30)
        finally:
            spy.stop()
        web = web_process_of(shell.pid)
        time.sleep(2.0)
        shell_start, web_start = cpu_seconds(shell.pid), cpu_seconds(web)
        time.sleep(seconds)
        return {"shell CPU (% of a core)": 100 * (cpu_seconds(shell.pid) - shell_start) / seconds,
                "web process CPU (% of a core)": 100 * (cpu_seconds(web) - web_start) / seconds}
    finally:
        shell.send(signal.SIGTERM)
        shell.wait_exit(30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("bundles", type=lambda text: Path(text).resolve(), nargs="+")
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="lumvex-bench-"))
    desktop = x11.X11Desktop(scratch).start()
    try:
        port = processes.free_port()
        copies = [with_spinner(bundle, scratch / f"bundle-{i}") for i, bundle in enumerate(args.bundles)]
        results: dict[int, list[dict[str, float]]] = {i: [] for i in range(len(copies))}
        for _ in range(args.runs):  # interleaved, so that the machine's load falls on each alike
            for i, copy in enumerate(copies):
                results[i].append(one_run(desktop, copy, port, scratch, args.seconds))
        for i, bundle in enumerate(args.bundles):
            print(f"{bundle}: {args.runs} runs of {args.seconds:g} s")
            for name in results[i][0]:
                values = sorted(r[name] for r in results[i])
                print(f"  {name:30} min {values[0]:6.1f}   median {statistics.median(values):6.1f}"
                      f"   max {values[-1]:6.1f}")
    finally:
        desktop.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
