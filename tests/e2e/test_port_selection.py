"""How the shell chooses its server at launch: reuse, replace, skip, start, give up.

Each test runs the real shell from a bundle of its own whose script is the fake server, with
servers of the test's own on the ports involved. Tests that need the walk over the fixed candidate
ports use 8777 and up; the others pin a single free port with LUMVEX_PORT.
"""
from __future__ import annotations

import re
import signal
import stat
import time

import pytest

from lumvex_testkit.processes import descendants_of, file_mode, free_port, free_port_pair, process_cmdline
from lumvex_testkit.product import FAILURE_HEADING, FIXED_SERVER_PATH
from lumvex_testkit.records import header
from lumvex_testkit.waiting import wait_until

LUMVEX_UA = "LumvexApp"


def assert_failure_page(window, base_port: int) -> None:
    text = window.page_text()
    assert FAILURE_HEADING in text
    assert f"na žiadnom porte od {base_port}." in text
    # The text names the default log path even when the data folder lies elsewhere.
    assert "~/.lumvex/server.log" in text


def assert_revealed_by_failure_page(spy, window) -> None:
    """The failure page fades the window in itself, long before the 2.5 s fallback timer."""
    gone = spy.wait_gone(10)
    assert gone - window.mapped_at < 2.0, f"revealed {gone - window.mapped_at:.2f} s after the window appeared"


@pytest.mark.parametrize(
    "app_version, server_version",
    [
        ("1.0.0", "1.0.0"),
        # Canonically equivalent texts: precomposed é in the bundle, e + combining acute from the server.
        ("1.0-\u00e9", "1.0-e\u0301"),
        # No version in Info.json matches a server that reports none.
        (None, None),
    ],
    ids=["same-text", "canonically-equivalent", "both-empty"],
)
def test_running_server_of_the_same_version_is_reused_and_left_running(e2e, app_version, server_version):
    port = free_port()
    found = e2e.start_server(port, "found", version=server_version)
    shell = e2e.launch(e2e.bundle(version=app_version), LUMVEX_PORT=str(port))
    window = shell.wait_window()

    page = e2e.wait_page_served("found", port)
    assert LUMVEX_UA in header(page, "User-Agent")
    assert f"FAKE-LUMVEX-PAGE name=found port={port}" in window.page_text()

    first = found.requests()[0]
    assert (first["method"], first["path"], first["body"]) == ("GET", "/api/info", "")
    assert header(first, "Content-Type") is None
    assert not found.requests("/api/quit")
    assert not e2e.launched_servers(), "the shell launched a server although a compatible one answered"
    assert not e2e.desktop.data_dir.exists(), "nothing was launched, so no log may have been created"

    window.close()
    assert shell.wait_exit(10) == 0
    assert found.alive(), "a server the shell found running must be left alone"
    assert not e2e.records.signals(name="found")


def test_other_version_is_asked_to_quit_and_replaced_on_the_same_port(e2e):
    port = free_port()
    old = e2e.start_server(port, "found", version="0.9.0", quit="exit")
    # A space in the bundle path: the script path must reach the interpreter as one argument.
    bundle = e2e.bundle(version="1.0.0", dirname="bundle with space")
    # A leading zero: the server must get the port in plain decimal, not the shell's own text.
    shell = e2e.launch(bundle, LUMVEX_PORT=f"0{port}", LUMVEX_E2E_MARK="passed through as it is")
    window = shell.wait_window()

    page = e2e.wait_page_served("bundled", port)
    assert LUMVEX_UA in header(page, "User-Agent")
    assert f"FAKE-LUMVEX-PAGE name=bundled port={port}" in window.page_text()

    info, quit_request = old.requests()[:2]
    assert (info["method"], info["path"]) == ("GET", "/api/info")
    assert quit_request["method"] == "POST"
    assert quit_request["path"] == "/api/quit"
    assert header(quit_request, "Content-Type") == "application/json"
    assert quit_request["body"] == "{}" and quit_request["body_length"] == 2
    wait_until(lambda: not old.alive(), 10, "the old server to quit")
    assert not e2e.records.signals(name="found"), "the old server is asked by request, not by a signal"

    [launched] = e2e.launched_servers()
    assert launched["t"] > quit_request["t"]
    assert launched["cmdline"] == ["python3", str(bundle.script), "--no-browser"]
    assert launched["executable"] == "/usr/bin/python3"
    env = launched["env"]
    assert env["PATH"] == FIXED_SERVER_PATH
    assert env["LUMVEX_PORT"] == str(port)
    assert env["PYTHONUNBUFFERED"] == "1"
    assert env["LUMVEX_E2E_MARK"] == "passed through as it is"
    assert env["LUMVEX_DATA_DIR"] == str(e2e.desktop.data_dir)
    assert env["HOME"] == e2e.desktop.env["HOME"]
    assert env["DISPLAY"] == e2e.desktop.env["DISPLAY"]

    log = e2e.desktop.data_dir / "server.log"
    assert launched["stdout"] == launched["stderr"] == str(log)
    assert file_mode(log) == stat.S_IRUSR | stat.S_IWUSR
    text = e2e.log_text()
    assert f"fake-server bundled stdout: starting on port {port}" in text
    assert f"fake-server bundled stderr: pid {launched['pid']}" in text


