"""End-to-end harness for the shell under Wayland: a headless sway per test, observed through its
IPC tree and screenshots, and driven by a virtual pointer and xdg-activation tokens.

It shares the X11 desktop's bundles, stand-in servers, records, shells and per-test network
namespace (desktop.py, world.py). What differs is the desktop:

- sway (1.7 on Debian 12, 1.10 on Debian 13), headless, software rendering, one output of
  SCREEN_WIDTH x SCREEN_HEIGHT with a plain background colour, no window borders, the shell's
  window floating, and a window that asks for activation with a token sway honours brought
  forward (focus_on_window_activation focus; see FOCUS_ON_ACTIVATION);
- sway refuses to run as root, so under root the compositor, the session bus and everything the
  test starts on the desktop run as `nobody` (dbus-daemon will not start as a uid without a
  password entry, so an unlisted throwaway uid cannot be used); otherwise as the current user;
- that user's world (runtime dir, HOME, XDG dirs, bus, bundles, records) lives in a folder under
  /tmp that it can reach, removed at teardown; logs stay in the test's tmp_path.
"""
from __future__ import annotations

import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar

from .desktop import DBUS_CONFIG as PRIVATE_BUS_CONFIG
from .desktop import Geometry, PlacedWindow, PrivateDesktop
from .image import Image
from .processes import PYTHON, end_process, read_line_with_timeout
from .product import APP_ID
from .servers import STAND_INS
from .waiting import wait_until
from .world import E2E, Shell

# The wire-protocol helper: a virtual pointer and activation tokens.
WL_CLIENT = STAND_INS / "wlclient.py"
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
BACKGROUND = (0x33, 0x66, 0x99)
BTN_LEFT = 0x110
# The user that the desktop runs as when the tests run as root.
UNPRIVILEGED_USER = "nobody"

SWAY_CONFIG = """\
xwayland disable
output * mode {width}x{height} position 0 0 bg #{background} solid_color
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
{activation}for_window [app_id="{app_id}"] floating enable
"""
# What sway does with a window's activation request that comes with a token it honours: the lane
# brings the window forward (`focus`), which is what the tests look for; sway's own default,
# `urgent`, marks the window urgent and leaves the focus where it is (the tests marked
# sway_default_activation run so).
FOCUS_ON_ACTIVATION = "focus_on_window_activation focus\n"

# The X11 desktop's bus, also open to root: the test code connects to a bus run by another user.
DBUS_CONFIG = PRIVATE_BUS_CONFIG.replace('<allow own="*"/>', '<allow own="*"/>\n    <allow user="*"/>')
assert DBUS_CONFIG != PRIVATE_BUS_CONFIG


