"""The window never shows a page served by another user's listener, whatever leads to the load:
the start page, Reload from the failure page or the menu, the page's own reload, a redirect, or a
response that another user's listener took over after the navigation was checked. Nor does a page
already shown reach it once the user's own server has gone and another user has taken the port.

Another user is uid 65534 (nobody), running the fake server in the test's own network; its record
file lies in a folder that both users can write. Reload on the failure page runs port selection
again, which probes the port (GET /api/info) but never asks for its page.
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from lumvex_testkit.processes import PYTHON, free_port, kill_pid, pid_alive
from lumvex_testkit.product import FAILURE_HEADING
from lumvex_testkit.records import Records
from lumvex_testkit.servers import FAKE_SERVER, FakeServer
from lumvex_testkit.waiting import wait_until

NOBODY = 65534

# Another user's page: if it were ever shown, its script would reach its server and the bridge.
OTHER_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>other user</title></head>
<body><p>OTHER-USER-PAGE</p><script>
  window.lxNativeReady = function () { fetch('/e2e/native-ready'); };
  fetch('/e2e/page-ran');
  try { window.webkit.messageHandlers.lumvex.postMessage({type: 'ready'}); } catch (e) {}
</script></body></html>
"""

# The user's own page, without script.
OWN_PAGE = "<!doctype html><p>FAKE-LUMVEX-PAGE name={name} port={port}</p>"

# The user's own page, asking its server for something every 50 ms, as a real application page
# does: once its server is gone, it would reach whoever holds the port next.
POLLING_PAGE = """<!doctype html><p>FAKE-LUMVEX-PAGE name={name} port={port}</p><script>
  setInterval(function () { fetch('/e2e/poll').catch(function () {}); }, 50);
</script>"""

AS_LUMVEX = {"app": "Lumvex", "version": "1.0.0", "page_html": OTHER_PAGE}
AS_FOREIGN = {"info_status": 404, "page_html": OTHER_PAGE}
OTHER_KINDS = [AS_LUMVEX, AS_FOREIGN]
OTHER_IDS = ["answering-as-lumvex", "foreign-server"]

# A Lumvex server of the test's user: it answers as Lumvex 1.0.0 with the user's own page until the
# arm file exists; then it hands the connection of the next request over: it accepts it, closes its
# listening socket (so that another user can bind the port), and answers only once told to, with a
# page that would reach its port again. The process stays: the shell sees no server end.
HANDOVER_SERVER = r"""
import json, os, socket, sys, time
port, record, arm, go = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def write(event, **fields):
    with open(record, "a") as f:
        f.write(json.dumps({"event": event, "name": "handover", "pid": os.getpid(), "port": port, **fields}) + "\n")
def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            break
        head += chunk
    return head.split(b"\r\n", 1)[0].decode()
def answer(connection, content_type, body):
    connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: " + content_type + b"\r\nCache-Control: no-store\r\n"
                       b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    connection.close()
other_page = sys.stdin.read().encode()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
write("listening")
while True:
    connection, _ = listener.accept()
    if os.path.exists(arm):
        break
    request = read_head(connection)
    write("request", request=request)
    if request.startswith("GET /api/info "):
        answer(connection, b"application/json", json.dumps({"app": "Lumvex", "version": "1.0.0"}).encode())
    else:
        answer(connection, b"text/html; charset=utf-8", b"<!doctype html><p>FAKE-LUMVEX-PAGE name=handover</p>")
listener.close()
write("handed-over", request=read_head(connection))
deadline = time.monotonic() + 60
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.02)
answer(connection, b"text/html; charset=utf-8", other_page)
write("answered")
time.sleep(3600)
"""


