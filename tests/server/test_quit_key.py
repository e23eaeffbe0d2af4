"""Only Lumvex's own quits stop the server: they carry the user's quit key, which the server makes
in the data folder at its start (owner only), and no page's Origin or Sec-Fetch-Site. A page of
any site, in a real WebKit view, cannot stop it, even one that knows the key.
"""

import http.client
import http.server
import json
import os
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from test_server import server  # noqa: F401 - the fixture, shared
from test_server import (BUNDLE_DIR, SESSION_BUS_CONFIG, ServerProcess, free_port, request, server_module,
                         webkit_available)

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="a file of another user (nobody) needs root")
NOBODY = 65534


def test_only_the_key_without_a_pages_headers_stops_the_server(server):
    own = server.quit_headers()
    key = own["X-Lumvex-Quit-Key"]
    origin = "http://127.0.0.1:%d" % server.port
    refused = [
        ("no key (what a page's no-cors request sends)", {"Content-Type": "application/json"}),
        ("no key, with the Origin WebKit sends", {"Content-Type": "application/json", "Origin": "http://127.0.0.2:9000"}),
        ("a wrong key of the same length", dict(own, **{"X-Lumvex-Quit-Key": "0" * len(key)})),
        ("the key cut short", dict(own, **{"X-Lumvex-Quit-Key": key[:-1]})),
        ("the key and more", dict(own, **{"X-Lumvex-Quit-Key": key + "0"})),
        ("an empty key", dict(own, **{"X-Lumvex-Quit-Key": ""})),
        ("the key from another site's page", dict(own, Origin="http://127.0.0.2:9000")),
        ("the key from a sandboxed page", dict(own, Origin="null")),
        ("the key from the server's own page", dict(own, Origin=origin)),
        ("the key, cross-site fetch", dict(own, **{"Sec-Fetch-Site": "cross-site"})),
        ("the key, same-origin fetch", dict(own, **{"Sec-Fetch-Site": "same-origin"})),
    ]
    for what, headers in refused:
        status, _, body = request(server.port, "POST", "/api/quit", headers, "{}")
        assert status == 403, what
        assert json.loads(body)["ok"] is False, what
    # Two keys, each right: a dict cannot hold them, so this request is put together by hand.
    status, _, _ = raw_quit(server.port, [("X-Lumvex-Quit-Key", key), ("X-Lumvex-Quit-Key", key)])
    assert status == 403
    assert server.proc.poll() is None
    assert sum(" quit refused: " in line for line in server.output()) == len(refused) + 1

    # A user's own navigation (typed address) says Sec-Fetch-Site: none; that is no page.
    status, _, body = request(server.port, "POST", "/api/quit", dict(own, **{"Sec-Fetch-Site": "none"}), "{}")
    assert (status, json.loads(body)) == (200, {"ok": True})
    assert server.wait_exit() == 0


def raw_quit(port, extra):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.putrequest("POST", "/api/quit", skip_host=True, skip_accept_encoding=True)
        for name, value in [("Host", "127.0.0.1:%d" % port), ("Content-Type", "application/json"),
                            ("Content-Length", "2"), *extra]:
            conn.putheader(name, value)
        conn.endheaders(b"{}")
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def test_the_key_is_made_owner_only_in_a_folder_made_owner_only_and_kept_for_later_servers(tmp_path):
    folder = tmp_path / "parent" / "data"
    previous = os.umask(0)
    try:
        first = ServerProcess(free_port(), env_extra={"LUMVEX_DATA_DIR": str(folder)})
        try:
            assert first.wait_until_serving()
            key = first.quit_headers()["X-Lumvex-Quit-Key"]
        finally:
            first.stop()
    finally:
        os.umask(previous)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    key_file = folder / "quit.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert [p.name for p in folder.iterdir()] == ["quit.key"]  # no temporary file left behind

    # The next server (of any version that knows the key) uses the same key: a newer shell's
    # quit stops it with what it reads from the file.
    second = ServerProcess(free_port(), env_extra={"LUMVEX_DATA_DIR": str(folder)})
    try:
        assert second.wait_until_serving()
        assert second.quit_headers()["X-Lumvex-Quit-Key"] == key
        status, _, _ = request(second.port, "POST", "/api/quit", second.quit_headers(), "{}")
        assert status == 200
        assert second.wait_exit() == 0
    finally:
        second.stop()


