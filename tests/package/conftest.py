"""Fixtures for the tests of the Debian package: the package, built once per session with
packaging/make-deb.sh for the Debian release these tests run on, its files unpacked into a
throwaway root with dpkg-deb -x, and the package installed with apt into a clean root of that
release (scripts/debian-root.sh clean), removed again at the end of the session.

LUMVEX_PACKAGE_WORK_DIR names make-deb.sh's work folder (CTest sets it inside the build folder,
so that later runs rebuild only what changed); the package itself goes to a temporary folder.
The unpacked shell runs on the X11 desktop of the root conftest's `e2e` (tests/conftest.py).
"""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DEBIAN_ROOT = REPO / "scripts" / "debian-root.sh"
# How long each step in the clean root took, for the session's summary.
CLEAN_ROOT_TIMES: dict[str, float] = {}


def os_release() -> dict[str, str]:
    fields = {}
    for line in Path("/etc/os-release").read_text().splitlines():
        name, _, value = line.partition("=")
        fields[name] = value.strip('"')
    return fields


@pytest.fixture(scope="session")
def debian_release() -> tuple[str, str]:
    """The release these tests run on and the package is built for: (number, code name)."""
    fields = os_release()
    return fields["VERSION_ID"].split(".")[0], fields["VERSION_CODENAME"]


@pytest.fixture(scope="session")
def package_version(project_version, debian_release) -> str:
    """The package's version: the project's, marked with the Debian release it is built for."""
    return f"{project_version}~deb{debian_release[0]}u1"


@pytest.fixture(scope="session")
def project_version() -> str:
    """The version stated once, in the top-level project()."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*Lumvex\s+VERSION\s+([0-9.]+)", text).group(1)


@pytest.fixture(scope="session")
def deb(tmp_path_factory) -> Path:
    work = Path(os.environ.get("LUMVEX_PACKAGE_WORK_DIR") or tmp_path_factory.mktemp("deb-work"))
    out = tmp_path_factory.mktemp("deb")
    result = subprocess.run([str(REPO / "packaging" / "make-deb.sh"), str(work), str(out)],
                            capture_output=True, text=True, timeout=1500)
    assert result.returncode == 0, f"make-deb.sh failed ({result.returncode}):\n{result.stderr[-6000:]}"
    path = Path(result.stdout.strip().splitlines()[-1])
    assert path.parent == out and path.is_file(), result.stdout
    return path


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory) -> Path:
    """The package's files under a root of their own, as dpkg would lay them out under /."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=120)
    return root


@pytest.fixture(scope="session")
def control(deb) -> dict[str, str]:
    """The package's control fields (continuation lines joined)."""
    text = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout
    fields: dict[str, str] = {}
    name = None
    for line in text.splitlines():
        if line.startswith((" ", "\t")):
            fields[name] += "\n" + line.strip()
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@pytest.fixture(scope="session")
def shell_binary(unpacked) -> Path:
    """The unpacked package's shell, in place of the build tree's."""
    return unpacked / "usr" / "bin" / "lumvex"


@pytest.fixture
def desktop_kind() -> str:
    return "x11"


# ---------------------------------------------------------------------------------------------
# A clean root of this release, with the package installed by apt as a user installs it


def in_root(root: Path, *command: str, net: bool = False) -> list[str]:
    """The command line that runs `command` inside `root` (scripts/debian-root.sh run), from the
    machine or from inside a Debian root such as the Debian 13 one that the full test command
    runs every lane in."""
    return [str(DEBIAN_ROOT), "run", str(root), *(["--net"] if net else []), "--", *command]


def run_in_root(root: Path, *command: str, net: bool = False, timeout: float) -> subprocess.CompletedProcess:
    # Nothing from this environment passes into the root but what `run` sets itself.
    env = {**os.environ, "LUMVEX_ROOT_ENV": ""}
    return subprocess.run(in_root(root, *command, net=net), capture_output=True, text=True, timeout=timeout,
                          env=env, cwd=REPO)


