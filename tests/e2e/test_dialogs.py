"""The page's script dialogs, the upload file chooser and a link that no program can open, through
the real shell with real key presses. Dialogs are read as a screen reader reads them (the
accessibility tree) and as the window manager sees them (their X11 title)."""
from __future__ import annotations

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from lumvex_testkit.navigation import PAGE_REPORTER, NavPage, write_files
from lumvex_testkit.processes import descendants_of, free_port
from lumvex_testkit.waiting import wait_until

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>dialogs page</title>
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
  <button id="alert">alert</button>
  <button id="confirm">confirm</button>
  <button id="prompt">prompt</button>
  <button id="guard">guard leaving</button>
  <input id="typed" type="file" accept=".png,image/jpeg">
  <input id="untyped" type="file" multiple>
  <input id="extension" type="file" accept=".png">
  <a id="ext" href="https://example.com/private/path?token=s3cret">external link</a>
  <button id="probe">probe</button>
</div>
<script>
""" + PAGE_REPORTER + """  // Markup, an entity and a format directive: shown as they are.
  const MESSAGE = 'Pozor <b>tučné</b> &amp; 100 %s';
  document.getElementById('alert').addEventListener('click', function () {
    alert(MESSAGE);
    report('answer', {dialog: 'alert', value: null});
  });
  document.getElementById('confirm').addEventListener('click', function () {
    report('answer', {dialog: 'confirm', value: confirm(MESSAGE)});
  });
  document.getElementById('prompt').addEventListener('click', function () {
    report('answer', {dialog: 'prompt', value: prompt(MESSAGE, 'predvolený text')});
  });
  document.getElementById('guard').addEventListener('click', function () {
    window.addEventListener('beforeunload', function (event) { event.preventDefault(); event.returnValue = 'x'; });
    report('guarded');
  });
  for (const input of document.querySelectorAll('input[type=file]')) {
    input.addEventListener('change', function () {
      report('files', {input: input.id, files: Array.from(input.files, f => f.name)});
    });
  }
  document.getElementById('probe').addEventListener('click', function () { report('probe'); });
  reportWhenLoaded();
</script>
</body></html>
"""
MESSAGE = "Pozor <b>tučné</b> &amp; 100 %s"

# Every dialog of the shell on screen: its role and title, and the names of its buttons, labels,
# entries' texts and combo boxes (each with its items), in the tree's order.
DIALOG_READER = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

DIALOGS = (Atspi.Role.DIALOG, Atspi.Role.ALERT, Atspi.Role.FILE_CHOOSER)

def walk(node, found):
    try:
        role, states = node.get_role(), node.get_state_set()
    except Exception:
        return
    if not states.contains(Atspi.StateType.SHOWING) and role != Atspi.Role.MENU_ITEM:
        return
    if role == Atspi.Role.PUSH_BUTTON:
        found["buttons"].append(node.get_name())
    elif role == Atspi.Role.LABEL:
        found["labels"].append(node.get_name())
    elif role == Atspi.Role.TEXT:
        # Through the interface's class: newer Atspi has an Accessible.get_text of its own.
        found["entries"].append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
    elif role == Atspi.Role.COMBO_BOX:
        items = []
        def menu_items(n):
            for i in range(n.get_child_count()):
                child = n.get_child_at_index(i)
                if child is None:
                    continue
                if child.get_role() == Atspi.Role.MENU_ITEM:
                    items.append(child.get_name())
                menu_items(child)
        menu_items(node)
        found["combos"].append({"name": node.get_name(), "items": items})
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, found)

dialogs = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_process_id() != int(sys.argv[1]):
        continue
    for j in range(app.get_child_count()):
        window = app.get_child_at_index(j)
        if window is None or window.get_role() not in DIALOGS:
            continue
        if not window.get_state_set().contains(Atspi.StateType.SHOWING):
            continue
        found = {"role": window.get_role_name(), "title": window.get_name(), "buttons": [], "labels": [],
                 "entries": [], "combos": []}
        walk(window, found)
        dialogs.append(found)
print(json.dumps(dialogs, ensure_ascii=False))
"""