def test_an_older_real_server_is_stopped_with_the_users_quit_key_and_replaced(e2e):
    """The real bundled server of another version, started by the same user: the shell's quit
    carries the key that server made in the data folder, and nothing else could stop it."""
    port = free_port()
    bundle = e2e.real_bundle()
    older = e2e.real_bundle(dirname="older")
    script = older.script.read_text(encoding="utf-8")
    older.script.write_text(re.sub(r'^VERSION = ".*"$', 'VERSION = "0.9.0"', script, count=1, flags=re.M),
                            encoding="utf-8")
    found = e2e.start_real_server(port, older, "older")
    assert e2e.fetch_json(port, "/api/info")["version"] == "0.9.0"
    assert file_mode(e2e.desktop.data_dir / "quit.key") == 0o600

    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    wait_until(lambda: not found.alive(), 30, "the older server to quit")
    log = (e2e.desktop.logs / "server-older.log").read_text(errors="replace")
    assert "POST /api/quit 200" in log and "quit refused" not in log
    shell.wait_window()
    def own_version():
        try:
            return e2e.fetch_json(port, "/api/info")["version"] != "0.9.0"
        except Exception:  # between the two servers
            return False
    wait_until(own_version, 30, "the shell's own server")


def test_outdated_server_that_ignores_quit_is_never_taken(e2e):
    """The release watch makes its 20 probes, the own server cannot bind and is given 40 probes,
    then (one pinned port) the failure page; the old server is never signalled."""
    port = free_port()
    old = e2e.start_server(port, "found", version="0.9.0", quit="ignore")
    bundle = e2e.bundle(version="1.0.0", server={"on_bind_error": "stay"})
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shell.wait_window()

    [launched] = wait_until(e2e.launched_servers, 30, "the own server to be launched")
    signal_record = wait_until(lambda: e2e.records.signals(name="bundled"), 40,
                               "the own server to be given up")[0]
    assert signal_record["signal"] == "SIGTERM"
    waited = signal_record["t"] - launched["t"]
    assert 9.0 <= waited <= 30, f"own server given up after {waited:.1f} s; it is owed 40 probes 0.25 s apart"

    assert_failure_page(window, port)
    quits = old.requests("/api/quit")
    assert len(quits) == 1
    infos_after_quit = [r for r in old.requests("/api/info") if r["t"] > quits[0]["t"]]
    assert len(infos_after_quit) == 20 + 40, "20 release-watch probes, then 40 start-wait probes"
    assert old.alive() and not e2e.records.signals(name="found")
    assert not e2e.records.starts(name="bundled")[1:], "only one candidate: no second launch"


@pytest.mark.candidate_ports(3)
@pytest.mark.parametrize(
    "foreign",
    [
        {"info_status": 404},
        # Not this application: the name is compared case-sensitively.
        {"app": "lumvex", "version": "1.0.0"},
    ],
    ids=["not-found", "other-app-name"],
)
def test_foreign_server_on_8777_is_skipped_for_8778(e2e, foreign):
    other = e2e.start_server(8777, "foreign", **foreign)
    beyond = e2e.start_server(8779, "sentinel", info_status=404)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=None)
    window = shell.wait_window()

    page = e2e.wait_page_served("bundled", 8778)
    assert LUMVEX_UA in header(page, "User-Agent")
    assert "FAKE-LUMVEX-PAGE name=bundled port=8778" in window.page_text()

    assert [(r["method"], r["path"]) for r in other.requests()] == [("GET", "/api/info")]
    [launched] = e2e.launched_servers()
    assert launched["env"]["LUMVEX_PORT"] == "8778"
    assert not beyond.requests(), "the walk must stop at the first port that works"


def test_pinned_port_held_by_foreign_server_shows_the_failure_page(e2e):
    port = free_port_pair()
    other = e2e.start_server(port, "foreign", info_status=404)
    neighbour = e2e.start_server(port + 1, "sentinel", info_status=404)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    spy = e2e.spy(window)

    assert_revealed_by_failure_page(spy, window)
    e2e.desktop.screenshot(e2e.root / "failure-page.png")
    assert_failure_page(window, port)
    assert [(r["method"], r["path"]) for r in other.requests()] == [("GET", "/api/info")]
    assert not neighbour.requests(), "with LUMVEX_PORT set no other port may be tried"
    assert not e2e.launched_servers()
    assert not e2e.desktop.data_dir.exists()


