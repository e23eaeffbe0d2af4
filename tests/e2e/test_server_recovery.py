"""A server that ends while the shell runs: the shell takes the page down at once and selects a
port again, so that the app comes back with a server of the user's; a server that keeps ending
is restarted a bounded number of times, then the failure page shows, whose Reload starts afresh.
A failed load of the app's own page ends on the failure page, never on a stale page.

The real bundled server where the test only needs a server that the shell launched; the fake
server where the test needs it to crash, to be found running, or to drop a page request.
"""
from __future__ import annotations

import json
import signal
import time

import pytest

from lumvex_testkit.processes import free_port, kill_pid, pid_alive, processes_running
from lumvex_testkit.product import FAILURE_HEADING
from lumvex_testkit.waiting import wait_until

BRIDGE_CONNECTED = "Desktopový mostík je pripojený"


def shows(window, text: str) -> bool:
    try:
        return text in window.page_text(timeout=2)
    except Exception:  # noqa: BLE001 - an empty page has no text to select
        return False


def menu_reload(e2e) -> None:
    e2e.desktop.xdotool("key", "--clearmodifiers", "F10")
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+r")


def test_a_killed_launched_server_is_started_again_and_its_page_loaded_again(e2e):
    port = free_port()
    bundle = e2e.real_bundle()
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_until(lambda: shows(window, BRIDGE_CONNECTED), 30, "the start page with its bridge connected")
    [first] = wait_until(lambda: processes_running(bundle.script), 10, "the bundled server")
    assert e2e.log_text().count(" GET / 200") == 1

    kill_pid(first)  # as a crash or the OOM killer would
    [second] = wait_until(lambda: [p for p in processes_running(bundle.script) if p != first], 30,
                          "a new server to be started")
    # The page is requested from the new server and its bridge connects again.
    wait_until(lambda: e2e.log_text().count(" GET / 200") == 2, 30, "the start page from the new server")
    wait_until(lambda: shows(window, BRIDGE_CONNECTED), 30, "the start page with its bridge connected again")
    assert not shows(window, FAILURE_HEADING)
    output = shell.output()
    assert f"server process {first} ended by signal 9" in output
    assert "server ended while the shell runs: restart 1 of 3 in 0.5 s" in output
    assert pid_alive(second)
    # A quit is no end to restart from.
    window.close()
    assert shell.wait_exit(10) == 0
    wait_until(lambda: not pid_alive(second), 10, "the new server to be stopped at quit")
    assert shell.output().count("server ended while the shell runs") == 1


def test_a_server_that_keeps_crashing_is_restarted_three_times_then_the_failure_page(e2e):
    port = free_port()
    # Each launch answers, serves the page, and dies 0.3 s later.
    bundle = e2e.bundle(version="1.0.0", server={"crash_after_page": 0.3})
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    wait_until(lambda: "restarts used up" in shell.output(), 60, "the restarts to be used up")
    wait_until(lambda: shows(window, FAILURE_HEADING), 30, "the failure page")
    output = shell.output()
    for number, pause in [(1, "0.5"), (2, "1.0"), (3, "2.0")]:
        assert f"restart {number} of 3 in {pause} s" in output
    assert len(e2e.launched_servers()) == 4, "the first launch and three restarts"
    assert len(e2e.records.events("page-served", name="bundled")) == 4

    # Reload on the failure page is the user's own fresh start: port selection again, with a
    # budget of its own. The server no longer crashes.
    (bundle.resources / "e2e-server.json").write_text(
        json.dumps({"name": "bundled", "record": str(e2e.record_path)}), encoding="utf-8")
    menu_reload(e2e)
    wait_until(lambda: len(e2e.records.events("page-served", name="bundled")) == 5, 30,
               "the start page from a fifth launch")
    wait_until(lambda: shows(window, "FAKE-LUMVEX-PAGE name=bundled"), 30, "the app's page")
    assert len(e2e.launched_servers()) == 5


@pytest.mark.parametrize("ends_by", ["SIGKILL", "quit"])
def test_a_found_server_that_goes_away_leads_to_port_selection_again(e2e, ends_by):
    port = free_port()
    found = e2e.start_server(port, "found", version="1.0.0")
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    e2e.wait_page_served("found", port)
    wait_until(lambda: shows(window, "FAKE-LUMVEX-PAGE name=found"), 30, "the found server's page")
    assert not e2e.launched_servers()
    assert f"watching the found server's process {found.pid}" in shell.output()

    if ends_by == "SIGKILL":
        kill_pid(found.pid)
    else:  # asked to quit by another program, as any local program may
        found.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: not found.alive(), 15, "the found server to end")
    e2e.wait_page_served("bundled", port)
    wait_until(lambda: shows(window, "FAKE-LUMVEX-PAGE name=bundled"), 30, "the page of a server of the shell's")
    assert len(e2e.launched_servers()) == 1
    assert "server ended while the shell runs: restart 1 of 3" in shell.output()


@pytest.mark.parametrize("when", ["at-launch", "on-reload"])
def test_a_failed_load_of_the_start_page_ends_on_the_failure_page(e2e, when):
    """The found server answers its probe but resets the connection of the page's request: the
    window shows the failure page, not an empty window nor the page it showed before."""
    port = free_port()
    reset = e2e.root / "reset-page"
    if when == "at-launch":
        reset.touch()
    found = e2e.start_server(port, "found", version="1.0.0", page_reset_file=str(reset))
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    if when == "on-reload":
        wait_until(lambda: shows(window, "FAKE-LUMVEX-PAGE name=found"), 30, "the found server's page")
        reset.touch()
        menu_reload(e2e)
    wait_until(lambda: e2e.records.events("page-reset", name="found"), 30, "the page's request to be reset")
    wait_until(lambda: shows(window, FAILURE_HEADING), 30, "the failure page")
    assert "load failed: http://127.0.0.1:%d/" % port in shell.output()
    assert found.alive(), "the server still runs: nothing to restart"
    assert not e2e.launched_servers()

    # Reload there selects again, finds the same server, which now serves its page.
    reset.unlink()
    menu_reload(e2e)
    wait_until(lambda: shows(window, "FAKE-LUMVEX-PAGE name=found"), 30, "the found server's page again")


def test_a_window_not_yet_shown_stays_so_until_the_restarted_servers_page_is_there(e2e):
    """The server goes while the start page is still held back: the blank page that stands in
    during the restart is no reason to fade the window in empty."""
    port = free_port()
    release = e2e.root / "release-page"  # never made: the found server never answers its page
    found = e2e.start_server(port, "found", version="1.0.0", page_release_file=str(release))
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), G_MESSAGES_DEBUG="Lumvex")
    window = shell.wait_window()
    spy = e2e.spy(window)
    wait_until(lambda: found.requests("/"), 20, "the start page request")
    kill_pid(found.pid)

    [served] = wait_until(lambda: e2e.records.events("page-served", name="bundled", port=port), 30,
                          "the start page from a server of the shell's")
    spy.wait_gone(10)
    # The spy's times are monotonic, the server's records wall-clock times of the same machine.
    fade_start = spy.first_time(lambda v: v is None or v > 0) + (time.time() - time.monotonic())
    assert fade_start >= served["t"], f"faded in {served['t'] - fade_start:.2f} s before the app's page was served"
    assert "server ended while the shell runs: restart 1 of 3" in shell.output()
