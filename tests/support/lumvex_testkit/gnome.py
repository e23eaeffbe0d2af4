"""End-to-end harness for the shell under GNOME Shell (Wayland): a headless gnome-shell with GNOME's own
notification service and desktop portal, observed through the shell's D-Bus interfaces and driven by
Mutter's remote-desktop input.

It builds on the Wayland desktop (wayland.py) and what every desktop shares: the same bundles,
stand-in servers, shells, per-test network namespace, and the same rule on who runs the desktop
(`nobody` under root). What differs is the desktop:

- gnome-shell (43 or 48), headless, with one virtual monitor of SCREEN_WIDTH x SCREEN_HEIGHT, on the
  world's private session bus and a private (empty) system bus. Its settings come from a key file: a plain
  background colour, no animations (the window's own fade is what the tests measure), new windows
  centred, no welcome tour, no warning that the screen cannot be locked.
- The session bus activates nothing: its service folder is empty, so no other notification daemon
  installed on the machine can take the name. GNOME's notification service
  (org.gnome.Shell.Notifications) is started by hand, as the systemd user session would, with the
  command of its own D-Bus service file.
- xdg-desktop-portal with only GNOME's backend configured (another installed backend would
  otherwise serve some interfaces), and where it is installed (GNOME 48) GNOME Settings' global
  shortcuts provider, which asks the user in a dialog of its own and keeps the choices in the key
  file (global_shortcut_choices).
- The application's desktop entry (org.lumvex.Lumvex.desktop, named by the window's app_id) is
  installed in the world's XDG_DATA_HOME before gnome-shell starts, its Exec the bundle's shell under
  test, so that GNOME matches the window to it and can launch it.
- The test process owns two names that gnome-shell lets call its screenshot and window
  introspection interfaces, and holds one remote-desktop session for pointer and keys.

A desktop is brought up once per test module; each test has a world of its own on it (GnomeE2E).
"""
from __future__ import annotations

import configparser
import shlex
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar

from gi.repository import Gio, GLib

from . import dbus
from .image import Image, image_from_png
from .product import APP_ID
from .waiting import wait_until
from .wayland import OtherWindow as SwayOtherWindow
from .wayland import WaylandDesktop
from .world import E2E, Shell

SCREEN_WIDTH, SCREEN_HEIGHT = 1600, 1000
BACKGROUND = (0x33, 0x66, 0x99)
DESKTOP_ENTRY = f"{APP_ID}.desktop"
BTN_LEFT = 0x110
SHIFT_L = 0xFFE1

SHELL_BUS = "org.gnome.Shell"
NOTIFICATIONS = "org.freedesktop.Notifications"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_BACKEND = "org.freedesktop.impl.portal.desktop.gnome"
REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
SHORTCUTS_PROVIDER = Path("/usr/libexec/gnome-control-center-global-shortcuts-provider")
SHORTCUTS_PROVIDER_BUS = "org.gnome.Settings.GlobalShortcutsProvider"
# What gnome-shell logs once its start-up animation has ended (its "startup-complete").
STARTED = "GNOME Shell started at"
NOTIFICATIONS_SERVICE = Path("/usr/share/dbus-1/services/org.gnome.Shell.Notifications.service")
# Names whose owner gnome-shell answers on its screenshot and introspection interfaces. The GTK
# portal backend's name is free here: only GNOME's backend is configured.
PRIVILEGED_NAMES = ("org.gnome.Screenshot", "org.freedesktop.impl.portal.desktop.gtk")

SETTINGS = """\
[org/gnome/desktop/interface]
enable-animations=false

[org/gnome/desktop/background]
picture-uri=''
picture-uri-dark=''
picture-options='none'
color-shading-type='solid'
primary-color='#{background}'

[org/gnome/mutter]
center-new-windows=true

[org/gnome/shell]
welcome-dialog-last-shown-version='999'
"""

SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""

ENTRY = """\
[Desktop Entry]
Type=Application
Name=Lumvex
Exec={exec}
Icon={app_id}
Terminal=false
StartupNotify=true
StartupWMClass={app_id}
DBusActivatable=false
"""


# ---------------------------------------------------------------------------------------------
# The desktop