def test_diagnostics_only_on_demand_say_why_the_failure_page_is_shown(e2e):
    """Silent by default; with G_MESSAGES_DEBUG=Lumvex the shell says what it found on each port
    and why it ended on the failure page."""
    port = free_port()
    e2e.start_server(port, "foreign", info_status=404)
    bundle = e2e.bundle(version="1.0.0")
    quiet = e2e.launch(bundle, LUMVEX_PORT=str(port))
    assert_failure_page(quiet.wait_window(), port)
    quiet.send(signal.SIGTERM)
    assert quiet.wait_exit(15) == 0
    # GLib prints debug lines on standard output.
    assert "Lumvex-DEBUG" not in quiet.stdout_path.read_text() + quiet.stderr()

    told = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    assert_failure_page(told.wait_window(), port)
    told.send(signal.SIGTERM)
    assert told.wait_exit(15) == 0
    debug = [line for line in told.stdout_path.read_text().splitlines() if "Lumvex-DEBUG" in line]
    assert any(f"probe of port {port}: another program, status 404" in line for line in debug), debug
    assert any("no candidate port is left" in line for line in debug), debug


@pytest.mark.candidate_ports(2)
def test_missing_script_shows_the_failure_page_at_once(e2e):
    next_candidate = e2e.start_server(8778, "sentinel", info_status=404)
    shell = e2e.launch(e2e.bundle(version="1.0.0", script=False), LUMVEX_PORT=None)
    window = shell.wait_window()
    spy = e2e.spy(window)

    assert_revealed_by_failure_page(spy, window)
    assert_failure_page(window, 8777)
    assert not next_candidate.requests(), "a refused launch ends the walk: no second candidate is probed"
    assert not e2e.desktop.data_dir.exists(), "no launch, so no log"
    commands = [process_cmdline(pid) for pid in descendants_of(shell.pid)]
    assert not [c for c in commands if c and c[0] in ("/usr/bin/env", "python3", "/usr/bin/python3")], commands


# One that runs on without listening is a stuck interpreter, and no other port is tried
# (test_hung_server.py).
@pytest.mark.candidate_ports(2)
def test_launched_server_that_exits_gives_way_to_the_next_candidate(e2e):
    bundle = e2e.bundle(version="1.0.0", server={"ports": {"8777": {"mode": "exit"}}})
    shell = e2e.launch(bundle, LUMVEX_PORT=None)
    window = shell.wait_window()

    page = e2e.wait_page_served("bundled", 8778, timeout=60)
    assert LUMVEX_UA in header(page, "User-Agent")
    assert "FAKE-LUMVEX-PAGE name=bundled port=8778" in window.page_text()

    first, second = e2e.launched_servers()
    assert (first["port"], second["port"]) == (8777, 8778)
    assert first["env"]["LUMVEX_PORT"] == "8777" and second["env"]["LUMVEX_PORT"] == "8778"
    assert not e2e.records.signals(name="bundled", port=8777), "a server that has already exited must not be signalled"

    # Both attempts write to the same log, one after the other.
    log = e2e.log_text()
    assert log.index("starting on port 8777") < log.index("starting on port 8778")


def failure_text_pixels(e2e, window) -> int:
    """Pixels of the failure page's grey heading and text, in the window's top left part. The
    primary selection cannot tell: it keeps the old text when a blank page replaces the page."""
    image = e2e.desktop.pixels(window.wid)
    grey = lambda p: max(p) < 200 and max(p) - min(p) < 24
    return image.count(grey, (40, 50, 900, 110))


def assert_failure_page_stays(e2e, window, seconds: float = 2.5) -> None:
    """The failure page is still drawn after a reload has had time to replace it."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert failure_text_pixels(e2e, window) > 200, "the failure page is gone"
        time.sleep(0.2)


def test_failed_reload_keeps_the_failure_page(e2e):
    """Nothing answers on the pinned port: reloading from the page and from the menu both leave
    the failure page in place, with no error page of the web view's own."""
    port = free_port()
    shell = e2e.launch(e2e.bundle(version="1.0.0", script=False), LUMVEX_PORT=str(port))
    window = shell.wait_window()
    assert_revealed_by_failure_page(e2e.spy(window), window)
    assert_failure_page(window, port)
    # Reading the text selected all of it; a click into the page's empty part clears the
    # selection, whose highlight would hide the grey text from the pixel count below.
    window.click(600, 500)

    # The page has the focus: Ctrl+R is the page's own reload.
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+r")
    assert_failure_page_stays(e2e, window)

    # From the open menu, Ctrl+R loads the start page of the port, which fails unreported.
    e2e.desktop.xdotool("key", "--clearmodifiers", "F10")
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+r")
    e2e.desktop.xdotool("key", "--clearmodifiers", "Escape")
    assert_failure_page_stays(e2e, window)
    assert shell.running()
