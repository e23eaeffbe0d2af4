"""The shell's notifications under a real X11 notification daemon, dunst, instead of the mock one:
what the daemon shows is exactly the page's text, and the daemon's own action request (what a
click on the banner sends) brings the window forward.

Run as a lane of its own (CTest `e2e-dunst`): the desktop is the X11 one of the other end-to-end
tests (Xvfb, openbox, a private session bus with no activatable services, so that no other
daemon starts by itself), with dunst owning the notification service's name.
"""
from __future__ import annotations

import json
import shutil
import subprocess

import gi
import pytest

gi.require_version("Pango", "1.0")
from gi.repository import Pango  # noqa: E402

from lumvex_testkit.desktop_page import DesktopPage, SessionBus  # noqa: E402
from lumvex_testkit.processes import end_process  # noqa: E402
from lumvex_testkit.waiting import wait_until  # noqa: E402
from lumvex_testkit.x11 import OtherWindow  # noqa: E402

# What dunst shows: the summary in bold over the body, both read as Pango markup; banners stay
# until they are acted on or closed, so that the test decides when they go.
DUNST_CONFIG = """\
[global]
    markup = full
    format = "<b>%s</b>\\n%b"
    show_indicators = no
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""

# (title, text) as the page sends them: markup characters, entities, quotes, a line break and
# letters outside ASCII must all reach the screen as they stand.
TEXTS = [
    ("T", "Tom & Jerry <b>x</b> a<b"),
    ("Nová správa <i>", 'Ahoj "svet" \\ &amp; <a href="https://example.org">odkaz</a>\nriadok 2'),
    ("Prázdna", ""),
]


class Dunst:
    """dunst on the test's desktop and bus, driven and read through dunstctl."""

    def __init__(self, e2e, bus: SessionBus):
        self.e2e, self.bus = e2e, bus
        config = e2e.root / "dunstrc"
        config.write_text(DUNST_CONFIG)
        self.log = open(e2e.root / "dunst.log", "wb")
        self.proc = subprocess.Popen(["dunst", "-config", str(config)], env=e2e.desktop.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_until(bus.name_owned, 20, "dunst to own the notification service's name")

    def ctl(self, *args: str) -> str:
        return subprocess.run(["dunstctl", *args], env=self.e2e.desktop.env, capture_output=True, text=True,
                              timeout=10, check=True).stdout

    def displayed(self) -> int:
        for line in self.ctl("count").splitlines():
            if "Currently displayed" in line:
                return int(line.split(":")[1])
        return 0

    def wait_displayed(self, count: int) -> None:
        wait_until(lambda: self.displayed() >= count, 20, f"dunst to show {count} notification(s)")

    def history(self) -> list[dict]:
        """The closed notifications, oldest first, each as {field: value}."""
        data = json.loads(self.ctl("history"))["data"][0]
        return [{key: field["data"] for key, field in entry.items()} for entry in reversed(data)]

    def stop(self) -> None:
        end_process(self.proc)
        self.log.close()


def shown_text(markup: str) -> str:
    """The text that dunst draws for its markup, as Pango reads it."""
    _, _, text, _ = Pango.parse_markup(markup, -1, "\0")
    return text


@pytest.fixture
def dunst(e2e):
    if not shutil.which("dunst") or not shutil.which("dunstctl"):
        pytest.skip("the dunst lane needs dunst (scripts/setup.sh installs it)")
    bus = SessionBus(e2e.desktop)
    daemon = Dunst(e2e, bus)
    yield daemon
    daemon.stop()
    bus.close()


def test_dunst_shows_exactly_the_page_texts(e2e, dunst):
    page = DesktopPage(e2e)
    for title, text in TEXTS:
        page.post({"type": "notify", "title": title, "text": text})
    dunst.wait_displayed(len(TEXTS))
    dunst.ctl("close-all")
    shown = wait_until(lambda: (found := dunst.history()) and len(found) >= len(TEXTS) and found, 10,
                       "the closed notifications in dunst's history")
    # dunst leaves out the line break under a title with no text.
    assert [shown_text(n["message"]) for n in shown] == [f"{title}\n{text}" if text else title for title, text in TEXTS]
    assert {n["appname"] for n in shown} == {"Lumvex"}
    assert page.reports("fallback") == []


def test_dunst_action_brings_the_window_forward(e2e, dunst):
    page = DesktopPage(e2e)
    other = OtherWindow(e2e.desktop)
    try:
        page.post({"type": "notify", "title": "Klikni", "text": "na mňa"})
        dunst.wait_displayed(1)
        other.focus()
        assert e2e.desktop.active_window() != page.window.wid
        # What a click on the banner does: dunst invokes the notification's default action.
        dunst.ctl("action", "0")
        wait_until(page.shown_in_front, 20, "the window to come forward")
    finally:
        other.stop()
