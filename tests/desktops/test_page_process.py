"""The page's web process failing under the shell: killed (as a crash or the OOM killer would),
killed again and again, and stuck in a script loop; and a page flooding the shell with
appearance messages. Keys are real presses on each desktop (xdotool on X11, a virtual
keyboard on sway, lumvex_testkit/stand_ins/wlclient.py), since key delivery is the desktop's."""
from __future__ import annotations

import json
import os
import signal
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest

from lumvex_testkit.processes import descendants_of, free_port
from lumvex_testkit.waiting import wait_until

pytestmark = pytest.mark.desktops("x11", "wayland")

# A page that reports its load, its Control keys (claiming them, preventDefault, when told) and
# the shell's callbacks; a plain "l" puts it into a script loop that never returns.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>page process</title>
<style>html, body { margin: 0; height: 100%; background: #f4f4f4; }</style></head>
<body>
<script>
  const LOAD = Math.random().toString(36).slice(2);
  const CLAIM = @@CLAIM@@;
  function report(kind, data) {
    return fetch('/e2e/' + kind + '?d=' + encodeURIComponent(JSON.stringify(Object.assign({load: LOAD}, data || {}))),
                 {cache: 'no-store', keepalive: true});
  }
  document.addEventListener('keydown', function (event) {
    // Within the key's own handling, so that WebKit waits for the page's answer to the key.
    if (event.key === 'l' && !event.ctrlKey) for (;;) {}
    if (!event.ctrlKey) return;
    if (CLAIM) event.preventDefault();
    report('keydown', {key: event.key, claimed: CLAIM});
  });
  window.lxNativeReady = function () { report('ready'); };
  const dark = matchMedia('(prefers-color-scheme: dark)');
  dark.addEventListener('change', function () { report('scheme', {dark: dark.matches}); });
  // The appearance flood: 2,000 messages in one loop, ending on dark, then a round trip
  // through the shell (ready -> lxNativeReady).
  window.flood = function () {
    const started = performance.now();
    for (let i = 0; i < 2000; ++i) {
      window.webkit.messageHandlers.lumvex.postMessage({type: 'appearance', mode: i % 2 ? 'dark' : 'light'});
    }
    window.lxNativeReady = function () { report('ready', {ms: performance.now() - started}); };
    window.webkit.messageHandlers.lumvex.postMessage({type: 'ready'});
  };
  addEventListener('load', function () {
    report('loaded', {dark: dark.matches});
    if (location.search === '' && @@FLOOD@@) setTimeout(flood, 300);
  });
</script>
</body></html>
"""


def process_name(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()  # cut to 15 characters
    except OSError:
        return ""


def page_html(claim: bool = False, flood: bool = False) -> str:
    return PAGE.replace("@@CLAIM@@", json.dumps(claim)).replace("@@FLOOD@@", json.dumps(flood))


class Page:
    """The shell with the page above as its start page, on the test's desktop."""

    def __init__(self, e2e, **page):
        self.e2e = e2e
        self.port = free_port()
        self.shell = e2e.launch(e2e.bundle(server={"page_html": page_html(**page)}), LUMVEX_PORT=str(self.port),
                                G_MESSAGES_DEBUG="Lumvex")
        self.window = self.shell.wait_window(timeout=60)
        self.wait_report("loaded")

    def reports(self, kind: str) -> list[dict]:
        return [json.loads(parse_qs(urlsplit(r["path"]).query)["d"][0])
                for r in self.e2e.records.requests(f"/e2e/{kind}", name="bundled", port=self.port)]

    def wait_report(self, kind: str, after: int = 0, timeout: float = 30, **match) -> dict:
        def found():
            hits = [r for r in self.reports(kind)[after:] if all(r.get(k) == v for k, v in match.items())]
            return hits[0] if hits else None
        return wait_until(found, timeout, f"the page to report {kind} {match or ''}")

    def served(self) -> int:
        return len(self.e2e.records.events("page-served", name="bundled", port=self.port))

    def log(self) -> list[str]:
        return [line.split("page: ", 1)[1] for line in self.shell.output().splitlines() if "page: " in line]

    def wait_log(self, text: str, count: int = 1, timeout: float = 30) -> None:
        wait_until(lambda: sum(text in line for line in self.log()) >= count, timeout,
                   f"the shell to log {text!r} ({count})")

    def focus_page(self) -> None:
        """Puts the keyboard focus into the web view (a click in the page, below the strip)."""
        self.window.click(400, 300)

    def keys(self, *keys: str) -> None:
        """Real key presses, xdotool's names ("ctrl+q", "F10"), a quarter of a second apart."""
        if self.e2e.desktop_kind == "x11":
            self.e2e.desktop.xdotool("key", "--clearmodifiers", "--delay", "250", *keys)
            return
        self.e2e.desktop.pointer.keys(*keys)

    def web_processes(self) -> list[int]:
        return [pid for pid in descendants_of(self.shell.pid) if process_name(pid) == "WebKitWebProces"]

    def kill_web_process(self) -> None:
        [pid] = wait_until(self.web_processes, 20, "the page's web process")
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: pid not in self.web_processes(), 20, "the web process to end")

    def loop(self) -> None:
        """Puts the page into its script loop and waits until WebKit reports it unresponsive."""
        self.focus_page()
        self.keys("l")
        self.wait_log("does not answer", timeout=30)


