"""The strip across the window's top, as the user and a screen reader meet it: the window buttons
drawn over the page without leaving a patch behind (with and without a compositor), the menu drawn
without a rectangle around it, the strip hidden in full screen until the pointer reaches the top
edge, and every strip button reached from the keyboard and named in Slovak, with the resize zones
out of the accessibility tree. Keys and the pointer are real (xdotool), the accessibility tree is
read through AT-SPI as a screen reader reads it."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from lumvex_testkit.image import Image, changed_box
from lumvex_testkit.navigation import PAGE_REPORTER, NavPage
from lumvex_testkit.processes import free_port
from lumvex_testkit.product import STRIP_HEIGHT
from lumvex_testkit.waiting import wait_until
from lumvex_testkit.x11 import SCREEN_HEIGHT, SCREEN_WIDTH

# A page of one strong colour, with a line of another right along the strip's bottom edge: a patch
# of the window's own background, or a line gone, shows at once. It reports every key, and its
# checkbox makes it handle F6 itself.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>strip page</title>
<style>
  html, body { margin: 0; height: 100%; background: #2f6fb0; font: 15px sans-serif; overflow: hidden; }
  #line { position: fixed; left: 0; right: 0; top: 43px; height: 1px; background: #ffd000; }
  #neutral, #probe, #claim { position: absolute; top: 400px; width: 160px; height: 40px; background: #fff; }
  #neutral { left: 40px; } #probe { left: 240px; } #claim { left: 440px; }
</style></head>
<body>
<div id="line"></div>
<div id="neutral">neutral</div>
<button id="probe">probe</button>
<input id="claim" type="checkbox">
<script>
""" + PAGE_REPORTER + """  document.getElementById('probe').addEventListener('click', function () { report('probe'); });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'F6' && document.getElementById('claim').checked) event.preventDefault();
    report('keydown', {key: event.key});
  });
  document.addEventListener('mousedown', function (event) { report('mousedown', {x: event.clientX, y: event.clientY}); });
  reportWhenLoaded();
</script>
</body></html>
"""
PAGE_BLUE = (0x2F, 0x6F, 0xB0)
# The right end of the strip, where the menu button and the window buttons are.
BUTTONS_WIDTH = 320


def open_page(e2e, accessible: bool = False, decoration_layout: str | None = None) -> NavPage:
    if decoration_layout:
        # The desktop's own choice of window buttons and their side, as GNOME or KDE hand it to GTK.
        settings = Path(e2e.desktop.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "settings.ini").write_text(f"[Settings]\ngtk-decoration-layout={decoration_layout}\n")
    if accessible:
        e2e.desktop.start_accessibility_bus()
    port = free_port()
    env = {"NO_AT_BRIDGE": None} if accessible else {}
    shell = e2e.launch(e2e.bundle(server={"page_html": PAGE}), LUMVEX_PORT=str(port), **env)
    page = NavPage(e2e, shell, shell.wait_window(timeout=60), port)
    wait_until(lambda: page.window.opacity() is None, 20, "the window to be fully shown")
    return page


def move_pointer(page: NavPage, dx: int, dy: int) -> None:
    """To a point of the window; --sync waits for the pointer to arrive, so it starts a pixel away."""
    x, y = page.window.point(dx, dy)
    page.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y))


def shot(page: NavPage) -> Image:
    return page.desktop.pixels(page.window.wid)


def crop(image: Image, box: tuple[int, int, int, int]) -> Image:
    x0, y0, x1, y1 = box
    rows = [image.data[(y * image.width + x0) * 3:(y * image.width + x1) * 3] for y in range(y0, y1)]
    return Image(x1 - x0, y1 - y0, b"".join(rows))


def settled(page: NavPage, box: tuple[int, int, int, int]) -> Image:
    """The area once two screenshots in a row agree (a hover's fade has ended)."""
    last: list[Image] = []

    def same_twice() -> Image | None:
        now = crop(shot(page), box)
        agreed = now if last and last[-1].data == now.data else None
        last.append(now)
        return agreed
    return wait_until(same_twice, 10, "the window to stop changing", interval=0.2)


