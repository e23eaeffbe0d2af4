"""The bundled web application, run as a real process against real sockets.

The script under test is the built copy in the bundle ($LUMVEX_BUNDLE_DIR), so the
version that the build stamps into it is what these tests see.
"""

import functools
import http.client
import importlib.util
import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

BUNDLE_DIR = os.environ.get("LUMVEX_BUNDLE_DIR")
SOURCE_DIR = Path(__file__).resolve().parents[2] / "server"
START_DEADLINE = 10.0
STOP_DEADLINE = 10.0

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")


def bundle_script():
    return Path(BUNDLE_DIR) / "share" / "lumvex" / "lumvex.py"


@functools.lru_cache(maxsize=None)
def server_module():
    """The bundled script imported as a module, for parts that a test drives directly; its main()
    is not run."""
    spec = importlib.util.spec_from_file_location("lumvex_under_test", bundle_script())
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def bundle_version():
    info = json.loads((Path(BUNDLE_DIR) / "share" / "lumvex" / "Info.json").read_text(encoding="utf-8"))
    return info["CFBundleShortVersionString"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(condition, deadline, what):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    pytest.fail("timed out after %.1f s waiting for %s" % (deadline, what))


class ServerProcess:
    """One server process with its stdout collected line by line in the background."""

    def __init__(self, port, args=("--no-browser",), env_extra=None):
        self.port = port
        env = {k: v for k, v in os.environ.items() if k not in ("LUMVEX_PORT", "PYTHONUNBUFFERED")}
        env["LUMVEX_PORT"] = str(port)
        # A data folder of the server's own (its quit key), unless the test names one.
        self._own_data_dir = tempfile.mkdtemp(prefix="lumvex-data-")
        env["LUMVEX_DATA_DIR"] = self._own_data_dir
        env.update(env_extra or {})
        self.data_dir = Path(env["LUMVEX_DATA_DIR"])
        self.proc = subprocess.Popen(
            [sys.executable, str(bundle_script()), *args],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def wait_until_serving(self):
        def answers():
            if self.proc.poll() is not None:
                return "exited"
            try:
                status, _, _ = request(self.port, "GET", "/api/info")
                return "serving" if status == 200 else None
            except OSError:
                return None
        return wait_for(answers, START_DEADLINE, "the server to answer /api/info") == "serving"

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            pytest.fail("the server did not exit within %.0f s" % STOP_DEADLINE)

    def quit_headers(self):
        """What Lumvex's own quit sends: JSON and the key that the server made at its start."""
        key_file = self.data_dir / "quit.key"
        wait_for(key_file.exists, START_DEADLINE, "the quit key")
        return {"Content-Type": "application/json", "X-Lumvex-Quit-Key": key_file.read_text().strip()}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=STOP_DEADLINE)
        self._reader.join(timeout=STOP_DEADLINE)
        self.proc.stderr.close()
        shutil.rmtree(self._own_data_dir, ignore_errors=True)


def request(port, method, path, headers=None, body=None, host="default"):
    """One HTTP request; host=None sends none, a string sends exactly that Host."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host == "default":
            host = "127.0.0.1:%d" % port
        if host is not None:
            conn.putheader("Host", host)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        data = body.encode("utf-8") if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def port_answers(port, address="127.0.0.1"):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(2)
        try:
            sock.connect((address, port))
            return True
        except OSError:
            return False


@pytest.fixture
def server():
    # A free port can be taken between the probe and the bind; try a few.
    for _ in range(3):
        proc = ServerProcess(free_port())
        if proc.wait_until_serving():
            break
        proc.stop()
    else:
        pytest.fail("the server did not start")
    yield proc
    proc.stop()


@pytest.mark.parametrize("name", ["lumvex.py", "start.html"])
def test_built_resource_differs_from_source_only_by_version(name):
    # The build copies the script and its page with @-variable substitution: any other @word@
    # in the source would be silently replaced by an empty text.
    source = (SOURCE_DIR / name).read_text(encoding="utf-8")
    assert source.count("@LUMVEX_VERSION@") == 1
    built = (bundle_script().parent / name).read_text(encoding="utf-8")
    assert built == source.replace("@LUMVEX_VERSION@", bundle_version())


def test_info_names_the_app_and_the_bundle_version(server):
    status, content_type, body = request(server.port, "GET", "/api/info")
    assert status == 200
    assert content_type.split(";")[0].strip() == "application/json"
    assert json.loads(body) == {"app": "Lumvex", "version": bundle_version()}
    assert bundle_version() and "@" not in bundle_version()


@pytest.mark.parametrize("content_type", ["application/json", "application/json; charset=utf-8", "Application/JSON"])
def test_quit_with_json_answers_then_exits_and_frees_the_port(server, content_type):
    headers = dict(server.quit_headers(), **{"Content-Type": content_type})
    status, reply_type, body = request(server.port, "POST", "/api/quit", headers, "{}")
    assert status == 200
    assert reply_type == "application/json"
    assert json.loads(body) == {"ok": True}
    assert server.wait_exit() == 0
    assert not port_answers(server.port)


def test_quit_without_json_is_refused_and_server_keeps_running(server):
    refused = [
        "text/plain",
        "text/plain;charset=UTF-8",
        "application/x-www-form-urlencoded",
        "multipart/form-data; boundary=xyz",
        "application/jsonp",
        "text/plain; type=application/json",
        None,  # no Content-Type at all
    ]
    for content_type in refused:
        headers = {k: v for k, v in server.quit_headers().items() if k != "Content-Type"}
        if content_type:
            headers["Content-Type"] = content_type
        status, _, _ = request(server.port, "POST", "/api/quit", headers, "{}")
        assert status == 415, content_type
    assert server.proc.poll() is None
    assert request(server.port, "GET", "/api/info")[0] == 200


def test_only_loopback_host_names_with_this_port_are_served(server):
    port = server.port
    cases = [
        ("127.0.0.1:%d" % port, 200),
        ("localhost:%d" % port, 200),
        ("evil.example:%d" % port, 403),
        ("127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), 403),
        ("127.0.0.1", 403),
        ("localhost", 403),
        ("", 403),
        (None, 403),
    ]
    for host, expected in cases:
        for path in ("/api/info", "/"):
            assert request(port, "GET", path, host=host)[0] == expected, (host, path)

    # A rebinding page must not be able to stop the server either.
    status, _, _ = request(port, "POST", "/api/quit", server.quit_headers(), "{}",
                           host="evil.example:%d" % port)
    assert status == 403
    assert server.proc.poll() is None


def test_request_without_host_over_http_1_0_is_refused(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(b"GET /api/info HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.0 403 ")


def test_routes_answer_unknown_paths_and_methods(server):
    cases = [
        ("GET", "/nowhere", 404),
        ("GET", "/api/info/", 404),
        ("GET", "/api/info?x=1", 200),
        ("HEAD", "/api/info", 200),
        ("GET", "/api/quit", 405),
        ("POST", "/api/info", 405),
        ("POST", "/", 405),
        ("DELETE", "/api/info", 501),
    ]
    for method, path, expected in cases:
        body = "{}" if method == "POST" else None
        assert request(server.port, method, path, {"Content-Type": "application/json"}, body)[0] == expected, \
            (method, path)
    assert server.proc.poll() is None


def other_local_addresses():
    """Addresses of this machine other than 127.0.0.1 that a socket could reach."""
    addresses = ["127.0.0.2"]  # all of 127/8 is local on Linux
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))  # routing decision only; nothing is sent
            outward = probe.getsockname()[0]
            if not outward.startswith("127."):
                addresses.append(outward)
        except OSError:
            pass
    if socket.has_ipv6:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as six:
                six.bind(("::1", 0))
            addresses.append("::1")
        except OSError:
            pass
    return addresses


@pytest.mark.parametrize("address", other_local_addresses())
def test_listens_on_127_0_0_1_only(server, address):
    # A socket of our own on that address proves it exists and accepts connections here.
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        try:
            listener.bind((address, 0))
        except OSError:
            pytest.skip("%s is not an address of this machine" % address)
        listener.listen(1)
        assert port_answers(listener.getsockname()[1], address)
    assert port_answers(server.port, "127.0.0.1")
    assert not port_answers(server.port, address)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_cleanly(server, signum):
    server.proc.send_signal(signum)
    assert server.wait_exit() == 0
    assert not port_answers(server.port)
    server._reader.join(timeout=STOP_DEADLINE)
    assert server.output()[-1].endswith(" stopped")


def wake_ups(pid):
    """Context switches of all the process's threads so far: each wake-up of a sleeping thread
    counts one."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            status = (task / "status").read_text()
        except OSError:
            continue  # a thread that has just ended
        total += sum(int(line.split()[1]) for line in status.splitlines()
                     if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
    return total


def test_idle_server_sleeps_until_a_request_or_a_stop_comes(server):
    """An idle server does not wake up on a timer (a poll loop would, several times in the
    window), and still answers and stops at once when asked."""
    request(server.port, "GET", "/api/info")
    tasks = Path("/proc/%d/task" % server.proc.pid)
    wait_for(lambda: len(list(tasks.iterdir())) == 1, STOP_DEADLINE, "the request's thread to end")
    before = wake_ups(server.proc.pid)
    time.sleep(3)
    assert wake_ups(server.proc.pid) - before <= 1
    assert request(server.port, "GET", "/api/info")[0] == 200
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit() == 0


def test_each_request_is_logged_on_stdout_without_query(server):
    request(server.port, "GET", "/api/info?token=s3cret-value")
    request(server.port, "GET", "/missing")
    request(server.port, "GET", "/api/info", host="evil.example:1")
    request(server.port, "POST", "/api/quit", {"Content-Type": "text/plain"}, "{}")

    def logged():
        lines = server.output()
        return lines if lines and lines[-1].endswith("POST /api/quit 415") else None
    lines = wait_for(logged, START_DEADLINE, "the request lines on stdout")

    assert "serves http://127.0.0.1:%d/" % server.port in lines[0]
    stamp = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\S* "
    requests_logged = [line for line in lines[1:] if re.match(stamp + r"[A-Z]+ /", line)]
    # The first line after start-up is the readiness probe of the fixture.
    assert [re.sub(stamp, "", line) for line in requests_logged[-4:]] == [
        "GET /api/info 200",
        "GET /missing 404",
        "GET /api/info 403",
        "POST /api/quit 415",
    ]
    assert not any("s3cret" in line for line in lines)


def test_start_page_is_utf8_html_with_search_and_page_functions(server):
    status, content_type, body = request(server.port, "GET", "/")
    assert status == 200
    assert content_type.replace(" ", "").lower() == "text/html;charset=utf-8"
    page = body.decode("utf-8")
    assert "<!DOCTYPE html>" in page[:100]
    assert re.search(r'<input\b[^>]*\bid="search"', page)
    assert "bez desktopového mostíka" in page and "Desktopový mostík je pripojený" in page
    assert "Toto je skúšobné upozornenie." in page

    functions = ["lxNativeReady", "lxFocusSearch", "lxOpenSettings", "lxOpenHelp", "lxNotifyFallback"]
    for name in functions:
        # A property of window: a top-level let/const would not be seen by the shell's guard.
        assert re.search(r"window\.%s\s*=\s*function\b" % name, page), name
        assert not re.search(r"\b(let|const|var|function)\s+%s\b" % name, page), name
    assert "innerHTML" not in page

    # Everything is inline: nothing is fetched from elsewhere.
    assert not re.search(r"""(src|href)\s*=\s*["']?\s*(https?:)?//""", page, re.I)
    assert not re.search(r"@import|url\(\s*['\"]?\s*(https?:)?//", page, re.I)


def test_standalone_mode_opens_the_start_page_in_the_browser(tmp_path):
    record = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
    browser.chmod(0o755)
    proc = ServerProcess(free_port(), args=(), env_extra={"BROWSER": "%s %%s" % browser})
    try:
        assert proc.wait_until_serving()
        opened = wait_for(lambda: record.exists() and record.read_text(), START_DEADLINE, "the browser call")
        assert opened.splitlines() == ["http://127.0.0.1:%d/" % proc.port]
    finally:
        proc.stop()


@pytest.mark.parametrize("value", [None, "", "abc", "0", "65536", "-1", "80x", "8 0", "1e3", "\u0668\u0660"])
def test_missing_or_invalid_port_is_a_startup_error(value):
    env = {k: v for k, v in os.environ.items() if k != "LUMVEX_PORT"}
    if value is not None:
        env["LUMVEX_PORT"] = value
    result = subprocess.run([sys.executable, str(bundle_script()), "--no-browser"], env=env,
                            capture_output=True, text=True, timeout=STOP_DEADLINE)
    assert result.returncode != 0
    assert "LUMVEX_PORT" in result.stderr


def test_port_already_taken_is_a_startup_error():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        env = dict(os.environ, LUMVEX_PORT=str(port))
        result = subprocess.run([sys.executable, str(bundle_script()), "--no-browser"], env=env,
                                capture_output=True, text=True, timeout=STOP_DEADLINE)
    assert result.returncode != 0
    assert "cannot listen on 127.0.0.1:%d" % port in result.stderr



def test_script_without_its_page_does_not_start(tmp_path):
    # A server that answered without its page would be taken by the shell and show nothing.
    script = tmp_path / "lumvex.py"
    shutil.copy2(bundle_script(), script)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, LUMVEX_PORT=str(port))
    result = subprocess.run([sys.executable, str(script), "--no-browser"], env=env,
                            capture_output=True, text=True, timeout=STOP_DEADLINE)
    assert result.returncode != 0
    assert "cannot read the start page" in result.stderr
    assert not port_answers(port)

SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def webkit_available():
    if not all(Path(tool).exists() for tool in ("/usr/bin/xvfb-run", "/usr/bin/dbus-run-session")):
        return False
    probe = subprocess.run(
        [sys.executable, "-c", "import gi; gi.require_version('WebKit2', '4.1'); from gi.repository import WebKit2"],
        capture_output=True, timeout=60)
    return probe.returncode == 0


def test_start_page_behaves_in_a_real_web_view(server, tmp_path):
    """The page in WebKitGTK, driven with the shell's own callback texts."""
    if not webkit_available():
        pytest.skip("needs xvfb-run, dbus-run-session and WebKitGTK 4.1 for Python")
    services = tmp_path / "services"
    services.mkdir()
    config = tmp_path / "session.conf"
    config.write_text(SESSION_BUS_CONFIG % services)
    # The web view's storage in a folder of the test's own: the page keeps its settings there.
    env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=str(tmp_path / "data"),
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    result = subprocess.run(
        ["/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
         "/usr/bin/dbus-run-session", "--config-file=%s" % config,
         sys.executable, str(Path(__file__).with_name("page_driver.py")), "http://127.0.0.1:%d/" % server.port],
        env=env, capture_output=True, text=True, encoding="utf-8", timeout=180)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)

    assert report["first_messages"] == [{"type": "ready"}]
    assert report["before_ready"]["status"] != "Desktopový mostík je pripojený"
    assert report["after_ready"]["status"] == "Desktopový mostík je pripojený"

    settings = report["settings"]
    assert (settings["settings"], settings["help"]) == (True, False)
    assert report["settings_messages"] == [
        {"type": "appearance", "mode": "dark"},
        {"type": "appearance", "mode": "light"},
        {"type": "appearance", "mode": "system"},
        {"type": "hotkey", "on": True},
        {"type": "hotkey", "on": False},
    ]

    help_state = report["help"]
    assert (help_state["settings"], help_state["help"]) == (False, True)
    for shortcut in ("Ctrl+,", "nastavenia", "Ctrl+R", "načítať znova", "Ctrl+Q", "ukončiť",
                     "Ctrl+Alt+Medzerník", "vyhľadávanie"):
        assert shortcut in help_state["helpText"], shortcut

    focused = report["focused"]
    assert focused["focus"] == "search" and focused["selection"] == [0, 3]
    assert not focused["settings"] and not focused["help"]

    assert report["notify_messages"] == [
        {"type": "notify", "title": "Lumvex", "text": "Toto je skúšobné upozornenie."}]

    # Markup in a notification stays text: each toast holds only its title and text nodes.
    assert report["toasts"] == [
        {"title": '<b>Pozor</b> "úvodzovky" \\', "text": "riadok 1\nriadok 2 – ščťžô 🇸🇰", "elements": 2},
        {"title": "Druhé", "text": "", "elements": 2},
    ]
    assert 2 <= report["toasts_gone_after"] < 20

    plain = report["plain"]
    assert plain["status"] == "bez desktopového mostíka"
    assert plain["hotkeyDisabled"] is True
    assert report["plain_toasts"] == [
        {"title": "Lumvex", "text": "Toto je skúšobné upozornenie.", "elements": 2}]

    # The window's drag strip covers the top 44 px: no control of the page may sit there.
    for state in ("after_ready", "settings", "help", "focused", "plain"):
        assert report[state]["topmostControl"] >= 44, state
