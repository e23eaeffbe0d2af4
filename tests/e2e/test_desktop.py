"""Desktop integration through the real shell: page messages, native notifications and their
in-page fallback, the appearance, and the global hot key.

The page (desktop_page_server.py) posts what the test hands it and reports every page callback,
its prefers-color-scheme and its focused element. Notifications go to python3-dbusmock's
notification daemon on the test's private session bus, or to nobody.
"""
from __future__ import annotations

from xml.etree import ElementTree

import pytest

from lumvex_testkit.desktop_page import DesktopPage, NotificationDaemon, SessionBus, SilentNotificationService
from lumvex_testkit.navigation import BrowserRecorder
from lumvex_testkit.waiting import nothing_happens, wait_until
from lumvex_testkit.x11 import OtherWindow

FLAG = "\U0001F1F8\U0001F1F0"  # one user-perceived character, two code points
E_ACUTE = "e\u0301"  # "é" as a letter and a combining accent: one character


@pytest.fixture
def bus(e2e):
    connection = SessionBus(e2e.desktop)
    yield connection
    connection.close()


@pytest.fixture
def daemon(e2e, bus):
    service = NotificationDaemon(e2e.desktop, bus, e2e.root / "notifications.log")
    yield service
    service.stop()


@pytest.fixture
def page(e2e) -> DesktopPage:
    return DesktopPage(e2e)


@pytest.fixture
def other_window(e2e):
    window = OtherWindow(e2e.desktop)
    yield window
    window.stop()


# Messages and the title and text that the notification must carry.
NOTIFY_CASES = [
    ({"type": "notify", "title": "Nová správa", "text": 'Ahoj "svet" \\ <b>\nriadok 2'},
     ("Nová správa", 'Ahoj "svet" \\ <b>\nriadok 2')),
    ({"type": "notify", "title": FLAG * 100, "text": "x" * 300}, (FLAG * 80, "x" * 240)),
    ({"type": "notify", "title": "a" * 80, "text": E_ACUTE * 241}, ("a" * 80, E_ACUTE * 240)),
    ({"type": "notify"}, ("Lumvex", "")),
    ({"type": "notify", "title": "", "text": 5}, ("", "")),
    ({"type": "notify", "title": None, "text": "bez titulku"}, ("Lumvex", "bez titulku")),
]


def shown_markup(body: str) -> str:
    """The text that a daemon reading body markup shows for `body`; markup elements in it fail."""
    root = ElementTree.fromstring(f"<body>{body}</body>")
    assert len(root) == 0, f"markup in the body: {body!r}"
    return root.text or ""


def test_ready_is_answered_every_time(page):
    page.ready_round_trip()
    second = page.ready_round_trip()
    assert second["argc"] == 0
    assert len(page.reports("ready")) == 2


def test_notifications_reach_the_daemon_with_the_page_texts(page, daemon):
    for message, _ in NOTIFY_CASES:
        page.post(message)
    # The same notification twice: two notifications, neither replacing the other.
    page.post(NOTIFY_CASES[0][0])
    shown = daemon.wait_notifications(len(NOTIFY_CASES) + 1)
    expected = [texts for _, texts in NOTIFY_CASES] + [NOTIFY_CASES[0][1]]
    # The mock daemon reads body markup, so the body comes escaped and shows as the page's text.
    assert [(n["summary"], shown_markup(n["body"])) for n in shown] == expected
    for notification in shown:
        assert notification["app_name"] == "Lumvex"
        assert notification["replaces_id"] == 0
        assert notification["hints"]["sound-name"] == "message-new-instant"
        assert "default" in notification["actions"][::2]
    page.ready_round_trip()
    assert page.reports("fallback") == []


def test_without_a_notification_service_the_page_shows_the_same_texts(page, bus):
    assert not bus.name_owned()
    for message, _ in NOTIFY_CASES:
        page.post(message)
    wait_until(lambda: len(page.reports("fallback")) == len(NOTIFY_CASES), 20,
               "every notification to fall back to the page")
    fallbacks = page.reports("fallback")
    assert [(f["title"], f["text"]) for f in fallbacks] == [texts for _, texts in NOTIFY_CASES]
    assert all(f["argc"] == 2 for f in fallbacks)