def dark(pixel: tuple[int, int, int]) -> bool:
    """A button's symbol: far darker than the page's blue."""
    return sum(pixel) < 200


def button_centres(strip: Image) -> list[int]:
    """The x of each button symbol in an image of the strip's right end, from left to right."""
    columns = [x for x in range(strip.width) if any(dark(strip.pixel(x, y)) for y in range(8, STRIP_HEIGHT - 8))]
    groups: list[list[int]] = []
    for x in columns:
        if groups and x - groups[-1][-1] <= 3:
            groups[-1].append(x)
        else:
            groups.append([x])
    return [(g[0] + g[-1]) // 2 for g in groups]


def strip_drawn(page: NavPage, width: int) -> bool:
    """Whether a button symbol is on screen in the strip's right end."""
    image = crop(shot(page), (width - BUTTONS_WIDTH, 0, width, STRIP_HEIGHT))
    return image.count(dark, (0, 0, image.width, image.height)) > 0


@pytest.mark.parametrize("compositor", [pytest.param(False, id="no-compositor"),
                                        pytest.param(True, id="picom", marks=pytest.mark.compositor)])
def test_hovering_the_window_buttons_leaves_the_strip_as_it_was(e2e, compositor):
    page = open_page(e2e)
    width = page.window.geometry().width
    box = (width - BUTTONS_WIDTH, 0, width, STRIP_HEIGHT + 16)
    move_pointer(page, 500, 300)
    before = settled(page, box)
    centres = button_centres(before)
    assert len(centres) == 4, f"the menu button and three window buttons, found symbols at {centres}"
    # The line under the strip is the page's own, drawn through the strip.
    assert before.pixel(10, STRIP_HEIGHT - 1) == (0xFF, 0xD0, 0x00)

    for x in centres:
        move_pointer(page, width - BUTTONS_WIDTH + x, STRIP_HEIGHT // 2)
        # The hover is drawn: something in the strip changed.
        wait_until(lambda: crop(shot(page), box).data != before.data, 10, f"the hover of the button at {x}",
                   interval=0.2)
    move_pointer(page, 500, 300)
    # Everything back as it was: the page behind every button, the line along the bottom.
    wait_until(lambda: crop(shot(page), box).data == before.data, 10,
               "the strip to look as before the hover, with no patch behind the buttons", interval=0.3)


@pytest.mark.parametrize("compositor", [pytest.param(False, id="no-compositor"),
                                        pytest.param(True, id="picom", marks=pytest.mark.compositor)])
def test_the_open_menu_has_no_rectangle_around_it_and_leaves_nothing_when_closed(e2e, compositor):
    page = open_page(e2e)
    width = page.window.geometry().width
    box = (width - 600, 0, width, 500)
    page.focus_page()
    move_pointer(page, 300, 600)
    before = settled(page, box)
    page.key("F10")
    below = (0, STRIP_HEIGHT, before.width, before.height)

    def menu_box() -> tuple[int, int, int, int] | None:
        now = crop(shot(page), box)
        found = changed_box(crop(before, below), crop(now, below), step=1)
        return (found, now) if found and found[3] - found[1] > 100 else None
    (x0, y0, x1, y1), opened = wait_until(menu_box, 10, "the menu to open", interval=0.2)
    y0, y1 = y0 + STRIP_HEIGHT, y1 + STRIP_HEIGHT
    # The popover is a rounded box with its arrow at the top: the corners of everything it
    # changed are still the page's. A rectangle of the window's background around it fills them.
    corners = [(x0, y0), (x1 - 1, y0), (x0, y1 - 1), (x1 - 1, y1 - 1)]
    assert [opened.pixel(x, y) for x, y in corners] == [PAGE_BLUE] * 4, \
        f"the corners of the menu's area {(x0, y0, x1, y1)} are the page's"

    page.key("Escape")
    wait_until(lambda: crop(shot(page), box).data == before.data, 10, "the page to look as before the menu",
               interval=0.3)


def test_full_screen_hides_the_strip_and_the_top_edge_brings_it_back(e2e):
    page = open_page(e2e)
    page.focus_page()
    page.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in page.window.state(), 10, "full screen")
    page.window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT), 10,
                              "the window to fill the screen")
    move_pointer(page, 500, 300)
    wait_until(lambda: not strip_drawn(page, SCREEN_WIDTH), 10, "the strip to go in full screen", interval=0.2)
    # Gone, not only undrawn: where the close button was, the click is the page's.
    clicks = len(page.reports("mousedown"))
    page.window.click(SCREEN_WIDTH - 20, STRIP_HEIGHT // 2)
    assert page.wait_report("mousedown", after=clicks)["y"] == STRIP_HEIGHT // 2
    assert page.shell.running()

    # The pointer at the very top brings it back; on the page again, it goes.
    move_pointer(page, SCREEN_WIDTH // 2, 0)
    wait_until(lambda: strip_drawn(page, SCREEN_WIDTH), 10, "the strip at the top edge", interval=0.2)
    move_pointer(page, 500, 300)
    wait_until(lambda: not strip_drawn(page, SCREEN_WIDTH), 10, "the strip to go again", interval=0.2)

    # The menu opens from the strip, which stays while the menu is open.
    page.key("F10")
    wait_until(lambda: strip_drawn(page, SCREEN_WIDTH), 10, "the strip with the menu", interval=0.2)
    page.key("Escape")
    wait_until(lambda: not strip_drawn(page, SCREEN_WIDTH), 10, "the strip to go with the menu", interval=0.2)

    # Out of full screen, it is there wherever the pointer is.
    page.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in page.window.state(), 10, "full screen to end")
    width = page.window.wait_geometry(lambda g: g.width < SCREEN_WIDTH, 10, "the window's own frame").width
    wait_until(lambda: strip_drawn(page, width), 10, "the strip back after full screen", interval=0.2)


# ---------------------------------------------------------------------------------------------
# The strip through the accessibility tree

STRIP_READER = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

BUTTONS = (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON)
found = {"buttons": {}, "focused": None, "empty_panels": 0, "menu_open": False}

def walk(node, in_page=False):
    try:
        role, states, name = node.get_role(), node.get_state_set(), node.get_name()
        count = node.get_child_count()
    except Exception:
        return
    showing = states.contains(Atspi.StateType.SHOWING)
    in_page = in_page or role == Atspi.Role.DOCUMENT_WEB
    if states.contains(Atspi.StateType.FOCUSED) and not in_page and role in BUTTONS:  # the shell's own
        found["focused"] = name
    if showing and role in BUTTONS:
        found["buttons"][name] = "toggle" if role == Atspi.Role.TOGGLE_BUTTON else "push"
        if name == "Lumvex":  # the menu's first item
            found["menu_open"] = True
    # What a screen reader would walk through and find nothing in: an unnamed panel, empty.
    if role == Atspi.Role.PANEL and not name and count == 0:
        found["empty_panels"] += 1
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, in_page)

desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        walk(app)
print(json.dumps(found, ensure_ascii=False))
"""

STRIP_BUTTONS = {"Ponuka": "toggle", "Minimalizovať": "push", "Maximalizovať": "push", "Zavrieť": "push"}


def read_strip(page: NavPage) -> dict:
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}
    result = subprocess.run(["/usr/bin/python3", "-c", STRIP_READER, str(page.shell.pid)], env=env,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def wait_focused(page: NavPage, name: str | None) -> dict:
    return wait_until(lambda: (tree := read_strip(page))["focused"] == name and tree, 20,
                      f"the focus on {name!r}", interval=0.3)


@pytest.mark.parametrize("layout, expected", [
    (None, STRIP_BUTTONS),
    # Buttons on the left, in another order, one left out.
    ("close,maximize:", {name: STRIP_BUTTONS[name] for name in ("Ponuka", "Maximalizovať", "Zavrieť")}),
])
def test_strip_buttons_are_named_in_slovak_and_the_resize_zones_are_not_in_the_tree(e2e, layout, expected):
    """The desktop here is English (LANG=C.UTF-8): GTK's own names would be English."""
    page = open_page(e2e, accessible=True, decoration_layout=layout)
    tree = wait_until(lambda: (t := read_strip(page))["buttons"] and t, 20, "the tree")
    shown = {name: role for name, role in tree["buttons"].items() if name not in ("probe", "claim")}
    assert shown == expected, tree
    assert tree["empty_panels"] == 0, "the resize zones show as empty unnamed panels"

    # Maximised, the maximise button restores, and says so.
    e2e.desktop.tool("wmctrl", "-i", "-r", page.window.wid, "-b", "add,maximized_vert,maximized_horz")
    wait_until(lambda: "Obnoviť" in read_strip(page)["buttons"], 20, "the restore button", interval=0.3)
    assert "Maximalizovať" not in read_strip(page)["buttons"]


