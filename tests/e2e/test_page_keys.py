"""The keys people press in any web window, through the real shell with real key presses: zoom
(kept across launches), find in the page with the shell's own find bar, printing, the web
inspector in developer mode only, and the right-click menu. Each key goes to the page first and
acts only when the page leaves it."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from lumvex_testkit.navigation import PAGE_REPORTER, BrowserRecorder, NavPage
from lumvex_testkit.processes import free_port
from lumvex_testkit.waiting import WaitTimeout, wait_until

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>keys page</title>
<style>
  html, body { margin: 0; height: 100%; font: 15px sans-serif; background: #f4f4f4; }
  #grid { position: absolute; left: 40px; top: 70px; display: grid; grid-template-columns: repeat(4, 230px);
          grid-auto-rows: 44px; gap: 12px; }
  #grid > * { box-sizing: border-box; width: 230px; height: 44px; margin: 0; border: 1px solid #888;
              background: #fff; color: #000; padding: 10px; }
</style></head>
<body>
<div id="grid">
  <div id="neutral">neutral</div>
  <input id="text" type="text" value="">
  <button id="claim">claim Ctrl+F</button>
  <a id="link" href="https://example.com/linked?from=menu">a link</a>
  <p id="m1">zebra one</p>
  <p id="m2">zebra two</p>
  <p id="m3">zebra three</p>
  <button id="probe">probe</button>
  <button id="print">print</button>
</div>
<script>
""" + PAGE_REPORTER + """  // While claimed, the page handles Ctrl+F itself, as an application with a search of its own.
  let claimed = false;
  document.getElementById('claim').addEventListener('click', function () {
    claimed = !claimed;
    report('claim', {claimed: claimed});
  });
  document.getElementById('probe').addEventListener('click', function () { report('probe'); });
  // The shell's answer to a bridge message.
  window.lxNativeReady = function () { report('native-ready'); };
  // The page's own print: once at the click, then four times more while the page goes on,
  // each time asking the shell over the bridge too.
  document.getElementById('print').addEventListener('click', function () {
    window.print();
    report('print-returned');
    let ticks = 0;
    const timer = setInterval(function () {
      ticks += 1;
      window.webkit.messageHandlers.lumvex.postMessage({type: 'ready'});
      window.print();
      report('tick', {n: ticks});
      if (ticks === 4) clearInterval(timer);
    }, 200);
  });
  document.addEventListener('keydown', function (event) {
    if (!event.ctrlKey) return;
    if (claimed && event.key === 'f') event.preventDefault();
    report('keydown', {key: event.key, claimed: claimed});
  });
  document.getElementById('text').addEventListener('focus', function () { report('focused', {id: 'text'}); });
  document.getElementById('text').addEventListener('input', function (event) {
    report('text', {value: event.target.value});
  });
  document.addEventListener('selectionchange', function () {
    const selection = document.getSelection();
    const node = selection.anchorNode;
    const element = node && (node.nodeType === 1 ? node : node.parentElement);
    report('selection', {text: selection.toString(), id: element ? element.id : null});
  });
  // Zoom changes the width of the viewport in CSS pixels.
  window.addEventListener('resize', function () {
    report('resize', {width: window.innerWidth, height: window.innerHeight});
  });
  reportWhenLoaded();
</script>
</body></html>
"""


def open_page(e2e, port: int | None = None, **env: str | None) -> NavPage:
    port = port or free_port()
    shell = e2e.launch(e2e.bundle(server={"page_html": PAGE}), LUMVEX_PORT=str(port), **env)
    return NavPage(e2e, shell, shell.wait_window(timeout=60), port)


@pytest.fixture
def page(e2e) -> NavPage:
    return open_page(e2e)


