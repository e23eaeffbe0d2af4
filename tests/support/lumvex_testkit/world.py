"""A test's world on a desktop: its shells, the servers it starts, the records they share, and
the bundles it makes; everything ended at teardown. Each desktop's module has its own Shell (how
the desktop shows the shell's window) and E2E (which launches that Shell)."""
from __future__ import annotations

import json
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, ClassVar

from .bundles import Bundle, make_bundle
from .desktop import PrivateDesktop
from .processes import PYTHON, kill_pid, pid_alive, process_cmdline, process_group_members
from .product import CANDIDATE_BASE
from .records import Records
from .servers import FAKE_SERVER, FakeServer
from .waiting import WaitTimeout, wait_until


class Shell:
    """One run of a bundle's shell on the desktop."""

    def __init__(self, desktop: PrivateDesktop, bundle: Bundle, env: dict[str, str], label: str):
        self.desktop, self.bundle, self.label = desktop, bundle, label
        self.stdout_path = desktop.logs / f"{label}.stdout.log"
        self.stderr_path = desktop.logs / f"{label}.stderr.log"
        # With the default handling of the quit signals, whatever the test runner ignores (a
        # background job ignores SIGINT): a signal that comes before the shell's own handlers
        # ends it, as it would a shell started from the desktop. env execs: the pid stays the shell's.
        command = ["env", "--default-signal=HUP,INT,TERM", str(bundle.shell)]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.proc = subprocess.Popen(desktop.in_network(command, display=True, cwd=desktop.root), env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=desktop.root,
                                         start_new_session=True)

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

    def wait_window(self, timeout: float = 30):
        """The shell's main window once the desktop shows it (each desktop's Shell says how)."""
        raise NotImplementedError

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
        # Once the shell is reaped its pid is free again, and the group's id with it as soon as no
        # member is left: a process of anything else on the machine may then hold both (pids wrap
        # at 32768 here), and killing "its" group killed other tests' shells. While a member of
        # the shell's group lives, the id cannot be given out again; so the members are listed
        # first, and killed only if no process holds the shell's pid.
        members = process_group_members(self.pid)
        if not Path(f"/proc/{self.pid}").exists():
            for pid in members:
                kill_pid(pid)



# ---------------------------------------------------------------------------------------------
# One test's world


@dataclass
class E2E:
    """What a test works with: the desktop, the record file shared by all fake servers of the test,
    and factories for bundles, servers and shells that are all ended at teardown."""

    root: Path
    desktop: PrivateDesktop
    shell_binary: Path
    record_path: Path = field(init=False)
    shells: list[Shell] = field(default_factory=list)
    servers: list[FakeServer] = field(default_factory=list)
    spies: list[Any] = field(default_factory=list)  # watchers with a stop(), ended first
    _bundles: int = 0
    # What launch() starts: the desktop's kind of shell, which knows how to find its window.
    shell_class: ClassVar[type[Shell]] = Shell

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
        once it answers; its output goes to logs/server-<name>.log. It runs as the desktop's user
        with the desktop's data folder (where it makes the quit key that the shell reads)."""
        log_path = self.desktop.logs / f"server-{name}.log"
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(self.desktop.in_network([PYTHON, str(bundle.script), "--no-browser"]),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                    env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "LUMVEX_PORT": str(port),
                                         "LUMVEX_DATA_DIR": str(self.desktop.data_dir)})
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

    def shell_label(self) -> str:
        """The name of the next shell's logs."""
        return f"shell-{len(self.shells) + 1}"

    def launch(self, bundle: Bundle, **env: str | None) -> Shell:
        """Starts the bundle's shell; keyword arguments set (or, with None, remove) variables."""
        shell = self.shell_class(self.desktop, bundle, self.shell_env(**env), self.shell_label())
        self.shells.append(shell)
        return shell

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

