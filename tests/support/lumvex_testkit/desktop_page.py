"""Support for the desktop integration tests: a page that the test drives and that reports back,
and notification services on the test's session bus.

The page is served by desktop_page_server.py, installed as the bundle's server script; the test
hands it commands and reads its reports through two files (see that script).
"""
from __future__ import annotations

import json
import shutil
import subprocess
import threading
from pathlib import Path

from gi.repository import GLib

from . import dbus
from .desktop import PrivateDesktop
from .processes import PYTHON, end_process, free_port
from .servers import PAGE_SERVER
from .waiting import wait_until
from .world import E2E, Shell

# A notification service that misbehaves as asked (shared with the GTK glue's tests).
MISBEHAVING_SERVICE = Path(__file__).resolve().parents[2] / "unit_ui" / "notification_service.py"

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"


class DesktopPage:
    """The shell, on a free port, showing the test page; window mapped and page loaded."""

    def __init__(self, e2e: E2E, dark_desktop: bool = False, shell_env: dict[str, str] | None = None,
                 page: Path | None = None, port: int | None = None, icons: bool = False):
        """`page`: an HTML file served instead of the test page, with a probe that only runs
        `evaluate`; `port`: the port to serve it on (the same one keeps the page's origin, and so
        its storage, from one launch to the next); `icons`: the bundle carries the built icons."""
        self.e2e, self.desktop = e2e, e2e.desktop
        # A later page of the same test (a relaunch) has files of its own.
        runs = len(list(e2e.root.glob("page-commands*.jsonl")))
        suffix = f"-{runs + 1}" if runs else ""
        self.commands = e2e.root / f"page-commands{suffix}.jsonl"
        self.reports_path = e2e.root / f"page-reports{suffix}.jsonl"
        self.commands.touch()
        self._seq = 0
        if dark_desktop:
            # The desktop's own choice, which "follow the system" returns to.
            settings = Path(self.desktop.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
            settings.mkdir(parents=True, exist_ok=True)
            (settings / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        bundle = e2e.bundle()
        if icons:
            shutil.copytree(e2e.shell_binary.parents[1] / "share" / "icons", bundle.root / "share" / "icons")
        shutil.copy2(PAGE_SERVER, bundle.script)
        (bundle.resources / "desktop-page.json").write_text(json.dumps(
            {"version": "1.0.0", "commands": str(self.commands), "reports": str(self.reports_path),
             "page": str(page) if page else None}))
        self.port = port or free_port()
        self.shell: Shell = e2e.launch(bundle, LUMVEX_PORT=str(self.port), **(shell_env or {}))
        self.window = self.shell.wait_window()
        self.loaded = self.wait_report("loaded", timeout=40)

    # -- what the page reported

    def reports(self, kind: str | None = None) -> list[dict]:
        if not self.reports_path.exists():
            return []
        found = [json.loads(line) for line in self.reports_path.read_text(encoding="utf-8").splitlines() if line]
        return [r for r in found if kind is None or r["kind"] == kind]

    def wait_report(self, kind: str, timeout: float = 20, after: int = 0, **match) -> dict:
        """The first report of `kind` beyond the first `after` ones whose fields match."""
        def found():
            hits = [r for r in self.reports(kind)[after:] if all(r.get(k) == v for k, v in match.items())]
            return hits[0] if hits else None
        return wait_until(found, timeout, f"the page to report {kind} {match or ''}")

    # -- commands

    def _command(self, command: dict) -> int:
        self._seq += 1
        command["seq"] = self._seq
        with open(self.commands, "a", encoding="utf-8") as out:
            out.write(json.dumps(command, ensure_ascii=False) + "\n")
        return self._seq

    def post(self, value) -> dict:
        """Posts `value` (a JSON value) as one message; returns the page's note that it posted it."""
        return self.wait_report("posted", seq=self._command({"post": value}))

    def post_js(self, expression: str) -> dict:
        """Posts the value of a script expression (for values JSON cannot carry)."""
        return self.wait_report("posted", seq=self._command({"post_js": expression}))

    def evaluate(self, expression: str, timeout: float = 20):
        """The JSON value of a script expression in the page (pages served with `page` only)."""
        report = self.wait_report("eval", timeout=timeout, seq=self._command({"eval": expression}))
        assert report["error"] is None, f"{expression}: {report['error']}"
        return report["value"]

    def probe(self) -> dict:
        """The page's state now: prefers-color-scheme, the focused element, document focus."""
        return self.wait_report("probe", seq=self._command({"probe": True}))

    def ready_round_trip(self, timeout: float = 20) -> dict:
        """Posts "ready" and waits for the shell's lxNativeReady: proof that the shell's main loop
        is answering."""
        before = len(self.reports("ready"))
        self.post({"type": "ready"})
        return self.wait_report("ready", timeout=timeout, after=before)

    # -- the window

    def state(self) -> set[str]:
        return self.window.state()

    def minimise(self) -> None:
        self.desktop.xdotool("windowminimize", "--sync", self.window.wid)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.state(), 10, "the window to be minimised")

    def shown_in_front(self) -> bool:
        """Mapped, not minimised, and the active window."""
        return ("_NET_WM_STATE_HIDDEN" not in self.state() and self.window.geometry().viewable
                and self.desktop.active_window() == self.window.wid)


# ---------------------------------------------------------------------------------------------
# The session bus


class SessionBus:
    """A connection of the test's own to the desktop's private session bus."""

    def __init__(self, desktop: PrivateDesktop):
        self.connection = dbus.connect(desktop.env["DBUS_SESSION_BUS_ADDRESS"])

    def call(self, destination: str, path: str, interface: str, method: str, args: GLib.Variant | None,
             reply: str | None):
        return dbus.call(self.connection, destination, path, interface, method, args, reply)

    def name_owned(self, name: str = NOTIFICATIONS) -> bool:
        return dbus.name_owned(self.connection, name)

    def close(self) -> None:
        self.connection.close_sync(None)


class NotificationDaemon:
    """python3-dbusmock's notification daemon on the test's bus."""

    def __init__(self, desktop: PrivateDesktop, bus: SessionBus, log: Path):
        self.bus, self.log = bus, log
        self.proc = subprocess.Popen([PYTHON, "-m", "dbusmock", "--template", "notification_daemon", "-l", str(log)],
                                     env=desktop.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(bus.name_owned, 20, "the notification daemon to own its name")

    def notifications(self) -> list[dict]:
        """Every Notify call so far, in order."""
        calls = self.bus.call(NOTIFICATIONS, NOTIFICATIONS_PATH, "org.freedesktop.DBus.Mock", "GetCalls", None,
                              "(a(tsav))")[0]
        keys = ("app_name", "replaces_id", "icon", "summary", "body", "actions", "hints", "timeout")
        return [dict(zip(keys, args)) for _, method, args in calls if method == "Notify"]

    def wait_notifications(self, count: int, timeout: float = 20) -> list[dict]:
        return wait_until(lambda: (found := self.notifications()) and len(found) >= count and found, timeout,
                          f"{count} notification(s) at the daemon")

    def click(self, notification_id: int) -> None:
        """The user clicks the notification (its default action)."""
        args = GLib.Variant("(sssav)", (NOTIFICATIONS, "ActionInvoked", "us",
                                        [GLib.Variant("u", notification_id), GLib.Variant("s", "default")]))
        self.bus.call(NOTIFICATIONS, NOTIFICATIONS_PATH, "org.freedesktop.DBus.Mock", "EmitSignal", args, None)

    def stop(self) -> None:
        end_process(self.proc)
        wait_until(lambda: not self.bus.name_owned(), 10, "the notification daemon to release its name")


class SilentNotificationService:
    """Owns the notification service's name and never answers a call."""

    def __init__(self, desktop: PrivateDesktop, bus: SessionBus):
        self.bus = bus
        self.calls: list[str] = []
        self.proc = subprocess.Popen([PYTHON, str(MISBEHAVING_SERVICE), "silent"], env=desktop.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        wait_until(bus.name_owned, 20, "the silent service to own its name")

    def _read(self) -> None:
        for line in self.proc.stdout:
            if line.strip() != "owned":
                self.calls.append(line.strip())

    def stop(self) -> None:
        end_process(self.proc)
        wait_until(lambda: not self.bus.name_owned(), 10, "the silent service to release its name")