def test_zoom_keys_change_the_level_and_it_comes_back_after_a_relaunch(e2e, page):
    full = page.current["width"]
    page.focus_page()

    def zoom(key: str, expected: float) -> None:
        before = len(page.reports("resize"))
        page.key(key)
        width = page.wait_report("resize", after=before)["width"]
        assert abs(width - full / expected) <= 2, f"{key}: {width} CSS pixels wide, {full} at 100 %"

    zoom("ctrl+plus", 1.1)
    zoom("ctrl+plus", 1.25)
    zoom("ctrl+minus", 1.1)
    zoom("ctrl+0", 1.0)
    zoom("ctrl+minus", 0.9)
    # Ctrl with the wheel: up zooms in, down out.
    x, y = page.window.point(600, 500)
    for button, expected in (("4", 1.0), ("4", 1.1), ("5", 1.0), ("4", 1.1)):
        before = len(page.reports("resize"))
        # --sync waits for the pointer to arrive, so it starts a pixel away.
        page.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y),
                             "keydown", "ctrl", "click", button, "keyup", "ctrl")
        width = page.wait_report("resize", after=before)["width"]
        assert abs(width - full / expected) <= 2, f"wheel {button}: {width} CSS pixels wide"

    page.key("ctrl+q")
    assert page.shell.wait_exit(30) == 0
    again = open_page(e2e)
    assert abs(again.current["width"] - full / 1.1) <= 2, "the zoom level is kept across launches"


def test_find_bar_finds_steps_through_matches_and_escape_closes_it(page):
    page.focus_field("text")
    page.key("ctrl+f")
    before = len(page.reports("selection"))
    page.desktop.xdotool("type", "--delay", "60", "zebra")
    # Typed into the find bar, not the page's focused field; the first match is selected.
    assert page.wait_report("selection", after=before, text="zebra")["id"] == "m1"
    for keys, expected in ((["Return"], "m2"), (["Return"], "m3"), (["Return"], "m1"), (["shift+Return"], "m3"),
                           (["shift+Return"], "m2")):
        before = len(page.reports("selection"))
        page.key(*keys)
        page.wait_report("selection", after=before, text="zebra", id=expected)
    assert not page.reports("text"), "the search text went to the page's field"

    # While the bar is open the page gets no keys; once Escape has closed it, it does again.
    page.key("ctrl+a")
    page.key("Escape")
    page.key("ctrl+a")
    page.wait_report("keydown", key="a")
    page.probe()  # a later report: the page has handled every key before it
    assert [r["key"] for r in page.reports("keydown")].count("a") == 1


SHOWN_LABELS = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def labels(node, found):
    try:
        role, states = node.get_role(), node.get_state_set()
    except Exception:
        return
    if role != Atspi.Role.APPLICATION and not states.contains(Atspi.StateType.SHOWING):
        return
    if role == Atspi.Role.LABEL and node.get_name():
        found.append(node.get_name())
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            labels(child, found)

found = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        labels(app, found)
print(json.dumps(found, ensure_ascii=False))
"""


def shown_labels(page: NavPage) -> list[str]:
    """The texts of the shell's labels on screen, as a screen reader reads them."""
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}
    result = subprocess.run(["/usr/bin/python3", "-c", SHOWN_LABELS, str(page.shell.pid)], env=env,
                            capture_output=True, text=True, timeout=30)
    return json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else []


def test_find_bar_counts_the_matches_as_it_steps_and_says_when_nothing_is_found(accessible_page):
    page = accessible_page
    counts = ("z 3", "z 1", "Nenašlo sa")

    def wait_count(expected: str) -> None:
        shown: list[str] = []

        def count():
            shown[:] = [text for text in shown_labels(page) if any(part in text for part in counts)]
            return shown == [expected]
        try:
            wait_until(count, 20, f"the find bar to show {expected!r}", interval=0.2)
        except WaitTimeout:
            raise WaitTimeout(f"the find bar shows {shown}, not {expected!r}") from None

    page.focus_page()
    page.key("ctrl+f")
    page.desktop.xdotool("type", "--delay", "60", "zebra")
    wait_count("1 z 3")
    for keys, expected in ((["Return"], "2 z 3"), (["Return"], "3 z 3"), (["Return"], "1 z 3"),
                           (["shift+Return"], "3 z 3"), (["shift+Return"], "2 z 3")):
        page.key(*keys)
        wait_count(expected)
    page.desktop.xdotool("type", "--delay", "60", " tw")  # only "zebra two"
    wait_count("1 z 1")
    page.desktop.xdotool("type", "--delay", "60", "x")
    wait_count("Nenašlo sa")
    # Emptied, the bar shows no count.
    page.key("shift+Home", "BackSpace")
    wait_until(lambda: not any(any(part in text for part in counts) for text in shown_labels(page)), 20,
               "the count to go with the text")