def notification_service_command(service_file: Path = NOTIFICATIONS_SERVICE) -> list[str]:
    """How GNOME's notification service is started: the Exec line of its D-Bus service file, as the
    bus would start it (GNOME 43 runs it as a script, `gjs PATH`; GNOME 48 as an ES module,
    `gjs -m PATH`, which a plain `gjs PATH` fails to load)."""
    for line in service_file.read_text().splitlines():
        if line.startswith("Exec="):
            return shlex.split(line[len("Exec="):])
    raise AssertionError(f"no Exec line in {service_file}")


class GnomeDesktop(WaylandDesktop, dbus.BusDesktop):
    """gnome-shell, its buses, notification service and portal, all run as the desktop's user."""

    WAYLAND_DISPLAY = "wayland-lumvex"
    NAME_POLL = 0.2

    def __init__(self, logs: Path, shell: Path):
        super().__init__(logs)
        self.shell_binary = shell
        self.bus: Gio.DBusConnection | None = None
        self.remote: RemoteDesktop | None = None
        self._worlds = 0
        self.failed = False  # a test on it failed: its logs are kept
        self.shortcuts_settings: Path | None = None  # where GNOME keeps global shortcut choices

    def start(self) -> "GnomeDesktop":
        dirs = self._make_home()
        home = dirs["HOME"]
        settings = dirs["XDG_CONFIG_HOME"] / "glib-2.0" / "settings"
        settings.mkdir(parents=True)
        (settings / "keyfile").write_text(SETTINGS.format(background="%02x%02x%02x" % BACKGROUND))
        # Read by gnome-shell when it starts: an entry written later is found only after a while.
        applications = dirs["XDG_DATA_HOME"] / "applications"
        applications.mkdir(parents=True)
        (applications / DESKTOP_ENTRY).write_text(ENTRY.format(exec=self.shell_binary, app_id=APP_ID))
        # GNOME Shell 48 warns once per user, in a banner of its own, that a session without GNOME's
        # display manager cannot lock the screen; this file is its record that it has. Shown at
        # start-up, that banner stays until the first input and is where the shell's would show,
        # or goes ahead of it in the queue.
        shell_data = dirs["XDG_DATA_HOME"] / "gnome-shell"
        shell_data.mkdir(parents=True, exist_ok=True)
        (shell_data / "lock-warning-shown").touch()
        self.shots = self.root / "shots"
        self.shots.mkdir()
        for path in [self.root, home, *home.rglob("*"), dirs["XDG_RUNTIME_DIR"], self.shots]:
            self._own(path)
        self.runtime_dir = dirs["XDG_RUNTIME_DIR"]

        self._start_network()
        base = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", **{name: str(path) for name, path in dirs.items()},
                "XDG_DATA_DIRS": "/usr/local/share:/usr/share"}
        session_bus = self._start_bus()
        system_bus = self._start_system_bus()
        self.wayland_display = self.WAYLAND_DISPLAY
        session = {
            **base,
            "DBUS_SESSION_BUS_ADDRESS": session_bus,
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus,
            "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_DESKTOP": "gnome",
            "XDG_SESSION_TYPE": "wayland",
            "NO_AT_BRIDGE": "1",
        }
        self.env = {
            **session,
            "WAYLAND_DISPLAY": self.wayland_display,
            "GDK_BACKEND": "wayland",
            "GSETTINGS_BACKEND": "memory",
            "LUMVEX_DATA_DIR": str(self.data_dir),
        }
        self.bus = dbus.connect(session_bus)
        for name in PRIVILEGED_NAMES:
            self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (name, 4)), "(u)")

        shell_env = {**session, "GNOME_SHELL_SESSION_MODE": "user", "GSETTINGS_BACKEND": "keyfile"}
        self.compositor = self._spawn(self.as_user([
            "gnome-shell", "--headless", "--wayland", "--no-x11", "--wayland-display", self.wayland_display,
            "--virtual-monitor", f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}"]), "gnome-shell.log", env=shell_env)
        self._wait_name(SHELL_BUS, 120, self.compositor)
        wait_until(lambda: (self.runtime_dir / self.wayland_display).is_socket(), 30, "the Wayland socket")
        # gnome-shell starts up into the overview, and the overview would take the first click and
        # the typing: closed once gnome-shell has started. Until its start-up animation has ended, a
        # pane over the whole screen takes every input; and an overview closed while that animation
        # runs can keep it from ever ending (GNOME 48: the pane then stays for good). gnome-shell
        # logs that it has started once the animation has ended. (Its name comes before its
        # interface.)
        def started():
            if self.compositor.poll() is not None:
                raise AssertionError(f"gnome-shell exited with {self.compositor.returncode}: see {self.logs}")
            return STARTED in (self.logs / "gnome-shell.log").read_text(errors="replace")
        wait_until(started, 60, "gnome-shell to finish starting up", interval=0.2)

        def overview_open():
            try:
                return self.shell_property("OverviewActive")
            except GLib.Error:
                return False
        wait_until(overview_open, 60, "gnome-shell to open the overview at start-up", interval=0.2)

        def overview_closed():
            try:
                self.call(SHELL_BUS, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                          GLib.Variant("(ssv)", (SHELL_BUS, "OverviewActive", GLib.Variant("b", False))), None)
                return not self.shell_property("OverviewActive")
            except GLib.Error:
                return False
        wait_until(overview_closed, 60, "gnome-shell to leave the overview", interval=0.2)

        notifications = self._spawn(self.as_user(notification_service_command()),
                                    "notifications.log", env=shell_env)
        self._wait_name(NOTIFICATIONS, 30, notifications)
        portal_env = {**shell_env, "WAYLAND_DISPLAY": self.wayland_display, "GSETTINGS_BACKEND": "memory"}
        if SHORTCUTS_PROVIDER.exists():
            # GNOME 48's portal binds global shortcuts through GNOME Settings' provider, which asks
            # the user in a dialog of its own and keeps the choices in GSettings (the key file, so
            # that a test can read them), as D-Bus activation would start it.
            self.shortcuts_settings = settings / "keyfile"
            provider = self._spawn(self.as_user([str(SHORTCUTS_PROVIDER)]), "shortcuts-provider.log",
                                   env={**shell_env, "WAYLAND_DISPLAY": self.wayland_display, "GTK_A11Y": "none"})
            self._wait_name(SHORTCUTS_PROVIDER_BUS, 30, provider)
        backend = self._spawn(self.as_user(["/usr/libexec/xdg-desktop-portal-gnome", "--verbose"]),
                              "portal-gnome.log", env=portal_env)
        self._wait_name(PORTAL_BACKEND, 30, backend)
        portals = self.root / "portals"
        portals.mkdir()
        shutil.copy2("/usr/share/xdg-desktop-portal/portals/gnome.portal", portals)
        portal = self._spawn(self.as_user(["/usr/libexec/xdg-desktop-portal", "--verbose"]), "portal.log",
                             env={**portal_env, "XDG_DESKTOP_PORTAL_DIR": str(portals)})
        self._wait_name(PORTAL, 30, portal)

        self.remote = RemoteDesktop(self)
        return self

    def _start_system_bus(self) -> str:
        socket = self.root / "bus" / "system-socket"
        config = self.root / "bus" / "system.conf"
        config.write_text(SYSTEM_BUS_CONFIG.format(socket=socket))
        self._own(self.root / "bus")
        self._spawn(self.as_user(["dbus-daemon", "--config-file", str(config), "--nofork"]), "system-bus.log")
        wait_until(socket.is_socket, 20, "the system bus socket")
        return f"unix:path={socket}"

    def stop(self) -> None:
        if self.remote:
            self.remote.stop()
        if self.bus:
            self.bus.close_sync(None)
        super().stop()

    # -- D-Bus

    def shell_version(self) -> tuple[int, ...]:
        """GNOME Shell's version, e.g. (48, 7)."""
        return tuple(int(part) for part in self.shell_property("ShellVersion").split(".") if part.isdigit())

    def global_shortcut_choices(self, app_id: str) -> dict[str, str]:
        """The global shortcuts that the user has let the application have, as GNOME Settings keeps
        them (GSettings under /org/gnome/settings-daemon/global-shortcuts/<app id>/, in the key
        file): each key's value as written there."""
        if self.shortcuts_settings is None or not self.shortcuts_settings.exists():
            return {}
        parser = configparser.RawConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read_string(self.shortcuts_settings.read_text(errors="replace"))
        section = f"org/gnome/settings-daemon/global-shortcuts/{app_id}"
        return dict(parser[section]) if parser.has_section(section) else {}

    def shell_property(self, name: str) -> Any:
        return self.call(SHELL_BUS, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (SHELL_BUS, name)), "(v)")[0]

    def _privileged(self, method: str, *args: Any) -> Any:
        """A call on gnome-shell's screenshot or introspection interface. gnome-shell learns who owns
        the privileged names asynchronously, so a refusal right after start-up is retried."""
        def attempt():
            try:
                return [method(*args)]
            except GLib.Error as error:
                if "is not allowed" not in error.message:
                    raise
                return None
        return wait_until(attempt, 10, f"gnome-shell to allow {method.__name__}", interval=0.2)[0]

    def windows(self) -> list[dict]:
        """gnome-shell's windows, each with its properties (app-id is the desktop entry GNOME matched
        the window to; wm-class the Wayland app_id)."""
        def get():
            return self.call("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect",
                             "GetWindows", None, "(a{ta{sv}})")[0]
        found = self._privileged(get)
        return [{"id": wid, **props} for wid, props in found.items()]

    def window_where(self, **match: Any) -> dict | None:
        hits = [w for w in self.windows() if all(w.get(k) == v for k, v in match.items())]
        return hits[0] if len(hits) == 1 else None

    def focused_wm_class(self) -> str | None:
        focused = [w for w in self.windows() if w.get("has-focus")]
        return focused[0].get("wm-class") if focused else None

    def window_ids(self, *args, **kwargs) -> list[str]:
        return [str(w["id"]) for w in self.windows() if w.get("wm-class") == APP_ID]

    def pixels(self, x: int, y: int, width: int, height: int) -> Image:
        """The screen's pixels in the box, from gnome-shell's screenshot interface."""
        path = self.shots / f"area-{time.monotonic_ns()}.png"

        def shoot():
            return self.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                             "ScreenshotArea", GLib.Variant("(iiiibs)", (x, y, width, height, False, str(path))),
                             "(bs)")
        ok, used = self._privileged(shoot)
        if not ok:
            raise RuntimeError("gnome-shell took no screenshot")
        try:
            return image_from_png(Path(used))
        finally:
            Path(used).unlink(missing_ok=True)

    def screenshot(self, path: Path, window: str = "root") -> Path | None:
        try:
            target = self.shots / "full.png"
            self._privileged(lambda: self.call(
                "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
                GLib.Variant("(bbs)", (False, False, str(target))), "(bs)"))
            shutil.move(target, path)
            return path
        except Exception:  # a screenshot is a diagnostic; never let it hide the real failure
            return None

    # -- worlds for the tests

    def new_world(self) -> Path:
        self._worlds += 1
        world = self.root / f"test-{self._worlds}"
        world.mkdir()
        self._own(world)
        return world


