"""End-to-end harness for the Lumvex shell: a private desktop, test bundles, fake servers and
observers of the real window.

Each test gets its own X display (Xvfb with openbox), its own session bus (so the shell's single
instance check only sees this test's shells), its own HOME and XDG folders and its own data
folder. Every process started here is tracked and ended by its id at teardown.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
FAKE_SERVER = HERE / "fake_server.py"
CLIPBOARD_HELPER = HERE / "read_selection.py"
PYTHON = "/usr/bin/python3"

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
XORG = "/usr/lib/xorg/Xorg"
WINDOW_TITLE = "Lumvex"
CONTENT_WIDTH, CONTENT_HEIGHT = 1360, 880
MIN_WIDTH, MIN_HEIGHT = 900, 560
STRIP_HEIGHT = 44
FIXED_SERVER_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
CANDIDATE_BASE = 8777
FAILURE_HEADING = "Lumvex sa nepodarilo spustiť"
OPACITY_MAX = 0xFFFFFFFF

# An empty service folder only: nothing is activated on the test's session bus.
DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{service_dir}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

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
# Waiting


class WaitTimeout(AssertionError):
    pass


def wait_until(condition: Callable[[], Any], timeout: float, what: str = "condition",
               interval: float = 0.05) -> Any:
    """Polls `condition` until it returns something truthy and returns that; fails after
    `timeout` seconds with `what` and the last value seen."""
    deadline = time.monotonic() + timeout
    last: Any = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {timeout:.1f} s waiting for {what} (last: {last!r})")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Ports and processes


def free_port() -> int:
    """A loopback port that nothing listens on right now (chosen by the kernel)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair() -> int:
    """A free port P such that P + 1 is free as well."""
    for _ in range(50):
        port = free_port()
        if port < 65535 and port_is_free(port + 1):
            return port
    raise RuntimeError("no two adjacent free ports")


