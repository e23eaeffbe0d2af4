"""Fixtures for the Wayland lane: a headless sway desktop per test and the E2E world on it.

The shell under test is <LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable; by default the
build tree's bundle). See wayland_harness.py for the desktop and who runs it.
"""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from wayland_harness import OtherWindow, WaylandDesktop, WaylandE2E

REPO = Path(__file__).resolve().parents[2]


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
    missing = [tool for tool in ("sway", "swaymsg", "grim", "dbus-daemon", "setpriv") if not shutil.which(tool)]
    if missing:
        pytest.skip(f"the Wayland lane needs {', '.join(missing)} (scripts/setup.sh installs them)")
    return binary


@pytest.fixture
def e2e(request, tmp_path, shell_binary):
    """A fresh sway desktop and everything a test needs on it; all of it ended and removed
    afterwards, with a screenshot, sway's log, the shells' output and the world's records kept in
    tmp_path when the test failed."""
    desktop = WaylandDesktop(tmp_path / "logs")
    world = None
    try:
        desktop.start()
        world = WaylandE2E(desktop.root, desktop, shell_binary)
        yield world
    finally:
        report = getattr(request.node, "report_call", None)
        failed = report is not None and report.failed
        try:
            if failed and desktop.wayland_display:
                print(f"screenshot: {desktop.screenshot(tmp_path / 'failure.png')}")
            leftovers = world.close() if world else []
            if failed and world:
                print(world.diagnostics())
            if leftovers:
                print(f"servers launched by the shell were still running at teardown and were killed: {leftovers}")
        finally:
            desktop.stop()
            if failed:
                desktop.keep_for_diagnosis(tmp_path / "world")
                print(f"logs (sway, shells, servers): {desktop.logs}")
            desktop.remove_world()


@pytest.fixture
def other_window(e2e):
    window = OtherWindow(e2e.desktop)
    yield window
    window.stop()
