"""Fixtures for the KDE Plasma lane: one KWin desktop with the KDE portal per test module, and the
shell on it showing the desktop test page.

The shell under test is <LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable; by default the
build tree's bundle). See kde_harness.py for the desktop and who runs it.
"""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from kde_harness import KdeDesktop, KdeE2E, missing_components

REPO = Path(__file__).resolve().parents[2]


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.module.__dict__.setdefault("_lumvex_failures", []).append(item.name)


@pytest.fixture(scope="session")
def shell_binary() -> Path:
    bundle = Path(os.environ.get("LUMVEX_BUNDLE_DIR") or REPO / "build" / "bundle")
    binary = bundle / "bin" / "lumvex"
    if not binary.exists():
        pytest.skip(f"no shell at {binary}: build the project first")
    missing = missing_components()
    if missing:
        pytest.skip(f"the KDE lane needs KWin and the KDE desktop portal; missing: {', '.join(missing)}")
    tools = [tool for tool in ("dbus-daemon", "setpriv") if not shutil.which(tool)]
    if tools:
        pytest.skip(f"the KDE lane needs {', '.join(tools)}")
    return binary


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
            if failed and desktop.bus is not None:
                print(f"screenshot: {desktop.screenshot(logs_root / 'failure.png')}")
            leftovers = world.close() if world else []
            if failed and world:
                print(world.diagnostics())
            if leftovers:
                print(f"servers launched by the shell were still running at teardown and were killed: {leftovers}")
        finally:
            desktop.stop()
            if failed:
                desktop.keep_for_diagnosis(logs_root / "world")
                print(f"logs (kwin, portals, shells, servers): {desktop.logs}")
            desktop.remove_world()
