"""Quits at any moment of start-up, and ends that are not quits.

Many launches of the real shell on one private desktop, each ended at a random moment from right
after exec to after its page is shown: by SIGTERM, SIGINT, SIGHUP, SIGKILL, closing the window
(wmctrl), Ctrl+Q (xdotool), or the X server going away; some with a second launch during the
first's start-up. Most launches run the real bundled server, some a fake that is slow to listen or
never listens (the shell then quits in its start wait), some find a server started by hand; in
some the launched server is killed during start-up, a while before the quit.

After each launch: every shell has ended within a deadline (no hang), nothing that a shell started
is still running (its server, WebKit's processes), a server found running is still serving, and no
live shell held an unreaped child (a zombie) for longer than a moment.

The randomness is seeded; the seed is printed with every failure. Replay a run with
LUMVEX_STRESS_SEED=<seed> (and LUMVEX_STRESS_LAUNCHES=<n> for a different count;
LUMVEX_STRESS_QUITS to narrow the kinds of quit down; LUMVEX_STRESS_TRACE=1 with pytest -s prints
each launch as it ends; LUMVEX_STRESS_ONLY=9-10 runs only those launches of the planned run, each
as planned). The figures (quits by kind and by moment, exit statuses) are printed at the
end of the run.
"""
from __future__ import annotations

import collections
import os
import random
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from lumvex_testkit.bundles import Bundle
from lumvex_testkit.processes import all_pids, free_port, kill_pid, proc_stat, process_cmdline, processes_running
from lumvex_testkit.servers import FakeServer
from lumvex_testkit.waiting import WaitTimeout, wait_until
from lumvex_testkit.world import Shell
from lumvex_testkit.x11 import X11Desktop, X11E2E

LAUNCHES = int(os.environ.get("LUMVEX_STRESS_LAUNCHES", "100"))
SEED = int(os.environ.get("LUMVEX_STRESS_SEED") or random.SystemRandom().randrange(1 << 32))
# LUMVEX_STRESS_ONLY=FIRST-LAST (or one index): replays only those launches of the run's plan.
ONLY = os.environ.get("LUMVEX_STRESS_ONLY", "")

# A shell that has not ended this long after its quit hangs.
EXIT_DEADLINE = 20.0
# What a shell started lives on in (its server, WebKit's processes) ends this long after it.
LEFTOVER_DEADLINE = 10.0
# A child of a live shell may stay unreaped for this long, not longer: from its end to the main
# loop's next turn. The server is launched before GTK opens the display, and the main loop first
# turns only once the window is built, which a shell starting up under a sanitizer on two busy
# cores reaches up to about 4 s after exec (a server ended at 1 s was reaped at 3.7 s).
ZOMBIE_GRACE = 5.0

ALL_QUITS = ["SIGTERM", "SIGINT", "SIGHUP", "SIGKILL", "close-window", "ctrl+q", "display-loss"]
# LUMVEX_STRESS_QUITS=SIGINT,ctrl+q narrows a run down to some kinds (to chase one fault).
QUITS = os.environ.get("LUMVEX_STRESS_QUITS", "").split(",") if os.environ.get("LUMVEX_STRESS_QUITS") else ALL_QUITS
assert set(QUITS) <= set(ALL_QUITS), QUITS
# (kind, weight): the real server most of the time.
SERVERS = [("bundled", 7), ("slow", 1), ("no-listen", 1), ("found", 1)]
SECOND_LAUNCH_SHARE = 0.3
SERVER_END_SHARE = 0.1  # launches whose server is killed during start-up, before the quit
SHOWN_SHARE = 0.2  # quits planned after the page was shown; the rest at a random time from exec

# How each kind of quit may end the shell: its exit status (negative: the signal that ended it).
# A signal that arrives before the shell's handlers are in place ends it by its default action.
ACCEPTED_STATUS = {
    "SIGTERM": {0, -signal.SIGTERM},
    "SIGINT": {0, -signal.SIGINT},
    "SIGHUP": {0, -signal.SIGHUP},
    "SIGKILL": {-signal.SIGKILL},
    "close-window": {0},
    "ctrl+q": {0},
    "display-loss": {1},  # GDK ends the process when the display connection is lost
}
# A display lost while GTK is still setting it up (before the shell made its window) may crash it in
# Mesa's GLX, which GDK queries while it opens the display (about one such loss in six here). The
# crash is the library's; what matters here holds all the same: the server ends (its lifeline).
CRASH_IN_DISPLAY_SET_UP = -signal.SIGSEGV


