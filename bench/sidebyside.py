#!/usr/bin/python3
"""Side-by-side start-up benchmark: Lumvex against the engine's limit and against a peer.

Contenders, each started from nothing on one private virtual desktop (Xvfb, openbox, a private
session bus, the test kit's X11 desktop), in one interleaved run whose order rotates from round to round:

  viewer    a bare WebKitGTK viewer built here from bench/viewer.c (a GtkWindow holding one
            WebKitWebView at the shell's size), loading the start page from a server that is
            already up: what the engine itself takes
  server    a cold start of the bundled server on its own: exec of `/usr/bin/env python3
            lumvex.py --no-browser` until the first 200 from /api/info
  pywebview pywebview with its GTK backend (bench/pywebview_peer.py), starting the same server and
            polling it every 50 ms: the peer a user would pick instead
  lumvex    the shell of each bundle given (--bundle LABEL=DIR, repeatable: before and after side
            by side), with its bundled server cold
  failure   the same shell with LUMVEX_PORT held by a foreign server: its failure page

Every contender starts the same server, bench/page_server.py around the bundle's lumvex.py, whose
start page reports its own `load` event with a beacon; the server notes the beacon's arrival on
the monotonic clock, which this script shares. A round runs every contender once; ratios are
taken pair by pair within a round, and their medians are reported over the rounds that follow
one warm-up round. The raw runs go to bench/results/sidebyside-<time>.json.

    /usr/bin/python3 bench/sidebyside.py [--rounds 7] [--bundle lumvex=build/bundle ...]
    /usr/bin/python3 bench/sidebyside.py --quick   # one short round, no warm-up: a smoke check
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# The test kit (tests/support/lumvex_testkit): its private desktop, processes and observers.
sys.path.insert(0, str(ROOT / "tests" / "support"))
from lumvex_testkit import processes, waiting, x11  # noqa: E402
from lumvex_testkit.product import FIXED_SERVER_PATH  # noqa: E402

SERVER_PATH = FIXED_SERVER_PATH
SETTLE_SECONDS = 1.0  # after the window is fully shown, before memory is read
RUN_TIMEOUT = 40.0


# ---------------------------------------------------------------------------------------------
# Processes, memory and wake-ups


def status_kib(pid: int, field: str) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid: int, without: set[int] = frozenset()) -> list[int]:
    """`pid` and its descendants, leaving out the processes in `without` and everything below them."""
    found, frontier = [pid], [pid]
    while frontier:
        for child in processes.children_of(frontier.pop()):
            if child not in without:
                found.append(child)
                frontier.append(child)
    return found


def thread_switches(pid: int) -> dict[str, int]:
    """Context switches (voluntary + involuntary) of each thread, by "tid comm": every time a thread
    went to sleep or was put off the processor, so every wake-up is counted."""
    counts: dict[str, int] = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tids:
        try:
            text = Path(f"/proc/{pid}/task/{tid}/status").read_text()
            comm = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        total = 0
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
        counts[f"{tid} {comm}"] = total
    return counts


def wakeups(pids: dict[str, int], seconds: float) -> dict[str, Any]:
    """Wake-ups of each named process over `seconds` of idling: in total, of its main thread, and
    by thread (threads that ended meanwhile are not counted)."""
    before = {name: thread_switches(pid) for name, pid in pids.items()}
    time.sleep(seconds)
    after = {name: thread_switches(pid) for name, pid in pids.items()}
    out: dict[str, Any] = {}
    for name in pids:
        threads = {t: n - before[name].get(t, 0) for t, n in after[name].items()}
        main = next((n for t, n in threads.items() if t.split()[0] == str(pids[name])), 0)
        out[name] = {"total": sum(threads.values()), "main_thread": main,
                     "threads": {t: n for t, n in threads.items() if n}}
    return out


def cpu_seconds(pid: int) -> float:
    """User and system time that the process has used so far."""
    fields = processes.proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK") if fields else 0.0


def cpu_at_load(main: int) -> dict[str, float]:
    """Processor time used up to the page's load (read just after it): the contender's own
    process, and it with its WebKit processes (a server is left out)."""
    server = server_pid_below(main)
    return {"main_cpu_s": cpu_seconds(main),
            "tree_cpu_s": sum(cpu_seconds(p) for p in tree(main, {server} if server else set()))}


def memory(main: int, server: int | None) -> dict[str, float]:
    processes = tree(main, {server} if server else set())
    return {
        "main_rss_mib": status_kib(main, "VmRSS") / 1024,
        "main_hwm_mib": status_kib(main, "VmHWM") / 1024,
        "tree_pss_mib": sum(pss_kib(p) for p in processes) / 1024,
        "tree_processes": len(processes),
    }


def stop_tree(proc: subprocess.Popen, timeout: float = 15) -> None:
    """SIGTERM to the contender, then to whatever of its tree is left; SIGKILL past the deadline.
    Returns once every process of the tree is gone, so the next run has the machine to itself."""
    members = tree(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + timeout
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)
    # Whatever of its tree or of its process group (it leads one) outlived it.
    members = list(dict.fromkeys(members + processes.process_group_members(proc.pid)))
    for pid in members[1:]:
        if processes.pid_alive(pid):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    while any(processes.pid_alive(p) for p in members[1:]):
        if time.monotonic() > deadline:
            for pid in members[1:]:
                processes.kill_pid(pid)
            break
        time.sleep(0.02)


def server_pid_below(pid: int) -> int | None:
    for child in tree(pid)[1:]:
        if any(arg.endswith("lumvex.py") for arg in processes.process_cmdline(child)):
            return child
    return None


def answers_info(port: int) -> bool:
    """One GET /api/info over a raw socket: whether it was answered with 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET /api/info HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            return s.recv(64).startswith((b"HTTP/1.0 200", b"HTTP/1.1 200"))
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# What the desktop and the servers say


