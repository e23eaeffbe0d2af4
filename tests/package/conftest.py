"""Fixtures for the tests of the Debian package: the package, built once per session with
packaging/make-deb.sh, and its files unpacked into a throwaway root with dpkg-deb -x.

LUMVEX_PACKAGE_WORK_DIR names make-deb.sh's work folder (CTest sets it inside the build folder,
so that later runs rebuild only what changed); the package itself goes to a temporary folder.
The unpacked shell runs on the X11 desktop of the root conftest's `e2e` (tests/conftest.py).
"""
from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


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
