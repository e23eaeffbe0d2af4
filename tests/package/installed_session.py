"""Runs the installed shell as a user starts it, inside the clean root that tests/package
installed the package into, and prints what it saw as one JSON object for the test to judge.

    /usr/bin/python3 tests/package/installed_session.py

Run inside that root (scripts/debian-root.sh run, in a network namespace of its own, so that the
default port 8777 is this run's alone), as an unprivileged user, with the root's own python3,
which the package depends on, and only the standard library and the test kit's modules that need
nothing else. The shell gets Xvfb, a private session bus with no services, a fresh HOME (all of
them that user's, as the shell is), and no LUMVEX_PORT: it takes
8777 and starts its bundled server there. Then Ctrl+Q quits it. Every process started here is
ended by its id before the script exits; a wait that runs out is reported, not raised."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from lumvex_testkit.desktop import DBUS_CONFIG  # noqa: E402
from lumvex_testkit.processes import (children_of, end_process, kill_pid, pid_alive,  # noqa: E402
                                      port_is_free, process_cmdline, read_line_with_timeout)
from lumvex_testkit.waiting import WaitTimeout, wait_until  # noqa: E402

SHELL = "/usr/bin/lumvex"
SERVER_SCRIPT = "/usr/share/lumvex/lumvex.py"
WATCHDOG = "/usr/libexec/lumvex/lumvex-watchdog"
APP_ID = "org.lumvex.Lumvex"
PORT = 8777


def started_on_fd(argv: list[str], log: Path, timeout: float, env: dict[str, str] | None = None
                  ) -> tuple[subprocess.Popen, str]:
    """Starts a program that writes a line (its display, its bus address) to the descriptor
    named as the last argument, and returns it with that line."""
    read_end, write_end = os.pipe()
    try:
        with log.open("wb") as out:
            proc = subprocess.Popen([*argv, str(write_end)], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, env=env)
        os.close(write_end)
        write_end = -1
        return proc, read_line_with_timeout(read_end, timeout).strip()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def command_name(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def runs(pid: int, program: str) -> bool:
    try:
        return os.path.samefile(f"/proc/{pid}/exe", program)
    except OSError:
        return False


def api_info() -> dict | None:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/api/info", timeout=2) as reply:
            return json.loads(reply.read())
    except OSError:
        return None


def main() -> int:
    work = Path(tempfile.mkdtemp(prefix="lumvex-installed-"))
    folders = {name: work / folder for name, folder in (
        ("HOME", "home"), ("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"),
        ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"))}
    for path in [*folders.values(), work / "bus", work / "services", work / "logs"]:
        path.mkdir(mode=0o700)
    logs = work / "logs"
    seen: dict = {}
    procs: list[subprocess.Popen] = []
    server = None
    try:
        xvfb, display = started_on_fd(["Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
                                       "-displayfd"], logs / "xvfb.log", 20)
        procs.append(xvfb)
        config = work / "bus.conf"
        config.write_text(DBUS_CONFIG.format(socket_dir=work / "bus", service_dir=work / "services"))
        bus, address = started_on_fd(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address"],
                                     logs / "bus.log", 20)
        procs.append(bus)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "DISPLAY": f":{display}",
               "DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory",
               **{name: str(path) for name, path in folders.items()}}

        with (logs / "shell.log").open("wb") as out:
            shell = subprocess.Popen([SHELL], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        procs.append(shell)
        seen["info"] = wait_until(api_info, 60, f"the bundled server to answer on {PORT}")
        [server] = wait_until(lambda: [pid for pid in children_of(shell.pid)
                                       if SERVER_SCRIPT in process_cmdline(pid)], 10, "the shell's server")
        seen["server_cmdline"] = process_cmdline(server)
        # For each of the shell's watchdogs, whether it runs the installed program.
        seen["watchdogs"] = wait_until(lambda: [runs(pid, WATCHDOG) for pid in children_of(shell.pid)
                                                if command_name(pid) == "lumvex-watchdog"], 10, "the server's watchdog")

        def tool(*args: str) -> subprocess.CompletedProcess:
            return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=15)
        window = wait_until(lambda: tool("xdotool", "search", "--onlyvisible", "--class", APP_ID).stdout.split(),
                            60, "the shell's window to map")[0]
        seen["window_mapped"] = True
        # The window fades in once the start page has drawn: fully shown, the opacity is gone.
        wait_until(lambda: "not found" in tool("xprop", "-id", window, "_NET_WM_WINDOW_OPACITY").stdout,
                   60, "the window to be fully shown")
        seen["window_shown"] = True
        seen["wm_class"] = tool("xprop", "-id", window, "WM_CLASS").stdout.strip()

        # No window manager here: the key goes to the window that has the input focus.
        tool("xdotool", "windowfocus", "--sync", window)
        tool("xdotool", "key", "--clearmodifiers", "ctrl+q")
        try:
            seen["exit_status"] = shell.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise WaitTimeout("the shell did not exit within 20 s of Ctrl+Q") from None
        seen["server_stopped"] = bool(wait_until(lambda: not pid_alive(server), 15, "the server to stop"))
        seen["port_free"] = bool(wait_until(lambda: port_is_free(PORT), 15, f"port {PORT} to be free"))
    except (WaitTimeout, RuntimeError, OSError, subprocess.SubprocessError) as error:
        seen["error"] = f"{type(error).__name__}: {error}"
    finally:
        for proc in reversed(procs):
            end_process(proc)
        if server is not None and pid_alive(server):
            kill_pid(server)
        seen["logs"] = {log.name: log.read_text(errors="replace")[-3000:] for log in sorted(logs.iterdir())}
    print(json.dumps(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
