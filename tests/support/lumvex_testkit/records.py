"""The records that the stand-in servers write (one JSON object a line): starts, requests,
signals, and what they listened on."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any


class Records:
    def __init__(self, path: Path):
        self.path = path

    def all(self) -> list[dict]:
        if not self.path.exists():
            return []
        # Only whole lines: a writer's line may be read half-written (a read does not wait for a
        # write to the same file to end), and its end comes with the next read.
        text = self.path.read_bytes()
        whole = text[:text.rfind(b"\n") + 1].decode("utf-8")
        return [json.loads(line) for line in whole.splitlines() if line.strip()]

    def events(self, event: str | None = None, **match: Any) -> list[dict]:
        return [r for r in self.all()
                if (event is None or r["event"] == event) and all(r.get(k) == v for k, v in match.items())]

    def requests(self, path: str | None = None, **match: Any) -> list[dict]:
        return [r for r in self.events("request", **match)
                if path is None or r["path"].split("?")[0] == path]

    def starts(self, **match: Any) -> list[dict]:
        return self.events("start", **match)

    def signals(self, **match: Any) -> list[dict]:
        return self.events("signal", **match)

    def dump(self) -> str:
        out = []
        for r in self.all():
            r = dict(r)
            if "env" in r:
                r["env"] = {k: v for k, v in r["env"].items() if k.startswith(("LUMVEX", "PATH", "PYTHON"))}
            out.append(json.dumps(r, ensure_ascii=False))
        return "\n".join(out)


def header(request: dict, name: str) -> str | None:
    for key, value in request["header_list"]:
        if key.lower() == name.lower():
            return value
    return None