def port_is_free(port: int) -> bool:
    """Nothing accepts connections on the port and it can be bound."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        if s.connect_ex(("127.0.0.1", port)) == 0:
            return False
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _proc_stat(pid: int) -> list[str] | None:
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    rest = text[text.rindex(")") + 2:].split()
    return rest  # rest[0] = state, rest[1] = ppid, rest[2] = pgrp


def pid_alive(pid: int) -> bool:
    """The process exists and is not a zombie."""
    fields = _proc_stat(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def process_cmdline(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [p.decode("utf-8", "surrogateescape") for p in raw.split(b"\0")[:-1]]


def _all_pids() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children_of(pid: int) -> list[int]:
    return [p for p in _all_pids() if (f := _proc_stat(p)) and f[1] == str(pid) and f[0] not in ("Z", "X")]


def descendants_of(pid: int) -> list[int]:
    found, frontier = [], [pid]
    while frontier:
        kids = children_of(frontier.pop())
        found += kids
        frontier += kids
    return found


def processes_running(script: Path) -> list[int]:
    """Live processes whose command line holds the path `script` (the servers of one bundle)."""
    return [p for p in _all_pids() if str(script) in process_cmdline(p) and pid_alive(p)]


def process_group_members(pgid: int) -> list[int]:
    return [p for p in _all_pids() if (f := _proc_stat(p)) and f[2] == str(pgid) and f[0] not in ("Z", "X")]


def end_process(proc: subprocess.Popen, grace: float = 3.0) -> None:
    """SIGTERM, then SIGKILL after `grace` seconds, for one process that this harness started."""
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)
    except ProcessLookupError:
        pass


def kill_pid(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _read_line_with_timeout(fd: int, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RuntimeError(f"no line within {timeout} s (got {data!r})")
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"stream closed before a line (got {data!r})")
            data += chunk
    return data.split(b"\n", 1)[0].decode()


# ---------------------------------------------------------------------------------------------
# The private desktop


class Desktop:
    """Xvfb on a display number of its own, openbox, a private session bus and fresh HOME and
    XDG folders under `root`.

    With `monitors`, (width, height) pairs, the display has those monitors side by side from left
    to right, the first one primary. It is then Xorg with the dummy video driver: Xvfb has a single
    RandR output, and GTK counts only monitors that have an output of their own.

    With `compositor`, a compositing manager (picom, drawing with XRender) runs beside openbox, as
    on a desktop with compositing: clients then get an RGBA visual and the screen reads as
    composited to them."""

    def __init__(self, root: Path, monitors: list[tuple[int, int]] | None = None, compositor: bool = False):
        self.root = root
        self.monitors = monitors
        self.compositor = compositor
        self.logs = root / "logs"
        self.display: str | None = None
        self.env: dict[str, str] = {}
        self._procs: list[subprocess.Popen] = []
        self.last_gesture = 0.0

    # -- start and stop

    def start(self) -> "Desktop":
        self.logs.mkdir(parents=True, exist_ok=True)
        home = self.root / "home"
        dirs = {
            "HOME": home,
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_DATA_HOME": home / ".local" / "share",
            "XDG_STATE_HOME": home / ".local" / "state",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for path in dirs.values():
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(dirs["XDG_RUNTIME_DIR"], 0o700)
        self.data_dir = self.root / "lumvex-data"  # created by the shell when it needs the log

        self._start_network()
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

    def _spawn(self, args: list[str], log_name: str, **kwargs) -> subprocess.Popen:
        log = open(self.logs / log_name, "ab")
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", log), stderr=log,
                                    start_new_session=True, **kwargs)
        finally:
            log.close()
        self._procs.append(proc)
        return proc

    def _start_network(self) -> None:
        """A network namespace of the test's own, with only a loopback interface: its ports, the
        fixed candidates 8777.. included, are free whatever else runs on the machine. The shell and
        the servers run in it; X and the session bus are reached through file system sockets.
        Where namespaces cannot be made, everything shares the machine's loopback instead."""
        self.netns_prefix: list[str] = []
        try:
            holder = self._spawn(["unshare", "--net", "sh", "-c", "ip link set lo up && echo up && exec sleep infinity"],
                                 "netns.log", stdout=subprocess.PIPE)
            ready = _read_line_with_timeout(holder.stdout.fileno(), 10).strip() == "up"
            holder.stdout.close()
        except (OSError, RuntimeError):
            ready = False
        if ready:
            self.netns_prefix = ["nsenter", f"--net=/proc/{holder.pid}/ns/net", "--"]

    @property
    def isolated_network(self) -> bool:
        return bool(self.netns_prefix)

    def in_network(self, args: list[str]) -> list[str]:
        """`args` as a command that runs in the test's network (nsenter execs it: same pid)."""
        return self.netns_prefix + args

    def _start_xvfb(self) -> None:
        read_end, write_end = os.pipe()
        try:
            self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                         f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
                        "xvfb.log", pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            self.display = ":" + _read_line_with_timeout(read_end, 20).strip()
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
        read_end, write_end = os.pipe()
        try:
            self._spawn([XORG, "-displayfd", str(write_end), "-config", str(config),
                         "-configdir", str(self.root / "xorg.conf.d"), "-logfile", str(self.logs / "xorg.log"),
                         "-nolisten", "tcp", "-noreset", "-novtswitch", "-keeptty"],
                        "xorg.out.log", pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            self.display = ":" + _read_line_with_timeout(read_end, 30).strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display}
        layout, x = [], 0
        for i, (w, h) in enumerate(monitors):
            if i > 0:
                subprocess.run(["xrandr", "--addmode", f"DUMMY{i}", f"{w}x{h}"], env=env, check=True, timeout=15)
            layout += ["--output", f"DUMMY{i}", "--mode", f"{w}x{h}", "--pos", f"{x}x0"] + (["--primary"] if i == 0 else [])
            x += w
        subprocess.run(["xrandr", *layout], env=env, check=True, timeout=15)

    def _start_bus(self) -> str:
        bus_dir = self.root / "bus"
        (bus_dir / "services").mkdir(parents=True)
        (bus_dir / "socket").mkdir()
        config = bus_dir / "session.conf"
        config.write_text(DBUS_CONFIG.format(socket_dir=bus_dir / "socket", service_dir=bus_dir / "services"))
        proc = self._spawn(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address"],
                           "dbus.log", stdout=subprocess.PIPE)
        address = _read_line_with_timeout(proc.stdout.fileno(), 20).strip()
        proc.stdout.close()
        return address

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

    def stop(self) -> None:
        for proc in reversed(self._procs):
            end_process(proc)
        self._procs.clear()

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


