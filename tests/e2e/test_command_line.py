"""The built shell's command line without a display, a session bus or a server."""
from __future__ import annotations

import subprocess

import pytest


def run(shell_binary, tmp_path, *args: str) -> subprocess.CompletedProcess:
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}  # no DISPLAY, no bus
    return subprocess.run([str(shell_binary), *args], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=30)


@pytest.mark.parametrize("args, status, out, err", [
    (["--version"], 0, "Lumvex 1.0.0\n", ""),
    (["--help"], 0, "Usage: lumvex", ""),
    (["-h"], 0, "Usage: lumvex", ""),
    (["--bogus"], 2, "", "Usage: lumvex"),
    (["--hot-keys"], 2, "", "Usage: lumvex"),
])
def test_informational_options_and_mistakes_answer_without_starting_anything(shell_binary, tmp_path, args, status,
                                                                             out, err):
    result = run(shell_binary, tmp_path, *args)
    assert result.returncode == status, result.stderr
    assert result.stdout.startswith(out) and (out or result.stdout == "")
    assert result.stderr.startswith(err if not err else "lumvex: unknown option") and (err in result.stderr)
    if args[0] in ("--help", "--bogus"):
        text = result.stdout + result.stderr
        for part in ("LUMVEX_PORT", "LUMVEX_DATA_DIR", "server.log", "window-state.ini", "--hot-key"):
            assert part in text, part
    # Nothing was started: no data folder, no saved state, nothing in the home folder.
    assert list((tmp_path / "home").iterdir()) == []


def test_without_options_and_without_a_display_it_still_tries_to_open_one(shell_binary, tmp_path):
    result = run(shell_binary, tmp_path)
    assert result.returncode not in (0, 2), result
    assert "Usage" not in result.stdout + result.stderr
