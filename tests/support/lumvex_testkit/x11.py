"""The X11 desktop: Xvfb (or Xorg with the dummy driver, for several monitors) with openbox and,
when asked, picom; the shell's window observed through xprop and xwininfo and driven with xdotool.

Each test gets its own X display, its own session bus (so the shell's single instance check only
sees this test's shells), its own HOME and XDG folders and its own data folder. Every process
started here is tracked and ended by its id at teardown."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, ClassVar

from .desktop import Geometry, PlacedWindow, PrivateDesktop
from .image import Image
from .processes import PYTHON, end_process, read_line_with_timeout
from .product import WINDOW_TITLE
from .servers import STAND_INS
from .waiting import wait_until
from .world import E2E, Shell

# Reads a selection's text as GTK has it (run on the desktop's display).
CLIPBOARD_HELPER = STAND_INS / "read_selection.py"
# A dock window reserving a strip along the bottom edge, as a task bar does.
PANEL = STAND_INS / "panel.py"
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
XORG = "/usr/lib/xorg/Xorg"
OPACITY_MAX = 0xFFFFFFFF

# Xorg with the dummy video driver: its outputs DUMMY0, DUMMY1, ... become monitors once given a
# mode. No input devices: xdotool drives the display through XTEST.
XORG_DUMMY_CONFIG = """Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam {video_ram}
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual {width} {height}
  EndSubSection