class ClientList:
    """The window manager's client list (_NET_CLIENT_LIST on the root window) with the time of
    each change, from one `xprop -spy`: a window appears there as soon as it is mapped. X reuses
    the ids of windows that are gone, so a window is new when it joins the list, not when its id
    was never seen."""

    def __init__(self, desktop: x11.X11Desktop):
        self._lock = threading.Lock()
        self.history: list[tuple[float, frozenset[str]]] = []
        self._proc = subprocess.Popen(["xprop", "-spy", "-root", "_NET_CLIENT_LIST"], env=desktop.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                      start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self._proc.stdout:
            now = time.monotonic()
            ids = frozenset(str(int(w, 16)) for w in line.split("#", 1)[-1].replace(",", " ").split()
                            if w.startswith("0x"))
            with self._lock:
                self.history.append((now, ids))

    def known(self) -> frozenset[str]:
        with self._lock:
            return self.history[-1][1] if self.history else frozenset()

    def wait_new(self, known: frozenset[str], since: float, timeout: float,
                 alive: Callable[[], bool]) -> tuple[str, float]:
        """The first window to join the list after `since` (when the list was `known`)."""
        def new():
            if not alive():
                raise RuntimeError("the contender exited before mapping its window")
            with self._lock:
                readings = [(t, ids) for t, ids in self.history if t >= since]
            previous = known
            for when, ids in readings:
                if ids - previous:
                    return when, min(ids - previous)
                previous = ids
            return None
        when, wid = waiting.wait_until(new, timeout, "a new window", interval=0.01)
        return wid, when

    def stop(self) -> None:
        processes.end_process(self._proc, grace=1)


def records(path: Path) -> list[dict]:
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def wait_event(path: Path, event: str, timeout: float, alive: Callable[[], bool] = lambda: True) -> float:
    def found():
        if not alive():
            raise RuntimeError(f"the contender exited before the server noted {event!r}")
        times = [r["time"] for r in records(path) if r["event"] == event]
        return times[0] if times else None
    return waiting.wait_until(found, timeout, f"the server to note {event!r}", interval=0.01)


class ForeignServer:
    """A web server that is not Lumvex, on the port the shell is told to use; notes the time at
    which it answered each request."""

    def __init__(self):
        answered: list[tuple[float, str]] = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!DOCTYPE html><title>Something else</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                answered.append((time.monotonic(), self.path))

            def log_message(self, *args):
                pass

        self.answered = answered
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()


# ---------------------------------------------------------------------------------------------
# The contenders


class Bench:
    def __init__(self, desktop: x11.X11Desktop, scratch: Path, bundles: dict[str, Path], idle: float):
        self.desktop, self.scratch, self.idle = desktop, scratch, idle
        self.clients = ClientList(desktop)
        self.viewer = self._build_viewer()
        self.bundles = {label: self._bench_bundle(label, source) for label, source in bundles.items()}
        first = next(iter(self.bundles.values()))
        self.script = first / "share" / "lumvex" / "lumvex.py"  # the instrumented server
        self.pristine = self.scratch / "pristine" / "lumvex.py"  # the server as shipped
        self.pristine.parent.mkdir()
        shutil.copy2(first / "share" / "lumvex" / "lumvex_app.py", self.pristine)
        shutil.copy2(first / "share" / "lumvex" / "start.html", self.pristine.parent)
        self.runs = 0

    def _build_viewer(self) -> Path:
        out = self.scratch / "viewer"
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", str(out), str(HERE / "viewer.c"), *flags], check=True)
        return out

    def _bench_bundle(self, label: str, source: Path) -> Path:
        """A copy of the bundle whose server script is the instrumented one."""
        root = self.scratch / f"bundle-{label}"
        (root / "bin").mkdir(parents=True)
        try:
            os.link(source / "bin" / "lumvex", root / "bin" / "lumvex")
        except OSError:
            shutil.copy2(source / "bin" / "lumvex", root / "bin" / "lumvex")
        shutil.copytree(source / "share", root / "share")
        if (source / "libexec").is_dir():  # the server's watchdog (older builds have none)
            shutil.copytree(source / "libexec", root / "libexec")
        resources = root / "share" / "lumvex"
        (resources / "lumvex.py").rename(resources / "lumvex_app.py")
        shutil.copy2(HERE / "page_server.py", resources / "lumvex.py")
        return root

    def _fresh(self, name: str) -> tuple[Path, Path]:
        """A record file and a data folder for one run, and no saved window frame."""
        self.runs += 1
        run_dir = self.scratch / "runs" / f"{self.runs:03d}-{name}"
        run_dir.mkdir(parents=True)
        shutil.rmtree(Path(self.desktop.env["XDG_STATE_HOME"]) / "lumvex", ignore_errors=True)
        return run_dir / "records.jsonl", run_dir / "data"

    def _env(self, record: Path, data: Path, **extra: str) -> dict[str, str]:
        return dict(self.desktop.env, LUMVEX_BENCH_RECORD=str(record), LUMVEX_DATA_DIR=str(data), **extra)

    def _start_server(self, script: Path, port: int, record: Path) -> tuple[subprocess.Popen, float]:
        env = {"PATH": SERVER_PATH, "LANG": "C.UTF-8", "LUMVEX_PORT": str(port), "PYTHONUNBUFFERED": "1",
               "LUMVEX_BENCH_RECORD": str(record), "LUMVEX_DATA_DIR": str(record.parent / "server-data")}
        started = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/env", "python3", script.name, "--no-browser"], cwd=script.parent, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        return proc, started

    def _window_and_load(self, proc: subprocess.Popen, started: float, record: Path,
                         known: frozenset[str]) -> dict[str, Any]:
        alive = lambda: proc.poll() is None  # noqa: E731
        wid, mapped = self.clients.wait_new(known, started, RUN_TIMEOUT, alive)
        load = wait_event(record, "load", RUN_TIMEOUT, alive)
        cpu = cpu_at_load(proc.pid)
        painted = wait_event(record, "painted", RUN_TIMEOUT, alive)
        return {"mapped": mapped - started, "load": load - started, "painted": painted - started, **cpu}

    def _settled(self, proc: subprocess.Popen, figures: dict[str, Any], server: int | None,
                 idle_pids: dict[str, int]) -> None:
        time.sleep(SETTLE_SECONDS)
        figures.update(memory(proc.pid, server))
        if self.idle > 0:
            figures["idle"] = wakeups(idle_pids, self.idle)

    def server(self, round_no: int, pristine: bool = False) -> dict[str, Any]:
        record, _ = self._fresh("server-pristine" if pristine else "server")
        port = processes.free_port()
        proc, started = self._start_server(self.pristine if pristine else self.script, port, record)
        try:
            waiting.wait_until(lambda: answers_info(port) or proc.poll() is not None, RUN_TIMEOUT,
                               "the server's first 200", interval=0.005)
            answered = time.monotonic()
            if proc.poll() is not None:
                raise RuntimeError("the server exited")
            figures = {"first_200": answered - started}
            for r in records(record):
                figures.setdefault(f"server_{r['event']}", r["time"] - started)
            return figures
        finally:
            stop_tree(proc)

    def viewer_run(self, round_no: int) -> dict[str, Any]:
        record, data = self._fresh("viewer")
        port = processes.free_port()
        server, _ = self._start_server(self.script, port, record)
        try:
            waiting.wait_until(lambda: answers_info(port), RUN_TIMEOUT, "the server to answer", interval=0.01)
            known = self.clients.known()
            started = time.monotonic()
            proc = subprocess.Popen([str(self.viewer), f"http://127.0.0.1:{port}/"], env=self._env(record, data),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            try:
                figures = self._window_and_load(proc, started, record, known)
                figures["shown"] = max(figures["mapped"], figures["painted"])  # no fade: the page once drawn
                self._settled(proc, figures, None, {"main": proc.pid})
                return figures
            finally:
                stop_tree(proc)
        finally:
            stop_tree(server)

    def pywebview(self, round_no: int) -> dict[str, Any]:
        record, data = self._fresh("pywebview")
        port = processes.free_port()
        known = self.clients.known()
        started = time.monotonic()
        proc = subprocess.Popen([processes.PYTHON, str(HERE / "pywebview_peer.py"), str(self.script), str(port)],
                                env=self._env(record, data), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            figures = self._window_and_load(proc, started, record, known)
            figures["shown"] = max(figures["mapped"], figures["painted"])  # shown at once; the page once drawn
            server = server_pid_below(proc.pid)
            self._settled(proc, figures, server, {"main": proc.pid, **({"server": server} if server else {})})
            return figures
        finally:
            stop_tree(proc)

    def lumvex(self, round_no: int, label: str) -> dict[str, Any]:
        record, data = self._fresh(f"lumvex-{label}")
        bundle = self.bundles[label]
        port = processes.free_port()
        known = self.clients.known()
        started = time.monotonic()
        proc = subprocess.Popen([str(bundle / "bin" / "lumvex")], env=self._env(record, data, LUMVEX_PORT=str(port)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=self.scratch, start_new_session=True)
        spy = None
        try:
            alive = lambda: proc.poll() is None  # noqa: E731
            wid, mapped = self.clients.wait_new(known, started, RUN_TIMEOUT, alive)
            spy = x11.OpacitySpy(x11.Window(self.desktop, wid, mapped))
            load = wait_event(record, "load", RUN_TIMEOUT, alive)
            cpu = cpu_at_load(proc.pid)
            shown = spy.wait_gone(RUN_TIMEOUT)
            painted = wait_event(record, "painted", RUN_TIMEOUT, alive)
            figures: dict[str, Any] = {"mapped": mapped - started, "load": load - started, "painted": painted - started,
                                       "shown": shown - started, **cpu}
            figures.update(fade_figures(spy, started))
            for r in records(record):
                figures.setdefault(f"server_{r['event']}", r["time"] - started)
            server = server_pid_below(proc.pid)
            self._settled(proc, figures, server, {"main": proc.pid, **({"server": server} if server else {})})
            return figures
        finally:
            if spy:
                spy.stop()
            stop_tree(proc)

    def failure(self, round_no: int, label: str) -> dict[str, Any]:
        record, data = self._fresh(f"failure-{label}")
        bundle = self.bundles[label]
        foreign = ForeignServer()
        known = self.clients.known()
        started = time.monotonic()
        proc = subprocess.Popen([str(bundle / "bin" / "lumvex")],
                                env=self._env(record, data, LUMVEX_PORT=str(foreign.port)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=self.scratch, start_new_session=True)
        spy = None
        try:
            alive = lambda: proc.poll() is None  # noqa: E731
            wid, mapped = self.clients.wait_new(known, started, RUN_TIMEOUT, alive)
            spy = x11.OpacitySpy(x11.Window(self.desktop, wid, mapped))
            shown = spy.wait_gone(RUN_TIMEOUT)
            probes = [t for t, path in foreign.answered if path.startswith("/api/info") and t <= shown]
            if not probes:
                raise RuntimeError("the failure page showed without a probe of the foreign server")
            figures: dict[str, Any] = {"mapped": mapped - started, "probe": probes[-1] - started,
                                       "shown": shown - started, "probe_to_shown": shown - probes[-1]}
            figures.update(fade_figures(spy, started))
            return figures
        finally:
            if spy:
                spy.stop()
            stop_tree(proc)
            foreign.stop()


def fade_figures(spy: x11.OpacitySpy, started: float) -> dict[str, Any]:
    """The opacity readings of the fade-in: when it began (the first reading above 0), how many
    readings it had, and the longest gap between two of them (a stalled main loop shows here)."""
    with spy._lock:
        changes = list(spy.changes)
    fade = [(t, v) for t, v in changes if v is None or v > 0]
    gaps = [b[0] - a[0] for a, b in zip(fade, fade[1:])]
    return {
        "fade_start": fade[0][0] - started if fade else None,
        "fade_readings": len(fade),
        "fade_max_gap": max(gaps) if gaps else 0.0,
        "opacity_trace": [(round(t - started, 4), v) for t, v in changes],
    }


# ---------------------------------------------------------------------------------------------
# Rounds, ratios and the table


def cpu_busy() -> tuple[int, int]:
    fields = [int(v) for v in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def ratios(round_runs: dict[str, dict[str, Any]], labels: list[str]) -> dict[str, float]:
    out: dict[str, float] = {}

    def put(name: str, figure: Callable[[], float]) -> None:
        try:  # runs saved by an older version of this script may lack a figure
            out[name] = figure()
        except KeyError:
            pass

    viewer, server, peer = round_runs["viewer"], round_runs["server"], round_runs["pywebview"]
    put("viewer load (s)", lambda: viewer["load"])
    put("viewer load -> first frame (s)", lambda: viewer["painted"] - viewer["load"])
    put("server first 200 (s)", lambda: server["first_200"])
    put("pristine server first 200 (s)", lambda: round_runs["server-pristine"]["first_200"])
    put("pywebview load (s)", lambda: peer["load"])
    put("pywebview / (viewer + server)", lambda: peer["load"] / (viewer["load"] + server["first_200"]))
    put("viewer CPU to load, with WebKit (s)", lambda: viewer["tree_cpu_s"])
    put("viewer main RSS (MiB)", lambda: viewer["main_rss_mib"])
    put("viewer tree PSS (MiB)", lambda: viewer["tree_pss_mib"])
    if "idle" in viewer:
        put("viewer idle wake-ups", lambda: viewer["idle"]["main"]["total"])
        put("viewer idle wake-ups, main thread", lambda: viewer["idle"]["main"]["main_thread"])
    for label in labels:
        run, failed = round_runs[f"lumvex:{label}"], round_runs[f"failure:{label}"]
        put(f"{label}: load (s)", lambda: run["load"])
        put(f"{label}: load / (viewer + server)", lambda: run["load"] / (viewer["load"] + server["first_200"]))
        put(f"{label}: load / pywebview", lambda: run["load"] / peer["load"])
        put(f"{label}: shown (s)", lambda: run["shown"])
        put(f"{label}: shown - load (s)", lambda: run["shown"] - run["load"])
        put(f"{label}: load -> first frame (s)", lambda: run["painted"] - run["load"])
        put(f"{label}: CPU to load, with WebKit (s)", lambda: run["tree_cpu_s"])
        put(f"{label}: CPU to load / viewer", lambda: run["tree_cpu_s"] / viewer["tree_cpu_s"])
        put(f"{label}: fade longest gap (s)", lambda: run["fade_max_gap"])
        put(f"{label}: failure probe -> shown (s)", lambda: failed["probe_to_shown"])
        # Port selection may decide before the window exists; from then on only the reveal counts.
        put(f"{label}: failure, window and probe -> shown (s)", lambda: failed["shown"] - max(failed["probe"], failed["mapped"]))
        put(f"{label}: failure exec -> shown (s)", lambda: failed["shown"])
        put(f"{label}: failure fade longest gap (s)", lambda: failed["fade_max_gap"])
        put(f"{label}: main RSS / viewer", lambda: run["main_rss_mib"] / viewer["main_rss_mib"])
        put(f"{label}: tree PSS / viewer", lambda: run["tree_pss_mib"] / viewer["tree_pss_mib"])
        if "idle" in run:
            put(f"{label}: shell idle wake-ups", lambda: run["idle"]["main"]["total"])
            put(f"{label}: shell idle wake-ups, main thread", lambda: run["idle"]["main"]["main_thread"])
            if "server" in run["idle"]:
                put(f"{label}: server idle wake-ups", lambda: run["idle"]["server"]["total"])
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measured rounds after the warm-up (default 7)")
    parser.add_argument("--bundle", action="append", default=[], metavar="LABEL=DIR",
                        help="a Lumvex bundle to measure (repeatable; default lumvex=build/bundle)")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle wake-up counting (0: none)")
    parser.add_argument("--quick", action="store_true", help="one round, no warm-up, 2 s of idle counting")
    parser.add_argument("--json", type=Path, help="where to save the raw runs (default bench/results/...)")
    parser.add_argument("--report", type=Path, metavar="JSON", help="only print the table of saved runs")
    args = parser.parse_args()
    if args.report:
        saved = json.loads(args.report.read_text())
        labels = list(saved["bundles"])
        for entry in saved["rounds"]:
            entry["ratios"] = ratios(entry["runs"], labels)
        report(saved["rounds"], len(saved["rounds"]), 1)
        return 0
    bundles: dict[str, Path] = {}
    for item in args.bundle or [f"lumvex={ROOT / 'build' / 'bundle'}"]:
        label, sep, directory = item.partition("=")
        if not sep or not label or ":" in label:
            parser.error(f"--bundle takes LABEL=DIR, not {item!r}")
        bundles[label] = Path(directory).resolve()
        if not (bundles[label] / "bin" / "lumvex").exists():
            print(f"no shell at {bundles[label]}/bin/lumvex: build first", file=sys.stderr)
            return 2
    rounds, warmup, idle = (1, 0, 2.0) if args.quick else (args.rounds, 1, args.idle)
    labels = list(bundles)

    contenders: list[tuple[str, Callable[[Bench, int], dict[str, Any]]]] = [
        ("viewer", Bench.viewer_run),
        ("server", Bench.server),
        ("server-pristine", lambda b, r: b.server(r, pristine=True)),
        ("pywebview", Bench.pywebview),
    ]
    for label in labels:
        contenders.append((f"lumvex:{label}", lambda b, r, label=label: b.lumvex(r, label)))
        contenders.append((f"failure:{label}", lambda b, r, label=label: b.failure(r, label)))

    scratch = Path(tempfile.mkdtemp(prefix="lumvex-sidebyside-"))
    desktop = x11.X11Desktop(scratch).start()
    measured: list[dict[str, Any]] = []
    try:
        bench = Bench(desktop, scratch, bundles, idle)
        try:
            for round_no in range(warmup + rounds):
                shift = round_no % len(contenders)
                order = contenders[shift:] + contenders[:shift]
                load_before, (busy0, total0) = os.getloadavg()[0], cpu_busy()
                runs = {}
                for name, run in order:
                    runs[name] = run(bench, round_no)
                busy1, total1 = cpu_busy()
                entry = {"round": round_no, "warmup": round_no < warmup, "order": [n for n, _ in order],
                         "loadavg_1min_at_start": load_before, "cpu_busy": (busy1 - busy0) / max(1, total1 - total0),
                         "runs": runs, "ratios": ratios(runs, labels)}
                print(f"round {round_no}{' (warm-up)' if entry['warmup'] else ''}: load average "
                      f"{load_before:.1f}, CPU busy {entry['cpu_busy']:.0%}", file=sys.stderr, flush=True)
                if not entry["warmup"]:
                    measured.append(entry)
        finally:
            bench.clients.stop()
    finally:
        desktop.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    report(measured, rounds, warmup)
    out = args.json or HERE / "results" / time.strftime("sidebyside-%Y%m%d-%H%M%S.json")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"cpus": os.cpu_count(), "bundles": {k: str(v) for k, v in bundles.items()},
                               "idle_seconds": idle, "rounds": measured}, indent=1))
    print(f"raw runs: {out}")
    return 0


def report(measured: list[dict[str, Any]], rounds: int, warmup: int) -> None:
    print(f"{rounds} interleaved round(s) after {warmup} warm-up, {os.cpu_count()} CPUs; "
          f"load average {statistics.median(r['loadavg_1min_at_start'] for r in measured):.1f}, "
          f"CPU busy {statistics.median(r['cpu_busy'] for r in measured):.0%} (medians over rounds)")
    names = list(measured[0]["ratios"])
    print(f"  {'figure':48} {'median':>8} {'min':>8} {'max':>8}")
    for name in names:
        values = sorted(r["ratios"][name] for r in measured if name in r["ratios"])
        print(f"  {name:48} {statistics.median(values):8.3f} {values[0]:8.3f} {values[-1]:8.3f}")


if __name__ == "__main__":
    sys.exit(main())
