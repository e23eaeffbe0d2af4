"""Fixtures for the GNOME lane: one headless GNOME Shell desktop per test module, and a world of its
own on it for each test.

The shell under test is the root conftest's (tests/conftest.py). See
tests/support/lumvex_testkit/gnome.py for the desktop and who runs it.
"""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from lumvex_testkit.desktop_page import DesktopPage
from lumvex_testkit.gnome import GnomeDesktop, GnomeE2E, OtherWindow
from lumvex_testkit.reporting import close_world


@pytest.fixture(scope="session")
def shell_binary(shell_binary) -> Path:
    if not shutil.which("gnome-shell"):
        pytest.skip("gnome-shell is not installed (scripts/setup.sh installs it)")
    return shell_binary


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
        close_world(world, failed, lambda: desktop.screenshot(desktop.logs / f"{world.root.name}-failure.png"))


@pytest.fixture
def page(e2e) -> DesktopPage:
    """The shell showing the desktop test page (lumvex_testkit/stand_ins/desktop_page_server.py)."""
    return DesktopPage(e2e)


@pytest.fixture
def other_window(desktop, page):
    """Another program's window, opened after the shell's, which gives it the focus."""
    window = OtherWindow(desktop)
    yield window
    window.stop()