EndSection
"""


# ---------------------------------------------------------------------------------------------
# The private desktop


class X11Desktop(PrivateDesktop):
    """Xvfb on a display number of its own, openbox, a private session bus and fresh HOME and
    XDG folders under `root`.

    With `monitors`, (width, height) pairs, the display has those monitors side by side from left
    to right, the first one primary. It is then Xorg with the dummy video driver: Xvfb has a single
    RandR output, and GTK counts only monitors that have an output of their own.

    Without `monitors`, the display is Xvfb with one monitor of size `screen`.

    With `compositor`, a compositing manager (picom, drawing with XRender) runs beside openbox, as
    on a desktop with compositing: clients then get an RGBA visual and the screen reads as
    composited to them."""

    def __init__(self, root: Path, monitors: list[tuple[int, int]] | None = None, compositor: bool = False,
                 screen: tuple[int, int] = (SCREEN_WIDTH, SCREEN_HEIGHT)):
        super().__init__(root)
        self.monitors = monitors
        self.screen = screen
        self.compositor = compositor
        self.display: str | None = None

    # -- start and stop

    def start(self) -> "X11Desktop":
        dirs = self._make_home()

        self._start_network(x11_sockets=self.root / "x11-sockets")
        if self.monitors:
            self._start_xorg(self.monitors)
        else:
            self._start_xvfb()
        bus_address = self._start_bus()
        self.env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "GSETTINGS_BACKEND": "memory",
            "LUMVEX_DATA_DIR": str(self.data_dir),
            **{name: str(path) for name, path in dirs.items()},
        }
        self._start_openbox()
        if self.compositor:
            self._start_compositor()
        return self

    def _start_xvfb(self) -> None:
        self._start_server_on_displayfd(
            lambda fd: ["Xvfb", "-displayfd", fd, "-screen", "0", f"{self.screen[0]}x{self.screen[1]}x24",
                        "-nolisten", "tcp", "-noreset"],
            "xvfb.log", 20)

    def _start_server_on_displayfd(self, argv: Callable[[str], list[str]], log: str, timeout: float) -> None:
        """Starts an X server that writes its display number to the descriptor it is given
        (-displayfd) and takes that display, waiting at most `timeout` seconds for it."""
        read_end, write_end = os.pipe()
        try:
            self._spawn(argv(str(write_end)), log, pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            self.display = ":" + read_line_with_timeout(read_end, timeout).strip()
            self.pin_x11_socket(self.display)
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def _start_xorg(self, monitors: list[tuple[int, int]]) -> None:
        width, height = sum(w for w, _ in monitors), max(h for _, h in monitors)
        config = self.root / "xorg.conf"
        config.write_text(XORG_DUMMY_CONFIG.format(width=width, height=height,
                                                   video_ram=max(width * height * 8 // 1024, 16384)))
        (self.root / "xorg.conf.d").mkdir()  # the system's snippets stay out
        self._start_server_on_displayfd(
            lambda fd: [XORG, "-displayfd", fd, "-config", str(config), "-configdir", str(self.root / "xorg.conf.d"),
                        "-logfile", str(self.logs / "xorg.log"), "-nolisten", "tcp", "-noreset", "-novtswitch",
                        "-keeptty"],
            "xorg.out.log", 30)
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display}
        layout, x = [], 0
        for i, (w, h) in enumerate(monitors):
            if i > 0:
                subprocess.run(["xrandr", "--addmode", f"DUMMY{i}", f"{w}x{h}"], env=env, check=True, timeout=15)
            layout += ["--output", f"DUMMY{i}", "--mode", f"{w}x{h}", "--pos", f"{x}x0"] + (["--primary"] if i == 0 else [])
            x += w
        subprocess.run(["xrandr", *layout], env=env, check=True, timeout=15)
        # Until a client asks for the monitors (RandR's GetMonitors, as xrandr --listmonitors does),
        # the X server gives later clients the first output alone: a shell started now would see
        # one monitor (measured with Xorg 21.1 and the dummy driver 0.4).
        wait_until(lambda: subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, text=True,
                                          timeout=15).stdout.startswith(f"Monitors: {len(monitors)}"),
                   10, f"the X server to list {len(monitors)} monitors")

    def _start_openbox(self) -> None:
        self._spawn(["openbox", "--sm-disable"], "openbox.log", env=self.env)
        wait_until(lambda: "window id" in self.tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False),
                   20, "openbox to manage the display")

    def _start_compositor(self) -> None:
        # Without a configuration file: no shadows, no fades, nothing beyond compositing itself.
        self._spawn(["picom", "--backend", "xrender", "--config", "/dev/null"], "picom.log", env=self.env)
        wait_until(self.composited, 20, "the compositing manager to take the screen")

    def composited(self) -> bool:
        """Whether a compositing manager holds the screen, as GTK sees it (what the shell asks)."""
        probe = ("import gi\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n"
                 "print(Gdk.Screen.get_default().is_composited())\n")
        result = subprocess.run([PYTHON, "-c", probe], env=self.env, capture_output=True, text=True, timeout=15)
        return result.stdout.strip() == "True"

    # -- the display going away

    def _display_procs(self) -> list[subprocess.Popen]:
        return [p for p in self._procs if p.args and Path(str(p.args[0])).name in ("Xvfb", "Xorg", "openbox", "picom")]

    def end_display(self, sig: int = signal.SIGTERM) -> None:
        """Ends the X server under everything on this desktop: with SIGTERM as at log-out, with
        SIGKILL as in a crash."""
        for proc in self._display_procs():
            if Path(str(proc.args[0])).name not in ("openbox", "picom") and proc.poll() is None:
                proc.send_signal(sig)
                proc.wait(timeout=10)

    def start_accessibility_bus(self) -> None:
        """The session's accessibility bus, as a desktop session starts it, for shells started
        with NO_AT_BRIDGE unset to publish their accessibility trees on."""
        env = {k: v for k, v in self.env.items() if k != "NO_AT_BRIDGE"}
        self._spawn(self.as_user(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]), "at-spi-bus.log",
                    env=env)
        wait_until(lambda: self.tool("gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                     "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress", check=False), 20,
                   "the accessibility bus")

    def replace_display(self) -> None:
        """A new X server (Xvfb) and window manager after end_display; later shells use them."""
        for proc in self._display_procs():
            end_process(proc, grace=2)
            self._procs.remove(proc)
        self._start_xvfb()
        self.env["DISPLAY"] = self.display
        self._start_openbox()
        if self.compositor:
            self._start_compositor()

    # -- tools on this display

    def tool(self, *args: str, check: bool = True, timeout: float = 15) -> str:
        result = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def xdotool(self, *args: str, check: bool = True) -> str:
        return self.tool("xdotool", *args, check=check)

    def window_ids(self, title_regex: str = f"^{WINDOW_TITLE}$", visible: bool = True) -> list[str]:
        args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", title_regex]
        return self.xdotool(*args, check=False).split()

    def active_window(self) -> str | None:
        out = self.tool("xprop", "-root", "_NET_ACTIVE_WINDOW", check=False)
        match = re.search(r"window id # (0x[0-9a-f]+)", out)
        return str(int(match.group(1), 16)) if match else None

    def screenshot(self, path: Path, window: str = "root") -> Path | None:
        try:
            self.tool("import", "-display", self.display, "-window", window, str(path), timeout=30)
            return path
        except Exception:  # a screenshot is a diagnostic; never let it hide the real failure
            return None

    def pixels(self, window: str = "root") -> "Image":
        """The window's pixels, read through ImageMagick as binary PPM."""
        result = subprocess.run(["import", "-display", self.display, "-window", window, "-depth", "8", "ppm:-"],
                                env=self.env, capture_output=True, timeout=30, check=True)
        return Image.from_ppm(result.stdout)

    def cursor_name(self) -> str:
        """The name of the pointer's cursor as the X server has it now (XFixes): the theme's name
        for a named cursor, empty for an unnamed one."""
        return _x_cursor_name(self.display)

    def work_area(self) -> tuple[int, int, int, int] | None:
        """The window manager's work area for the current desktop (_NET_WORKAREA), as x, y,
        width, height."""
        match = re.search(r"=\s*(\d+), (\d+), (\d+), (\d+)", self.tool("xprop", "-root", "_NET_WORKAREA", check=False))
        return tuple(int(v) for v in match.groups()) if match else None

    def start_panel(self, height: int) -> subprocess.Popen:
        """A panel along the first monitor's bottom edge, `height` pixels tall, once the window
        manager has taken it out of the work area. End it with end_process; teardown ends it
        otherwise."""
        before = self.work_area()
        proc = self._spawn([PYTHON, str(PANEL), str(height)], "panel.log", env=self.env, stdout=subprocess.PIPE)
        if read_line_with_timeout(proc.stdout.fileno(), 20).strip() != "shown":
            raise RuntimeError("the stand-in panel did not show")
        wait_until(lambda: (area := self.work_area()) and area[3] == before[3] - height, 10,
                   f"the work area to leave out the {height}-px panel")
        return proc

    def selection_text(self, selection: str = "PRIMARY", timeout: float = 10) -> str | None:
        result = subprocess.run([PYTHON, str(CLIPBOARD_HELPER), selection], env=self.env, capture_output=True,
                                timeout=timeout + 5, text=True)
        return result.stdout if result.returncode == 0 else None


