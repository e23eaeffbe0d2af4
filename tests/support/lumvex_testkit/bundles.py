"""Bundles: trees laid out as the shell's own (bin/lumvex, libexec/lumvex/lumvex-watchdog,
share/lumvex/lumvex.py and Info.json),
holding a copy of the shell under test and, mostly, a stand-in server as the bundled one."""
from __future__ import annotations

import json
import os
import shutil
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .servers import FAKE_SERVER


def shell_under_test(repo: Path) -> Path:
    """<LUMVEX_BUNDLE_DIR>/bin/lumvex (CTest sets the variable); by default the build tree's bundle."""
    bundle = Path(os.environ.get("LUMVEX_BUNDLE_DIR") or repo / "build" / "bundle")
    return bundle / "bin" / "lumvex"


WATCHDOG = Path("libexec/lumvex/lumvex-watchdog")


@dataclass
class Bundle:
    root: Path

    @property
    def shell(self) -> Path:
        return self.root / "bin" / "lumvex"

    @property
    def watchdog(self) -> Path:
        return self.root / WATCHDOG

    @property
    def resources(self) -> Path:
        return self.root / "share" / "lumvex"

    @property
    def script(self) -> Path:
        return self.resources / "lumvex.py"


def make_bundle(root: Path, shell_binary: Path, version: str | None = "1.0.0", server: dict | None = None,
                info: Any = None, script: bool = True, watchdog: bool = True) -> Bundle:
    """A bundle tree with a copy of the real shell and its watchdog program (from the shell's own
    bundle; none with `watchdog` false), the fake server as its script (configured by `server`)
    and an Info.json naming `version` (or holding `info` as given: a dict, or raw text)."""
    bundle = Bundle(root)
    bundle.shell.parent.mkdir(parents=True)
    bundle.resources.mkdir(parents=True)
    copies = [(shell_binary, bundle.shell)]
    if watchdog:
        bundle.watchdog.parent.mkdir(parents=True)
        copies.append((shell_binary.parent.parent / WATCHDOG, bundle.watchdog))
    for source, target in copies:
        try:
            # A hard link runs as a file of this tree (its /proc/self/exe is the link) and costs no space.
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    if info is None:
        info = {"CFBundleName": "Lumvex", "CFBundleIdentifier": "org.lumvex.Lumvex"}
        if version is not None:
            info["CFBundleShortVersionString"] = version
    (bundle.resources / "Info.json").write_text(info if isinstance(info, str) else json.dumps(info, ensure_ascii=False),
                                                encoding="utf-8")
    if script:
        shutil.copy2(FAKE_SERVER, bundle.script)
        (bundle.resources / "e2e-server.json").write_text(json.dumps(server or {}, ensure_ascii=False),
                                                          encoding="utf-8")
    return bundle