# A fallback that tries what only a user's action may do: open a window, open a file chooser.
GREEDY_FALLBACK = """(window.lxNotifyFallback = function (title, text) {
  report('fallback', {title: title, text: text, argc: arguments.length});
  window.open('https://example.com/from-fallback');
  const input = document.createElement('input');
  input.type = 'file';
  document.body.appendChild(input);
  input.click();
}, {type: 'notify', title: 'Prvá', text: 'správa'})"""


def test_the_fallback_gets_no_user_gesture_from_the_shell(e2e, bus):
    recorder = BrowserRecorder(e2e.desktop, e2e.root)
    page = DesktopPage(e2e)
    page.post_js(GREEDY_FALLBACK)
    page.post({"type": "notify", "title": "Druhá", "text": "správa"})
    page.ready_round_trip()
    fallbacks = page.reports("fallback")
    # In order and once each, before the ready that was posted after them.
    assert [(f["title"], f["text"]) for f in fallbacks] == [("Prvá", "správa"), ("Druhá", "správa")]

    def shell_windows():
        return e2e.desktop.xdotool("search", "--onlyvisible", "--pid", str(page.shell.pid), check=False).split()
    # Neither the browser nor a file chooser.
    assert nothing_happens(lambda: recorder.addresses() or len(shell_windows()) > 1, 3)


def test_clicking_a_notification_brings_the_minimised_window_back(page, daemon):
    page.post({"type": "notify", "title": "Klikni", "text": "na mňa"})
    daemon.wait_notifications(1)
    page.minimise()
    assert not page.window.geometry().viewable
    # The daemon numbers its notifications from 1.
    daemon.click(1)
    wait_until(page.shown_in_front, 20, "the window to be restored and in front")


def test_a_service_that_never_answers_does_not_hold_up_the_shell(e2e, page, bus):
    service = SilentNotificationService(e2e.desktop, bus)
    try:
        page.post({"type": "notify", "title": "Čakám", "text": "na odpoveď"})
        wait_until(lambda: service.calls, 20, "the notification request to reach the service")
        # The request is still unanswered, and the shell goes on answering the page.
        page.ready_round_trip(timeout=10)
        page.ready_round_trip(timeout=10)
        assert page.reports("fallback") == []
    finally:
        service.stop()
    # The service went away without answering: the notification is shown in the page.
    fallback = page.wait_report("fallback", timeout=30)
    assert (fallback["title"], fallback["text"]) == ("Čakám", "na odpoveď")


# (desktop prefers dark, [(the message's "mode" or ABSENT, what the page then sees)]); every step
# changes what the page sees, so each one is observed.
ABSENT = object()
APPEARANCE_CASES = {
    "light desktop": (False, [("dark", True), ("system", False), ("dark", True), ("Dark", False),
                              ("dark", True), (1, False), ("dark", True), ("light", False)]),
    "dark desktop": (True, [("light", False), ("system", True), ("light", False), ("DARK", True),
                            ("light", False), (ABSENT, True), ("light", False), ("sepia", True)]),
}


@pytest.mark.parametrize("desktop_case", APPEARANCE_CASES)
def test_appearance_sets_the_page_colour_scheme(e2e, desktop_case):
    dark_desktop, steps = APPEARANCE_CASES[desktop_case]
    page = DesktopPage(e2e, dark_desktop=dark_desktop)
    assert page.loaded["dark"] is dark_desktop
    for mode, dark in steps:
        message = {"type": "appearance"} if mode is ABSENT else {"type": "appearance", "mode": mode}
        page.post(message)
        wait_until(lambda: page.probe()["dark"] is dark, 15, f"prefers-color-scheme dark={dark} after {message}")


def press_hot_key(page: DesktopPage) -> None:
    page.desktop.xdotool("key", "--clearmodifiers", "ctrl+alt+space")


def hot_key_message(page: DesktopPage, message: dict) -> None:
    """Posts a "hotkey" message and waits until the shell has handled it (messages are handled
    in order, so the answer to a later "ready" means it has)."""
    page.post(message)
    page.ready_round_trip()


def test_hot_key_does_nothing_before_the_page_asks(page, other_window):
    other_window.focus()
    press_hot_key(page)
    assert nothing_happens(lambda: page.reports("focus"))
    assert page.desktop.active_window() == other_window.wid