def open_page(e2e, **env: str | None) -> NavPage:
    """The page in a shell that publishes its accessibility tree."""
    e2e.desktop.start_accessibility_bus()
    port = free_port()
    shell = e2e.launch(e2e.bundle(server={"page_html": PAGE}), LUMVEX_PORT=str(port), NO_AT_BRIDGE=None, **env)
    return NavPage(e2e, shell, shell.wait_window(timeout=60), port)


@pytest.fixture
def page(e2e) -> NavPage:
    return open_page(e2e)


def dialogs(page: NavPage) -> list[dict]:
    env = {k: v for k, v in page.desktop.env.items() if k != "NO_AT_BRIDGE"}
    result = subprocess.run(["/usr/bin/python3", "-c", DIALOG_READER, str(page.shell.pid)], env=env,
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        print("dialog reader:", result.stderr[-2000:])  # shown with a failure
    return json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else []


def wait_one_dialog(page: NavPage, ready=lambda d: True) -> tuple[str, dict]:
    """The shell's one dialog, once it has the focus and its accessible tree reads as `ready`."""
    wid = page.wait_dialog()
    shown = wait_until(lambda: (lambda d: d[0] if len(d) == 1 and ready(d[0]) else None)(dialogs(page)), 20,
                       "the dialog in the accessibility tree", interval=0.3)
    return wid, shown


def x11_title(page: NavPage, wid: str) -> str:
    return page.desktop.tool("xprop", "-id", wid, "-notype", "_NET_WM_NAME").split(" = ", 1)[1].strip().strip('"')


def transient_for(page: NavPage, wid: str) -> int:
    return int(page.desktop.tool("xprop", "-id", wid, "WM_TRANSIENT_FOR").split("#")[-1], 16)


# ---------------------------------------------------------------------------------------------
# Script dialogs


@pytest.mark.parametrize("kind, buttons", [
    ("alert", ["OK"]),
    ("confirm", ["Zrušiť", "OK"]),
    ("prompt", ["Zrušiť", "OK"]),
])
def test_script_dialogs_are_the_applications_with_slovak_buttons_and_the_pages_plain_text(page, kind, buttons):
    page.click(kind)
    wid, shown = wait_one_dialog(page, lambda d: MESSAGE in d["labels"])
    assert x11_title(page, wid) == "Lumvex"
    assert shown["title"] == "Lumvex"
    assert shown["buttons"] == buttons
    # Modal to the window, which keeps its place.
    assert transient_for(page, wid) == int(page.window.wid)
    assert "_NET_WM_STATE_MODAL" in page.desktop.tool("xprop", "-id", wid, "_NET_WM_STATE")
    assert shown["entries"] == (["predvolený text"] if kind == "prompt" else [])
    page.key("Escape")
    answer = page.wait_report("answer", dialog=kind)
    assert answer["value"] == {"alert": None, "confirm": False, "prompt": None}[kind]
    page.wait_no_dialog()


@pytest.mark.parametrize("kind, keys, typed, expected", [
    ("confirm", ["Return"], None, True),
    ("confirm", ["alt+z"], None, False),  # the Cancel button's mnemonic
    ("prompt", ["Return"], None, "predvolený text"),
    ("prompt", ["ctrl+a"], "nová hodnota", "nová hodnota"),
    ("prompt", ["ctrl+a"], "zrušené", None),
])
def test_the_answer_goes_back_to_the_page(page, kind, keys, typed, expected):
    before = len(page.reports("answer"))
    page.click(kind)
    wait_one_dialog(page)
    page.key(*keys)
    if typed is not None:
        page.desktop.xdotool("type", "--delay", "40", typed)
        wait_until(lambda: dialogs(page) and dialogs(page)[0]["entries"] == [typed], 20, "the typed text",
                   interval=0.3)
        page.key("Return" if expected is not None else "Escape")
    assert page.wait_report("answer", after=before, dialog=kind)["value"] == expected
    page.wait_no_dialog()
    # The page goes on: another dialog opens and answers.
    page.click("alert")
    wait_one_dialog(page)
    page.key("Return")
    page.wait_report("answer", after=before, dialog="alert")


def web_processes(page: NavPage) -> list[int]:
    def name(pid: int) -> str:
        try:
            return Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            return ""
    return [pid for pid in descendants_of(page.shell.pid) if name(pid) == "WebKitWebProces"]


@pytest.mark.parametrize("ends_by", ["web process killed", "quit"])
def test_an_open_dialog_goes_with_the_page_or_the_shell(page, ends_by):
    page.click("confirm")
    wait_one_dialog(page)
    if ends_by == "quit":
        page.activate_action("quit")  # as the menu's item, which the modal dialog keeps from the pointer
        assert page.shell.wait_exit(30) == 0
        return
    [pid] = wait_until(lambda: web_processes(page) or None, 20, "the page's web process")
    os.kill(pid, signal.SIGKILL)
    # The start page comes again; the question of the page that is gone does not stay.
    page.wait_no_dialog()
    page.wait_loaded(after=1)
    assert page.dialogs() == [] and not page.reports("answer")


def test_leaving_a_guarded_page_is_asked_in_slovak_and_staying_keeps_it(page):
    page.click("guard")  # a click: WebKit asks only for a page the user has used
    page.wait_report("guarded")
    page.focus_page()
    page.key("ctrl+r")
    wid, shown = wait_one_dialog(page, lambda d: "Opustiť túto stránku?" in d["labels"])
    assert x11_title(page, wid) == "Lumvex"
    assert shown["buttons"] == ["Zostať na stránke", "Opustiť stránku"]
    page.key("Return")  # staying is the default
    page.wait_no_dialog()
    assert page.probe()["load"] == page.current["load"]

    page.focus_page()
    page.key("ctrl+r")
    wait_one_dialog(page)
    page.key("alt+o")
    page.wait_no_dialog()
    page.wait_loaded(after=1)


# ---------------------------------------------------------------------------------------------
# The upload file chooser (GTK's own, as no portal runs here)

UPLOADS = {"photo.png": "png", "photo.jpeg": "jpeg", "notes.txt": "text"}


# WebKit hands over only the input's MIME types: the ".png" of its `accept` is not in its filter.
@pytest.mark.parametrize("element, title, filters", [
    ("typed", "Vybrať súbor", {"name": "Podporované súbory (image/jpeg)",
                               "items": ["Podporované súbory (image/jpeg)", "Všetky súbory"]}),
    ("untyped", "Vybrať súbory", None),
    # Nothing WebKit could make a filter of: all files, with no list of filters.
    ("extension", "Vybrať súbor", None),
])
def test_upload_chooser_has_a_slovak_title_and_the_inputs_types_as_its_filter(page, e2e, element, title, filters):
    write_files(Path(e2e.desktop.env["HOME"]), UPLOADS)
    page.click(element)
    wid, shown = wait_one_dialog(page, lambda d: "Otvoriť" in d["buttons"])
    assert x11_title(page, wid) == title
    assert {"Zrušiť", "Otvoriť"} <= set(shown["buttons"])
    assert shown["combos"] == ([filters] if filters else []), shown
    page.key("Escape")
    page.wait_no_dialog()


# ---------------------------------------------------------------------------------------------
# A link that no program can open


def test_a_link_no_program_opens_is_logged_without_its_path_and_the_user_is_told(e2e):
    """The fresh HOME sets no browser, and the system's applications have no handler for https."""
    page = open_page(e2e, G_MESSAGES_DEBUG="Lumvex")
    assert not page.desktop.tool("gio", "mime", "x-scheme-handler/https", check=False).count(".desktop")
    page.click("ext")
    wid, shown = wait_one_dialog(page, lambda d: "Odkaz sa nepodarilo otvoriť" in d["labels"])
    assert x11_title(page, wid) == "Lumvex"
    assert shown["buttons"] == ["OK"]
    line = wait_until(lambda: next((l for l in page.shell.output().splitlines() if "link not opened" in l), None), 20,
                      "the log line")
    assert "https://example.com" in line and "no program is set" in line, line
    output = page.shell.output()
    assert "private" not in output and "s3cret" not in output
    page.key("Return")
    page.wait_no_dialog()
    assert page.probe()["load"] == page.current["load"]