@dataclass
class Image:
    width: int
    height: int
    data: bytes

    @staticmethod
    def from_ppm(raw: bytes) -> "Image":
        # "P6\n<w> <h>\n<max>\n" then RGB triples (ImageMagick writes no comments).
        parts = raw.split(maxsplit=4)
        assert parts[0] == b"P6", parts[0]
        width, height, maximum = int(parts[1]), int(parts[2]), int(parts[3])
        assert maximum == 255
        return Image(width, height, parts[4][: width * height * 3])

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def count(self, predicate: Callable[[tuple[int, int, int]], bool], box: tuple[int, int, int, int]) -> int:
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1, 2) for x in range(x0, x1, 2) if predicate(self.pixel(x, y)))


# ---------------------------------------------------------------------------------------------
# Records written by the fake servers


class Records:
    def __init__(self, path: Path):
        self.path = path

    def all(self) -> list[dict]:
        if not self.path.exists():
            return []
        lines = self.path.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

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


# ---------------------------------------------------------------------------------------------
# Bundles, servers and shells


@dataclass
class Bundle:
    root: Path

    @property
    def shell(self) -> Path:
        return self.root / "bin" / "lumvex"

    @property
    def resources(self) -> Path:
        return self.root / "share" / "lumvex"

    @property
    def script(self) -> Path:
        return self.resources / "lumvex.py"


def make_bundle(root: Path, shell_binary: Path, version: str | None = "1.0.0", server: dict | None = None,
                info: Any = None, script: bool = True) -> Bundle:
    """A bundle tree with a copy of the real shell, the fake server as its script (configured by
    `server`) and an Info.json naming `version` (or holding `info` as given: a dict, or raw text)."""
    bundle = Bundle(root)
    bundle.shell.parent.mkdir(parents=True)
    bundle.resources.mkdir(parents=True)
    try:
        # A hard link runs as a file of this tree (its /proc/self/exe is the link) and costs no space.
        os.link(shell_binary, bundle.shell)
    except OSError:
        shutil.copy2(shell_binary, bundle.shell)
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


