#!/usr/bin/env python3
"""A stand-in for the Lumvex server program, for driving the real shell from tests.

The tests use it in two roles:
- as the bundle's server script: the shell starts it as
  `/usr/bin/env python3 <bundle>/share/lumvex/lumvex.py --no-browser` with LUMVEX_PORT set;
  its configuration is then read from `e2e-server.json` beside the script;
- as a server that the test starts itself before the shell ("found running", or a foreign
  web server): `fake_server.py --config FILE [--port N] [--record FILE]`.

Everything it sees is appended as JSON lines to the record file: its start (argv, the whole
/proc/self/cmdline, environment, pid), every request (method, path, headers, body), every
termination signal it receives (before it exits), the end of the shell's lifeline
(LUMVEX_LIFELINE_FD, when told to watch it as the bundled server does) and its own exit. Several servers may share
one record file: each line is written with a single O_APPEND write.

Configuration (JSON object; every key optional):
  name         label written into each record line ("bundled", "found", ...)
  record       path of the record file (else argv --record, else env LUMVEX_E2E_RECORD)
  app          "app" of /api/info (null: left out)                 default "Lumvex"
  version      "version" of /api/info (null: left out; any JSON)   default "1.0.0"
  info_status  status of /api/info                                  default 200
  info_body    raw text sent as the /api/info body instead of the JSON above
  info_delay   seconds to stall GET /api/info before answering       default 0
  mode         "serve": answer HTTP (default)
               "exit": record the start, write to stdout/stderr, exit at once (exit_code)
               "no-listen": keep running without ever binding the port
               "silent": bind and listen, never accept a connection
  exit_code    status for mode "exit"                               default 3
  on_bind_error  what "serve" does when the port is taken: "exit" (default) or "stay"
  quit         "exit": POST /api/quit answers 200, then the port is closed and the process
               exits (default); "ignore": answers 200 and carries on
  page_delay   seconds to stall GET / before answering               default 0
  page_release_file  GET / waits until this file exists (at most page_hold_max s)
  page_hold_max  default 60
  page_html    the page's HTML (default: a page that names the server and reports mouse-downs)
  redirect_to  GET / answers 302 with this Location instead of the page
  start_delay  seconds to wait before binding                       default 0
  bind_release_file  binding waits until this file exists (at most page_hold_max s)
  crash_after_page  seconds after serving GET / to end by SIGKILL, as a crash would
  page_reset_file  while this file exists, GET / is answered by a reset connection
  lifeline     "ignore": only a signal ends it (default: what the shell itself sends is seen);
               "watch": also end at the end of the shell's lifeline, as the bundled server does
  sigterm      "exit": SIGTERM ends it (default); "ignore": SIGTERM is recorded (with
               "ignored": true) and the server carries on, as a hung interpreter would
  ports        {"<port>": {overrides}}: settings for one port only
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

CONFIG_BESIDE_SCRIPT = "e2e-server.json"

DEFAULT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>fake lumvex</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { background: #d020d0; font: 20px sans-serif; color: #000; padding: 0; }
  p { margin: 0; padding: 80px 40px 0 40px; }
</style></head>
<body><p>FAKE-LUMVEX-PAGE name={name} port={port} pid={pid}</p>
<script>
  // Reports every mouse-down that reaches the page, so tests can tell which ones did.
  document.addEventListener('mousedown', function (e) {
    fetch('/e2e/mousedown?x=' + e.clientX + '&y=' + e.clientY + '&detail=' + e.detail);
  }, true);
</script>
</body></html>
"""


class Recorder:
    def __init__(self, path: str | None, name: str, port: int | None):
        self.path = path
        self.name = name
        self.port = port
        self.lock = threading.Lock()

    def write(self, event: str, **fields) -> None:
        if not self.path:
            return
        line = {"event": event, "name": self.name, "pid": os.getpid(), "port": self.port, "t": time.time()}
        line.update(fields)
        data = (json.dumps(line, ensure_ascii=False) + "\n").encode("utf-8")
        with self.lock:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)