@pytest.fixture
def other_user(e2e):
    """Starts fake servers as another user: other_user(port, **config) -> FakeServer, once it
    listens. Their records go to a file of their own, in a folder both users can write."""
    if os.geteuid() != 0 or not e2e.desktop.isolated_network:
        pytest.skip("running a server as another user needs root and a network of the test's own")
    folder = Path(tempfile.mkdtemp(prefix="lumvex-e2e-other-user-"))
    os.chmod(folder, 0o777)
    record = folder / "records.jsonl"
    record.touch()
    os.chmod(record, 0o666)
    records = Records(record)
    started = []

    def start(port: int, **config) -> FakeServer:
        path = folder / f"server-{len(started)}.json"
        path.write_text(json.dumps({"name": "other-user", "record": str(record), **config}))
        os.chmod(path, 0o644)
        with open(e2e.desktop.logs / "server-other-user.log", "ab") as log:
            proc = subprocess.Popen(
                e2e.desktop.in_network(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                        PYTHON, str(FAKE_SERVER), "--config", str(path), "--port", str(port)]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True, cwd=folder,
                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        server = FakeServer(proc, port, "other-user", records)
        started.append(server)
        e2e.servers.append(server)
        wait_until(lambda: records.events("listening", pid=proc.pid) or proc.poll() is not None, 15,
                   "the other user's server to listen")
        assert proc.poll() is None, "the other user's server could not start"
        return server

    yield start
    for server in started:
        server.stop()
    for child in folder.iterdir():
        child.unlink()
    folder.rmdir()


def requests_from_window(other: FakeServer) -> list[tuple[str, str]]:
    """What the other user's server was asked: port selection's probes are all it may see."""
    return [(r["method"], r["path"]) for r in other.requests()]


def shows_failure_page(window) -> bool:
    return FAILURE_HEADING in window.page_text()


def page_requests(other: FakeServer) -> list[tuple[str, str]]:
    """What the other server was asked beyond port selection's probes: its page, or what the
    page's script asks once it runs."""
    return [request for request in requests_from_window(other) if request[1] != "/api/info"]


def wait_failure_page_or_request(window, other: FakeServer, what: str) -> None:
    """Waits until the failure page shows, failing at once when the other server is asked for its
    page (or its page runs) instead."""
    wait_until(lambda: page_requests(other) or shows_failure_page(window), 30, what)
    assert not page_requests(other), f"the window reached another user's server: {requests_from_window(other)}"
    assert shows_failure_page(window)


def wait_own_page_shown(window) -> None:
    """Waits until the window shows the user's own page. Its server may go only after that: a
    server that goes between serving the page and WebKit's decision on the response leaves the
    response without a listener, and the window then rightly shows the failure page instead."""
    wait_until(lambda: "FAKE-LUMVEX-PAGE" in window.page_text(), 30, "the window to show the own page")


def menu_reload(e2e) -> None:
    """Reload from the strip's menu: F10 opens it (taking the focus from the page), Ctrl+R."""
    e2e.desktop.xdotool("key", "--clearmodifiers", "F10")
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+r")


def page_reload(window, e2e) -> None:
    """The page's own reload (WebKit's): Ctrl+R with the focus in the page."""
    window.click(600, 500)
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+r")


def reload_selects_again(e2e, shell, window, other: FakeServer, probes_before: int,
                         selections_before: int | None = None) -> None:
    """Reload on the failure page runs port selection again: the other server is probed once
    more and never asked for its page; the failure page stays."""
    if selections_before is None:
        selections_before = probes_before
    menu_reload(e2e)
    wait_until(lambda: page_requests(other) or len(other.requests("/api/info")) > probes_before, 30,
               "port selection to probe the port again")
    wait_until(lambda: shell.output().count("no candidate port is left") > selections_before, 30,
               "port selection to end again")
    # The outcome is handed to the main loop right after; a load of the port would follow at once.
    end = time.monotonic() + 1.5
    while time.monotonic() < end and not page_requests(other):
        time.sleep(0.05)
    assert requests_from_window(other) == [("GET", "/api/info")] * (probes_before + 1)
    assert shows_failure_page(window)


def ask_to_quit(e2e, server: FakeServer) -> None:
    """Asks the user's own server to quit over HTTP, as any local user could, until it has ended."""
    code = ("import urllib.request\n"
            f"urllib.request.urlopen(urllib.request.Request('http://127.0.0.1:{server.port}/api/quit', data=b'{{}}', "
            "headers={'Content-Type': 'application/json'}, method='POST'), timeout=5).read()\n")
    subprocess.run(e2e.desktop.in_network([PYTHON, "-c", code]), timeout=20, check=True)
    wait_until(lambda: not pid_alive(server.pid), 15, "the user's server to quit")


@pytest.mark.parametrize("other_config", OTHER_KINDS, ids=OTHER_IDS)
@pytest.mark.parametrize("situation", ["failure-page", "server-quit", "server-crashed"])
def test_another_users_listener_never_gets_a_page_request(e2e, other_user, situation, other_config):
    port = free_port()
    bundle = e2e.bundle(version="1.0.0", server={"page_html": OWN_PAGE})
    if situation == "failure-page":
        # Port selection skips the other user's server and shows the failure page.
        other = other_user(port, **other_config)
        shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
        window = shell.wait_window()
        wait_until(lambda: shows_failure_page(window), 30, "the failure page")
        assert requests_from_window(other) == [("GET", "/api/info")]
        reload_selects_again(e2e, shell, window, other, probes_before=1)
        return

    # The user's own server goes while its page is shown. The shell starts a server again, whose
    # bind waits for the gate: another user takes the port before it.
    gate = e2e.root / "bind-gate"
    gate.touch()
    bundle = e2e.bundle(version="1.0.0", server={"page_html": POLLING_PAGE, "bind_release_file": str(gate)})
    if situation == "server-quit":
        # A server of the user's own that the shell found running and reused, asked to quit.
        found = e2e.start_server(port, "found", version="1.0.0", page_html=POLLING_PAGE)
        shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
        window = shell.wait_window()
        e2e.wait_page_served("found", port)
        wait_own_page_shown(window)
        wait_until(lambda: found.requests("/e2e/poll"), 15, "the page to ask its server")
        gate.unlink()
        ask_to_quit(e2e, found)
    else:
        # The server that the shell launched crashes.
        shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
        window = shell.wait_window()
        e2e.wait_page_served("bundled", port)
        wait_own_page_shown(window)
        wait_until(lambda: e2e.records.requests("/e2e/poll", name="bundled"), 15, "the page to ask its server")
        gate.unlink()
        [launched] = e2e.launched_servers()
        kill_pid(launched["pid"])
        wait_until(lambda: not pid_alive(launched["pid"]), 15, "the launched server to end")
    held_before = 0 if situation == "server-quit" else 1
    wait_until(lambda: len(e2e.records.events("bind-held", name="bundled")) > held_before, 30,
               "the shell to start its server again")
    other = other_user(port, **other_config)
    # A Reload while the server is being started again loads nothing.
    if situation == "server-quit":
        page_reload(window, e2e)
    else:
        menu_reload(e2e)
    # The start wait probes the other user's server (twice: a pause of the wait apart), all the
    # while a page still shown would go on asking the port.
    wait_until(lambda: page_requests(other) or len(other.requests("/api/info")) >= 2, 30,
               "the start wait to probe the other user's server")
    gate.touch()  # the shell's server cannot bind: the port is taken

    wait_failure_page_or_request(window, other, "the failure page once the port is taken")
    # Nothing but what port selection asks: the page went as soon as its server did.
    assert page_requests(other) == [], f"the window reached another user's server:\n{shell.output()}"
    assert set(requests_from_window(other)) <= {("GET", "/api/info")}, f"{other.requests()}\n{shell.output()}"
    assert "server ended while the shell runs: restart 1 of 3" in shell.output()
    # Reload there selects a port again, which skips the other user's server as at launch.
    reload_selects_again(e2e, shell, window, other, probes_before=len(other.requests("/api/info")),
                         selections_before=1)


def test_reload_while_port_selection_runs_starts_no_second_one(e2e, other_user):
    """The other user's server takes 0.8 s to answer a probe (within the probe's bounds): a second
    Reload while the selection of the first still runs is left out, so the port is probed once
    for both."""
    port = free_port()
    other = other_user(port, info_delay=0.8, **AS_LUMVEX)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_until(lambda: shows_failure_page(window), 30, "the failure page")
    assert requests_from_window(other) == [("GET", "/api/info")]
    e2e.desktop.xdotool("key", "--clearmodifiers", "--delay", "100", "F10", "ctrl+r", "F10", "ctrl+r")
    wait_until(lambda: shell.output().count("no candidate port is left") >= 2, 30, "the second selection to end")
    # A third selection would have probed by now: the probe comes first, at once.
    end = time.monotonic() + 1.5
    while time.monotonic() < end and len(other.requests("/api/info")) == 2:
        time.sleep(0.05)
    assert requests_from_window(other) == [("GET", "/api/info")] * 2
    assert shows_failure_page(window)


def test_reload_on_the_failure_page_shows_the_app_once_the_port_is_the_users_again(e2e, other_user):
    port = free_port()
    other = other_user(port, **AS_LUMVEX)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    wait_until(lambda: shows_failure_page(window), 30, "the failure page")

    other.stop()
    found = e2e.start_server(port, "found", version="1.0.0")
    menu_reload(e2e)
    e2e.wait_page_served("found", port)
    wait_own_page_shown(window)
    assert f"FAKE-LUMVEX-PAGE name=found port={port}" in window.page_text()
    assert [(r["method"], r["path"]) for r in found.requests()][:2] == [("GET", "/api/info"), ("GET", "/")]
    assert not found.requests("/api/quit")
    assert requests_from_window(other) == [("GET", "/api/info")]
    assert not e2e.launched_servers(), "the user's server was found running: nothing is launched"


@pytest.mark.parametrize("how", ["redirect", "script"])
def test_navigation_from_the_users_page_to_another_users_port_is_refused(e2e, other_user, how):
    """The user's own server sends the window on to a loopback port of another user: by a
    redirect of its start page (WebKit asks the policy about the redirect as a navigation) or
    from the page's script."""
    port, other_port = free_port(), free_port()
    other = other_user(other_port, **AS_LUMVEX)
    target = f"http://127.0.0.1:{other_port}/"
    if how == "redirect":
        config = {"redirect_to": target}
    else:
        config = {"page_html": f"<p>about to leave</p><script>location.href = '{target}';</script>"}
    e2e.start_server(port, "found", version="1.0.0", **config)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_failure_page_or_request(window, other, "the navigation to be refused with the failure page")
    assert requests_from_window(other) == []
    assert f"load refused before its request: http://127.0.0.1:{other_port}/ is not served" in shell.output()


def test_response_from_a_port_that_another_user_took_after_the_check_is_not_shown(e2e, other_user):
    """The navigation is checked while the user's own server listens; it then gives its listening
    socket up while answering, another user binds the port, and only then does the response come.
    The window must not show it: its script would reach the other user's server."""
    port = free_port()
    arm, go = e2e.root / "handover-arm", e2e.root / "handover-go"
    with open(e2e.desktop.logs / "server-handover.log", "ab") as log:
        handover = subprocess.Popen(e2e.desktop.in_network([PYTHON, "-c", HANDOVER_SERVER, str(port),
                                                            str(e2e.record_path), str(arm), str(go)]),
                                    stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True)
    e2e.servers.append(FakeServer(handover, port, "handover", e2e.records))
    handover.stdin.write(OTHER_PAGE.encode())
    handover.stdin.close()
    wait_until(lambda: e2e.records.events("listening", name="handover"), 15, "the handover server to listen")
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_until(lambda: "FAKE-LUMVEX-PAGE name=handover" in window.page_text(), 30, "the window to show the own page")
    assert not e2e.launched_servers()

    arm.touch()
    page_reload(window, e2e)
    [handed] = wait_until(lambda: e2e.records.events("handed-over"), 30, "the reload's request")
    assert handed["request"].startswith("GET / ")
    other = other_user(port, **AS_LUMVEX)
    go.touch()
    wait_until(lambda: e2e.records.events("answered"), 15, "the handover server to answer")

    wait_failure_page_or_request(window, other, "the response to be refused with the failure page")
    assert requests_from_window(other) == [], "nothing of the refused page ran"
    assert f"load refused at its response: http://127.0.0.1:{port}/ is not served" in shell.output()