@contextmanager
def timed(step: str):
    """Records how long the `with` block took under `step`, for the session's summary."""
    started = time.monotonic()
    try:
        yield
    finally:
        CLEAN_ROOT_TIMES[step] = time.monotonic() - started


@dataclass
class InstalledRoot:
    root: Path
    install: subprocess.CompletedProcess
    # Observed right after the install, before the tests add tools of their own.
    status: str = ""
    unresolved_libraries: list[str] = field(default_factory=list)


@pytest.fixture(scope="session")
def installed_root(deb, debian_release, tmp_path_factory) -> InstalledRoot:
    """A fresh minimal root of this release with the package installed by apt, as a user
    installs it (`apt install ./lumvex_....deb`, recommended packages included), from the
    release's archives over the machine's network. Removed at the end of the session. Making a
    root needs root (debootstrap, chroot): run as another user, the tests that need it skip."""
    if os.geteuid() != 0:
        pytest.skip("a clean root needs root (debootstrap, chroot); the tests run as root in CI")
    root = tmp_path_factory.mktemp("clean-root") / debian_release[1]
    try:
        with timed("clean root laid out"):
            made = subprocess.run([str(DEBIAN_ROOT), "clean", debian_release[1], str(root)],
                                  capture_output=True, text=True, timeout=1200)
        assert made.returncode == 0, f"debian-root.sh clean failed:\n{made.stderr[-4000:]}"
        # /var/tmp: each `run` gets a /tmp of its own.
        shutil.copy(deb, root / "var/tmp" / deb.name)
        with timed("apt-get update and install of the package"):
            apt = "apt-get -o Acquire::Retries=3"
            install = run_in_root(root, "/bin/sh", "-c", f"{apt} update -q && {apt} install -y /var/tmp/{deb.name}",
                                  net=True, timeout=1500)
        installed = InstalledRoot(root, install)
        if install.returncode == 0:
            installed.status = run_in_root(root, "dpkg-query", "-W", "-f=${Status} ${Version}", "lumvex",
                                           timeout=60).stdout
            ldd = run_in_root(root, "ldd", "/usr/bin/lumvex", timeout=60).stdout
            installed.unresolved_libraries = [line.split()[0] for line in ldd.splitlines() if "not found" in line]
        yield installed
    finally:
        # Each `run` had mounts of its own, gone with it: nothing is mounted under the root here.
        subprocess.run(["rm", "-rf", "--one-file-system", str(root.parent)], timeout=300)


# The test's own tools in the clean root, installed after the package: an X server, a session
# bus, and X clients to find the window, read its properties and press keys.
SESSION_TOOLS = ("xvfb", "dbus", "xdotool", "x11-utils")


@pytest.fixture(scope="session")
def installed_session(installed_root) -> dict:
    """What tests/package/installed_session.py saw of the installed shell in the clean root (its
    JSON), with the test's tools installed there first."""
    assert installed_root.install.returncode == 0, "the package did not install"
    with timed("the test's tools installed"):
        tools = run_in_root(installed_root.root, "apt-get", "-o", "Acquire::Retries=3", "install", "-y",
                            "--no-install-recommends",
                            *SESSION_TOOLS, net=True, timeout=900)
    assert tools.returncode == 0, tools.stdout[-3000:] + tools.stderr[-3000:]
    # As a user, not root (the minimal root's `nobody`), and in a network of its own: port 8777
    # is this run's whatever else runs on the machine.
    with timed("the installed shell's session"):
        session = run_in_root(installed_root.root, "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "--", "/usr/bin/python3", str(Path(__file__).with_name("installed_session.py")),
                              timeout=300)
    assert session.returncode == 0 and session.stdout.strip(), session.stdout[-3000:] + session.stderr[-3000:]
    return json.loads(session.stdout.strip().splitlines()[-1])


def pytest_terminal_summary(terminalreporter):
    if CLEAN_ROOT_TIMES:
        terminalreporter.write_sep("-", "clean root")
        for step, seconds in CLEAN_ROOT_TIMES.items():
            terminalreporter.write_line(f"{step}: {seconds:.1f} s")
