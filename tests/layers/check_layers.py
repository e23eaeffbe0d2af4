#!/usr/bin/env python3
"""Checks that src/ keeps its floors: common at the bottom; supervision, bridge, desktop and the watchdog program on it
(bridge may ask supervision who listens on a port, nothing else crosses that floor); shell on
those; main.cpp on top. An include of the project's own headers that runs up a floor, or across
it where that is not allowed, fails with the file, the line and the rule it breaks.

    check_layers.py SRC_DIR
"""
import re
import sys
from pathlib import Path

# What each folder may include of the project's own folders.
MAY_INCLUDE = {
    "common": {"common"},
    "supervision": {"common", "supervision"},
    "desktop": {"common", "desktop"},
    "bridge": {"common", "bridge", "supervision"},
    "shell": {"common", "supervision", "bridge", "desktop", "shell"},
    # The server's watchdog, a C program of its own: only the C headers that it shares with the shell.
    "watchdog": {"common"},
}
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"', re.M)


def breaches(src: Path) -> list[str]:
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".c") or path.parent == src:
            continue  # main.cpp stands above every floor
        floor = path.relative_to(src).parts[0]
        allowed = MAY_INCLUDE.get(floor)
        if allowed is None:
            found.append(f"{path.relative_to(src)}: folder {floor}/ has no floor in this check")
            continue
        text = path.read_text(encoding="utf-8")
        for match in PROJECT_INCLUDE.finditer(text):
            target = match.group(1)
            if target not in allowed:
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{path.relative_to(src)}:{line}: {floor}/ includes {target}/ "
                             f"(it may include {', '.join(sorted(allowed))})")
    return found


def main() -> int:
    src = Path(sys.argv[1])
    if not (src / "common").is_dir():
        print(f"check_layers: {src} holds no common/", file=sys.stderr)
        return 2
    found = breaches(src)
    for breach in found:
        print(breach, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