# ---------------------------------------------------------------------------------------------
# Watching the bus


class BusMonitor:
    """Every message on the session bus that matches `rules`, as seen by a monitor connection."""

    def __init__(self, desktop: GnomeDesktop, rules: list[str]):
        self.messages: list[Gio.DBusMessage] = []
        self.connection = dbus.connect(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        # A monitor must never send: the filter takes every message before GDBus could answer it,
        # except the bus's reply to this connection's own request to become one.
        self.own_name = self.connection.get_unique_name()
        self.connection.add_filter(self._seen, None)
        self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                                  "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None, Gio.DBusCallFlags.NONE,
                                  5000, None)

    def _seen(self, connection, message, incoming, user_data):
        if not incoming:
            return message
        if message.get_destination() == self.own_name and message.get_sender() == "org.freedesktop.DBus":
            return message
        self.messages.append(message)
        return None

    def calls(self, interface: str, member: str | None = None) -> list[Gio.DBusMessage]:
        return [m for m in list(self.messages) if m.get_message_type() == Gio.DBusMessageType.METHOD_CALL
                and m.get_interface() == interface and (member is None or m.get_member() == member)]

    def reply_to(self, call: Gio.DBusMessage) -> Gio.DBusMessage | None:
        replies = [m for m in list(self.messages)
                   if m.get_message_type() in (Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR)
                   and m.get_reply_serial() == call.get_serial() and m.get_destination() == call.get_sender()]
        return replies[0] if replies else None

    def close(self) -> None:
        self.connection.close_sync(None)