class Shell:
    """One run of a bundle's shell on the desktop."""

    def __init__(self, desktop: Desktop, bundle: Bundle, env: dict[str, str], label: str):
        self.desktop, self.bundle, self.label = desktop, bundle, label
        self.stdout_path = desktop.logs / f"{label}.stdout.log"
        self.stderr_path = desktop.logs / f"{label}.stderr.log"
        # With the default handling of the quit signals, whatever the test runner ignores (a
        # background job ignores SIGINT): a signal that comes before the shell's own handlers
        # ends it, as it would a shell started from the desktop. env execs: the pid stays the shell's.
        command = ["env", "--default-signal=HUP,INT,TERM", str(bundle.shell)]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.proc = subprocess.Popen(desktop.in_network(command), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, cwd=desktop.root, start_new_session=True)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc.poll() is None

    def send(self, sig: int) -> None:
        self.proc.send_signal(sig)

    def wait_exit(self, timeout: float) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f"shell {self.label} still running after {timeout} s") from None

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

    def stderr(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def output(self) -> str:
        """Standard output and standard error (GLib prints debug lines to standard output)."""
        try:
            out = self.stdout_path.read_text(errors="replace")
        except OSError:
            out = ""
        return out + self.stderr()

    def end(self) -> None:
        """Teardown: end the shell and every process left in its process group."""
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        for pid in process_group_members(self.pid):
            kill_pid(pid)


# ---------------------------------------------------------------------------------------------
# The window as X sees it


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int
    viewable: bool


class Window:
    def __init__(self, desktop: Desktop, wid: str, mapped_at: float):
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

    def wait_geometry(self, predicate: Callable[[Geometry], bool], timeout: float, what: str) -> Geometry:
        seen: list[Geometry] = []

        def matching() -> Geometry | None:
            seen.append(self.geometry())
            return seen[-1] if predicate(seen[-1]) else None
        try:
            return wait_until(matching, timeout, what)
        except WaitTimeout as timeout_error:
            raise WaitTimeout(f"{timeout_error}; last geometry {seen[-1] if seen else None}") from None

    def close(self) -> None:
        """Asks the window manager to close the window, as its close button would."""
        self.desktop.tool("wmctrl", "-i", "-c", hex(int(self.wid)))

    def point(self, dx: int, dy: int) -> tuple[int, int]:
        """Screen coordinates of a point given relative to the window's top left corner."""
        g = self.geometry()
        return g.x + dx, g.y + dy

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
        """The text of the page shown, read by selecting all of it (Ctrl+A in the focused web view)
        and reading the primary selection."""
        def attempt():
            self.activate()
            self.desktop.xdotool("key", "--clearmodifiers", "ctrl+a")
            return self.desktop.selection_text("PRIMARY", timeout=3) or None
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
# One test's world


@dataclass
class E2E:
    """What a test works with: the desktop, the record file shared by all fake servers of the test,
    and factories for bundles, servers and shells that are all ended at teardown."""

    root: Path
    desktop: Desktop
    shell_binary: Path
    record_path: Path = field(init=False)
    shells: list[Shell] = field(default_factory=list)
    servers: list[FakeServer] = field(default_factory=list)
    spies: list[OpacitySpy] = field(default_factory=list)
    _bundles: int = 0

    def __post_init__(self):
        self.record_path = self.root / "records.jsonl"
        self.records = Records(self.record_path)

    # -- factories

    def bundle(self, version: str | None = "1.0.0", server: dict | None = None, dirname: str | None = None,
               **kwargs) -> Bundle:
        self._bundles += 1
        config = {"name": "bundled", "record": str(self.record_path), **(server or {})}
        return make_bundle(self.root / (dirname or f"bundle-{self._bundles}"), self.shell_binary, version, config,
                           **kwargs)

    def real_bundle(self, dirname: str | None = None) -> Bundle:
        """A bundle with the real bundled server, its page and Info.json of the build under test."""
        bundle = self.bundle(script=False, dirname=dirname)
        for name in ("lumvex.py", "start.html", "Info.json"):
            shutil.copy2(self.shell_binary.parents[1] / "share" / "lumvex" / name, bundle.resources / name)
        return bundle

    def start_real_server(self, port: int, bundle: Bundle, name: str) -> FakeServer:
        """The real bundled server started by hand on `port`, as from a terminal (no lifeline),
        once it answers; its output goes to logs/server-<name>.log."""
        log_path = self.desktop.logs / f"server-{name}.log"
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(self.desktop.in_network([PYTHON, str(bundle.script), "--no-browser"]),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                    env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "LUMVEX_PORT": str(port)})
        server = FakeServer(proc, port, name, self.records)
        self.servers.append(server)
        wait_until(lambda: " serves http" in log_path.read_text(errors="replace") or proc.poll() is not None, 20,
                   f"server {name} to listen on {port}")
        assert proc.poll() is None, log_path.read_text(errors="replace")
        return server

    def start_server(self, port: int, name: str, wait: bool = True, **config: Any) -> FakeServer:
        """Starts the fake server on `port` as a program of the test's own (not the shell's)."""
        config = {"name": name, "record": str(self.record_path), **config}
        config_path = self.root / f"server-{name}.json"
        config_path.write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
        log = open(self.desktop.logs / f"server-{name}.log", "ab")
        try:
            proc = subprocess.Popen(self.desktop.in_network([PYTHON, str(FAKE_SERVER), "--config", str(config_path),
                                                             "--port", str(port)]),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                    env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        finally:
            log.close()
        server = FakeServer(proc, port, name, self.records)
        self.servers.append(server)
        if wait:
            wait_until(lambda: self.records.events("listening", pid=proc.pid) or proc.poll() is not None, 15,
                       f"server {name} to listen on {port}")
            assert proc.poll() is None, f"server {name} could not start on {port}"
        return server

    def shell_env(self, **overrides: str | None) -> dict[str, str]:
        env = dict(self.desktop.env)
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def launch(self, bundle: Bundle, **env: str | None) -> Shell:
        """Starts the bundle's shell; keyword arguments set (or, with None, remove) variables."""
        shell = Shell(self.desktop, bundle, self.shell_env(**env), f"shell-{len(self.shells) + 1}")
        self.shells.append(shell)
        return shell

    def spy(self, window: Window) -> OpacitySpy:
        spy = OpacitySpy(window)
        self.spies.append(spy)
        return spy

    # -- observations

    def fetch_json(self, port: int, path: str) -> Any:
        """GET a JSON document from a server in the test's network."""
        code = ("import json, sys, urllib.request\n"
                f"with urllib.request.urlopen('http://127.0.0.1:{port}{path}', timeout=5) as r:\n"
                "    sys.stdout.write(r.read().decode())\n")
        result = subprocess.run(self.desktop.in_network([PYTHON, "-c", code]), capture_output=True, text=True,
                                timeout=20, check=True)
        return json.loads(result.stdout)

    def candidate_ports_free(self, count: int) -> bool:
        """Whether the first `count` candidate ports are free in the test's network."""
        code = ("import socket, sys\n"
                f"for port in range({CANDIDATE_BASE}, {CANDIDATE_BASE + count}):\n"
                "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "    try: s.bind(('127.0.0.1', port))\n"
                "    except OSError: sys.exit(1)\n"
                "    finally: s.close()\n")
        return subprocess.run(self.desktop.in_network([PYTHON, "-c", code]), timeout=20).returncode == 0

    def wait_page_served(self, name: str, port: int, timeout: float = 30) -> dict:
        """The first start-page request that the server `name` on `port` answered."""
        def served():
            done = self.records.events("page-served", name=name, port=port)
            return done[0] if done else None
        wait_until(served, timeout, f"the start page from {name} on {port}")
        return self.records.requests("/", name=name, port=port)[0]

    def launched_servers(self) -> list[dict]:
        """Start records of servers that a shell launched from a test bundle, in order."""
        return self.records.starts(name="bundled")

    def log_text(self) -> str:
        path = self.desktop.data_dir / "server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    # -- teardown

    def leftover_launched_servers(self) -> list[int]:
        """Servers launched by a shell of this test that still run."""
        return [r["pid"] for r in self.launched_servers()
                if pid_alive(r["pid"]) and str(self.root) in " ".join(process_cmdline(r["pid"]))]

    def close(self) -> list[int]:
        for spy in self.spies:
            spy.stop()
        for shell in self.shells:
            shell.end()
        leftovers = self.leftover_launched_servers()
        for pid in leftovers:
            kill_pid(pid)
        for server in self.servers:
            server.stop()
        return leftovers

    def diagnostics(self) -> str:
        parts = []
        for shell in self.shells:
            parts.append(f"--- {shell.label} (pid {shell.pid}, exit {shell.proc.poll()}) stderr:\n{shell.stderr()}")
        parts.append(f"--- records:\n{self.records.dump()}")
        parts.append(f"--- server.log:\n{self.log_text()[-4000:]}")
        return "\n".join(parts)


def file_mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


