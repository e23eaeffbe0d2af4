"""What every private desktop has, whichever display server it runs: a world folder with a fresh
HOME and XDG folders, a network namespace of its own, a private session bus, and the processes it
started, each ended by its id.

The lanes' desktops build on it: x11.X11Desktop (Xvfb or Xorg, openbox), wayland.WaylandDesktop
(sway) and, on that, kde.KdeDesktop (KWin) and gnome.GnomeDesktop (GNOME Shell)."""
from __future__ import annotations

import os
import shlex
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .processes import end_process, read_line_with_timeout
from .waiting import WaitTimeout, wait_until

# Where X servers put their sockets' files (display :N listens on X11_SOCKETS/XN).
X11_SOCKETS = Path("/tmp/.X11-unix")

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


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int
    viewable: bool


class PlacedWindow:
    """A window whose desktop tells its frame's place and size (`geometry`, each desktop's own)."""

    def geometry(self) -> Geometry:
        raise NotImplementedError

    def wait_geometry(self, predicate: Callable[[Geometry], bool], timeout: float, what: str) -> Geometry:
        seen: list[Geometry] = []

        def matching() -> Geometry | None:
            seen.append(self.geometry())
            return seen[-1] if predicate(seen[-1]) else None
        try:
            return wait_until(matching, timeout, what)
        except WaitTimeout as timeout_error:
            raise WaitTimeout(f"{timeout_error}; last geometry {seen[-1] if seen else None}") from None

    def point(self, dx: int, dy: int) -> tuple[int, int]:
        """Screen coordinates of a point given relative to the window's top left corner."""
        g = self.geometry()
        return g.x + dx, g.y + dy


class PrivateDesktop:
    """The desktop's processes, folders, network and session bus; a subclass starts its display."""

    BUS_CONFIG = DBUS_CONFIG
    BUS_SOCKET_MODE = 0o777

    def __init__(self, root: Path):
        self.root = root
        self.logs = root / "logs"
        self.env: dict[str, str] = {}
        self._procs: list[subprocess.Popen] = []
        self.last_gesture = 0.0
        self.netns_prefix: list[str] = []
        self.display_prefix: list[str] = []
        self.x11_sockets: Path | None = None

    # -- who runs what (the test's own user here; see WaylandDesktop)

    def as_user(self, args: list[str]) -> list[str]:
        """`args` as a command run by the desktop's user."""
        return list(args)

    def _own(self, path: Path) -> None:
        """Hands `path` to the desktop's user."""

    # -- start and stop

    def _make_home(self) -> dict[str, Path]:
        """A fresh HOME, XDG folders and runtime folder in the world; the data folder's place."""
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
        return dirs

    def _spawn(self, args: list[str], log_name: str, **kwargs) -> subprocess.Popen:
        log = open(self.logs / log_name, "ab")
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", log), stderr=log,
                                    start_new_session=True, **kwargs)
        finally:
            log.close()
        self._procs.append(proc)
        return proc

    def _start_network(self, x11_sockets: Path | None = None) -> None:
        """A network namespace of the test's own, with only a loopback interface: its ports, the
        fixed candidates 8777.. included, are free whatever else runs on the machine. The shell and
        the servers run in it; X and the session bus are reached through file system sockets.
        Making one needs root; run as another user, everything shares the machine's loopback
        instead. As root, a namespace that cannot be made fails the test: the tests would
        otherwise meet whatever else listens on the machine's ports.

        With `x11_sockets`, the shell also gets a mount namespace in which that folder stands for
        /tmp/.X11-unix (see pin_x11_socket): in the test's network it reaches X only through the
        socket file, which any X server of the machine may take over (an X server started with
        -displayfd keeps no lock file, and one in a network namespace of its own finds the display's
        abstract socket free and replaces the file), while the test's tools, outside, reach the
        display through its abstract socket. The shell would then run on another X server than the
        one the test watches and ends."""
        self.netns_prefix = []
        self.display_prefix = []
        if os.geteuid() != 0:
            return
        missing = [tool for tool in ("unshare", "nsenter", "ip") if shutil.which(tool) is None]
        if missing:
            raise RuntimeError(f"no private network for the test: {', '.join(missing)} missing "
                               "(scripts/setup.sh installs them)")
        script = "ip link set lo up"
        if x11_sockets is not None:
            self.x11_sockets = x11_sockets
            x11_sockets.mkdir(parents=True, exist_ok=True)
            X11_SOCKETS.mkdir(mode=0o1777, exist_ok=True)
            script += f" && mount --bind {shlex.quote(str(x11_sockets))} {X11_SOCKETS}"
        holder = self._spawn(["unshare", "--net"] + (["--mount"] if x11_sockets is not None else []) +
                             ["sh", "-c", script + " && echo up && exec sleep infinity"],
                             "netns.log", stdout=subprocess.PIPE)
        try:
            ready = read_line_with_timeout(holder.stdout.fileno(), 10).strip() == "up"
        except (OSError, RuntimeError):
            ready = False
        finally:
            holder.stdout.close()
        if not ready:
            raise RuntimeError(f"no private network for the test: see {self.logs / 'netns.log'}")
        self.netns_prefix = ["nsenter", f"--net=/proc/{holder.pid}/ns/net", "--"]
        if x11_sockets is not None:
            # The holder's root as well: entering a mount namespace starts at its root, which is not
            # the root of a run in a Debian root (chroot).
            self.display_prefix = ["nsenter", "-t", str(holder.pid), "--net", "--mount", "--root"]

    @property
    def isolated_network(self) -> bool:
        return bool(self.netns_prefix)

    def in_network(self, args: list[str], display: bool = False, cwd: Path | None = None) -> list[str]:
        """`args` as a command that the desktop's user runs in the test's network (nsenter execs it:
        same pid). With `display`, a client of the desktop's X display (the shell): in the mount
        namespace where the display's socket is pinned too, starting in `cwd` (entering a mount
        namespace starts in its root folder; without `cwd`, in this process's folder)."""
        if display and self.display_prefix:
            return self.display_prefix + [f"--wd={cwd or os.getcwd()}", "--"] + self.as_user(args)
        return self.netns_prefix + self.as_user(args)

    def pin_x11_socket(self, display: str) -> None:
        """Links the display's socket file into the shell's folder of X sockets (a hard link: the
        same socket, whatever later happens to the name in /tmp/.X11-unix). Call as soon as the X
        server listens; until the next call for this display, the shell reaches only that server,
        and once it has ended, none."""
        if not self.display_prefix:
            return
        name = f"X{display.lstrip(':').split('.')[0]}"
        pinned = self.x11_sockets / name
        pinned.unlink(missing_ok=True)
        os.link(X11_SOCKETS / name, pinned)

    def _start_bus(self) -> str:
        bus_dir = self.root / "bus"
        (bus_dir / "services").mkdir(parents=True)
        (bus_dir / "socket").mkdir(mode=self.BUS_SOCKET_MODE)
        self._own(bus_dir / "socket")
        config = bus_dir / "session.conf"
        config.write_text(self.BUS_CONFIG.format(socket_dir=bus_dir / "socket", service_dir=bus_dir / "services"))
        proc = self._spawn(self.as_user(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address"]),
                           "dbus.log", stdout=subprocess.PIPE)
        address = read_line_with_timeout(proc.stdout.fileno(), 20).strip()
        proc.stdout.close()
        return address

    def stop(self) -> None:
        for proc in reversed(self._procs):
            end_process(proc)
        self._procs.clear()
