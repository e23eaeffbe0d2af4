"""The bundled server under abuse from the loopback: idle and trickling connections (slowloris)
and request floods. Each attack is bounded in count and time and ends by itself; the server must
keep its threads bounded, cut slow connections at its time limit and serve normally afterwards.
"""

import re
import select
import socket
import threading
import time
from pathlib import Path

import pytest

from test_server import BUNDLE_DIR, ServerProcess, bundle_script, free_port, request, wait_for

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")


def server_constant(name):
    match = re.search(r"^%s = (\d+)$" % name, bundle_script().read_text(encoding="utf-8"), re.MULTILINE)
    assert match, name
    return int(match.group(1))


def thread_count(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


@pytest.fixture
def server():
    for _ in range(3):
        proc = ServerProcess(free_port())
        if proc.wait_until_serving():
            break
        proc.stop()
    else:
        pytest.fail("the server did not start")
    yield proc
    proc.stop()


class ThreadWatch:
    """Samples the server's thread count in the background; `peak` is the highest seen."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, thread_count(pid), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, thread_count(self.pid))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def closed_by_peer(sock):
    """True once the server has closed the connection (end of stream or reset)."""
    try:
        return sock.recv(65536) == b""
    except ConnectionError:
        return True
    except BlockingIOError:
        return False


def test_idle_and_trickling_connections_are_cut_at_the_time_limit(server):
    limit = server_constant("CONNECTION_SECONDS")
    workers = server_constant("MAX_CONNECTIONS")
    baseline = thread_count(server.proc.pid)
    watch = ThreadWatch(server.proc.pid)
    host = ("Host: 127.0.0.1:%d\r\n" % server.port).encode()

    # Twice as many idle connections as there are workers, and a few that trickle a request
    # header a line at a time, never finishing it.
    attackers = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(2 * workers)]
    trickling = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(4)]
    started = time.monotonic()
    stop_trickling = threading.Event()

    def trickle(sock):
        try:
            sock.sendall(b"GET /api/info HTTP/1.1\r\n" + host)
            while not stop_trickling.wait(0.3):
                sock.sendall(b"X-Slow: 1\r\n")
        except OSError:
            pass  # cut by the server

    trickle_threads = [threading.Thread(target=trickle, args=(s,), daemon=True) for s in trickling]
    for t in trickle_threads:
        t.start()
    try:
        for sock in attackers + trickling:
            sock.setblocking(False)
        open_ones = list(attackers + trickling)
        deadline = started + limit + 5
        while open_ones and time.monotonic() < deadline:
            readable, _, _ = select.select(open_ones, [], [], 0.2)
            open_ones = [s for s in open_ones if not (s in readable and closed_by_peer(s))]
        cut_after = time.monotonic() - started
        assert not open_ones, "%d connections still open %.1f s after they started" % (len(open_ones), cut_after)
        assert cut_after <= limit + 3, "slow connections were cut only after %.1f s" % cut_after
    finally:
        stop_trickling.set()
        for t in trickle_threads:
            t.join(timeout=5)
        for sock in attackers + trickling:
            sock.close()

    peak = watch.stop()
    assert peak <= baseline + workers, "%d threads at the peak, %d at rest" % (peak, baseline)
    assert request(server.port, "GET", "/api/info")[0] == 200
    wait_for(lambda: thread_count(server.proc.pid) <= baseline, 5, "the server's threads to end")
    assert server.proc.poll() is None


def test_a_request_flood_is_served_or_turned_away_and_the_server_recovers(server):
    workers = server_constant("MAX_CONNECTIONS")
    baseline = thread_count(server.proc.pid)
    watch = ThreadWatch(server.proc.pid)
    total, seconds, clients = 3000, 8.0, 16
    lock = threading.Lock()
    counts = {"sent": 0, "ok": 0, "turned away": 0, "other": []}
    end = time.monotonic() + seconds

    def flood():
        while time.monotonic() < end:
            with lock:
                if counts["sent"] >= total:
                    return
                counts["sent"] += 1
            try:
                status, _, _ = request(server.port, "GET", "/api/info")
            except (ConnectionError, socket.timeout, OSError):
                with lock:
                    counts["turned away"] += 1
                continue
            with lock:
                if status == 200:
                    counts["ok"] += 1
                else:
                    counts["other"].append(status)

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 10)
    assert not any(t.is_alive() for t in threads), "the flood did not stop by itself"

    peak = watch.stop()
    print("flood: %(sent)d requests, %(ok)d answered, %(turned away)d turned away" % counts)
    assert counts["ok"] > 0
    assert not counts["other"], "answers other than 200: %r" % counts["other"][:10]
    assert peak <= baseline + workers, "%d threads at the peak, %d at rest" % (peak, baseline)
    assert request(server.port, "GET", "/api/info")[0] == 200
    wait_for(lambda: thread_count(server.proc.pid) <= baseline, 5, "the server's threads to end")
    assert server.proc.poll() is None