@dataclass
class Case:
    index: int
    quit: str
    server: str
    shown: bool  # quit once the page was served and the window mapped, plus `delay`
    delay: float  # seconds after exec (or after the page was shown)
    second_at: float | None  # seconds after exec for a second launch
    server_ends_at: float | None  # seconds after exec at which the launched server is killed
    kill_x_with: int = signal.SIGTERM
    window_made_at_quit: bool | None = None

    def describe(self) -> str:
        when = f"{self.delay:.2f} s after the page was shown" if self.shown else f"{self.delay:.2f} s after exec"
        second = f", second launch at {self.second_at:.2f} s" if self.second_at is not None else ""
        ends = f", server killed at {self.server_ends_at:.2f} s" if self.server_ends_at is not None else ""
        x = f" (X server ended by {signal.Signals(self.kill_x_with).name})" if self.quit == "display-loss" else ""
        return f"launch {self.index}: {self.quit}{x} {when}, server {self.server}{ends}{second}"


def plan(rng: random.Random, count: int, horizon: float) -> list[Case]:
    kinds, weights = zip(*SERVERS)
    # Every kind of quit equally often, in a random order.
    quits = [QUITS[index % len(QUITS)] for index in range(count)]
    rng.shuffle(quits)
    cases = []
    for index, quit_kind in enumerate(quits):
        server = rng.choices(kinds, weights)[0]
        # Some launched servers end by themselves (killed) during start-up; the shell is quit a
        # little later, long enough after for an unreaped server to count as a zombie.
        ends_at = rng.uniform(0, horizon) if server != "found" and rng.random() < SERVER_END_SHARE else None
        # A server that never listens, or is killed, never has its page shown.
        shown = server != "no-listen" and ends_at is None and rng.random() < SHOWN_SHARE
        if shown:
            delay = rng.uniform(0, 0.5)
        elif ends_at is not None:
            delay = ends_at + rng.uniform(ZOMBIE_GRACE + 0.2, ZOMBIE_GRACE + 1.0)
        else:
            delay = rng.uniform(0, horizon)
        cases.append(Case(
            index=index,
            quit=quit_kind,
            server=server,
            shown=shown,
            delay=delay,
            second_at=rng.uniform(0, horizon) if rng.random() < SECOND_LAUNCH_SHARE else None,
            server_ends_at=ends_at,
            kill_x_with=rng.choice([signal.SIGTERM, signal.SIGKILL]),
        ))
    return cases


# ---------------------------------------------------------------------------------------------
# Processes as /proc shows them


def stat_fields(pid: int) -> list[str] | None:
    return proc_stat(pid)  # [state, ppid, pgrp, session, ...]


def session_members(sid: int) -> list[int]:
    """Live processes (not zombies) in the session that a shell leads."""
    return [p for p in all_pids() if (f := stat_fields(p)) and f[3] == str(sid) and f[0] not in ("Z", "X")]


def own_session_members(shell: Shell) -> list[int]:
    """What lives on in the session of a shell that has ended (and been reaped): nothing once its
    pid is another process's (the session's id is given out again only when nothing is left in it;
    pids wrap at 32768 here)."""
    members = session_members(shell.pid)
    return [] if Path(f"/proc/{shell.pid}").exists() else members


def children(pid: int) -> set[int]:
    """The children of a process, zombies included, read from each of its threads."""
    found = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                found.update(int(c) for c in Path(f"/proc/{pid}/task/{task}/children").read_text().split())
            except OSError:
                pass
    except OSError:
        pass
    return found


def outputs(shells: list[Shell]) -> str:
    return "\n".join(f"--- {shell.label} (pid {shell.pid}, status {shell.proc.poll()}):\n{shell.output()[-2000:]}"
                     for shell in shells)


