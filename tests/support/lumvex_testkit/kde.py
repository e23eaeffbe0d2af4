"""End-to-end harness for the shell on a KDE Plasma desktop (5.27 or 6): KWin (Wayland, virtual output,
Breeze decorations, kglobalaccel inside it), the desktop portal with only the KDE backend, all on
a private session bus, observed through KWin's scripting and kglobalaccel over D-Bus.

It builds on the Wayland desktop (wayland.py) and through it on what every desktop shares: the
same bundles, stand-in servers, records, shells, network namespace and unprivileged desktop user (`nobody` when the tests run as root: the portal, run as
that user, refuses any caller whose /proc/PID/root it cannot open, root's included). What
differs is the desktop:

- kglobalaccel runs inside KWin on Wayland (KWin 5.27 runs KF5's kglobalaccel runtime library, KWin
  6 links kglobalacceld's, libKGlobalAccelD), so the lane starts no kglobalaccel5 or kglobalacceld
  program of its own;
- KWin runs from a copy of its binary in the world folder: the installed one carries a file
  capability, and exec of it fails (EPERM) where that capability cannot be granted (containers);
- xdg-desktop-portal reads its backends from a folder holding only kde.portal, so no other
  installed backend answers GlobalShortcuts;
- windows are read by a KWin script that prints them as JSON into KWin's log;
- the pointer is KWin's fake input device, driven by the Wayland lane's wire-protocol helper
  (wlclient.py). KWin offers that device only to a client whose program's desktop entry asks for
  it, or to any client it can identify when its permission checks are off (as here): the helper
  runs as the desktop's user, whose processes KWin can look at.
"""
from __future__ import annotations

import itertools
import json
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path

from gi.repository import Gio, GLib

from . import dbus
from .image import write_png
from .product import APP_ID  # noqa: F401  (for the tests)
from .waiting import wait_until
from .wayland import OtherWindow as SwayOtherWindow
from .wayland import VirtualPointer, WaylandDesktop, WaylandE2E

KWIN = Path("/usr/bin/kwin_wayland")
PORTAL = Path("/usr/libexec/xdg-desktop-portal")
PORTAL_KDE = Path("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde")
KDE_PORTAL_FILE = Path("/usr/share/xdg-desktop-portal/portals/kde.portal")
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
SOCKET = "wayland-lumvex"

# A Plasma session as KWin's own session start sets it; KDE_SESSION_VERSION is KWin's major version.
# (KWin 6.3 with these set loads the Qt 6 platform theme of plasma-integration, and without that
# theme dies at once with SIGSEGV.)
KDE_SESSION = {"XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_TYPE": "wayland", "XDG_SESSION_DESKTOP": "KDE",
               "KDE_FULL_SESSION": "true"}

# Qt's key code of Control+Alt+Space, as kglobalaccel reports keys.
QT_CTRL, QT_ALT, QT_KEY_SPACE = 0x04000000, 0x08000000, 0x20
CTRL_ALT_SPACE = QT_CTRL | QT_ALT | QT_KEY_SPACE

# The windows KWin manages: windowList() from KWin 6 on, clientList() in KWin 5.
WINDOWS = "(workspace.windowList ? workspace.windowList() : workspace.clientList())"
# Prints every window that KWin manages as one JSON line into KWin's log, after MARKER.
PROBE_SCRIPT = """
var found = [];
var clients = WINDOWS;
for (var i = 0; i < clients.length; i++) {
  var c = clients[i];
  found.push({pid: c.pid, id: "" + c.internalId, app_id: "" + c.desktopFileName,
              resource_class: "" + c.resourceClass, caption: "" + c.caption, focused: c.active,
              no_border: c.noBorder, demands_attention: c.demandsAttention, minimized: c.minimized,
              rect: {x: c.frameGeometry.x, y: c.frameGeometry.y,
                     width: c.frameGeometry.width, height: c.frameGeometry.height}});
}
print("MARKER " + JSON.stringify(found));
""".replace("WINDOWS", WINDOWS)
# Makes the window of the given internal id the active one (activeWindow from KWin 6 on,
# activeClient in KWin 5).
ACTIVATE_SCRIPT = """
var clients = WINDOWS;
for (var i = 0; i < clients.length; i++) {
  if ("" + clients[i].internalId == "WINDOW") {
    if (workspace.windowList) { workspace.activeWindow = clients[i]; } else { workspace.activeClient = clients[i]; }
  }
}
print("MARKER done");
""".replace("WINDOWS", WINDOWS)


