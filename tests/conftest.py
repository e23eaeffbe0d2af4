"""Fixtures shared by the lanes: the shell under test, and a test's world on a private desktop
of the kind the test runs on.

The desktop is a parameter. A lane's folder names its own desktop (its conftest's `desktop_kind`);
a test marked `desktops("x11", "wayland")` runs once on each of them, and a lane picks its own with
`--desktop` (tests/CMakeLists.txt). The kit itself is tests/support/lumvex_testkit.

The shell under test is <LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable; by default the
build tree's bundle). Run serially: the tests use fixed candidate ports 8777 and up.
"""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from lumvex_testkit import wayland, x11
from lumvex_testkit.bundles import shell_under_test
from lumvex_testkit.product import CANDIDATE_BASE
from lumvex_testkit.reporting import close_world

REPO = Path(__file__).resolve().parents[1]
# The desktops with a world of its own for each test.
DESKTOPS = ("x11", "wayland")
WAYLAND_TOOLS = ("sway", "swaymsg", "grim", "dbus-daemon", "setpriv")


def pytest_addoption(parser):
    parser.addoption("--desktop", action="append", choices=DESKTOPS,
                     help="run the tests marked desktops(...) on this desktop only (repeatable; default: each)")


def pytest_configure(config):
    config.addinivalue_line("markers", "desktops(*kinds): runs once on each of these desktops")
    config.addinivalue_line("markers", "candidate_ports(n): uses the fixed ports 8777.. (skipped when taken)")
    config.addinivalue_line("markers", "monitors((w, h), ...): a display with these monitors side by side")
    config.addinivalue_line("markers", "compositor: a compositing manager runs on the display")
    config.addinivalue_line("markers", "screen(w, h): one monitor of this size instead of 1920 x 1080")
    config.addinivalue_line("markers", "sway_default_activation: sway keeps its default focus_on_window_activation")


def pytest_generate_tests(metafunc):
    marker = metafunc.definition.get_closest_marker("desktops")
    if marker is not None and "desktop_kind" in metafunc.fixturenames:
        metafunc.parametrize("desktop_kind", marker.args, ids=marker.args)


def pytest_collection_modifyitems(config, items):
    """Leaves out a desktop-parametrised test on a desktop that its closest desktops(...) marker
    (a case of its own may name fewer) does not name, or that --desktop does not choose."""
    chosen = config.getoption("desktop") or DESKTOPS

    def elsewhere(item) -> bool:
        kind = item.callspec.params.get("desktop_kind") if hasattr(item, "callspec") else None
        return kind is not None and (kind not in chosen or kind not in item.get_closest_marker("desktops").args)
    left_out = [item for item in items if elsewhere(item)]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if not elsewhere(item)]


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, and the failed tests' names on their module, for the
    fixtures' teardown to see."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)
    if report.failed and getattr(item, "module", None) is not None:
        item.module.__dict__.setdefault("_lumvex_failures", []).append(item.name)


def call_failed(request) -> bool:
    report = getattr(request.node, "report_call", None)
    return report is not None and report.failed


@pytest.fixture(scope="session")
def shell_binary() -> Path:
    binary = shell_under_test(REPO)
    if not binary.exists():
        pytest.skip(f"no shell at {binary}: build the project first")
    return binary


@pytest.fixture
def desktop_kind() -> str:
    """The desktop a test runs on: named by the conftest of the test's folder, or a parameter of
    the tests marked desktops(...)."""
    pytest.fail("no desktop for this test: mark it desktops(...) or name one in its folder's conftest")


def x11_world(request, tmp_path: Path, shell_binary: Path):
    """A fresh X display with openbox (monitors and compositor as the test's markers ask)."""
    monitors = request.node.get_closest_marker("monitors")
    screen = request.node.get_closest_marker("screen")
    desktop = x11.X11Desktop(tmp_path, monitors=list(monitors.args) if monitors else None,
                             compositor=request.node.get_closest_marker("compositor") is not None,
                             **({"screen": tuple(screen.args)} if screen else {}))
    world = None
    try:
        desktop.start()
        world = x11.X11E2E(tmp_path, desktop, shell_binary)
        marker = request.node.get_closest_marker("candidate_ports")
        if marker and not world.candidate_ports_free(marker.args[0]):
            last = CANDIDATE_BASE + marker.args[0] - 1
            pytest.skip(f"ports {CANDIDATE_BASE}..{last} are taken and no private network could be made")
        yield world
    finally:
        try:
            close_world(world, call_failed(request),
                        (lambda: desktop.screenshot(tmp_path / "failure.png")) if desktop.display else None)
        finally:
            desktop.stop()


def wayland_world(request, tmp_path: Path, shell_binary: Path):
    """A fresh headless sway; its world (under /tmp, reachable by the desktop's user) removed
    afterwards, with sway's log and the world's records kept in tmp_path when the test failed."""
    missing = [tool for tool in WAYLAND_TOOLS if not shutil.which(tool)]
    if missing:
        pytest.skip(f"the Wayland lane needs {', '.join(missing)} (scripts/setup.sh installs them)")
    desktop = wayland.WaylandDesktop(
        tmp_path / "logs", default_activation=request.node.get_closest_marker("sway_default_activation") is not None)
    world = None
    try:
        desktop.start()
        world = wayland.WaylandE2E(desktop.root, desktop, shell_binary)
        yield world
    finally:
        failed = call_failed(request)
        try:
            close_world(world, failed,
                        (lambda: desktop.screenshot(tmp_path / "failure.png")) if desktop.wayland_display else None)
        finally:
            desktop.stop()
            if failed:
                desktop.keep_for_diagnosis(tmp_path / "world")
                print(f"logs (sway, shells, servers): {desktop.logs}")
            desktop.remove_world()


WORLDS = {"x11": x11_world, "wayland": wayland_world}


@pytest.fixture
def e2e(request, tmp_path, shell_binary, desktop_kind):
    """A fresh desktop of the test's kind and everything a test needs on it; all of it ended
    afterwards, with a screenshot and the shells' and servers' output kept when the test failed."""
    yield from WORLDS[desktop_kind](request, tmp_path, shell_binary)


@pytest.fixture
def other_window(e2e, desktop_kind):
    """Another program's window on the test's desktop, to hold the focus."""
    window = {"x11": x11.OtherWindow, "wayland": wayland.OtherWindow}[desktop_kind](e2e.desktop)
    yield window
    window.stop()
