#!/usr/bin/env python3
"""The bundled server as the side-by-side benchmark runs it: the real lumvex.py (kept beside this
file as lumvex_app.py, with its start.html), compiled from source on every start just as `python3 lumvex.py` is, with
one addition to its start page: beacons sent from the page's `load` event and once the first
frame after it has been drawn. The server notes, in the file named by LUMVEX_BENCH_RECORD, the
monotonic time of its start, of its listening socket, of each /api/info and start page request,
and of the beacons: the page itself says when it loaded and when it was first drawn.

Installed into a benchmark bundle as share/lumvex/lumvex.py; every contender starts it with
`/usr/bin/env python3 lumvex.py --no-browser`.
"""
import json
import os
import sys
import time

STARTED = time.monotonic()
RECORD = os.environ.get("LUMVEX_BENCH_RECORD")
APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lumvex_app.py")
# At the load event, and once the first frame after it has been drawn (an animation frame callback
# runs just before a frame is drawn; a task that it queues, just after).
BEACON = ("<script>addEventListener('load', function () { navigator.sendBeacon('/__bench/load');"
          " requestAnimationFrame(function () { setTimeout(function () {"
          " navigator.sendBeacon('/__bench/painted'); }); }); });</script>")


def note(event, when=None):
    if not RECORD:
        return
    line = json.dumps({"event": event, "time": time.monotonic() if when is None else when, "pid": os.getpid()})
    with open(RECORD, "a", encoding="utf-8") as out:
        out.write(line + "\n")


app = {"__name__": "lumvex_app", "__file__": APP}
with open(APP, encoding="utf-8") as source:
    exec(compile(source.read(), APP, "exec"), app)
load_start_page = app["load_start_page"]


def load_start_page_with_beacons(path=None):
    page = load_start_page(path)
    assert b"</body>" in page, "the start page has no </body> to put the beacon before"
    return page.replace(b"</body>", BEACON.encode() + b"</body>", 1)


app["load_start_page"] = load_start_page_with_beacons

Handler = app["LumvexHandler"]
Server = app["LumvexServer"]
Handler.ROUTES = dict(Handler.ROUTES, **{"/__bench/load": {"POST": "_bench_load"},
                                         "/__bench/painted": {"POST": "_bench_painted"}})


def _beacon(event):
    def handler(self):
        note(event)
        self._send(204, b"", "text/plain")
    return handler


def _timed(name, method):
    def handler(self):
        note(name)
        method(self)
    return handler


Handler._bench_load = _beacon("load")
Handler._bench_painted = _beacon("painted")
Handler._get_info = _timed("info", Handler._get_info)
Handler._get_start_page = _timed("page", Handler._get_start_page)


class BenchServer(Server):
    def server_activate(self):
        super().server_activate()
        note("listening")


app["LumvexServer"] = BenchServer
note("start", STARTED)

if __name__ == "__main__":
    sys.argv[0] = APP
    status = app["main"]()
    sys.stdout.flush()
    os._exit(status)