def test_a_key_file_that_is_not_the_users_own_is_never_used_or_touched(tmp_path):
    lumvex = server_module()
    good = "ab" * 32
    cases = [
        ("a link to a file holding a key", lambda path: (write(tmp_path / "target", good, 0o600),
                                                         path.symlink_to(tmp_path / "target"))),
        ("a second name of a file holding a key", lambda path: (write(tmp_path / "named", good, 0o600),
                                                                os.link(tmp_path / "named", path))),
        ("a folder", lambda path: path.mkdir()),
        ("a FIFO", lambda path: os.mkfifo(path, 0o600)),
    ]
    if os.geteuid() == 0:
        cases.append(("another user's file", lambda path: (write(path, good, 0o600), os.chown(path, NOBODY, NOBODY))))
    for index, (what, make) in enumerate(cases):
        folder = tmp_path / ("data-%d" % index)
        folder.mkdir()
        path = folder / "quit.key"
        make(path)
        before = os.lstat(path)
        assert lumvex.ensure_quit_key(str(folder)) is None, what
        after = os.lstat(path)
        assert (after.st_ino, after.st_mode, after.st_uid, after.st_mtime_ns) == \
               (before.st_ino, before.st_mode, before.st_uid, before.st_mtime_ns), what
        assert sorted(p.name for p in folder.iterdir()) == ["quit.key"], what


def test_the_users_own_unusable_key_file_is_replaced_by_a_fresh_key(tmp_path):
    lumvex = server_module()
    cases = [
        ("readable by others", "cd" * 32, 0o644),
        ("not a key", "not a key\n", 0o600),
        ("empty", "", 0o600),
        ("too long", "a" * 10000, 0o600),
    ]
    for index, (what, content, mode) in enumerate(cases):
        folder = tmp_path / ("data-%d" % index)
        folder.mkdir()
        write(folder / "quit.key", content, mode)
        key = lumvex.ensure_quit_key(str(folder))
        assert key is not None and key != content.strip(), what
        assert (folder / "quit.key").read_text().strip() == key, what
        assert stat.S_IMODE((folder / "quit.key").stat().st_mode) == 0o600, what


def write(path, text, mode):
    path.write_text(text)
    os.chmod(path, mode)


# A page of another site: the request that stopped the server (no-cors, a JSON Blob), the same
# with the key (a page that somehow knew it), a CORS request with the key (needs a preflight), a
# beacon and a plain form. Each outcome is what the page could see of it.
ATTACK_PAGE = """<!DOCTYPE html><html><body><iframe name="sink"></iframe>
<form id="form" target="sink" method="POST" enctype="text/plain" action="%(quit)s">
<input name='{"a":"' value='"}'></form>
<script>
const quit = "%(quit)s", key = "%(key)s";
const json = () => new Blob(["{}"], {type: "application/json"});
function outcome(promise) {
  return promise.then(r => "answered " + r.type + " " + r.status, e => "failed " + e.name);
}
(async () => {
  const attempts = [];
  attempts.push(await outcome(fetch(quit, {method: "POST", mode: "no-cors", body: json()})));
  attempts.push(await outcome(fetch(quit, {method: "POST", mode: "no-cors", body: json(),
                                           headers: {"X-Lumvex-Quit-Key": key}})));
  attempts.push(await outcome(fetch(quit, {method: "POST", body: "{}",
                                           headers: {"Content-Type": "application/json", "X-Lumvex-Quit-Key": key}})));
  attempts.push("beacon " + navigator.sendBeacon(quit, json()));
  document.getElementById("form").submit();
  await new Promise(resolve => setTimeout(resolve, 1000));
  window.attempts = attempts;
})();
</script></body></html>"""


def test_no_page_of_another_site_stops_the_server_in_a_real_web_view(server, tmp_path):
    if not webkit_available():
        pytest.skip("needs xvfb-run, dbus-run-session and WebKitGTK 4.1 for Python")
    page = (ATTACK_PAGE % {"quit": "http://127.0.0.1:%d/api/quit" % server.port,
                           "key": (server.data_dir / "quit.key").read_text().strip()}).encode("utf-8")

    class Attacker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    try:
        services = tmp_path / "services"
        services.mkdir()
        config = tmp_path / "session.conf"
        config.write_text(SESSION_BUS_CONFIG % services)
        result = subprocess.run(
            ["/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
             "/usr/bin/dbus-run-session", "--config-file=%s" % config,
             sys.executable, str(Path(__file__).with_name("quit_page_driver.py")),
             "http://127.0.0.1:%d/" % site.server_address[1]],
            env=dict(os.environ, NO_AT_BRIDGE="1"), capture_output=True, text=True, encoding="utf-8", timeout=180)
    finally:
        site.shutdown()
        site.server_close()
    assert result.returncode == 0, result.stderr[-3000:]
    attempts = json.loads(result.stdout)
    assert len(attempts) == 4, attempts
    # The CORS request never got past its preflight.
    assert attempts[2].startswith("failed"), attempts

    assert server.proc.poll() is None, server.output()[-5:]
    assert request(server.port, "GET", "/api/info")[0] == 200
    quits = [line for line in server.output() if "/api/quit" in line or "quit refused" in line]
    assert quits and not any(line.endswith("POST /api/quit 200") for line in quits), quits