# ---------------------------------------------------------------------------------------------
# Input


class RemoteDesktop:
    """One Mutter remote-desktop session for the desktop's life: the headless seat has a keyboard
    only while a session has sent keys, and loses it when the session stops.

    Without a screen-cast stream the pointer moves only relatively. It is first pushed into the
    bottom-right corner (the pointer stays on the monitor), which gives a known position; the
    top-left corner would open the overview."""

    INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session"

    def __init__(self, desktop: GnomeDesktop):
        self.desktop = desktop
        self.session = desktop.call(REMOTE_DESKTOP, "/org/gnome/Mutter/RemoteDesktop", REMOTE_DESKTOP,
                                    "CreateSession", None, "(o)")[0]
        self._call("Start")
        self.position: tuple[int, int] | None = None
        # Its own press may be lost: it only gives the seat a keyboard.
        self.key(SHIFT_L)

    def _call(self, method: str, args: GLib.Variant | None = None) -> None:
        self.desktop.call(REMOTE_DESKTOP, self.session, self.INTERFACE, method, args, None)

    def key(self, keysym: int) -> None:
        for pressed in (True, False):
            self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))

    def chord(self, *keysyms: int) -> None:
        """Presses the keys in turn, holding each, then releases them in the opposite order."""
        for keysym in keysyms:
            self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
            time.sleep(0.02)
        for keysym in reversed(keysyms):
            self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))
            time.sleep(0.02)

    def _move_by(self, dx: float, dy: float) -> None:
        self._call("NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))))

    def move_to(self, x: int, y: int) -> None:
        if self.position is None:
            self._move_by(SCREEN_WIDTH * 4, SCREEN_HEIGHT * 4)
            self.position = (SCREEN_WIDTH - 1, SCREEN_HEIGHT - 1)
        self._move_by(x - self.position[0], y - self.position[1])
        self.position = (x, y)

    def click(self, x: int, y: int) -> None:
        # Arrive from beside the point, so that whatever is under it sees the pointer enter.
        self.move_to(x + 2, y)
        time.sleep(0.05)
        self.move_to(x, y)
        time.sleep(0.05)
        for pressed in (True, False):
            self.button(pressed)
            time.sleep(0.05)

    def button(self, pressed: bool) -> None:
        """Presses or releases the left button where the pointer is (a drag holds it between)."""
        self._call("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))

    def stop(self) -> None:
        try:
            self._call("Stop")
        except GLib.Error:
            pass


# ---------------------------------------------------------------------------------------------
# The shell's window as gnome-shell sees it


class GnomeWindow:
    def __init__(self, desktop: GnomeDesktop, window_id: int, mapped_at: float):
        self.desktop, self.window_id, self.mapped_at = desktop, window_id, mapped_at

    def properties(self) -> dict:
        found = self.desktop.window_where(id=self.window_id)
        if found is None:
            raise AssertionError(f"window {self.window_id} is gone from gnome-shell's windows")
        return found

    def focused(self) -> bool:
        return bool(self.properties().get("has-focus"))


class GnomeShell(Shell):
    def wait_window(self, timeout: float = 40) -> GnomeWindow:
        """The shell's window once gnome-shell tracks it."""
        def mapped():
            if not self.running():
                raise AssertionError(f"shell exited with {self.proc.returncode} before showing its window:\n"
                                     + self.stderr()[-4000:])
            hits = [w for w in self.desktop.windows() if w.get("wm-class") == APP_ID]
            return hits[0]["id"] if len(hits) == 1 else None
        window_id = wait_until(mapped, timeout, "the shell's window to be mapped", interval=0.05)
        return GnomeWindow(self.desktop, window_id, mapped_at=time.monotonic())


@dataclass
class GnomeE2E(E2E):
    shell_class: ClassVar[type[Shell]] = GnomeShell

    def shell_label(self) -> str:
        # The desktop's logs folder is shared by the module's tests.
        return f"{self.root.name}-{super().shell_label()}"


# ---------------------------------------------------------------------------------------------
# Another program's window


class OtherWindow(SwayOtherWindow):
    """Another program's window, found through gnome-shell's introspection."""

    MAP_TIMEOUT = 30

    def _mapped(self) -> Any:
        return self.desktop.window_where(**{"wm-class": self.APP_ID})
