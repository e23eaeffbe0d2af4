"""The side-by-side start-up benchmark (bench/sidebyside.py) in its quick mode, as a smoke check:
every contender starts on its private desktop, the page reports its load and first frame, and
every figure comes out. No timing is asserted here; the benchmark itself is run on its own."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path

from lumvex_testkit.processes import PYTHON

REPO = Path(__file__).resolve().parents[2]
GUI_CONTENDERS = ("viewer", "pywebview", "lumvex:lumvex")


def test_quick_benchmark_measures_every_contender(shell_binary, tmp_path):
    out = tmp_path / "runs.json"
    result = subprocess.run([PYTHON, str(REPO / "bench" / "sidebyside.py"), "--quick",
                             "--bundle", f"lumvex={shell_binary.parents[1]}", "--json", str(out)],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    [measured] = json.loads(out.read_text())["rounds"]
    runs = measured["runs"]
    assert set(runs) == {*GUI_CONTENDERS, "server", "server-pristine", "failure:lumvex"}

    for name in GUI_CONTENDERS:
        run = runs[name]
        # The page's own beacons: it loaded, then drew its first frame.
        assert 0 < run["load"] <= run["painted"], (name, run)
        assert run["main_rss_mib"] > 0 and run["tree_pss_mib"] > 0 and run["tree_processes"] >= 2, (name, run)
        assert "main" in run["idle"], (name, run)
    for name in ("server", "server-pristine"):
        assert runs[name]["first_200"] > 0, (name, runs[name])

    shell = runs["lumvex:lumvex"]
    # The start page was asked for only once the server had answered the shell's probe.
    assert shell["server_info"] < shell["server_page"] < shell["load"], shell
    assert shell["opacity_trace"][0][1] == 0.0 and shell["opacity_trace"][-1][1] is None, shell["opacity_trace"]
    assert "server" in shell["idle"], shell

    failure = runs["failure:lumvex"]
    # The foreign server's answer decided; the failure page was shown after it.
    assert 0 < failure["probe"] < failure["shown"], failure
    assert failure["opacity_trace"][-1][1] is None, failure["opacity_trace"]

    for ratio in ("lumvex: load / (viewer + server)", "lumvex: load / pywebview", "lumvex: main RSS / viewer",
                  "lumvex: tree PSS / viewer", "lumvex: failure probe -> shown (s)"):
        assert ratio in measured["ratios"] and ratio in result.stdout, ratio
