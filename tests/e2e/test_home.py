"""The bundled start page in the real shell (its settings across launches, search, help, the
modal settings dialog, dark radio buttons, its scroll bar), the failure page's contrast, and the
application's icons. The start page is the built one, served by the desktop page stand-in with a
probe added, so that the test can read the page's state; keys are real key presses."""
from __future__ import annotations

import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from lumvex_testkit.desktop_page import DesktopPage, NotificationDaemon, SessionBus
from lumvex_testkit.image import Image
from lumvex_testkit.processes import free_port
from lumvex_testkit.waiting import WaitTimeout, wait_until

APP_ID = "org.lumvex.Lumvex"
# The window's drag strip covers the top 44 px of the page.
STRIP_HEIGHT = 44


@pytest.fixture
def start_page(shell_binary) -> Path:
    return shell_binary.parents[1] / "share" / "lumvex" / "start.html"


def key(page: DesktopPage, *keys: str) -> None:
    page.desktop.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)


def wait_true(page: DesktopPage, expression: str, what: str, timeout: float = 20):
    return wait_until(lambda: page.evaluate(expression), timeout, what)


def open_settings(page: DesktopPage) -> None:
    key(page, "ctrl+comma")
    wait_true(page, "!document.getElementById('settings-panel').hidden", "the settings to open")


CHOSEN = "document.querySelector('input[name=appearance]:checked').value"
HOT_KEY_ON = "document.getElementById('hotkey').checked"
SHELL_DARK = "matchMedia('(prefers-color-scheme: dark)').matches"


def test_settings_come_back_at_the_next_launch_and_the_shell_is_told_again(e2e, start_page):
    port = free_port()
    first = DesktopPage(e2e, page=start_page, port=port)
    open_settings(first)
    # The chosen "Podľa systému" has the focus; the arrow before it chooses "Tmavý", Tab goes on to
    # the hot key's switch and Space turns it on.
    key(first, "Left")
    wait_true(first, f"{CHOSEN} === 'dark'", "Tmavý to be chosen")
    key(first, "Tab", "space")
    wait_true(first, HOT_KEY_ON, "the hot key to be switched on")
    wait_true(first, SHELL_DARK, "the shell to switch to dark")
    key(first, "ctrl+q")
    assert first.shell.wait_exit(20) == 0

    second = DesktopPage(e2e, page=start_page, port=port)
    assert second.evaluate(f"[{CHOSEN}, {HOT_KEY_ON}]") == ["dark", True]
    wait_true(second, SHELL_DARK, "the shell to be told of dark again")
    # The shell has the hot key again: its press focuses the search.
    assert second.evaluate("document.activeElement.id") != "search"
    key(second, "ctrl+alt+space")
    wait_true(second, "document.activeElement.id === 'search'", "the hot key to focus the search")


SHOWN_CARDS = ("Array.from(document.querySelectorAll('#cards .card'))"
               ".filter(c => c.getClientRects().length).map(c => c.querySelector('h2').textContent)")
NOTHING_FOUND = "document.getElementById('no-results').getClientRects().length > 0"


def test_search_shows_only_the_cards_that_match(e2e, start_page):
    page = DesktopPage(e2e, page=start_page)
    page.evaluate("document.getElementById('search').focus(), true")
    cases = [
        ("upoz", ["Upozornenia"], False),
        ("xyz", [], True),
        ("NASTAVENIA vzhlad", ["Nastavenia"], False),  # case and diacritics do not matter
        ("", ["Nastavenia", "Pomocník", "Upozornenia"], False),
    ]
    for typed, cards, nothing in cases:
        key(page, "ctrl+a", "BackSpace")
        if typed:
            page.desktop.xdotool("type", "--delay", "40", typed)
        wait_true(page, f"document.getElementById('search').value === {typed!r}", f"{typed!r} to be typed")
        assert page.evaluate(f"[{SHOWN_CARDS}, {NOTHING_FOUND}]") == [cards, nothing], typed


def test_help_lists_every_shortcut(e2e, start_page):
    page = DesktopPage(e2e, page=start_page)
    key(page, "ctrl+question")
    wait_true(page, "!document.getElementById('help-panel').hidden", "the help to open")
    listed = page.evaluate("Array.from(document.querySelectorAll('#help-panel kbd'), k => k.textContent)")
    for shortcut in ("F10", "F6", "Ctrl+,", "Ctrl+?", "Ctrl+R", "F11", "Ctrl+M", "Ctrl+H", "Ctrl+W", "Ctrl+Q",
                     "Ctrl+Alt+Medzerník"):
        assert shortcut in listed, shortcut


