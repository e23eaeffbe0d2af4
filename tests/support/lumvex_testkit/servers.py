"""The stand-in servers (scripts in stand_ins/, run as programs of their own) and the handle on
one that a test starts itself."""
from __future__ import annotations

import subprocess
from pathlib import Path

from .processes import end_process
from .records import Records

STAND_INS = Path(__file__).resolve().parent / "stand_ins"
# Records what it is asked and does what its configuration says; also a bundle's server script.
FAKE_SERVER = STAND_INS / "fake_server.py"
# Serves the desktop test page, which takes commands from the test and reports back.
PAGE_SERVER = STAND_INS / "desktop_page_server.py"
# The desktop portal's global shortcuts, with the behaviours of the backends met so far.
GLOBAL_SHORTCUTS_PORTAL = STAND_INS / "global_shortcuts_portal.py"


class FakeServer:
    """A fake server that the test itself starts (one "found running" by the shell, a foreign
    web server, or a sentinel that only records)."""

    def __init__(self, proc: subprocess.Popen, port: int, name: str, records: Records):
        self.proc, self.port, self.name, self.records = proc, port, name, records

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc.poll() is None

    def requests(self, path: str | None = None) -> list[dict]:
        return self.records.requests(path, name=self.name, pid=self.pid)

    def stop(self) -> None:
        end_process(self.proc)

