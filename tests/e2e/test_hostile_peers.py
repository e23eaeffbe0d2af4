"""Port selection of the real shell against hostile peers on the candidate ports: endless
bodies, replies that trickle in a byte at a time, and another user's server answering as Lumvex.
The shell must move on (or show the failure page) within the bounds of its control requests, with
its memory bounded, and must never talk to another user's server beyond the probe.
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from lumvex_testkit.processes import PYTHON
from lumvex_testkit.product import FAILURE_HEADING
from lumvex_testkit.records import Records, header
from lumvex_testkit.servers import FAKE_SERVER, FakeServer
from lumvex_testkit.waiting import wait_until

HOSTILE_PEER = Path(__file__).resolve().parents[1] / "hostile" / "hostile_peer.py"
# The shell's own peak memory: about 170 MiB when it shows its page (see README); a probe that
# kept an endless reply would take gigabytes.
SHELL_PEAK_LIMIT_KB = 400 * 1024
NOBODY = 65534


def peak_rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no memory figures for {pid}")


def start_hostile_peer(e2e, port: int, modes: str) -> FakeServer:
    """The hostile peer on `port` in the test's network, serving only `modes`; ended at teardown."""
    log = open(e2e.desktop.logs / f"hostile-{port}.log", "ab")
    try:
        proc = subprocess.Popen(e2e.desktop.in_network([PYTHON, str(HOSTILE_PEER), "--ports", str(port),
                                                        "--modes", modes]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, start_new_session=True)
    finally:
        log.close()
    peer = FakeServer(proc, port, f"hostile-{port}", e2e.records)
    e2e.servers.append(peer)
    line = proc.stdout.readline().decode()
    assert line.startswith("listening"), f"the hostile peer did not start on {port}: {line!r}"
    return peer


@pytest.mark.candidate_ports(3)
def test_endless_and_trickling_peers_are_passed_over_within_the_bounds(e2e):
    """8777 sends an endless body at full speed, 8778 its head at once and then its body a byte at
    a time: both answer, so both are skipped, the second at its 2.0 s bound; the shell's own
    server then starts on 8779."""
    start_hostile_peer(e2e, 8777, "endless-body")
    start_hostile_peer(e2e, 8778, "trickle-body")
    launched_at = time.time()
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=None)
    window = shell.wait_window()

    page = e2e.wait_page_served("bundled", 8779)
    assert "FAKE-LUMVEX-PAGE name=bundled port=8779" in window.page_text()
    [launched] = e2e.launched_servers()
    assert launched["env"]["LUMVEX_PORT"] == "8779"
    # Two probes, the second cut at 2.0 s, on top of the shell's own start-up.
    waited = launched["t"] - launched_at
    assert waited < 2.0 + 6.0, f"the own server was launched {waited:.1f} s after the shell"
    assert header(page, "User-Agent")
    peak = peak_rss_kb(shell.pid)
    print(f"the shell peaked at {peak // 1024} MiB")
    assert peak < SHELL_PEAK_LIMIT_KB, f"the shell peaked at {peak // 1024} MiB"


def test_pinned_port_with_a_trickling_peer_shows_the_failure_page_within_the_bounds(e2e):
    """The head itself trickles in: nothing counts as an answer, so the shell launches its own
    server there, which cannot listen and ends; the failure page follows within a few probes."""
    start_hostile_peer(e2e, 8777, "trickle")
    launched_at = time.time()
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT="8777")
    window = shell.wait_window()

    wait_until(lambda: FAILURE_HEADING in window.page_text(), 30, "the failure page")
    shown_after = time.time() - launched_at
    # The first probe (2.0 s), a launch and a start-wait probe (2.0 s), then the launched server
    # has ended; with the shell's start-up that is well under 15 s.
    assert shown_after < 15, f"the failure page came {shown_after:.1f} s after the shell"
    [launched] = e2e.launched_servers()
    assert launched["env"]["LUMVEX_PORT"] == "8777"
    peak = peak_rss_kb(shell.pid)
    print(f"the shell peaked at {peak // 1024} MiB")
    assert peak < SHELL_PEAK_LIMIT_KB, f"the shell peaked at {peak // 1024} MiB"


@pytest.fixture
def shared_dir():
    """A folder that another user can read and write records in (the test's own is private)."""
    path = Path(tempfile.mkdtemp(prefix="lumvex-e2e-other-user-"))
    os.chmod(path, 0o777)
    yield path
    for child in path.iterdir():
        child.unlink()
    path.rmdir()


@pytest.mark.candidate_ports(2)
@pytest.mark.parametrize("version", ["1.0.0", "0.9.0"], ids=["same-version", "older-version"])
def test_another_users_lumvex_server_is_skipped_and_never_asked_to_quit(e2e, shared_dir, version):
    if os.geteuid() != 0 or not e2e.desktop.isolated_network:
        pytest.skip("running a server as another user needs root and a network of the test's own")
    record = shared_dir / "records.jsonl"
    record.touch()
    os.chmod(record, 0o666)
    config = shared_dir / "server.json"
    config.write_text(json.dumps({"name": "other-user", "record": str(record), "version": version}))
    os.chmod(config, 0o644)
    log = open(e2e.desktop.logs / "server-other-user.log", "ab")
    try:
        proc = subprocess.Popen(
            e2e.desktop.in_network(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                    PYTHON, str(FAKE_SERVER), "--config", str(config), "--port", "8777"]),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True, cwd=shared_dir,
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    finally:
        log.close()
    other_records = Records(record)
    other = FakeServer(proc, 8777, "other-user", other_records)
    e2e.servers.append(other)
    wait_until(lambda: other_records.events("listening") or proc.poll() is not None, 15, "the other user's server")
    assert proc.poll() is None, "the other user's server could not start"

    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=None)
    window = shell.wait_window()
    e2e.wait_page_served("bundled", 8778)
    assert "FAKE-LUMVEX-PAGE name=bundled port=8778" in window.page_text()

    assert [(r["method"], r["path"]) for r in other_records.requests()] == [("GET", "/api/info")]
    assert other.alive(), "another user's server must be left alone"
    [launched] = e2e.launched_servers()
    assert launched["env"]["LUMVEX_PORT"] == "8778"
