"""Malformed and hostile request heads against the log: whatever a client sends, the server writes
at most one bounded line for it, counted with the other request lines, and never a traceback.
The server's output goes to a file, as the shell's log does (standard output and error both).
"""

import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from test_server import BUNDLE_DIR, bundle_script, free_port, request, server_module, wait_for

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")

LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \S")
# A timestamp (25), a prefix of a few words and the cut request text (120): far below this.
LONGEST_LINE = 300


def head(text, port):
    text = text.replace("HOST", "127.0.0.1:%d" % port)
    return text.encode("latin-1" if max(map(ord, text)) < 256 else "utf-8")


NASTY = [
    # What filled the log: a Content-Length past the interpreter's conversion limit.
    "POST /api/quit HTTP/1.1\r\nHost: HOST\r\nContent-Length: %s\r\n\r\n" % ("9" * 4301),
    "POST /api/quit HTTP/1.1\r\nContent-Length: %s\r\n\r\n" % ("9" * 100000),  # no Host at all
    "POST /api/quit HTTP/1.1\r\nHost: HOST\r\nContent-Length: %s1\r\n\r\n" % ("0" * 5000),
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: -1\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: +5\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 1_000\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: \u0661\u0662\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\nContent-Length: 99999999\r\n\r\n{}",
    "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 10\r\n\r\n",  # a body that never comes
    "POST / HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: HOST\r\nExpect: 100-continue\r\nContent-Length: 65536\r\n\r\n",
    "GET /%s HTTP/1.1\r\nHost: HOST\r\n\r\n" % ("a" * 70000),
    "GET / HTTP/1.1\r\nHost: HOST\r\nX: %s\r\n\r\n" % ("b" * 70000),
    "GET / HTTP/1.1\r\nHost: HOST\r\n%s\r\n" % "".join("H%d: v\r\n" % i for i in range(200)),
    "GET / HTTP/9.9\r\nHost: HOST\r\n\r\n",
    "GET / HTTP/1.1.1\r\n\r\n",
    "GET / HTTP/\r\n\r\n",
    "GET\r\n\r\n",
    "\r\n\r\n",
    "G\x00T /\x00 HTTP/1.1\r\nHost: \x00\r\n\r\n",
    "GET /\xff\xfe HTTP/1.1\r\nHost: \xff\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: HOST\r\nno colon here\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: HOST\r\nX: a\r\n folded\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Type: \r\n\r\n",
    "%s / HTTP/1.1\r\nHost: HOST\r\n\r\n" % ("M" * 5000),
    "OPTIONS /api/quit HTTP/1.1\r\nHost: HOST\r\nOrigin: http://evil.example\r\n"
    "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-lumvex-quit-key\r\n\r\n",
    "POST /api/quit HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\nX-Lumvex-Quit-Key: \x7f\x80\r\n"
    "Content-Length: 2\r\n\r\n{}",
    "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  # a TLS client hello's start
]


def random_heads(count, seed):
    rng = random.Random(seed)
    valid = "POST /api/quit HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
    pieces = ["\r\n", ":", " ", "\x00", "\xff", "9" * 5000, "Content-Length: ", "Host: ", "HTTP/1.1", "%", "\t"]
    heads = []
    for _ in range(count):
        text = list(valid)
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(text) + 1)
            choice = rng.random()
            if choice < 0.4:
                text.insert(at, rng.choice(pieces))
            elif choice < 0.7 and text:
                del text[min(at, len(text) - 1)]
            else:
                text.insert(at, chr(rng.randrange(256)))
        heads.append("".join(text))
    return heads


def send(port, data):
    """Sends one head, reads the reply until the server closes; the reply's status or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reply = b""
        try:
            while chunk := sock.recv(65536):
                reply += chunk
        except OSError:
            pass
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(match.group(1)) if match else None


def test_no_head_makes_the_server_write_more_than_one_bounded_line(tmp_path):
    port = free_port()
    log_path = tmp_path / "server.log"
    env = dict(os.environ, LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(tmp_path / "data"))
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([sys.executable, str(bundle_script()), "--no-browser"], env=env,
                                stdout=log, stderr=log)
    try:
        wait_for(lambda: log_path.read_text(errors="replace").count(" serves "), 10, "the server's start")
        heads = NASTY + random_heads(300, seed=24)
        started = time.monotonic()
        statuses = {}
        threads = []
        for index, text in enumerate(heads):
            def one(index=index, text=text):
                statuses[index] = send(port, head(text, port))
            threads.append(threading.Thread(target=one))
        for batch in range(0, len(threads), 16):  # 16 at a time, as a few clients would
            for thread in threads[batch:batch + 16]:
                thread.start()
            for thread in threads[batch:batch + 16]:
                thread.join()
        # The request that wrote a traceback, many times over.
        for _ in range(200):
            statuses.setdefault("nines", []).append(send(port, head(NASTY[0], port)))
        elapsed = time.monotonic() - started
        assert request(port, "GET", "/api/info")[0] == 200
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=10)

    assert statuses[0] == 413 and set(statuses["nines"]) == {413}
    assert statuses[2] == 415, "a length of 1 written with thousands of leading zeros is still 1"
    data = log_path.read_bytes()
    lines = data.decode("utf-8", "replace").splitlines()
    bad = [line[:200] for line in lines if not LINE.match(line) or len(line.encode()) > LONGEST_LINE]
    assert not bad, bad[:5]
    assert not [line for line in lines if "Traceback" in line or "request failed" in line]
    # Counted as request lines: never more than the burst and the steady rate allow.
    lumvex = server_module()
    allowed = lumvex.REQUEST_LINES_BURST + lumvex.REQUEST_LINES_PER_SECOND * (elapsed + 1) + 5
    assert len(lines) <= allowed, (len(lines), allowed)


def test_an_exception_in_a_request_writes_one_bounded_counted_line_and_no_traceback(monkeypatch, capsys):
    lumvex = server_module()
    monkeypatch.setattr(lumvex, "_log", lumvex.RequestLog())

    def fails(self):
        raise RuntimeError("boom\n" + "x" * 10000)

    monkeypatch.setattr(lumvex.LumvexHandler, "_get_info", fails)
    reader, writer = os.pipe()
    port = free_port()
    server = lumvex.LumvexServer(port, writer, b"page")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        for _ in range(3):
            with pytest.raises(Exception):
                request(port, "GET", "/api/info")
        wait_for(lambda: lumvex._log.written >= 1, 5, "the lines")
    finally:
        server.shutdown()
        server.server_close()
        os.close(reader)
        os.close(writer)
    out, err = capsys.readouterr()
    lines = out.splitlines()
    failed = [line for line in lines if "request failed" in line]
    assert len(failed) == 3, lines
    assert all(len(line) <= LONGEST_LINE and "RuntimeError: boom\\x0axxx" in line for line in failed), failed
    assert lumvex._log.written == len(out.encode("utf-8"))
    assert err == ""
