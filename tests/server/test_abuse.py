"""The bundled server under abuse from the loopback: idle and trickling connections (slowloris)
and request floods. Each attack is bounded in count and time and ends by itself; the server must
keep its threads and its log bounded, cut slow connections at its time limit and serve normally
afterwards.
"""

import io
import re
import signal
import select
import socket
import threading
import time
from pathlib import Path

import pytest

from test_server import server  # noqa: F401 - the fixture, shared
from test_server import BUNDLE_DIR, ServerProcess, bundle_script, free_port, request, server_module, wait_for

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


def log_bytes(lines):
    return sum(len(line.encode("utf-8")) + 1 for line in lines)


STAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\S* "


def test_a_flood_of_refused_requests_leaves_a_bounded_log(server):
    """Requests that are refused (unknown long paths, a foreign Host) are what any local process
    or a public page can send without limit: their lines are cut short, held to a steady rate,
    and those left out are counted, while the server's own lines stay."""
    server_side = server_module()
    total, seconds, clients = 2000, 30.0, 4
    # Long paths: each request's line as long as it can be.
    paths = ["/%d-%%C3%%A9-%s" % (n, "x" * 4000) for n in range(8)]
    lock = threading.Lock()
    answered = {404: 0, 403: 0}
    others = []
    end = time.monotonic() + seconds
    before = server.output()
    started = time.monotonic()

    def flood(index):
        sent = 0
        while time.monotonic() < end:
            with lock:
                if sum(answered.values()) + len(others) >= total:
                    return
            path = paths[sent % len(paths)]
            host = "evil.example:1" if sent % 2 else "default"
            status = request(server.port, "GET", path, host=host)[0]
            sent += 1
            with lock:
                if status in answered:
                    answered[status] += 1
                else:
                    others.append(status)

    threads = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 10)
    elapsed = time.monotonic() - started
    assert not any(t.is_alive() for t in threads), "the flood did not stop by itself"
    assert not others, "answers other than 403 and 404: %r" % others[:10]
    sent = sum(answered.values())
    print("flood: %d refused requests in %.1f s" % (sent, elapsed))
    # A line for each of these (over 300 bytes, the path cut at 300 characters) would take the
    # log past the run's budget.
    assert sent * 300 > server_side.LOG_BUDGET_BYTES

    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit() == 0
    server._reader.join(timeout=10)
    lines = server.output()[len(before):]
    flood_lines = [line for line in lines if re.match(STAMP + r"GET /\d+-%C3%A9-x", line)]
    left_out = [int(m.group(1)) for m in (re.match(STAMP + r"(\d+) request lines left out", line) for line in lines) if m]
    print("log: %d bytes, %d request lines, %d left out" % (log_bytes(lines), len(flood_lines), sum(left_out)))

    # Each request is accounted for: written, or counted among those left out.
    assert len(flood_lines) + sum(left_out) == sent
    # No more lines than the rate allows over the flood (plus what its burst took at once), each
    # cut short; the time is measured on the client's side, which includes the server's.
    allowed = server_side.REQUEST_LINES_BURST + server_side.REQUEST_LINES_PER_SECOND * elapsed + 1
    assert len(flood_lines) <= allowed, "%d request lines in %.1f s" % (len(flood_lines), elapsed)
    longest = max(len(line.encode("utf-8")) for line in lines)
    assert longest <= 2 * server_side.REQUEST_TEXT_CHARS, "a line of %d bytes" % longest
    assert log_bytes(lines) <= (allowed + len(left_out) + 2) * 2 * server_side.REQUEST_TEXT_CHARS
    # The server's own lines are all there.
    assert lines[-2].endswith(" stop: SIGTERM") and lines[-1].endswith(" stopped")


class ManualClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_request_lines_stop_at_the_runs_budget_and_the_servers_own_lines_go_on(monkeypatch):
    """Hours of requests at a steady pace, which the rate alone would let through: request lines
    stop once the run has written its budget, with one line that says so, and the server's own
    lines are still written after."""
    server_side = server_module()
    out = io.StringIO()
    monkeypatch.setattr("sys.stdout", out)
    clock = ManualClock()
    log = server_side.RequestLog(clock)
    log.server_line("Lumvex serves http://127.0.0.1:1/")
    request_line = "GET /%s 404" % ("x" * server_side.REQUEST_TEXT_CHARS)
    seconds, per_second = 4 * 3600, 20
    for _ in range(seconds * per_second):
        clock.now += 1 / per_second
        log.request_line(request_line)
    log.server_line("stop: SIGTERM")
    log.server_line("stopped")

    lines = out.getvalue().splitlines()
    closing = [n for n, line in enumerate(lines) if "no more request lines in this run" in line]
    assert len(closing) == 1
    assert all(request_line not in line for line in lines[closing[0]:])
    assert lines[-2].endswith(" stop: SIGTERM") and lines[-1].endswith(" stopped")
    # Everything before the closing line fits the budget; the run wrote about as much.
    assert log_bytes(lines[:closing[0]]) <= server_side.LOG_BUDGET_BYTES
    assert log_bytes(lines[:closing[0]]) > server_side.LOG_BUDGET_BYTES - 1000
    assert log_bytes(lines) < server_side.LOG_BUDGET_BYTES + 1000
    assert log.written == log_bytes(lines)
