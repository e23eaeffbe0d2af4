#!/usr/bin/python3
"""The peer in the side-by-side start-up benchmark: what a user would write with pywebview (GTK
backend) to show the same local application. It starts the bundled server as the shell does
(`/usr/bin/env python3 lumvex.py --no-browser`, LUMVEX_PORT set), opens its window at once, polls
the server's /api/info every 50 ms meanwhile, and loads the start page once the server answers.

Debian's pywebview asks for WebKit2 4.0; it is given 4.1 instead, the same engine build that the
shell and the bare viewer use (the two differ only in their HTTP library), so that the comparison
is between shells and not between builds of the engine.

    /usr/bin/python3 bench/pywebview_peer.py SCRIPT PORT
"""
import atexit
import os
import subprocess
import sys
import time
import urllib.request

import gi

_require_version = gi.require_version


def _require_webkit_41(namespace, version):
    _require_version(namespace, "4.1" if namespace == "WebKit2" else version)


gi.require_version = _require_webkit_41
import webview  # noqa: E402

SERVER_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"


def main() -> int:
    script, port = sys.argv[1], int(sys.argv[2])
    env = dict(os.environ, PATH=SERVER_PATH, LUMVEX_PORT=str(port), PYTHONUNBUFFERED="1")
    server = subprocess.Popen(["/usr/bin/env", "python3", script, "--no-browser"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    atexit.register(server.terminate)
    base = f"http://127.0.0.1:{port}/"

    def load_when_up(window):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(base + "api/info", timeout=1) as answer:
                    if answer.status == 200:
                        window.load_url(base)
                        return
            except OSError:
                pass
            time.sleep(0.05)

    window = webview.create_window("bench-pywebview", html="", width=1360, height=880)
    webview.start(load_when_up, window, gui="gtk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
