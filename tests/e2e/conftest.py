"""Fixtures for the end-to-end tests: a private desktop per test and the E2E world on it.

The shell under test is <LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable; by default the
build tree's bundle). Tests copy it into bundles of their own, with the fake server as the script.
Run serially: the tests use fixed candidate ports 8777 and up.
"""
from __future__ import annotations

import os
from pathlib import Path

import pytest

import harness

REPO = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line("markers", "candidate_ports(n): uses the fixed ports 8777.. (skipped when taken)")
    config.addinivalue_line("markers", "monitors((w, h), ...): a display with these monitors side by side")
    config.addinivalue_line("markers", "compositor: a compositing manager runs on the display")


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def shell_binary() -> Path:
    bundle = Path(os.environ.get("LUMVEX_BUNDLE_DIR") or REPO / "build" / "bundle")
    binary = bundle / "bin" / "lumvex"
    if not binary.exists():
        pytest.skip(f"no shell at {binary}: build the project first")
    return binary


@pytest.fixture
def e2e(request, tmp_path, shell_binary):
    """A fresh desktop and everything a test needs on it; all of it ended afterwards, with a
    screenshot and the shells' and servers' output kept in tmp_path when the test failed."""
    monitors = request.node.get_closest_marker("monitors")
    desktop = harness.Desktop(tmp_path, monitors=list(monitors.args) if monitors else None,
                              compositor=request.node.get_closest_marker("compositor") is not None)
    world = None
    try:
        desktop.start()
        world = harness.E2E(tmp_path, desktop, shell_binary)
        marker = request.node.get_closest_marker("candidate_ports")
        if marker and not world.candidate_ports_free(marker.args[0]):
            last = harness.CANDIDATE_BASE + marker.args[0] - 1
            pytest.skip(f"ports {harness.CANDIDATE_BASE}..{last} are taken and no private network could be made")
        yield world
    finally:
        report = getattr(request.node, "report_call", None)
        failed = report is not None and report.failed
        try:
            if failed and desktop.display:
                print(f"screenshot: {desktop.screenshot(tmp_path / 'failure.png')}")
            leftovers = world.close() if world else []
            if failed and world:
                print(world.diagnostics())
            if leftovers:
                print(f"servers launched by the shell were still running at teardown and were killed: {leftovers}")
        finally:
            desktop.stop()