def drop_privileges() -> tuple[int, int] | None:
    """(uid, gid) to run the desktop as, or None to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    entry = pwd.getpwnam(UNPRIVILEGED_USER)
    return entry.pw_uid, entry.pw_gid


# ---------------------------------------------------------------------------------------------
# The desktop


class WaylandDesktop(PrivateDesktop):
    """sway, a session bus and a fresh world, all run as the desktop's user."""

    BUS_CONFIG = DBUS_CONFIG
    BUS_SOCKET_MODE = 0o700

    def __init__(self, logs: Path, default_activation: bool = False):
        """`default_activation`: leave sway's focus_on_window_activation at its default."""
        self.ids = drop_privileges()
        self.default_activation = default_activation
        world = Path(tempfile.mkdtemp(prefix="lumvex-wl-"))
        os.chmod(world, 0o755)
        super().__init__(world)
        self.logs = logs
        self.world = world
        self.sway_socket: str | None = None
        self.wayland_display: str | None = None
        self.pointer: VirtualPointer | None = None

    # -- who runs what

    def as_user(self, args: list[str]) -> list[str]:
        """`args` as a command run by the desktop's user (setpriv execs it: same pid)."""
        if self.ids is None:
            return list(args)
        uid, gid = self.ids
        return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + list(args)

    def _own(self, path: Path) -> None:
        if self.ids is not None:
            os.chown(path, *self.ids)

    # -- start and stop

    def start(self) -> "WaylandDesktop":
        dirs = self._make_home()
        home = dirs["HOME"]
        # The user writes its records, reports and data folder into the world's top folder.
        for path in [self.root, *home.rglob("*"), home, dirs["XDG_RUNTIME_DIR"]]:
            self._own(path)
        self.runtime_dir = dirs["XDG_RUNTIME_DIR"]

        self._start_network()
        base = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", **{name: str(path) for name, path in dirs.items()}}
        self._start_sway(base)
        bus_address = self._start_bus()
        self.env = {
            **base,
            "WAYLAND_DISPLAY": self.wayland_display,
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "wayland",
            "GSETTINGS_BACKEND": "memory",
            "LUMVEX_DATA_DIR": str(self.data_dir),
        }
        # The seat needs a pointer device before any client starts (see wlclient.py).
        self.pointer = VirtualPointer(self)
        return self

    def _start_sway(self, base: dict[str, str]) -> None:
        config = self.root / "sway.conf"
        config.write_text(SWAY_CONFIG.format(width=SCREEN_WIDTH, height=SCREEN_HEIGHT, app_id=APP_ID,
                                             background="%02x%02x%02x" % BACKGROUND,
                                             activation="" if self.default_activation else FOCUS_ON_ACTIVATION))
        env = {**base, "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        proc = self._spawn(self.as_user(["sway", "--debug", "--config", str(config)]), "sway.log", env=env)

        def sockets():
            if proc.poll() is not None:
                raise AssertionError(f"sway exited with {proc.returncode}: see {self.logs / 'sway.log'}")
            names = os.listdir(self.runtime_dir)
            ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
            wayland = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            return (ipc[0], wayland[0]) if ipc and wayland else None
        ipc, wayland = wait_until(sockets, 20, "sway's sockets")
        self.sway_socket = str(self.runtime_dir / ipc)
        self.wayland_display = wayland
        # The background is drawn by swaybg, a client of its own: ready once it shows.
        wait_until(lambda: self._safe_pixel(5, 5) == BACKGROUND, 20, "the output to show the background")

    def _safe_pixel(self, x: int, y: int) -> tuple[int, int, int] | None:
        try:
            return self.pixels(x, y, 1, 1).pixel(0, 0)
        except (RuntimeError, subprocess.SubprocessError):
            return None

    def stop(self) -> None:
        if self.pointer:
            self.pointer.stop()
        super().stop()

    def remove_world(self) -> None:
        shutil.rmtree(self.world, ignore_errors=True)

    # -- tools

    def tool_env(self) -> dict[str, str]:
        return {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(self.runtime_dir),
                "WAYLAND_DISPLAY": self.wayland_display or "", "SWAYSOCK": self.sway_socket or ""}

    def run_tool(self, *args: str, check: bool = True, timeout: float = 15, text: bool = True):
        result = subprocess.run(list(args), env=self.tool_env(), capture_output=True, text=text, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr}")
        return result.stdout

    def swaymsg(self, *args: str, check: bool = True) -> str:
        return self.run_tool("swaymsg", *args, check=check)

    def tree(self) -> dict:
        return json.loads(self.swaymsg("-t", "get_tree", "--raw"))

    def views(self) -> list[dict]:
        """Every window (view) in sway's tree, tiled or floating."""
        found, frontier = [], [self.tree()]
        while frontier:
            node = frontier.pop()
            if node["type"] in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            frontier += node.get("nodes", []) + node.get("floating_nodes", [])
        return found

    def view(self, **match: Any) -> dict | None:
        hits = [v for v in self.views() if all(v.get(k) == value for k, value in match.items())]
        return hits[0] if len(hits) == 1 else None

    def focused_app_id(self) -> str | None:
        focused = [v for v in self.views() if v.get("focused")]
        return focused[0].get("app_id") if focused else None

    def pixels(self, x: int, y: int, width: int, height: int) -> Image:
        """The output's pixels in the box, read by grim as binary PPM."""
        raw = self.run_tool("grim", "-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-", text=False)
        return Image.from_ppm(raw)

    def screenshot(self, path: Path, window: str = "root") -> Path | None:
        try:
            self.run_tool("grim", str(path), timeout=30)
            return path
        except Exception:  # a screenshot is a diagnostic; never let it hide the real failure
            return None

    def window_ids(self, *args, **kwargs) -> list[str]:
        """Con ids of the shell's windows (what the X11 harness's callers count)."""
        return [str(v["id"]) for v in self.views() if v.get("app_id") == APP_ID]

    def keep_for_diagnosis(self, destination: Path) -> None:
        """Copies the world's small text files (records, reports, saved state) next to the logs."""
        for path in self.root.rglob("*"):
            try:
                if (path.is_file() and not path.is_symlink() and path.suffix in (".jsonl", ".log", ".ini", ".json")
                        and "bundle" not in path.parts[len(self.root.parts)] and path.stat().st_size < 1 << 20):
                    target = destination / path.relative_to(self.root)
                    target.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(path, target)
            except OSError:
                pass


# ---------------------------------------------------------------------------------------------
# Input and activation tokens


class VirtualPointer:
    """The wire-protocol helper (wlclient.py): a virtual pointer, activation tokens and a virtual
    keyboard."""

    def __init__(self, desktop: WaylandDesktop, as_user: bool = False):
        """`as_user`: run as the desktop's user, whose processes the compositor can identify."""
        self.desktop = desktop
        self.position = (SCREEN_WIDTH // 2, SCREEN_HEIGHT - 1)
        self.last_gesture = 0.0
        self.log = open(desktop.logs / "wlclient.log", "ab")
        args = [PYTHON, str(WL_CLIENT)]
        self.proc = subprocess.Popen(desktop.as_user(args) if as_user else args, env=desktop.tool_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        ready = self._answer()
        assert ready.get("ready"), ready
        # Out of the way: sway draws the cursor into screenshots.
        self.move_to(SCREEN_WIDTH - 1, SCREEN_HEIGHT - 1)

    def _answer(self, timeout: float = 15) -> dict:
        line = read_line_with_timeout(self.proc.stdout.fileno(), timeout)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(f"wlclient: {answer['error']}")
        return answer

    def command(self, cmd: str, **args: Any) -> dict:
        self.proc.stdin.write((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer()

    def move_to(self, x: int, y: int) -> None:
        self.command("motion_absolute", x=x, y=y)
        self.position = (x, y)

    def move_by(self, dx: int, dy: int) -> None:
        self.command("motion", dx=dx, dy=dy)
        self.position = (self.position[0] + dx, self.position[1] + dy)

    def press(self, button: int = BTN_LEFT) -> None:
        self.command("button", button=button, pressed=True)

    def release(self, button: int = BTN_LEFT) -> None:
        self.command("button", button=button, pressed=False)

    def click(self, x: int, y: int, count: int = 1) -> None:
        """`count` clicks in quick succession at (x, y): one gesture. Gestures are kept apart by more
        than GTK's triple-click time (2 x 400 ms), as a user's would be."""
        pause = self.last_gesture + 1.0 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        # Arrive from beside the point, so that the client sees the pointer enter and move.
        self.move_to(x + 1, y)
        self.move_to(x, y)
        for i in range(count):
            if i:
                time.sleep(0.12)
            self.press()
            self.release()
        self.last_gesture = time.monotonic()

    def token(self, app_id: str | None = None) -> str:
        """An xdg-activation token such as a launcher or a notification daemon hands over when the
        user picks an entry: the helper shows a small surface of its own in the output's top left
        corner, clicks it with the virtual pointer and asks for the token with that press's seat
        and serial and its surface, which has the keyboard focus then (sway 1.10 brings a window
        forward only for such a token, and marks it urgent for a token without them). The surface
        is gone again when this returns, and the pointer back where it was."""
        back = self.position
        answer = self.command("token", app_id=app_id)
        self.position = tuple(answer["clicked_at"])
        self.move_to(*back)
        return answer["token"]

    def keys(self, *keys: str, delay: float = 0.25) -> None:
        """Presses each key ("ctrl+q", "F10", xdotool's names), `delay` s apart, on the seat's
        virtual keyboard: they go to the surface that has the keyboard focus."""
        self.command("keys", keys=list(keys), delay=delay)

    def stop(self) -> None:
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        end_process(self.proc, grace=2)
        self.log.close()


# ---------------------------------------------------------------------------------------------
# The shell's window as sway sees it


class WaylandWindow(PlacedWindow):
    def __init__(self, desktop: WaylandDesktop, con_id: int, mapped_at: float):
        self.desktop, self.con_id, self.mapped_at = desktop, con_id, mapped_at

    def node(self) -> dict:
        node = self.desktop.view(id=self.con_id)
        if node is None:
            raise AssertionError(f"window {self.con_id} is gone from sway's tree")
        return node

    def geometry(self) -> Geometry:
        rect = self.node()["rect"]
        return Geometry(rect["x"], rect["y"], rect["width"], rect["height"], True)

    def focused(self) -> bool:
        return bool(self.node().get("focused"))

    def urgent(self) -> bool:
        """sway marks the window as wanting attention (shown on its workspace's button)."""
        return bool(self.node().get("urgent"))

    def floating(self) -> bool:
        return self.node()["type"] == "floating_con"

    def click(self, dx: int, dy: int, count: int = 1) -> None:
        self.desktop.pointer.click(*self.point(dx, dy), count=count)

    def pixels(self, dx: int, dy: int, width: int, height: int) -> Image:
        x, y = self.point(dx, dy)
        return self.desktop.pixels(x, y, width, height)

    def close(self) -> None:
        """Asks the window to close, as the compositor does for a user's close request."""
        self.desktop.swaymsg(f"[con_id={self.con_id}]", "kill")

    def resize(self, width: int, height: int) -> None:
        self.desktop.swaymsg(f"[con_id={self.con_id}]", "resize", "set", str(width), str(height))

    def focus(self) -> None:
        self.desktop.swaymsg(f"[con_id={self.con_id}]", "focus")


class WaylandShell(Shell):
    def wait_window(self, timeout: float = 30) -> WaylandWindow:
        """The shell's window once sway has mapped it (found by the client's pid, whatever its app_id)."""
        def mapped():
            if not self.running():
                raise AssertionError(f"shell exited with {self.proc.returncode} before showing its window:\n"
                                     + self.stderr()[-4000:])
            node = self.desktop.view(pid=self.pid)
            return node and node["id"]
        con_id = wait_until(mapped, timeout, "the shell's window to be mapped", interval=0.02)
        return WaylandWindow(self.desktop, con_id, mapped_at=time.monotonic())


@dataclass
class WaylandE2E(E2E):
    shell_class: ClassVar[type[Shell]] = WaylandShell


def protocol_log_pattern(pattern: str) -> re.Pattern:
    """A regular expression for lines of a client's protocol log (WAYLAND_DEBUG=client), where
    `@ID` in `pattern` stands for an object's number after its interface. libwayland 1.21 writes
    an object as `wl_surface@20`, 1.23 as `wl_surface#20` (and starts each line with the event
    queue's name, `{Default Queue}`); `@ID` matches either."""
    return re.compile(pattern.replace("@ID", r"[@#]\d+"))


def activation_requests(shell: Shell) -> list[str]:
    """The tokens of the shell's xdg_activation_v1.activate requests so far, in order (the shell
    must run with WAYLAND_DEBUG=client)."""
    return ACTIVATE.findall(shell.stderr())


ACTIVATE = protocol_log_pattern(r'-> xdg_activation_v1@ID\.activate\("([^"]*)", wl_surface@ID\)')


# ---------------------------------------------------------------------------------------------
# Another program's window


class OtherWindow:
    """A plain GTK window of another program (its own app_id), to hold the focus. The KDE and GNOME
    desktops find and focus it their own ways (subclasses there)."""

    APP_ID = "org.example.Other"
    SCRIPT = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import GLib, Gtk\n"
              "GLib.set_prgname(%r)\n"
              "w = Gtk.Window(title='Some other program')\nw.set_default_size(500, 400)\n"
              "w.add(Gtk.Entry())\nw.connect('destroy', Gtk.main_quit)\nw.show_all()\nGtk.main()\n")
    MAP_TIMEOUT = 20

    def __init__(self, desktop: WaylandDesktop):
        self.desktop = desktop
        with open(desktop.logs / "other-window.log", "ab") as log:
            self.proc = subprocess.Popen(desktop.as_user([PYTHON, "-c", self.SCRIPT % self.APP_ID]),
                                         env=desktop.env, cwd=desktop.root, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, start_new_session=True)
        self.window_id = wait_until(self._mapped, self.MAP_TIMEOUT, "the other window to be mapped")

    def _mapped(self) -> Any:
        """The window's id once the compositor manages it."""
        node = self.desktop.view(app_id=self.APP_ID)
        return node and node["id"]

    def focus(self) -> None:
        self.desktop.swaymsg(f"[con_id={self.window_id}]", "focus")
        wait_until(lambda: self.desktop.focused_app_id() == self.APP_ID, 10, "the other window to have the focus")

    def stop(self) -> None:
        end_process(self.proc)