@pytest.fixture(autouse=True)
def desktop_kind_on_world(e2e, desktop_kind):
    e2e.desktop_kind = desktop_kind


# The shell's own keys, each with what proves that it acted (the page's keys, Control ones
# claimed, come first only while the page answers).
QUIT_KEYS = {
    "ctrl+q": ("ctrl+q",),
    "ctrl+w": ("ctrl+w",),
    # F10 opens the strip's menu; its first menu (Lumvex), its fourth item: quit.
    "F10": ("F10", "Return", "Down", "Down", "Down", "Down", "Return"),
}


@pytest.mark.parametrize("keys", list(QUIT_KEYS))
def test_a_killed_web_process_is_logged_and_the_start_page_comes_back_with_the_shells_keys(e2e, keys):
    page = Page(e2e)
    page.kill_web_process()
    page.wait_log("web process crashed; loading the start page again")
    page.wait_report("loaded", after=1)
    assert page.served() == 2
    page.focus_page()
    page.keys(*QUIT_KEYS[keys])
    assert page.shell.wait_exit(30) == 0


def test_reload_after_the_web_process_was_killed_loads_the_start_page(e2e):
    page = Page(e2e)
    page.kill_web_process()
    page.wait_report("loaded", after=1)
    page.focus_page()
    page.keys("ctrl+r")
    page.wait_report("loaded", after=2)
    assert page.served() == 3


def test_a_web_process_killed_again_and_again_ends_on_the_failure_page(e2e):
    page = Page(e2e)
    for restart in range(1, 4):
        page.kill_web_process()
        page.wait_report("loaded", after=restart)
    page.kill_web_process()
    page.wait_log("web process crashed; showing the failure page")
    assert [line for line in page.log() if "web process" in line] == (
        ["web process crashed; loading the start page again"] * 3 + ["web process crashed; showing the failure page"])
    assert page.served() == 4
    if e2e.desktop_kind == "x11":
        wait_until(lambda: "Server sa nepodarilo" in page.window.page_text(), 20, "the failure page")
    # Its Reload selects the port again, which finds the launched server still there.
    page.focus_page()
    page.keys("ctrl+r")
    page.wait_report("loaded", after=4)
    assert page.served() == 5


@pytest.mark.parametrize("keys", list(QUIT_KEYS))
def test_the_shells_keys_work_while_the_page_is_stuck_in_a_loop(e2e, keys):
    page = Page(e2e, claim=True)
    page.loop()
    page.keys(*QUIT_KEYS[keys])
    assert page.shell.wait_exit(30) == 0


def test_reload_ends_a_stuck_pages_process_and_a_responsive_page_gets_keys_first(e2e):
    page = Page(e2e, claim=True)
    # While the page answers, it gets Ctrl+R first and keeps it: no reload.
    page.focus_page()
    page.keys("ctrl+r")
    page.wait_report("keydown", key="r", claimed=True)
    page.loop()
    assert page.served() == 1
    page.keys("ctrl+r")
    page.wait_log("web process ended by the shell; loading the start page again")
    page.wait_report("loaded", after=1)
    assert page.served() == 2
    # The new page answers and gets its keys first again.
    page.focus_page()
    before = len(page.reports("keydown"))
    page.keys("ctrl+r")
    page.wait_report("keydown", after=before, key="r", claimed=True)
    assert page.served() == 2


def test_an_appearance_flood_ends_on_the_last_one_asked_for_and_keeps_the_window_responsive(e2e):
    page = Page(e2e, flood=True)
    assert page.reports("loaded")[0]["dark"] is False
    ready = page.wait_report("ready", timeout=120)
    print(f"appearance flood: 2,000 messages and a round trip in {ready['ms']:.0f} ms")
    wait_until(lambda: page.reports("scheme") and page.reports("scheme")[-1]["dark"], 30, "the page to turn dark")
    # GTK's theme was switched once for each turn of the main loop that found messages waiting
    # (once, here), not once for each of the 2,000 (the debug log names each switch).
    switches = [line for line in page.shell.output().splitlines() if "appearance: " in line]
    assert 1 <= len(switches) <= 10 and switches[-1].endswith("appearance: dark"), switches
    # The window still does what it is asked: the menu's quit through its keys.
    page.focus_page()
    page.keys(*QUIT_KEYS["F10"])
    assert page.shell.wait_exit(30) == 0