def kwin_major_version(kwin: Path) -> int:
    """KWin's major version, from its --version ("kwin_wayland 5.27.5", "kwin 6.3.6")."""
    printed = subprocess.run([str(kwin), "--version"], capture_output=True, text=True, timeout=30).stdout
    found = re.search(r"(\d+)\.\d+", printed)
    if not found:
        raise AssertionError(f"no version in {kwin} --version: {printed!r}")
    return int(found.group(1))


def missing_components() -> list[str]:
    return [str(path) for path in (KWIN, PORTAL, PORTAL_KDE, KDE_PORTAL_FILE) if not path.exists()]


class KdeDesktop(WaylandDesktop, dbus.BusDesktop):
    """KWin, kglobalaccel, the KDE portal and a session bus, all run as the desktop's user."""

    def __init__(self, logs: Path):
        super().__init__(logs)
        self._scripts = itertools.count(1)
        self.bus: Gio.DBusConnection | None = None

    def start(self) -> "KdeDesktop":
        dirs = self._make_home()
        home = dirs["HOME"]
        portals = self.root / "portals"
        portals.mkdir()
        shutil.copy2(KDE_PORTAL_FILE, portals / KDE_PORTAL_FILE.name)
        self.kwin = self.root / "kwin_wayland"
        shutil.copy(KWIN, self.kwin)  # without the file capability
        self.kwin_version = kwin_major_version(self.kwin)
        (self.root / "scripts").mkdir()
        for path in [self.root, *home.rglob("*"), home, dirs["XDG_RUNTIME_DIR"], self.root / "scripts"]:
            self._own(path)
        self.runtime_dir = dirs["XDG_RUNTIME_DIR"]

        self._start_network()
        base = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", **{name: str(path) for name, path in dirs.items()},
                **KDE_SESSION, "KDE_SESSION_VERSION": str(self.kwin_version)}
        base["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus()
        self.bus = dbus.connect(base["DBUS_SESSION_BUS_ADDRESS"])

        kwin_env = {**base, "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1", "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
                    "QT_LOGGING_RULES": "kwin_scripting.debug=true"}
        self.kwin_proc = self._spawn(self.as_user([str(self.kwin), "--virtual", "--socket", SOCKET, "--width",
                                                   str(SCREEN_WIDTH), "--height", str(SCREEN_HEIGHT),
                                                   "--no-lockscreen", "--no-kactivities"]),
                                     "kwin.log", env=kwin_env)
        self.wayland_display = SOCKET
        self._wait_name("org.kde.KWin", 60, self.kwin_proc)
        self._wait_name("org.kde.kglobalaccel", 30, self.kwin_proc)

        session = {**base, "WAYLAND_DISPLAY": SOCKET}
        backend = self._spawn(self.as_user([str(PORTAL_KDE)]), "portal-kde.log",
                              env={**session, "QT_QPA_PLATFORM": "wayland"})
        self._wait_name("org.freedesktop.impl.portal.desktop.kde", 30, backend)
        frontend = self._spawn(self.as_user([str(PORTAL), "--verbose"]), "portal.log",
                               env={**session, "XDG_DESKTOP_PORTAL_DIR": str(portals)})
        self._wait_name("org.freedesktop.portal.Desktop", 30, frontend)

        self.env = {
            **session,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "wayland",
            "GSETTINGS_BACKEND": "memory",
            "LUMVEX_DATA_DIR": str(self.data_dir),
        }
        # The seat has a pointer only while some pointer device exists: before the shell starts.
        self.pointer = VirtualPointer(self, as_user=True)
        return self

    def stop(self) -> None:
        if self.bus is not None:
            self.bus.close_sync(None)
            self.bus = None
        super().stop()

    # -- KWin

    def run_script(self, source: str, timeout: float = 10) -> str:
        """Runs a KWin script whose output is one print of "MARKER ..."; returns what follows it."""
        number = next(self._scripts)
        marker = f"LUMVEXPROBE{number}"
        path = self.root / "scripts" / f"{marker}.js"
        path.write_text(source.replace("MARKER", marker))
        os.chmod(path, 0o644)
        log = self.logs / "kwin.log"
        script_id = self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                              GLib.Variant("(ss)", (str(path), marker)), "(i)")[0]
        try:
            self.call("org.kde.KWin", self._script_path(script_id), "org.kde.kwin.Script", "run")

            def printed():
                for line in log.read_text(errors="replace").splitlines():
                    if f"{marker} " in line:
                        return line.split(f"{marker} ", 1)[1]
                return None
            return wait_until(printed, timeout, f"KWin script {marker} to report")
        finally:
            self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                      GLib.Variant("(s)", (marker,)), "(b)")

    def _script_path(self, script_id: int) -> str:
        """Where KWin puts a loaded script on the bus: /Scripting/Script<id> from KWin 6 on, /<id>
        in KWin 5."""
        nodes = self.call("org.kde.KWin", "/Scripting", "org.freedesktop.DBus.Introspectable", "Introspect",
                          None, "(s)")[0]
        return f"/Scripting/Script{script_id}" if f'<node name="Script{script_id}"' in nodes else f"/{script_id}"

    def views(self) -> list[dict]:
        """Every window that KWin manages, with its frame geometry as "rect"."""
        return json.loads(self.run_script(PROBE_SCRIPT))

    def activate(self, window_id: str) -> None:
        self.run_script(ACTIVATE_SCRIPT.replace("WINDOW", window_id))

    def focused_app_id(self) -> str | None:
        focused = [v for v in self.views() if v.get("focused")]
        return focused[0].get("app_id") if focused else None

    def screenshot(self, path: Path, window: str = "root") -> Path | None:
        """The workspace as a PNG, from KWin's own screenshot interface (a diagnostic only)."""
        try:
            read_end, write_end = os.pipe()
            chunks: list[bytes] = []

            def read() -> None:  # KWin writes the pixels after its reply, more than a pipe holds
                while chunk := os.read(read_end, 1 << 20):
                    chunks.append(chunk)
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            fds = Gio.UnixFDList.new()
            index = fds.append(write_end)
            os.close(write_end)
            options = {"include-cursor": GLib.Variant("b", False), "native-resolution": GLib.Variant("b", True)}
            result, _ = self.bus.call_with_unix_fd_list_sync(
                "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
                GLib.Variant("(a{sv}h)", (options, index)), GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE,
                20000, fds, None)
            for fd in fds.steal_fds():
                os.close(fd)
            reader.join(timeout=20)
            os.close(read_end)
            meta = result.unpack()[0]
            write_png(path, meta["width"], meta["height"], meta["stride"], b"".join(chunks))
            return path
        except Exception:  # a screenshot is a diagnostic; never let it hide the real failure
            return None

    # -- kglobalaccel

    def global_shortcuts(self) -> list[dict]:
        """Every action that kglobalaccel holds, with its component and its active keys."""
        found = []
        components = self.call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents",
                               None, "(ao)")[0]
        for component in components:
            infos = self.call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component", "allShortcutInfos",
                              GLib.Variant("(s)", ("default",)), "(a(ssssssaiai))")[0]
            for action, friendly, unique, _, _, _, keys, default_keys in infos:
                found.append({"component": component, "component_name": unique, "action": action,
                              "description": friendly, "keys": list(keys), "default_keys": list(default_keys)})
        return found

    def holders_of(self, key: int) -> list[dict]:
        return [s for s in self.global_shortcuts() if key in s["keys"]]

    def invoke_shortcut(self, component: str, action: str) -> None:
        """What kglobalaccel does when the user presses the action's keys."""
        self.call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component", "invokeShortcut",
                  GLib.Variant("(ss)", (action, "default")))


class OtherWindow(SwayOtherWindow):
    """Another program's window, made the active one through KWin."""

    def focus(self) -> None:
        self.desktop.activate(self.window_id)
        wait_until(lambda: self.desktop.focused_app_id() == self.APP_ID, 10, "the other window to have the focus")


class KdeE2E(WaylandE2E):
    pass


__all__ = ["APP_ID", "CTRL_ALT_SPACE", "KdeDesktop", "KdeE2E", "OtherWindow", "missing_components"]
