"""Fixtures for the GNOME lane: one headless GNOME Shell desktop per test module, and a world of its
own on it for each test.

The shell under test is <LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable; by default the
build tree's bundle). See gnome_harness.py for the desktop and who runs it.
"""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from gnome_harness import GnomeDesktop, GnomeE2E, OtherWindow  # first: it puts the other lanes' harnesses on the path
from desktop_support import DesktopPage  # noqa: E402  (isort: skip)

REPO = Path(__file__).resolve().parents[2]


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def shell_binary() -> Path:
    if not shutil.which("gnome-shell"):
        pytest.skip("gnome-shell is not installed (scripts/setup.sh installs it)")
    bundle = Path(os.environ.get("LUMVEX_BUNDLE_DIR") or REPO / "build" / "bundle")
    binary = bundle / "bin" / "lumvex"
    if not binary.exists():
        pytest.skip(f"no shell at {binary}: build the project first")
    return binary


@pytest.fixture(scope="module")
def desktop(tmp_path_factory, shell_binary):
    """GNOME Shell with its notification service and portal, shared by the module's tests; its
    logs are kept (pytest's temporary folder) and their place printed when a test failed."""
    logs = tmp_path_factory.mktemp("gnome") / "logs"
    gnome = GnomeDesktop(logs, shell_binary)
    try:
        gnome.start()
        yield gnome
    finally:
        gnome.stop()
        if gnome.failed:
            gnome.keep_for_diagnosis(logs.parent / "world")
            print(f"logs (gnome-shell, portals, shells, servers): {logs}")
        gnome.remove_world()


@pytest.fixture
def e2e(request, desktop, shell_binary):
    """A world of the test's own on the shared desktop; its shells and servers ended afterwards,
    with a screenshot and the shells' output kept when the test failed."""
    world = GnomeE2E(desktop.new_world(), desktop, shell_binary)
    try:
        yield world
    finally:
        report = getattr(request.node, "report_call", None)
        failed = report is not None and report.failed
        desktop.failed |= failed
        if failed:
            print(f"screenshot: {desktop.screenshot(desktop.logs / f'{world.root.name}-failure.png')}")
        leftovers = world.close()
        if failed:
            print(world.diagnostics())
        if leftovers:
            print(f"servers launched by the shell were still running at teardown and were killed: {leftovers}")


@pytest.fixture
def page(e2e) -> DesktopPage:
    """The shell showing the desktop test page (tests/e2e/desktop_page_server.py)."""
    return DesktopPage(e2e)


@pytest.fixture
def other_window(desktop, page):
    """Another program's window, opened after the shell's, which gives it the focus."""
    window = OtherWindow(desktop)
    yield window
    window.stop()