def signal_state(pid: int) -> str:
    """The signals pending, blocked, ignored and caught, for the process and each thread."""
    lines = []
    for task in sorted(os.listdir(f"/proc/{pid}/task")) if os.path.isdir(f"/proc/{pid}/task") else []:
        try:
            status = Path(f"/proc/{pid}/task/{task}/status").read_text()
        except OSError:
            continue
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        lines.append(f"{task} {fields.get('Name', '?')}: " + " ".join(
            f"{key}={fields.get(key, '?')}" for key in ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt")))
    return "\n".join(lines)


def backtrace(pid: int) -> str:
    """Every thread's stack and signal state of a hanging process, for the failure message."""
    try:
        result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 12"],
                                capture_output=True, text=True, timeout=60)
        stacks = "\n".join(line for line in result.stdout.splitlines() if line.startswith(("#", "Thread")))[-6000:]
    except (OSError, subprocess.SubprocessError) as error:
        stacks = f"(no backtrace: {error})"
    return signal_state(pid) + "\n" + stacks


class ZombieWatch:
    """Samples the children of the case's live shells; keeps, for each child seen as a zombie,
    when it was first and last seen so, and whether its shell had been asked to quit by then."""

    def __init__(self):
        self.shells: list[Shell] = []
        self.quit_sent_at: float | None = None
        self.seen: dict[int, dict] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.05):
            now = time.monotonic()
            for shell in list(self.shells):
                if shell.proc.poll() is not None:
                    continue
                for pid in children(shell.pid):
                    fields = stat_fields(pid)
                    if not fields or fields[0] != "Z":
                        continue
                    entry = self.seen.setdefault(pid, {"parent": shell.pid, "first": now,
                                                       "quitting": self.quit_sent_at is not None})
                    entry["last"] = now

    def stop(self) -> list[str]:
        """Zombies held past the grace period while their shell was not quitting."""
        self._stop.set()
        self._thread.join(timeout=5)
        return [f"child {pid} of shell {z['parent']} stayed a zombie for {z['last'] - z['first']:.2f} s"
                for pid, z in self.seen.items()
                if not z["quitting"] and z["last"] - z["first"] >= ZOMBIE_GRACE]


# ---------------------------------------------------------------------------------------------
# The run


