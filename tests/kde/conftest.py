"""Fixtures for the KDE Plasma lane: one KWin desktop with the KDE portal per test module, and the
shell on it showing the desktop test page.

The shell under test is the root conftest's (tests/conftest.py). See
tests/support/lumvex_testkit/kde.py for the desktop and who runs it.
"""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from lumvex_testkit.kde import KdeDesktop, KdeE2E, missing_components
from lumvex_testkit.reporting import close_world


@pytest.fixture(scope="session")
def shell_binary(shell_binary) -> Path:
    missing = missing_components()
    if missing:
        pytest.skip(f"the KDE lane needs KWin and the KDE desktop portal; missing: {', '.join(missing)}")
    tools = [tool for tool in ("dbus-daemon", "setpriv") if not shutil.which(tool)]
    if tools:
        pytest.skip(f"the KDE lane needs {', '.join(tools)}")
    return shell_binary


@pytest.fixture(scope="module")
def kde(request, tmp_path_factory, shell_binary):
    """A KWin desktop with kglobalaccel and the KDE portal, and the E2E world on it, shared by the
    module's tests; ended and removed afterwards, with a screenshot, the desktop's logs, the
    shells' output and the world's records kept when a test failed."""
    logs_root = tmp_path_factory.mktemp("kde")
    desktop = KdeDesktop(logs_root / "logs")
    world = None
    try:
        desktop.start()
        world = KdeE2E(desktop.root, desktop, shell_binary)
        yield world
    finally:
        failed = bool(request.module.__dict__.get("_lumvex_failures"))
        try:
            close_world(world, failed,
                        (lambda: desktop.screenshot(logs_root / "failure.png")) if desktop.bus is not None else None)
        finally:
            desktop.stop()
            if failed:
                desktop.keep_for_diagnosis(logs_root / "world")
                print(f"logs (kwin, portals, shells, servers): {desktop.logs}")
            desktop.remove_world()