FOCUS_IN_PANEL = ("(() => { const a = document.activeElement, p = document.getElementById('{panel}');"
                  " return [p.contains(a), a.id || a.value || a.textContent]; })()")


@pytest.mark.parametrize("panel, opener", [("settings-panel", "ctrl+comma"), ("help-panel", "ctrl+question")])
def test_tab_stays_in_the_open_dialog(e2e, start_page, panel, opener):
    page = DesktopPage(e2e, page=start_page)
    key(page, opener)
    wait_true(page, f"!document.getElementById('{panel}').hidden", f"{panel} to open")
    where = FOCUS_IN_PANEL.replace("{panel}", panel)
    visited = []
    for press in ["Tab"] * 5 + ["shift+Tab"] * 5:
        key(page, press)
        inside, name = page.evaluate(where)
        assert inside, f"{press} took the focus to {name!r}, behind the dialog (after {visited})"
        visited.append(name)
    if panel == "settings-panel":
        # Round and round its own three stops: the close button, the chosen appearance, the switch.
        assert {"Zavrieť", "system", "hotkey"} <= set(visited), visited


def luminance(rgb: tuple[int, int, int]) -> float:
    def channel(value: int) -> float:
        c = value / 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a: tuple[int, int, int], b: tuple[int, int, int]) -> float:
    high, low = sorted((luminance(a), luminance(b)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def mean_light(image: Image, box: list[float]) -> float:
    """The mean luminance of the button's box: how bright it looks as a whole."""
    left, top, width, height = (round(v) for v in box)
    values = [luminance(image.pixel(x, y)) for x in range(left, left + width) for y in range(top, top + height)]
    return sum(values) / len(values)


def test_in_dark_mode_an_unchosen_radio_button_is_not_brighter_than_the_chosen_one(e2e, start_page):
    page = DesktopPage(e2e, page=start_page)
    page.evaluate("document.querySelector('input[name=appearance][value=dark]').click(), true")
    wait_true(page, SHELL_DARK, "the shell to switch to dark")
    open_settings(page)
    boxes = page.evaluate("Array.from(document.querySelectorAll('input[name=appearance]'), i => {"
                          " const r = i.getBoundingClientRect();"
                          " return [i.value, [r.left, r.top, r.width, r.height]]; })")
    image = wait_until(lambda: (shot := e2e.desktop.pixels(page.window.wid)) and shot, 10, "a screenshot")
    light = {value: mean_light(image, box) for value, box in boxes}
    assert light["light"] <= light["dark"] and light["system"] <= light["dark"], light


def test_the_scroll_bar_starts_below_the_strip(e2e, start_page):
    page = DesktopPage(e2e, page=start_page)
    e2e.desktop.xdotool("windowsize", "--sync", page.window.wid, "900", "560")
    page.window.wait_geometry(lambda g: (g.width, g.height) == (900, 560), 10, "the smallest size")
    # The page scrolls at this size, but not the viewport, whose bar would run up beside the
    # window buttons: the part that scrolls starts below the strip.
    wait_true(page, "innerHeight === 560", "the page to have the window's height")
    scroller = page.evaluate(
        "(() => { const s = Array.from(document.querySelectorAll('body *')).find(e =>"
        " getComputedStyle(e).overflowY === 'auto' && e.scrollHeight > e.clientHeight);"
        " return s ? [s.getBoundingClientRect().top, s.getBoundingClientRect().right] : null; })()")
    assert page.evaluate("document.scrollingElement.scrollHeight <= innerHeight"), "the viewport scrolls"
    assert scroller is not None and scroller[0] >= STRIP_HEIGHT, scroller
    # Its bar is drawn (once the page has painted at the new size): the thumb's grey is in the
    # right edge's column below the strip only.
    thumb = (0x9a, 0xa3, 0xb2)

    def thumb_rows(image: Image, rows: range) -> list[int]:
        return [y for y in rows if contrast(image.pixel(image.width - 6, y), thumb) < 1.1]

    def painted() -> Image | None:
        image = e2e.desktop.pixels(page.window.wid)
        return image if thumb_rows(image, range(STRIP_HEIGHT, image.height)) else None
    image = wait_until(painted, 20, "the scroll bar below the strip")
    assert not thumb_rows(image, range(0, STRIP_HEIGHT)), "the scroll bar reaches into the strip"


@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_failure_page_text_has_a_contrast_of_at_least_4_5(e2e, dark):
    if dark:
        settings = Path(e2e.desktop.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=1\n")
    shell = e2e.launch(e2e.bundle(script=False), LUMVEX_PORT=str(free_port()))
    window = shell.wait_window()

    def text_shown():
        image = e2e.desktop.pixels(window.wid)
        # The text block: from the page's padding to the right, below the strip.
        box = [image.pixel(x, y) for y in range(STRIP_HEIGHT + 10, 200) for x in range(50, 700)]
        background = Counter(box).most_common(1)[0][0]
        ink = max(box, key=lambda p: contrast(p, background))
        return (background, ink) if contrast(ink, background) > 1.5 else None
    background, ink = wait_until(text_shown, 20, "the failure page's text")
    assert (luminance(background) < 0.2) == dark, background
    assert contrast(ink, background) >= 4.5, (ink, background, contrast(ink, background))


def test_the_window_icon_carries_every_size_of_the_bundle(e2e, start_page):
    page = DesktopPage(e2e, page=start_page, icons=True)

    def sizes():
        text = e2e.desktop.tool("xprop", "-len", "100000000", "-id", page.window.wid, "-notype", "_NET_WM_ICON",
                                check=False, timeout=60)
        return sorted({int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", text) if w == h}) or None
    seen: list[int] = []

    def several() -> bool:
        seen[:] = sizes() or []
        return len(seen) > 1
    try:
        wait_until(several, 20, "the window's icons")
    except WaitTimeout:
        pytest.fail(f"the window's icons have the sizes {seen} only")
    found = seen
    bundled = sorted(int(d.name.split("x")[0])
                     for d in (e2e.shell_binary.parents[1] / "share" / "icons" / "hicolor").glob("*x*")
                     if (d / "apps" / f"{APP_ID}.png").exists())
    # 512 x 512 does not fit into one X request beside the others; GDK leaves it out.
    assert bundled and found == [size for size in bundled if size <= 256]


def test_a_notification_names_the_application_icon_and_the_debug_start_line_says_where_it_runs(e2e, start_page):
    bus = SessionBus(e2e.desktop)
    daemon = NotificationDaemon(e2e.desktop, bus, e2e.root / "notifications.log")
    try:
        page = DesktopPage(e2e, page=start_page, shell_env={"G_MESSAGES_DEBUG": "Lumvex"})
        page.evaluate("document.getElementById('send-test-notification').click(), true")
        [sent] = daemon.wait_notifications(1)
        assert sent["icon"] == APP_ID and sent["summary"] == "Lumvex"
    finally:
        daemon.stop()
        bus.close()
    debug = [line for line in page.shell.output().splitlines() if "Lumvex-DEBUG" in line]
    assert debug, page.shell.output()
    assert re.search(r"Lumvex 1\.0\.0 on X11, desktop \S+, WebKitGTK \d+\.\d+\.\d+, data folder "
                     + re.escape(str(e2e.desktop.data_dir)) + ", log "
                     + re.escape(str(e2e.desktop.data_dir / "server.log")), debug[0]), debug[0]


# Another X client that holds Ctrl+Alt+Space (with and without Caps Lock and Num Lock), as a
# desktop's own shortcut would; prints "held" once it does.
HOLD_HOT_KEY = r'''
import ctypes, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(display)
space = x.XKeysymToKeycode(display, 0x20)
for locks in (0, 2, 16, 18):
    x.XGrabKey(display, space, 4 | 8 | locks, root, 1, 1, 1)
x.XSync(display, 0)
print("held", flush=True)
time.sleep(120)
'''


def test_a_session_prints_nothing_but_debug_lines_even_when_the_hot_key_is_taken(e2e, start_page):
    holder = subprocess.Popen([sys.executable, "-c", HOLD_HOT_KEY], env=e2e.desktop.env, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        page = DesktopPage(e2e, page=start_page, shell_env={"G_MESSAGES_DEBUG": "Lumvex"})
        page.evaluate("document.getElementById('hotkey').click(), true")
        wait_until(lambda: "not grabbed" in page.shell.output(), 20, "the shell to try the hot key")
        key(page, "ctrl+q")
        assert page.shell.wait_exit(20) == 0
    finally:
        holder.kill()
        holder.wait(10)
    # Without G_MESSAGES_DEBUG these lines are not printed either: nothing is.
    others = [line for line in page.shell.output().splitlines() if line and "Lumvex-DEBUG" not in line]
    assert others == []
