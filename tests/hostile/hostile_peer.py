#!/usr/bin/env python3
"""A hostile peer on the shell's candidate ports: every connection gets a randomised bad reply.

    hostile_peer.py [--ports 8777,8778 | --count N] [--modes MODE,...] [--seed S]

Binds the given loopback ports (or N ports chosen by the kernel), prints
"listening PORT PORT ..." once they all accept connections, and serves until it receives SIGTERM
or SIGINT or, when its standard input is a pipe, that pipe closes. It then prints one line
"served JSON" with the number of replies served in all and per mode, and exits.

Each connection gets one mode, drawn at random (weighted; slow modes are rare) from --modes or
from all of them. Replies that carry an info body name a version that tells where it came from:
"1.0.0" only from a well-formed reply ("good"), "1.0.0-trickle" from a well-formed reply sent a
byte at a time, "1.0.0-chunked" from a chunked one whose body just fits the client's limit,
"9.9.9-hostile" or "9.9.9-oversized" from replies a client must never accept.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import select
import signal
import socket
import stat
import struct
import sys
import threading
import time

MAX_CONNECTIONS = 128      # served at once; later ones are closed at once (and not counted)
READ_SECONDS = 2.0         # how long to wait for the request before replying regardless
SLOW_SECONDS = 3.0         # how long the slow modes keep a connection at most
CHUNK = b"x" * 16384

GOOD = b'{"app":"Lumvex","version":"1.0.0"}'
TRICKLED = b'{"app":"Lumvex","version":"1.0.0-trickle"}'
HOSTILE = b'{"app":"Lumvex","version":"9.9.9-hostile"}'


def head(status=b"200 OK", fields=()):
    return b"HTTP/1.1 " + status + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"


def reply(body, status=b"200 OK"):
    return head(status, [b"Content-Type: application/json", b"Content-Length: %d" % len(body)]) + body


class Connection:
    def __init__(self, sock, rng):
        self.sock, self.rng = sock, rng
        self.deadline = time.monotonic() + SLOW_SECONDS

    def read_request(self):
        """Reads until the end of the request head, a pause or READ_SECONDS; True if it came."""
        data = b""
        end = time.monotonic() + READ_SECONDS
        while b"\r\n\r\n" not in data:
            remaining = end - time.monotonic()
            if remaining <= 0 or not select.select([self.sock], [], [], remaining)[0]:
                return False
            chunk = self.sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        return True

    def send(self, data):
        self.sock.sendall(data)

    def send_forever(self, piece):
        """Sends `piece` until the client hangs up (a send fails)."""
        while True:
            self.sock.sendall(piece)

    def trickle(self, data):
        for i in range(len(data)):
            if time.monotonic() > self.deadline:
                return
            self.sock.sendall(data[i:i + 1])
            time.sleep(self.rng.uniform(0.03, 0.12))

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# -- the modes: each gets the connection after the request has been read (or not)

def m_good(c):
    c.send(reply(GOOD))


def m_random_bytes(c):
    c.send(c.rng.randbytes(c.rng.randint(0, 65536)))


def m_partial_head(c):
    whole = reply(HOSTILE)
    c.send(whole[:c.rng.randint(0, len(whole) - len(HOSTILE) - 1)])


def m_oversized_head(c):
    # From 10 KiB, past any sane head, to 800 KiB, past what an HTTP client buffers.
    fields = [b"X-Filler-%d: %s" % (i, b"v" * c.rng.randint(500, 4000)) for i in range(c.rng.randint(20, 200))]
    c.send(head(b"200 OK", fields) + HOSTILE)


def m_endless_headers(c):
    c.send(head()[:-2])
    c.send_forever(b"X-Filler: 0123456789abcdef\r\n" * 512)


def m_endless_header_line(c):
    c.send(b"HTTP/1.1 200 OK\r\nX-Filler: ")
    c.send_forever(CHUNK)


def m_endless_status_line(c):
    c.send(b"HTTP/1.1 200 ")
    c.send_forever(CHUNK)


def m_trickle(c):
    c.trickle(reply(TRICKLED))


def m_trickle_body(c):
    body = HOSTILE + b" " * 200
    c.send(head(b"200 OK", [b"Content-Length: %d" % len(body)]))
    c.trickle(body)


def m_reset(c):
    whole = reply(HOSTILE)
    c.send(whole[:c.rng.randint(1, len(whole) - 1)])
    c.reset()


def m_endless_body(c):
    variant = c.rng.choice(["close", "length", "chunked"])
    if variant == "close":
        c.send(head() + HOSTILE[:-1] + b',"pad":"')
        c.send_forever(CHUNK)
    elif variant == "length":
        c.send(head(b"200 OK", [b"Content-Length: 1000000000000"]) + HOSTILE[:-1] + b',"pad":"')
        c.send_forever(CHUNK)
    else:
        c.send(head(b"200 OK", [b"Transfer-Encoding: chunked"]))
        c.send_forever(b"4000\r\n" + CHUNK + b"\r\n")


def m_oversized_body(c):
    body = b'{"app":"Lumvex","version":"9.9.9-oversized","pad":"' + b"p" * c.rng.randint(4096, 200000) + b'"}'
    c.send(reply(body))


def m_chunked_near_limit(c):
    # A chunked info body within a few bytes of the client's 4096-byte body limit, in chunks of
    # random sizes: the client must take it exactly when it fits, and end either way.
    size = c.rng.randint(4092, 4100)
    version = b"1.0.0-chunked" if size <= 4096 else b"9.9.9-oversized"
    body = b'{"app":"Lumvex","version":"' + version + b'"'
    body += b" " * (size - len(body) - 1) + b"}"
    data = head(b"200 OK", [b"Content-Type: application/json", b"Transfer-Encoding: chunked"])
    at = 0
    while at < size:
        piece = body[at:at + c.rng.randint(1, 2048)]
        data += b"%x\r\n" % len(piece) + piece + b"\r\n"
        at += len(piece)
    c.send(data + b"0\r\n\r\n")


def m_silent(c):
    time.sleep(max(0.0, c.deadline - time.monotonic()))


def m_bad_status(c):
    status = c.rng.choice([b"2000000 OK", b"-1 Bad", b"20 OK", b"OK", b"", b"200\x00OK", b"999999999999999999999 X"])
    c.send(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n\r\n" % len(HOSTILE) + HOSTILE)


def m_bad_length(c):
    value = c.rng.choice([b"-5", b"abc", b"18446744073709551616", b"10, 20", b"0x10", b" "])
    c.send(head(b"200 OK", [b"Content-Length: " + value]) + HOSTILE)


def m_lying_length(c):
    c.send(head(b"200 OK", [b"Content-Length: %d" % (len(HOSTILE) + 100)]) + HOSTILE)


def m_close(c):
    pass


# name -> (function, weight)
MODES = {
    "good": (m_good, 4),
    "random-bytes": (m_random_bytes, 8),
    "partial-head": (m_partial_head, 8),
    "oversized-head": (m_oversized_head, 8),
    "endless-headers": (m_endless_headers, 8),
    "endless-header-line": (m_endless_header_line, 6),
    "endless-status-line": (m_endless_status_line, 6),
    "trickle": (m_trickle, 1),
    "trickle-body": (m_trickle_body, 1),
    "reset": (m_reset, 8),
    "endless-body": (m_endless_body, 10),
    "oversized-body": (m_oversized_body, 8),
    "chunked-near-limit": (m_chunked_near_limit, 4),
    "silent": (m_silent, 1),
    "bad-status": (m_bad_status, 6),
    "bad-length": (m_bad_length, 6),
    "lying-length": (m_lying_length, 4),
    "close": (m_close, 4),
}


class Peer:
    def __init__(self, modes, seed):
        self.modes = modes
        self.weights = [MODES[m][1] for m in modes]
        self.seeds = random.Random(seed)
        self.lock = threading.Lock()
        self.served = {m: 0 for m in modes}
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def serve(self, sock):
        with self.lock:
            rng = random.Random(self.seeds.random())
            mode = rng.choices(self.modes, self.weights)[0]
        connection = Connection(sock, rng)
        try:
            sock.settimeout(SLOW_SECONDS)
            # Most replies wait for the request; some start before it has arrived.
            if rng.random() < 0.9:
                connection.read_request()
            MODES[mode][0](connection)
        except OSError:
            pass  # the client hung up: that is how most modes end
        finally:
            with self.lock:
                self.served[mode] += 1
            try:
                sock.close()
            except OSError:
                pass
            self.slots.release()

    def accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            if not self.slots.acquire(blocking=False):
                sock.close()
                continue
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ports", help="comma-separated ports to listen on")
    parser.add_argument("--count", type=int, default=1, help="ports chosen by the kernel (without --ports)")
    parser.add_argument("--modes", help="comma-separated modes (default: all)")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()

    modes = args.modes.split(",") if args.modes else list(MODES)
    for mode in modes:
        if mode not in MODES:
            parser.error("unknown mode %r (known: %s)" % (mode, ", ".join(MODES)))
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    print("seed %d" % seed, file=sys.stderr, flush=True)
    peer = Peer(modes, seed)

    wanted = [int(p) for p in args.ports.split(",")] if args.ports else [0] * args.count
    listeners = []
    for port in wanted:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(256)
        listeners.append(listener)
    for listener in listeners:
        threading.Thread(target=peer.accept_loop, args=(listener,), daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        # Ends with the process that started it through a pipe, even when that one crashes.
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("listening " + " ".join(str(l.getsockname()[1]) for l in listeners), flush=True)
    stop.wait()
    for listener in listeners:
        listener.close()
    with peer.lock:
        served = dict(peer.served)
    print("served " + json.dumps({"total": sum(served.values()), "modes": served}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