@dataclass
class Stress:
    e2e: X11E2E
    bundles: dict[str, Bundle]
    faults: list[str] = field(default_factory=list)
    figures: collections.Counter = field(default_factory=collections.Counter)

    @property
    def desktop(self) -> X11Desktop:
        return self.e2e.desktop

    def fault(self, case: Case, what: str) -> None:
        self.faults.append(f"{case.describe()}: {what}")

    # -- one launch

    def page_served(self, case: Case, data_dir: Path, port: int, found: FakeServer | None) -> bool:
        if case.server in ("slow", "no-listen"):
            return bool(self.e2e.records.events("page-served", port=port))
        log = data_dir / "server.log"
        if found is not None:
            log = self.desktop.logs / f"server-{found.name}.log"
        try:
            return " GET / 200" in log.read_text(errors="replace")
        except OSError:
            return False

    def run_case(self, case: Case) -> None:
        port = free_port()
        data_dir = self.e2e.root / f"data-{case.index}"
        bundle = self.bundles["bundled" if case.server == "found" else case.server]
        found = (self.e2e.start_real_server(port, self.bundles["bundled"], f"found-{case.index}")
                 if case.server == "found" else None)
        env = {"LUMVEX_PORT": str(port), "LUMVEX_DATA_DIR": str(data_dir), "G_MESSAGES_DEBUG": "Lumvex"}

        zombies = ZombieWatch()
        first = self.e2e.launch(bundle, **env)
        zombies.shells.append(first)
        shells = [first]
        timer = None
        if case.second_at is not None:
            def second_launch():
                shell = self.e2e.launch(bundle, **env)
                shells.append(shell)
                zombies.shells.append(shell)
            timer = threading.Timer(max(0.0, first.started + case.second_at - time.monotonic()), second_launch)
            timer.start()
        ender = None
        if case.server_ends_at is not None:
            def server_ends():
                killed = processes_running(bundle.script)
                for pid in killed:
                    kill_pid(pid)
                self.figures["launched servers killed before the quit" if killed
                             else "server kills planned before any server was launched"] += 1
            ender = threading.Timer(max(0.0, first.started + case.server_ends_at - time.monotonic()), server_ends)
            ender.start()
        try:
            target = self.quit_at_its_moment(case, shells, data_dir, port, found, zombies)
        finally:
            for waiting in (timer, ender):
                if waiting:
                    waiting.join()
        self.check_ends(case, shells, target, bundle, found, port)
        for problem in zombies.stop():
            self.fault(case, problem)
        self.figures[f"quit by {case.quit}"] += 1
        self.figures["launches"] += 1
        self.figures["second launches"] += len(shells) - 1
        if found is not None:
            found.stop()
        if case.quit == "display-loss":
            self.desktop.replace_display()

    def window_owner(self, wid: str) -> int | None:
        out = self.desktop.tool("xprop", "-id", wid, "_NET_WM_PID", check=False)
        return int(out.split("=")[1]) if "=" in out else None

    def quit_at_its_moment(self, case: Case, shells: list[Shell], data_dir: Path, port: int,
                           found: FakeServer | None, zombies: ZombieWatch) -> Shell | None:
        """Waits for the case's moment and quits the instance then; returns the shell quit."""
        first = shells[0]

        def running() -> list[Shell]:
            return [shell for shell in list(shells) if shell.running()]
        wid = None
        try:
            if case.quit in ("close-window", "ctrl+q"):
                def mapped():
                    if not running():
                        raise AssertionError("every shell ended before a window was mapped")
                    ids = self.desktop.window_ids()
                    return ids[0] if len(ids) == 1 else None
                wid = wait_until(mapped, 30, "the Lumvex window to be mapped", interval=0.02)
            if case.shown:
                wait_until(lambda: self.page_served(case, data_dir, port, found) or not running(), 30,
                           "the page to be served")
                time.sleep(case.delay)
            else:
                time.sleep(max(0.0, first.started + case.delay - time.monotonic()))
        except (AssertionError, WaitTimeout) as error:
            self.fault(case, f"the moment to quit never came: {error}\n" + outputs(shells))
            return None
        # The instance: the first launch, unless a second launch won the race for the bus name.
        owner = self.window_owner(wid) if wid is not None else None
        target = next((shell for shell in running() if owner is None or shell.pid == owner), None)
        if target is None:
            self.fault(case, "no shell was running when the moment to quit came:\n" + outputs(shells))
            return None

        servers_before = processes_running(self.bundles["bundled" if case.server == "found" else case.server].script)
        phase = ("after the page was served" if self.page_served(case, data_dir, port, found)
                 else "with a server up, before its page was served" if servers_before or found
                 else "before any server was launched")
        self.figures[f"quit {phase}"] += 1
        zombies.quit_sent_at = time.monotonic()
        if case.quit.startswith("SIG"):
            target.send(getattr(signal, case.quit))
        elif case.quit == "close-window":
            self.desktop.tool("wmctrl", "-i", "-c", hex(int(wid)), check=False)
        elif case.quit == "ctrl+q":
            self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
            self.desktop.xdotool("key", "--clearmodifiers", "ctrl+q", check=False)
        elif case.quit == "display-loss":
            case.window_made_at_quit = bool(self.desktop.window_ids(visible=False))
            self.desktop.end_display(case.kill_x_with)
        return target

    def check_ends(self, case: Case, shells: list[Shell], target: Shell | None,
                   bundle: Bundle, found: FakeServer | None, port: int) -> None:
        # The shell quit: ended within the deadline.
        if target is not None:
            try:
                target.wait_exit(EXIT_DEADLINE)
            except WaitTimeout:
                self.fault(case, f"the shell hangs {EXIT_DEADLINE:.0f} s after its quit; its output:\n"
                                 + target.output()[-3000:] + "\nits threads:\n" + backtrace(target.pid))
                target.proc.kill()
                target.proc.wait(timeout=10)

        # The others hand over and end, or, once the instance is gone, become the instance
        # themselves; those are quit in turn.
        other_instance = False
        for shell in shells:
            if shell is target:
                continue
            def became_instance():
                return session_members(shell.pid) != [shell.pid]
            try:
                wait_until(lambda: not shell.running() or became_instance(), EXIT_DEADLINE,
                           f"{shell.label} to end or become the instance")
            except WaitTimeout:
                self.fault(case, f"{shell.label}, a launch beside the instance, hangs; its output:\n"
                                 + shell.output()[-3000:] + "\nits threads:\n" + backtrace(shell.pid))
                shell.proc.kill()
                shell.proc.wait(timeout=10)
                continue
            accepted = {0, 1, CRASH_IN_DISPLAY_SET_UP} if case.quit == "display-loss" else {0}
            if shell.running():
                other_instance = True
                self.figures["launches beside the instance that became the instance"] += 1
                shell.send(signal.SIGTERM)
                # Still starting when the display went away, it may yet fail to open it.
                accepted = {0, -signal.SIGTERM} | (accepted if case.quit == "display-loss" else set())
                try:
                    shell.wait_exit(EXIT_DEADLINE)
                except WaitTimeout:
                    self.fault(case, f"{shell.label}, the instance after the first, hangs after SIGTERM; its "
                                     "threads:\n" + backtrace(shell.pid))
                    shell.proc.kill()
                    shell.proc.wait(timeout=10)
                    continue
            else:
                self.figures["launches beside the instance that handed over or ended"] += 1
            if shell.proc.returncode not in accepted:
                self.fault(case, f"{shell.label} ended with status {shell.proc.returncode}:\n"
                                 + shell.output()[-3000:])

        # The shell quit ended the way its quit ends it; 0 also where it turned out to be the
        # launch that handed over.
        if target is not None and target.proc.returncode is not None:
            status = target.proc.returncode
            self.figures[f"{case.quit} ended the shell with {status}"] += 1
            accepted = set(ACCEPTED_STATUS[case.quit])
            if case.quit == "display-loss" and not case.window_made_at_quit:
                accepted.add(CRASH_IN_DISPLAY_SET_UP)
            # A launch that lost the race for the bus name hands over to the instance and ends with
            # 0. That holds also when the instance went away in the middle of the hand-over (GLib
            # then says that it failed to register): both launches are gone, as they should be.
            handed_over = status == 0 and (other_instance or (
                len(shells) > 1 and "Failed to register" in target.output()))
            if status not in accepted and not handed_over:
                self.fault(case, f"the shell ended with status {status}:\n{target.output()[-3000:]}")

        # Nothing that the shells started lives on: their servers, WebKit's processes.
        def leftovers():
            return {pid: " ".join(process_cmdline(pid))[:200]
                    for shell in shells for pid in own_session_members(shell)}
        try:
            wait_until(lambda: not leftovers(), LEFTOVER_DEADLINE, "the shells' processes to end")
        except WaitTimeout:
            left = leftovers()
            self.fault(case, f"still running {LEFTOVER_DEADLINE:.0f} s after the shells ended: {left}")
            self.figures["launches that left processes behind"] += 1
            for pid in left:
                kill_pid(pid)
        stray = processes_running(bundle.script)
        if found is not None:
            stray = [pid for pid in stray if pid != found.pid]
        if stray:
            self.fault(case, f"servers of this bundle still running: {stray}")
            for pid in stray:
                kill_pid(pid)

        # A server found running is left alone, whatever ended the shell.
        if found is not None:
            if not found.alive():
                self.fault(case, f"the server found running ended ({found.proc.returncode})")
            else:
                try:
                    info = self.e2e.fetch_json(port, "/api/info")
                    if info.get("app") != "Lumvex":
                        self.fault(case, f"the server found running answers {info}")
                except (subprocess.SubprocessError, ValueError) as error:
                    self.fault(case, f"the server found running does not answer: {error}")