def test_a_page_that_handles_ctrl_f_itself_keeps_it_and_no_find_bar_opens(page):
    page.click("claim")
    page.wait_report("claim", claimed=True)
    page.focus_field("text")
    page.key("ctrl+f")
    page.wait_report("keydown", key="f", claimed=True)
    # The focus stayed in the page's field: typing reaches it.
    page.desktop.xdotool("type", "--delay", "60", "ab")
    page.wait_report("text", value="ab")


def test_ctrl_p_opens_the_print_dialog_and_escape_closes_it(page):
    page.focus_page()
    page.key("ctrl+p")
    dialog = page.wait_dialog()
    assert '"Tlačiť"' in page.desktop.tool("xprop", "-id", dialog, "WM_NAME")
    transient = page.desktop.tool("xprop", "-id", dialog, "WM_TRANSIENT_FOR")
    assert int(transient.split("#")[-1], 16) == int(page.window.wid), transient
    page.key("Escape")
    page.wait_no_dialog()
    assert page.toplevels() == [page.window.wid]


def test_the_page_runs_on_while_its_print_dialog_is_open_and_asks_for_no_second_one(page):
    """window.print() returns at once; while the dialog is open the page's timer runs, the shell
    answers its bridge messages, and its further requests to print open no second dialog."""
    page.focus_page()
    page.click("print")
    dialog = page.wait_dialog()
    assert '"Tlačiť"' in page.desktop.tool("xprop", "-id", dialog, "WM_NAME")
    page.wait_report("print-returned")
    page.wait_report("tick", n=4)
    wait_until(lambda: len(page.reports("native-ready")) >= 4, 20, "the shell to answer each bridge message")
    assert page.dialogs() == [dialog]
    page.key("Escape")
    page.wait_no_dialog()
    assert page.toplevels() == [page.window.wid]


@pytest.mark.parametrize("how", ["ctrl+q in the dialog", "quit over the session bus"])
def test_a_quit_while_the_print_dialog_is_open_ends_the_shell_cleanly(page, how):
    page.focus_page()
    page.key("ctrl+p")
    page.wait_dialog()
    if how.startswith("ctrl+q"):
        page.key("ctrl+q")
    else:
        page.activate_action("quit")
    assert page.shell.wait_exit(30) == 0, page.shell.output()[-2000:]
    assert "CRITICAL" not in page.shell.output()


WHERE_IS = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def find(node, role, name):
    try:
        states = node.get_state_set()
        if node.get_role() == getattr(Atspi.Role, role) and node.get_name() == name and states.contains(Atspi.StateType.SHOWING):
            return node
    except Exception:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        found = find(child, role, name) if child is not None else None
        if found is not None:
            return found
    return None

desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        node = find(app, sys.argv[2], sys.argv[3])
        if node is not None:
            box = node.get_extents(Atspi.CoordType.SCREEN)
            sensitive = node.get_state_set().contains(Atspi.StateType.SENSITIVE)
            print(json.dumps([box.x + box.width // 2, box.y + box.height // 2, sensitive]))
"""


def click_control(page: NavPage, role: str, name: str) -> None:
    """Clicks a control of the shell's, found by its role (an `Atspi.Role` name: the role's
    display name differs between releases, "push button" on Debian 12 and "button" on 13) and
    name in the accessibility tree, once it can be used."""
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}

    def where():
        result = subprocess.run(["/usr/bin/python3", "-c", WHERE_IS, str(page.shell.pid), role, name], env=env,
                                capture_output=True, text=True, timeout=30)
        found = json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else None
        return found if found and found[2] else None
    x, y, _ = wait_until(where, 20, f"the {role} {name!r}", interval=0.3)
    page.desktop.xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y), "click", "1")


def test_printing_to_a_file_writes_the_pdf_and_the_next_dialog_keeps_the_printer(accessible_page):
    """GTK's "Print to File" printer writes output.pdf into the folder the shell runs in (there is
    no documents folder). The second dialog comes with the printer chosen in the first, so its
    Print button prints at once."""
    page = accessible_page
    pdf = Path(page.desktop.root) / "output.pdf"

    def printed() -> bytes:
        wait_until(lambda: pdf.exists() and pdf.read_bytes().rstrip().endswith(b"%%EOF"), 30, "the PDF to be written")
        data = pdf.read_bytes()
        pdf.unlink()
        return data

    page.focus_page()
    page.key("ctrl+p")
    page.wait_dialog()
    click_control(page, "TABLE_CELL", "Print to File")
    click_control(page, "PUSH_BUTTON", "Print")
    page.wait_no_dialog()
    first = printed()
    assert first.startswith(b"%PDF-") and first.count(b"/Type /Page") >= 1

    page.focus_page()
    page.key("ctrl+p")
    page.wait_dialog()
    click_control(page, "PUSH_BUTTON", "Print")
    page.wait_no_dialog()
    assert printed().startswith(b"%PDF-")


@pytest.mark.parametrize("devtools", [True, False])
def test_ctrl_shift_i_opens_the_inspector_only_in_developer_mode(e2e, devtools):
    page = open_page(e2e, LUMVEX_DEVTOOLS="1" if devtools else None)
    page.focus_page()
    page.key("ctrl+shift+i")
    if devtools:
        # WebKit docks the inspector in the window, below the page, which gets shorter.
        assert page.wait_report("resize", width=page.current["width"])["height"] < page.current["height"]
        return
    # The key went to the page and on to nothing: a later report proves it was handled.
    page.wait_report("keydown", key="I")
    page.probe()
    assert page.toplevels() == [page.window.wid]


# ---------------------------------------------------------------------------------------------
# The right-click menu, read through the accessibility tree as a screen reader reads it

MENU_READER = r"""
import json, sys, time
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

# The items of every menu on screen (a menu's separators as "-"); the application menu is a
# popover of buttons, and no part of this.
def showing_items(node, found, in_menu=False):
    try:
        role, states = node.get_role(), node.get_state_set()
    except Exception:
        return
    showing = states.contains(Atspi.StateType.SHOWING)
    if in_menu and showing and role in (Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM, Atspi.Role.SEPARATOR):
        found.append("-" if role == Atspi.Role.SEPARATOR else node.get_name())
    inside = in_menu or (showing and role in (Atspi.Role.MENU, Atspi.Role.POPUP_MENU))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            showing_items(child, found, inside)

found = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        showing_items(app, found)
print(json.dumps(found))
"""


def open_accessible_page(e2e, **env: str | None) -> NavPage:
    """The page in a shell that publishes its accessibility tree on the accessibility bus."""
    e2e.desktop.start_accessibility_bus()
    return open_page(e2e, NO_AT_BRIDGE=None, **env)


@pytest.fixture
def accessible_page(e2e) -> NavPage:
    return open_accessible_page(e2e)


def menu_items(page: NavPage) -> list[str]:
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}
    result = subprocess.run(["/usr/bin/python3", "-c", MENU_READER, str(page.shell.pid)], env=env,
                            capture_output=True, text=True, timeout=30)
    return json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else []


def right_click(page: NavPage, element: str) -> None:
    x, y, width, height = page.current["rects"][element]
    px, py = page.window.point(int(x + width / 2), int(y + height / 2))
    page.desktop.xdotool("mousemove", str(px + 1), str(py), "mousemove", "--sync", str(px), str(py), "click", "3")


@pytest.mark.parametrize("element, expected", [
    ("link", ["Otvoriť odkaz v prehliadači", "Kopírovať odkaz"]),
    ("text", ["Vystrihnúť", "Kopírovať", "Vložiť", "-", "Vybrať všetko"]),
])
def test_right_click_menu_offers_only_editing_and_link_items_in_slovak(accessible_page, element, expected):
    page = accessible_page
    page.focus_page()
    right_click(page, element)
    wait_until(lambda: menu_items(page) == expected, 20, f"the right-click menu on {element} to read {expected}",
               interval=0.3)
    page.key("Escape")
    wait_until(lambda: menu_items(page) == [], 20, "the menu to close", interval=0.3)


def test_right_click_on_the_page_itself_shows_no_menu_without_developer_mode(accessible_page):
    """Back, Forward, Stop and Reload are all WebKit offers there."""
    page = accessible_page
    page.focus_page()
    right_click(page, "neutral")
    page.probe()  # a later click and report: the right-click has been handled
    assert menu_items(page) == []


def test_inspect_element_is_offered_in_developer_mode(e2e):
    page = open_accessible_page(e2e, LUMVEX_DEVTOOLS="1")
    page.focus_page()
    right_click(page, "link")
    expected = ["Otvoriť odkaz v prehliadači", "Kopírovať odkaz", "-", "Preskúmať prvok"]
    wait_until(lambda: menu_items(page) == expected, 20, "the right-click menu with the inspector's item", interval=0.3)


def test_open_link_in_browser_and_copy_link_act_on_the_link(e2e, accessible_page):
    page = accessible_page
    recorder = BrowserRecorder(e2e.desktop, e2e.root)
    address = "https://example.com/linked?from=menu"
    page.focus_page()
    right_click(page, "link")
    wait_until(lambda: len(menu_items(page)) == 2, 20, "the link's menu", interval=0.3)
    page.key("Down", "Return")
    recorder.wait_for(address)
    right_click(page, "link")
    wait_until(lambda: len(menu_items(page)) == 2, 20, "the link's menu", interval=0.3)
    page.key("Down", "Down", "Return")
    wait_until(lambda: page.desktop.selection_text("CLIPBOARD") == address, 20, "the link in the clipboard")
    assert page.current["load"] == page.probe()["load"], "the page stayed"



SHOWN_ITEMS = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def buttons(node, found):
    try:
        role, states = node.get_role(), node.get_state_set()
    except Exception:
        return
    if states.contains(Atspi.StateType.SHOWING) and role == Atspi.Role.PUSH_BUTTON:
        found[node.get_name()] = node.get_description()
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            buttons(child, found)

found = {}
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        buttons(app, found)
print(json.dumps(found, ensure_ascii=False))
"""


def shown_buttons(page: NavPage) -> dict[str, str]:
    """The shell's buttons on screen, each name with its description."""
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}
    result = subprocess.run(["/usr/bin/python3", "-c", SHOWN_ITEMS, str(page.shell.pid)], env=env,
                            capture_output=True, text=True, timeout=30)
    return json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else {}


@pytest.mark.parametrize("keys, expected", [
    (["Return"], {"O aplikácii Lumvex": "", "Nastavenia…": "Ctrl+,", "Skryť Lumvex": "Ctrl+H",
                  "Ukončiť Lumvex": "Ctrl+Q"}),
    (["Down", "Return"], {"Späť": "Ctrl+Z", "Znova": "Shift+Ctrl+Z", "Vystrihnúť": "Ctrl+X",
                          "Kopírovať": "Ctrl+C", "Vložiť": "Ctrl+V", "Vybrať všetko": "Ctrl+A"}),
    (["Down", "Down", "Down", "Return"], {"Minimalizovať": "Ctrl+M", "Zväčšiť / zmenšiť": "",
                                          "Zavrieť": "Ctrl+W"}),
])
def test_each_menu_item_shows_its_shortcut_beside_it(accessible_page, keys, expected):
    """Read as a screen reader reads them: each item's shortcut is shown beside it and is the
    item's description."""
    page = accessible_page
    page.focus_page()
    page.key("F10", *keys)

    def items():
        shown = shown_buttons(page)
        return {name: shown[name] for name in expected if name in shown}
    wait_until(lambda: items() == expected, 20, f"the menu to show {expected}", interval=0.3)