def test_the_keyboard_reaches_every_strip_button_and_goes_back_to_the_page(e2e):
    page = open_page(e2e, accessible=True)
    page.focus_page()

    # F6 goes to the page first: a page that handles it keeps it.
    page.click("claim")
    page.key("F6")
    page.wait_report("keydown", key="F6")
    page.probe()
    assert read_strip(page)["focused"] is None
    page.click("claim")
    page.probe()

    # Left to the shell, F6 moves into the strip; Tab and the arrows go from button to button.
    page.key("F6")
    wait_focused(page, "Ponuka")
    for key, name in [("Tab", "Minimalizovať"), ("Right", "Maximalizovať"), ("Tab", "Zavrieť"),
                      ("shift+Tab", "Maximalizovať")]:
        page.key(key)
        wait_focused(page, name)
    # Enter maximises; the button becomes "Obnoviť" and keeps the focus, and restores.
    page.key("Return")
    wait_until(page.window.maximized, 10, "the window to be maximised")
    wait_focused(page, "Obnoviť")
    page.key("Return")
    wait_until(lambda: not page.window.maximized(), 10, "the window to be restored")
    wait_focused(page, "Maximalizovať")

    # Escape goes back to the page, which gets the next key.
    page.key("Escape")
    wait_until(lambda: read_strip(page)["focused"] != "Maximalizovať", 20, "the focus to leave the strip",
               interval=0.3)
    page.key("x")
    page.wait_report("keydown", key="x")

    # The menu opens from its button, and Escape brings the focus back to it; F6 to the page.
    page.key("F6")
    wait_focused(page, "Ponuka")
    page.key("Return")
    wait_until(lambda: read_strip(page)["menu_open"], 20, "the menu to open", interval=0.3)
    page.key("Escape")
    wait_until(lambda: not read_strip(page)["menu_open"], 20, "the menu to close", interval=0.3)
    wait_focused(page, "Ponuka")
    page.key("F6")
    wait_until(lambda: read_strip(page)["focused"] != "Ponuka", 20, "the focus to leave the strip", interval=0.3)
    page.key("y")
    page.wait_report("keydown", key="y")

    # A click on a strip button never takes the focus from the page.
    width = page.window.geometry().width
    strip = crop(shot(page), (width - BUTTONS_WIDTH, 0, width, STRIP_HEIGHT))
    maximise = button_centres(strip)[2]
    page.window.click(width - BUTTONS_WIDTH + maximise, STRIP_HEIGHT // 2)
    wait_until(page.window.maximized, 10, "the window to be maximised by the click")
    page.key("z")
    page.wait_report("keydown", key="z")