def make_bundles(e2e: X11E2E) -> dict[str, Bundle]:
    return {
        "bundled": e2e.real_bundle(dirname="bundle-bundled"),
        # Fakes that end with the shell's lifeline too, as the bundled server does.
        "slow": e2e.bundle(server={"name": "slow", "start_delay": 1.5, "lifeline": "watch"}, dirname="bundle-slow"),
        "no-listen": e2e.bundle(server={"name": "no-listen", "mode": "no-listen", "lifeline": "watch"},
                                dirname="bundle-no-listen"),
    }


def test_quits_at_any_moment_leave_nothing_behind(e2e):
    print(f"quit stress: seed {SEED}, {LAUNCHES} launches (replay with LUMVEX_STRESS_SEED={SEED})")
    stress = Stress(e2e, make_bundles(e2e))

    # Calibration: how long the real server's page takes to be served here sets the span over
    # which the quits are spread. The faster of two launches: the first one also warms caches.
    served_after = []
    for attempt in range(2):
        port = free_port()
        log = e2e.root / f"data-calibration-{attempt}" / "server.log"
        shell = e2e.launch(stress.bundles["bundled"], LUMVEX_PORT=str(port), LUMVEX_DATA_DIR=str(log.parent))
        wait_until(lambda: log.exists() and " GET / 200" in log.read_text(errors="replace"), 60,
                   "the calibration launch's page to be served")
        served_after.append(time.monotonic() - shell.started)
        shell.send(signal.SIGTERM)
        assert shell.wait_exit(EXIT_DEADLINE) == 0
        wait_until(lambda: not processes_running(stress.bundles["bundled"].script), LEFTOVER_DEADLINE,
                   "the calibration launch's server to end")
    horizon = min(max(min(served_after) * 1.25, 1.0), 6.0)

    rng = random.Random(SEED)
    cases = plan(rng, LAUNCHES, horizon)
    if ONLY:
        first, _, last = ONLY.partition("-")
        cases = cases[int(first):int(last or first) + 1]
    started = time.monotonic()
    for case in cases:
        case_started = time.monotonic()
        stress.run_case(case)
        if os.environ.get("LUMVEX_STRESS_TRACE"):
            print(f"  {case.describe()}: {time.monotonic() - case_started:.1f} s")
    figures = "\n".join(f"  {name}: {count}" for name, count in sorted(stress.figures.items()))
    print(f"quit stress: {len(cases)} launches in {time.monotonic() - started:.0f} s, quits spread over "
          f"{horizon:.2f} s from exec\n{figures}")
    assert not stress.faults, (f"seed {SEED} (replay with LUMVEX_STRESS_SEED={SEED}): "
                               f"{len(stress.faults)} faults in {len(cases)} launches:\n" + "\n\n".join(stress.faults))