def load_config(args) -> dict:
    path = args.config
    if path is None:
        beside = Path(os.path.abspath(sys.argv[0])).with_name(CONFIG_BESIDE_SCRIPT)
        if beside.exists():
            path = str(beside)
    config = {}
    if path:
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
    return config


def resolve_port(args, config) -> int | None:
    if args.port is not None:
        return args.port
    text = os.environ.get("LUMVEX_PORT")
    if text:
        try:
            return int(text)
        except ValueError:
            return None
    return config.get("port")


def read_cmdline() -> list[str]:
    try:
        with open("/proc/self/cmdline", "rb") as f:
            raw = f.read()
    except OSError:
        return []
    return [part.decode("utf-8", "surrogateescape") for part in raw.split(b"\0")[:-1]]


def watch_lifeline(recorder: Recorder) -> None:
    """As the bundled server does: with LUMVEX_LIFELINE_FD naming a pipe's read end, end of file
    there (the shell is gone) is recorded and ends the process."""
    text = os.environ.get("LUMVEX_LIFELINE_FD")
    if not text or not text.isdigit():
        return
    fd = int(text)
    try:
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return
    except OSError:
        return
    os.set_inheritable(fd, False)

    def watch():
        while os.read(fd, 512):
            pass
        recorder.write("lifeline-closed")
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def make_handler(config: dict, recorder: Recorder, stop_server):
    info_status = int(config.get("info_status", 200))
    quit_mode = config.get("quit", "exit")

    class Handler(BaseHTTPRequestHandler):
        server_version = "FakeLumvex/1"
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *fmt_args):  # to stderr, which the shell sends to server.log
            sys.stderr.write("fake-server %s %s\n" % (recorder.name, fmt % fmt_args))

        def _record(self, body: bytes) -> None:
            recorder.write(
                "request",
                method=self.command,
                path=self.path,
                headers={k: v for k, v in self.headers.items()},
                header_list=[[k, v] for k, v in self.headers.items()],
                body=body.decode("utf-8", "replace"),
                body_length=len(body),
                http_version=self.request_version,
            )

        def _read_body(self) -> bytes:
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def _send(self, status: int, body: bytes, content_type: str) -> None:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            self.wfile.flush()

        def _info_body(self) -> bytes:
            if "info_body" in config:
                return config["info_body"].encode("utf-8")
            info = {}
            if config.get("app", "Lumvex") is not None:
                info["app"] = config.get("app", "Lumvex")
            if "version" not in config:
                info["version"] = "1.0.0"
            elif config["version"] is not None:
                info["version"] = config["version"]
            return json.dumps(info, ensure_ascii=False).encode("utf-8")

        def _hold_page(self) -> None:
            delay = float(config.get("page_delay", 0))
            if delay > 0:
                time.sleep(delay)
            release = config.get("page_release_file")
            if release:
                deadline = time.monotonic() + float(config.get("page_hold_max", 60))
                while not os.path.exists(release) and time.monotonic() < deadline:
                    time.sleep(0.02)

        def do_GET(self):
            body = self._read_body()
            self._record(body)
            path = urlsplit(self.path).path
            if path == "/api/info":
                time.sleep(float(config.get("info_delay", 0)))
                self._send(info_status, self._info_body(), "application/json")
            elif path == "/" and config.get("redirect_to"):
                self.send_response(302)
                self.send_header("Location", config["redirect_to"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.wfile.flush()
            elif path == "/" and config.get("page_reset_file") and os.path.exists(config["page_reset_file"]):
                # An abortive close: the client sees the connection reset, no response.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                recorder.write("page-reset", path=self.path)
                self.connection.close()
            elif path == "/":
                self._hold_page()
                html = config.get("page_html") or DEFAULT_PAGE
                html = (html.replace("{name}", recorder.name).replace("{port}", str(recorder.port))
                        .replace("{pid}", str(os.getpid())))
                self._send(200, html.encode("utf-8"), "text/html; charset=utf-8")
                recorder.write("page-served", path=self.path)
                if config.get("crash_after_page") is not None:
                    threading.Timer(float(config["crash_after_page"]),
                                    lambda: os.kill(os.getpid(), signal.SIGKILL)).start()
            elif path.startswith("/e2e/"):
                self._send(204, b"", "text/plain")
            else:
                self._send(404, b"not found\n", "text/plain")

        def do_POST(self):
            body = self._read_body()
            self._record(body)
            path = urlsplit(self.path).path
            if path == "/api/quit":
                self._send(200, b'{"ok": true}', "application/json")
                if quit_mode == "exit":
                    recorder.write("quitting")
                    threading.Thread(target=stop_server, daemon=True).start()
            else:
                self._send(404, b"not found\n", "text/plain")

        def do_HEAD(self):
            self._record(b"")
            self._send(200, b"", "text/plain")

    return Handler


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config")
    parser.add_argument("--record")
    parser.add_argument("--port", type=int)
    parser.add_argument("--no-browser", action="store_true")
    args, _unknown = parser.parse_known_args()

    config = load_config(args)
    port = resolve_port(args, config)
    overrides = config.get("ports", {}).get(str(port), {})
    config = {**config, **overrides}
    record_path = args.record or config.get("record") or os.environ.get("LUMVEX_E2E_RECORD")
    recorder = Recorder(record_path, config.get("name", "server"), port)

    ignore_sigterm = config.get("sigterm", "exit") == "ignore"

    def on_signal(signum, _frame):
        if signum == signal.SIGTERM and ignore_sigterm:
            recorder.write("signal", signal="SIGTERM", ignored=True)
            return
        recorder.write("signal", signal=signal.Signals(signum).name)
        os._exit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    if config.get("lifeline", "ignore") == "watch":
        watch_lifeline(recorder)

    recorder.write(
        "start",
        argv=sys.argv,
        cmdline=read_cmdline(),
        executable=sys.executable,
        env=dict(os.environ),
        cwd=os.getcwd(),
        ppid=os.getppid(),
        stdout=os.readlink("/proc/self/fd/1") if os.path.exists("/proc/self/fd/1") else None,
        stderr=os.readlink("/proc/self/fd/2") if os.path.exists("/proc/self/fd/2") else None,
    )
    mode = config.get("mode", "serve")
    print(f"fake-server {recorder.name} stdout: starting on port {port} in mode {mode}", flush=True)
    print(f"fake-server {recorder.name} stderr: pid {os.getpid()}", file=sys.stderr, flush=True)

    if mode == "exit":
        recorder.write("exit", code=int(config.get("exit_code", 3)))
        return int(config.get("exit_code", 3))
    if mode == "no-listen":
        while True:
            time.sleep(3600)
    if port is None:
        recorder.write("exit", code=2, reason="no port")
        return 2

    time.sleep(float(config.get("start_delay", 0)))
    release = config.get("bind_release_file")
    if release:
        recorder.write("bind-held")
        deadline = time.monotonic() + float(config.get("page_hold_max", 60))
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.02)

    if mode == "silent":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(64)
        recorder.write("listening")
        while True:
            time.sleep(3600)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    holder = {}

    def stop_server():
        server = holder["server"]
        server.shutdown()
        server.server_close()
        recorder.write("exit", code=0, reason="quit")
        sys.stdout.flush()
        os._exit(0)

    try:
        server = Server(("127.0.0.1", port), make_handler(config, recorder, stop_server))
    except OSError as error:
        recorder.write("bind-failed", error=str(error))
        print(f"fake-server {recorder.name}: cannot bind {port}: {error}", file=sys.stderr, flush=True)
        if config.get("on_bind_error", "exit") == "stay":
            while True:
                time.sleep(3600)
        recorder.write("exit", code=4, reason="bind failed")
        return 4
    holder["server"] = server
    recorder.write("listening")
    server.serve_forever(poll_interval=0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