def test_hot_key_brings_the_window_forward_and_focuses_the_search(page, other_window):
    hot_key_message(page, {"type": "hotkey", "on": True})
    other_window.focus()
    press_hot_key(page)
    focus = page.wait_report("focus")
    assert focus["active"] == "search"
    wait_until(page.shown_in_front, 10, "the window in front")

    # From a minimised window too.
    page.minimise()
    other_window.focus()
    press_hot_key(page)
    page.wait_report("focus", after=1)
    wait_until(page.shown_in_front, 10, "the minimised window restored and in front")
    assert page.probe()["active"] == "search"


def test_hot_key_switched_off_and_on_again(page, other_window):
    # Off, then the string "false" (not a boolean, so on), twice in a row: one registration.
    hot_key_message(page, {"type": "hotkey", "on": True})
    hot_key_message(page, {"type": "hotkey", "on": False})
    other_window.focus()
    press_hot_key(page)
    assert nothing_happens(lambda: page.reports("focus"))
    assert page.desktop.active_window() == other_window.wid

    hot_key_message(page, {"type": "hotkey", "on": "false"})
    hot_key_message(page, {"type": "hotkey", "title": "ignored"})
    other_window.focus()
    press_hot_key(page)
    page.wait_report("focus")
    assert nothing_happens(lambda: len(page.reports("focus")) > 1), "one press, one focus"
    wait_until(page.shown_in_front, 10, "the window in front")


MALFORMED = [
    "({})", "null", "42", "'ready'", "'{\"type\": \"ready\"}'", "[{type: 'ready'}]", "({type: 1})",
    "({type: 'Ready'})", "({type: 'ready '})", "({type: ['ready']})", "({type: null})",
    "({type: 'notify ', title: 'x'})", "({type: 'hotkey2'})",
    # A type that is a function: whether the web view drops such a message (WebKitGTK 2.50) or
    # delivers it (2.52), its type is no string. (A function in a member the shell does not read
    # leaves the message what its type says: tests/unit_ui/js_value_conversion_test.cpp.)
    "({type: function () {}})",
]
# Valid "ready" messages whose other contents would be huge if expanded in full: a cycle with two
# ways back at every level, and an array shared twice at each of 40 levels. The huge part comes
# first; the web view may list "type" after it.
EXPLOSIVE_READY = [
    "(() => { const o = {}; o.a = o; o.b = o; o.type = 'ready'; return o; })()",
    "(() => { let v = ['x']; for (let i = 0; i < 40; i++) v = [v, v]; return {v: v, type: 'ready'}; })()",
]


def test_malformed_messages_are_ignored_and_the_page_keeps_working(page, daemon):
    for expression in MALFORMED:
        page.post_js(expression)
    for expression in EXPLOSIVE_READY:
        answered = len(page.reports("ready"))
        assert page.post_js(expression)["error"] is None
        page.wait_report("ready", after=answered)
    page.post_js("(() => { let v = ['x']; for (let i = 0; i < 40; i++) v = [v, v];"
                 "         return {v: v, type: 'notify', title: 'Veľká', text: 'správa'}; })()")
    shown = daemon.wait_notifications(1)
    assert [(n["summary"], n["body"]) for n in shown] == [("Veľká", "správa")]
    page.ready_round_trip()
    assert len(page.reports("ready")) == len(EXPLOSIVE_READY) + 1
    assert page.reports("fallback") == []
    assert page.shell.running()


def peak_resident_mib(pid: int) -> int:
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines() if ":" in line)
    return int(status["VmHWM"].split()[0]) // 1024


# Messages whose ignored member is huge: a quarter of a gigabyte of text, three million objects.
# Read whole into the shell, they took it to about 0.9 and 2.2 GiB (the latter for half a minute).
HUGE = [
    "({type: 'none', pad: 'x'.repeat(2 ** 28)})",
    "({type: 'none', pad: new Array(3e6).fill(0).map((_, i) => ({k: i}))})",
    "({type: 'notify', title: 'Veľká', text: 'y'.repeat(2 ** 28)})",
]


def test_a_huge_message_costs_the_shell_no_more_than_a_small_one(page, daemon):
    page.ready_round_trip()
    before = peak_resident_mib(page.shell.pid)
    for expression in HUGE:
        assert page.post_js(expression)["error"] is None
    page.ready_round_trip()
    # Its members are read within the same bounds as ever: the text is cut as it always was.
    shown = daemon.wait_notifications(1)
    assert [(n["summary"], n["body"]) for n in shown] == [("Veľká", "y" * 240)]
    # The shell's memory at its peak: what a page load and a few messages move it by.
    assert peak_resident_mib(page.shell.pid) - before < 64