class _XFixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def _x_cursor_name(display: str) -> str:
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_XFixesCursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        image = xfixes.XFixesGetCursorImage(connection)
        if not image:
            raise RuntimeError("no cursor image from XFixes")
        name = (image.contents.name or b"").decode()
        xlib.XFree(image)
        return name
    finally:
        xlib.XCloseDisplay(connection)



# ---------------------------------------------------------------------------------------------
# The window as X sees it


class Window(PlacedWindow):
    def __init__(self, desktop: X11Desktop, wid: str, mapped_at: float):
        self.desktop, self.wid, self.mapped_at = desktop, wid, mapped_at

    def prop(self, name: str) -> str:
        return self.desktop.tool("xprop", "-id", self.wid, name, check=False)

    def geometry(self) -> Geometry:
        out = self.desktop.tool("xwininfo", "-id", self.wid)

        def number(label: str) -> int:
            return int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))
        return Geometry(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                        number("Height"), "IsViewable" in out)

    def opacity(self) -> float | None:
        """_NET_WM_WINDOW_OPACITY as a fraction; None when the property is absent (fully opaque)."""
        return parse_opacity(self.prop("_NET_WM_WINDOW_OPACITY"))

    def state(self) -> set[str]:
        out = self.prop("_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))

    def maximized(self) -> bool:
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.state()

    def frame_extents(self) -> list[int] | None:
        match = re.search(r"=\s*([\d, ]+)$", self.prop("_NET_FRAME_EXTENTS").strip())
        return [int(v) for v in match.group(1).split(",")] if match else None

    def min_size(self) -> tuple[int, int] | None:
        match = re.search(r"minimum size: (\d+) by (\d+)", self.prop("WM_NORMAL_HINTS"))
        return (int(match.group(1)), int(match.group(2))) if match else None

    def title(self) -> str | None:
        match = re.search(r'= "(.*)"', self.prop("_NET_WM_NAME"))
        return match.group(1) if match else None

    def close(self) -> None:
        """Asks the window manager to close the window, as its close button would."""
        self.desktop.tool("wmctrl", "-i", "-c", hex(int(self.wid)))

    def click(self, dx: int, dy: int, count: int = 1) -> None:
        """`count` clicks in quick succession at (dx, dy) in the window: one gesture. Gestures are
        kept apart by more than GTK's triple-click time (2 x 400 ms), as a user's would be."""
        x, y = self.point(dx, dy)
        pause = self.desktop.last_gesture + 1.0 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        self.desktop.last_gesture = time.monotonic()
        # --sync waits for the pointer to arrive, so the pointer must not already be there.
        self.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y), "click", "--repeat", str(count), "--delay", "120",
                             "1")

    def drag(self, dx: int, dy: int, by_x: int, by_y: int, steps: int = 12) -> None:
        """Presses the left button at (dx, dy) in the window, moves the pointer by (by_x, by_y) in
        steps and releases it there."""
        x, y = self.point(dx, dy)
        args = ["mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y), "mousedown", "1", "sleep", "0.1"]
        for i in range(1, steps + 1):
            args += ["mousemove", str(x + by_x * i // steps), str(y + by_y * i // steps), "sleep", "0.05"]
        args += ["sleep", "0.2", "mouseup", "1"]
        self.desktop.xdotool(*args)

    def activate(self) -> None:
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)

    def page_text(self, timeout: float = 10) -> str:
        """The text of the page shown, read by selecting all of it (Ctrl+A in the focused web view),
        copying it (Ctrl+C) and reading the clipboard. Not the primary selection: WebKit sets that
        only when the selection changes, so once everything is selected, a page whose text changes
        afterwards keeps its old text there."""
        def attempt():
            self.activate()
            self.desktop.xdotool("key", "--clearmodifiers", "ctrl+a")
            self.desktop.xdotool("key", "--clearmodifiers", "ctrl+c")
            return self.desktop.selection_text("CLIPBOARD", timeout=3) or None
        return wait_until(attempt, timeout, "the page's text in the primary selection", interval=0.3)


def parse_opacity(text: str) -> float | None:
    match = re.search(r"=\s*(\d+)", text)
    return int(match.group(1)) / OPACITY_MAX if match else None


class OpacitySpy:
    """Every change of the window's _NET_WM_WINDOW_OPACITY with its monotonic time, from
    `xprop -spy` (the first entry is the value when the spy started)."""

    def __init__(self, window: Window):
        self.window = window
        self.changes: list[tuple[float, float | None]] = []
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(["xprop", "-spy", "-id", window.wid, "_NET_WM_WINDOW_OPACITY"],
                                      env=window.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True, start_new_session=True)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        for line in self._proc.stdout:
            if "_NET_WM_WINDOW_OPACITY" in line:
                with self._lock:
                    self.changes.append((time.monotonic(), parse_opacity(line)))

    def values(self) -> list[float | None]:
        with self._lock:
            return [v for _, v in self.changes]

    def first_time(self, predicate: Callable[[float | None], bool]) -> float | None:
        with self._lock:
            return next((t for t, v in self.changes if predicate(v)), None)

    def wait_gone(self, timeout: float) -> float:
        """Time at which the property was deleted (the window fully opaque)."""
        return wait_until(lambda: self.first_time(lambda v: v is None), timeout, "the opacity property to go",
                          interval=0.01)

    def stop(self) -> None:
        end_process(self._proc, grace=1)



# ---------------------------------------------------------------------------------------------
# The shell and the world on this desktop


class X11Shell(Shell):
    def wait_window(self, timeout: float = 30) -> "Window":
        """The shell's main window once it is mapped."""
        def mapped():
            if not self.running():
                raise AssertionError(f"shell exited with {self.proc.returncode} before showing its window:\n"
                                     + self.stderr())
            ids = self.desktop.window_ids()
            return ids[0] if len(ids) == 1 else None
        wid = wait_until(mapped, timeout, "the Lumvex window to be mapped", interval=0.02)
        return Window(self.desktop, wid, mapped_at=time.monotonic())


@dataclass
class X11E2E(E2E):
    shell_class: ClassVar[type[Shell]] = X11Shell

    def spy(self, window: Window) -> OpacitySpy:
        spy = OpacitySpy(window)
        self.spies.append(spy)
        return spy


# ---------------------------------------------------------------------------------------------
# Another program's window


class OtherWindow:
    """A plain window of another program, to hold the focus while the shell is behind it."""

    TITLE = "Some other program"
    SCRIPT = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
              "w = Gtk.Window(title=%r)\nw.set_default_size(500, 400)\nw.move(100, 100)\n"
              "w.add(Gtk.Entry())\nw.connect('destroy', Gtk.main_quit)\nw.show_all()\nGtk.main()\n")

    def __init__(self, desktop: X11Desktop):
        self.desktop = desktop
        self.proc = subprocess.Popen([PYTHON, "-c", self.SCRIPT % self.TITLE], env=desktop.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.wid = wait_until(lambda: (ids := desktop.window_ids(f"^{self.TITLE}$")) and ids[0], 20,
                              "the other window to be mapped")

    def focus(self) -> None:
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        wait_until(lambda: self.desktop.active_window() == self.wid, 10, "the other window to be active")

    def stop(self) -> None:
        end_process(self.proc)
