"""What the bundled server pays per accepted connection for asking the kernel who owns it.

    /usr/bin/python3 bench/server_accept_cost.py [--script build/bundle/share/lumvex/lumvex.py]
                                                 [--other-script OLDER.py] [--open 2000]

1. The owner lookup alone (connection_peer_uid of the script under test), per call, over real
   loopback connections: through the socket diagnostics, and through the text tables that it
   falls back on; once with only the measured connection open, once with --open more loopback
   connections in the kernel's tables.
2. Whole requests (connect, GET /api/info, the answer, close) one after another from one client
   for a few seconds, against a server process of the script under test and, with
   --other-script, of another script (an older one, to compare): requests per second and the
   time per request.
"""

import argparse
import http.client
import importlib.util
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def load(script):
    spec = importlib.util.spec_from_file_location("lumvex_bench", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def timed(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        call()
        times.append((time.perf_counter_ns() - start) / 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99)]


def lookup_cost(module, extra):
    listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
    port = listener.getsockname()[1]
    held = []
    for _ in range(extra):
        client = socket.create_connection(("127.0.0.1", port))
        held += [client, listener.accept()[0]]
    client = socket.create_connection(("127.0.0.1", port))
    server_side, peer = listener.accept()
    local = server_side.getsockname()[:2]
    assert module.connection_peer_uid(local, peer[:2]) == os.geteuid()
    diag = timed(lambda: module.connection_peer_uid(local, peer[:2]), 2000)
    tables = timed(lambda: module._owner_from_tables(peer[:2], local), 200 if extra else 2000)
    for sock in held + [client, server_side, listener]:
        sock.close()
    return diag, tables


def request_rate(script, seconds):
    folder = Path(tempfile.mkdtemp(prefix="lumvex-bench-"))
    try:
        shutil.copy2(script, folder / "lumvex.py")
        page = Path(script).with_name("start.html")
        (folder / "start.html").write_bytes(page.read_bytes() if page.exists() else b"<!DOCTYPE html>")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        env = dict(os.environ, LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(folder / "data"))
        proc = subprocess.Popen([sys.executable, str(folder / "lumvex.py"), "--no-browser"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.02)
            count, end = 0, time.monotonic() + seconds
            start = time.monotonic()
            while time.monotonic() < end:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/api/info")
                conn.getresponse().read()
                conn.close()
                count += 1
            elapsed = time.monotonic() - start
            return count / elapsed
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default=str(ROOT / "build" / "bundle" / "share" / "lumvex" / "lumvex.py"))
    parser.add_argument("--other-script")
    parser.add_argument("--open", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    module = load(args.script)
    for extra in (0, args.open):
        (diag_median, diag_p99), (tables_median, tables_p99) = lookup_cost(module, extra)
        print("owner lookup, %5d other connections: diagnostics %.1f us (p99 %.1f), text tables %.1f us (p99 %.1f)"
              % (extra, diag_median, diag_p99, tables_median, tables_p99))
    for name, script in (("under test", args.script), ("other", args.other_script)):
        if script:
            rate = request_rate(script, args.seconds)
            print("whole requests, %-10s: %.0f a second, %.0f us each" % (name, rate, 1e6 / rate))


if __name__ == "__main__":
    main()
