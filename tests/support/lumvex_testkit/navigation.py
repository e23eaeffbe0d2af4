"""Support for the navigation, new-window, file chooser and menu tests: a page that reports to its
server, a recorder that stands in for the desktop's default browser, and helpers to drive both.

The page is served by the bundle's fake server (its `page_html`); everything the page reports
reaches that server as a request under /e2e/ and so lands in the test's record file.
"""
from __future__ import annotations

import json
import re
import subprocess
import stat
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from .image import Image
from .product import APP_ID
from .waiting import wait_until
from .world import E2E, Shell
from .x11 import Window, X11Desktop

# A scheme that no desktop knows; the recorder is registered for it so that a request the shell
# wrongly hands over would be seen.
CUSTOM_SCHEME = "lumvex-test"
APPLICATION_ID = APP_ID
APPLICATION_PATH = "/org/lumvex/Lumvex"

# Placeholders are filled in here, before the fake server sees the page; the page avoids the
# fake server's own {name}/{port}/{pid} placeholders.
PAGE_TEMPLATE = """<!doctype html>
<html><head><meta charset="utf-8"><title>navigation page</title>
<style>
  html, body { margin: 0; height: 100%; font: 15px sans-serif; background: #f4f4f4; }
  #grid { position: absolute; left: 40px; top: 70px; width: 1000px; display: grid;
          grid-template-columns: repeat(4, 230px); grid-auto-rows: 44px; gap: 12px; }
  #grid > * { box-sizing: border-box; width: 230px; height: 44px; display: block; margin: 0;
              border: 1px solid #888; background: #fff; color: #000; text-decoration: none; padding: 10px; }
  #frames { position: absolute; left: 40px; top: 480px; width: 400px; height: 120px; }
  #frames iframe { width: 380px; height: 100px; }
</style></head>
<body>
<div id="grid">
  <a id="ext" href="https://example.com/">external https</a>
  <a id="localhost" href="http://localhost:@@PORT@@/?via=localhost">localhost</a>
  <a id="other" href="http://127.0.0.1:@@OTHER_PORT@@/?from=lumvex">127.0.0.1 other port</a>
  <a id="step" href="/?step=2">same server, step 2</a>
  <button id="frame">add frame</button>
  <button id="probe">probe</button>
  <div id="neutral">neutral</div>
  <span></span>
  <a id="blank-local" target="_blank" href="http://127.0.0.1:@@PORT@@/?blank=local">_blank local</a>
  <a id="blank-mailto" target="_blank" href="mailto:someone@example.com">_blank mailto</a>
  <a id="blank-file" target="_blank" href="file:///etc/passwd">_blank file</a>
  <a id="blank-custom" target="_blank" href="@@SCHEME@@://blank-custom/">_blank custom</a>
  <a id="blank-script" target="_blank" href="javascript:void(0)">_blank javascript</a>
  <button id="open-local">open local</button>
  <button id="open-custom">open custom</button>
  <button id="open-empty">open nothing</button>
  <input id="text" type="text" value="">
  <button id="claim">claim shortcuts</button>
  <input id="single" type="file">
  <input id="multiple" type="file" multiple>
  <a id="flood" href="/?flood=1">page that floods</a>
  <a id="downloads" href="/?download=1">page that downloads</a>
  <button id="download-again">download again</button>
</div>
<div id="frames"></div>
<script>
  // One id per document: a report with the id of an earlier load proves the page survived.
  const LOAD = Math.random().toString(36).slice(2);
  function report(kind, data) {
    const payload = Object.assign({load: LOAD, search: location.search}, data || {});
    // keepalive: a report survives a navigation that the reported event leads to (a key the page
    // leaves to the menu's Reload).
    return fetch('/e2e/' + kind + '?d=' + encodeURIComponent(JSON.stringify(payload)),
                 {cache: 'no-store', keepalive: true});
  }
  function frameState() {
    const frame = document.querySelector('#frames iframe');
    if (!frame) return null;
    try {
      return frame.contentDocument ? frame.contentDocument.URL : 'inaccessible';
    } catch (e) {
      return 'inaccessible';
    }
  }
  window.lxOpenSettings = function () { report('settings'); };
  window.lxOpenHelp = function () { report('help'); };
  document.getElementById('frame').addEventListener('click', function () {
    const frame = document.createElement('iframe');
    frame.src = 'http://example.org/framed';
    document.getElementById('frames').appendChild(frame);
  });
  document.getElementById('probe').addEventListener('click', function () {
    report('probe', {frame: frameState()});
  });
  document.getElementById('open-local').addEventListener('click', function () {
    window.open('http://127.0.0.1:' + location.port + '/?opened=local');
  });
  document.getElementById('open-custom').addEventListener('click', function () {
    window.open('@@SCHEME@@://opened-custom/');
  });
  document.getElementById('open-empty').addEventListener('click', function () { window.open(); });
  // A download that a script starts: a link with `download`, clicked by the script.
  function download(name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['saved as ' + name + '\\n'], {type: 'text/plain'}));
    link.download = name;
    document.body.appendChild(link);
    link.click();
  }
  document.getElementById('download-again').addEventListener('click', function () {
    download('report-2.txt');
    report('download-again');
  });
  // Without any input: frames of other hosts, then changes of address to other hosts.
  function flood() {
    for (let i = 0; i < 20; i++) {
      const frame = document.createElement('iframe');
      frame.src = 'http://example.org/flood-frame-' + i;
      document.getElementById('frames').appendChild(frame);
    }
    let changes = 0;
    const timer = setInterval(function () {
      if (changes === 20) {
        clearInterval(timer);
        report('flooded');
        return;
      }
      location.href = 'http://example.net/flood-' + changes++;
    }, 20);
  }
  for (const input of document.querySelectorAll('input[type=file]')) {
    input.addEventListener('change', async function () {
      const files = [];
      for (const file of input.files) files.push({name: file.name, size: file.size, text: await file.text()});
      fetch('/e2e/files', {method: 'POST', body: JSON.stringify({load: LOAD, input: input.id, event: 'change',
                                                                 files: files})});
    });
    input.addEventListener('cancel', function () {
      fetch('/e2e/files', {method: 'POST', body: JSON.stringify({load: LOAD, input: input.id, event: 'cancel',
                                                                 files: Array.from(input.files, f => f.name)})});
    });
  }
  // Every key with Control is reported; while claimed, the page handles them itself
  // (preventDefault), as an editor with shortcuts of its own does.
  let claimed = false;
  document.getElementById('claim').addEventListener('click', function () {
    claimed = !claimed;
    report('claim', {claimed: claimed});
  });
  document.addEventListener('keydown', function (event) {
    if (!event.ctrlKey) return;
    if (claimed) event.preventDefault();
    report('keydown', {key: event.key, claimed: claimed});
  });
  document.getElementById('text').addEventListener('focus', function () {
    report('focused', {id: 'text'});
  });
  document.getElementById('text').addEventListener('input', function (event) {
    report('text', {value: event.target.value});
  });
  window.addEventListener('load', function () {
    requestAnimationFrame(function () {
      const rects = {};
      for (const element of document.querySelectorAll('[id]')) {
        const r = element.getBoundingClientRect();
        rects[element.id] = [r.left, r.top, r.width, r.height];
      }
      report('loaded', {rects: rects});
      if (location.search === '?flood=1') flood();
      if (location.search === '?download=1') download('report-1.txt');
    });
  });
</script>
</body></html>
"""

# The script that the end-to-end tests' own pages start with: `report(kind, data)` sends the test's
# server a record of the page's (tagged with this load of the page), and `reportWhenLoaded()` one
# record, once the page has drawn, of where each element with an id is and of the view's size.
PAGE_REPORTER = """
  const LOAD = Math.random().toString(36).slice(2);
  function report(kind, data) {
    const payload = Object.assign({load: LOAD, search: location.search}, data || {});
    return fetch('/e2e/' + kind + '?d=' + encodeURIComponent(JSON.stringify(payload)),
                 {cache: 'no-store', keepalive: true});
  }
  function reportWhenLoaded() {
    window.addEventListener('load', function () {
      requestAnimationFrame(function () {
        const rects = {};
        for (const element of document.querySelectorAll('[id]')) {
          const r = element.getBoundingClientRect();
          rects[element.id] = [r.left, r.top, r.width, r.height];
        }
        report('loaded', {rects: rects, width: window.innerWidth, height: window.innerHeight});
      });
    });
  }
"""



def page_html(port: int, other_port: int) -> str:
    return (PAGE_TEMPLATE.replace("@@PORT@@", str(port)).replace("@@OTHER_PORT@@", str(other_port))
            .replace("@@SCHEME@@", CUSTOM_SCHEME))


# ---------------------------------------------------------------------------------------------
# The default browser, replaced by a recorder


RECORDER_TYPES = [
    "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
    # Never meant to be handed over; registered so that a wrong hand-over is recorded.
    f"x-scheme-handler/{CUSTOM_SCHEME}", "x-scheme-handler/file", "text/plain",
]


class BrowserRecorder:
    """A desktop application registered in the test's own XDG folders as the handler for web
    addresses (and for a few types the shell must never hand over); every address it is started
    with is appended to a file."""

    def __init__(self, desktop: X11Desktop, root: Path):
        self.desktop = desktop
        self.log = root / "opened-addresses.txt"
        script = root / "record-address.sh"
        script.write_text(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{self.log}"; done\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        env = desktop.env
        applications = Path(env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Address recorder\nNoDisplay=true\n"
            f"Exec={script} %u\nMimeType={';'.join(RECORDER_TYPES)};\n")
        config = Path(env["XDG_CONFIG_HOME"])
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{t}=recorder.desktop\n" for t in RECORDER_TYPES))

    def addresses(self) -> list[str]:
        return self.log.read_text().splitlines() if self.log.exists() else []

    def wait_for(self, address: str, timeout: float = 20) -> list[str]:
        return wait_until(lambda: self.addresses() if address in self.addresses() else None, timeout,
                          f"{address} to be handed to the default browser")

    def open_through_desktop(self, address: str) -> None:
        """Opens an address the way any program on this desktop would (GIO's default handler)."""
        self.desktop.tool("gio", "open", address)


# ---------------------------------------------------------------------------------------------
# The page in the shell's window


class NavPage:
    """The test page as shown in the shell's window, on the shell's own server."""

    def __init__(self, e2e: E2E, shell: Shell, window: Window, port: int):
        self.e2e, self.shell, self.window, self.port = e2e, shell, window, port
        self.desktop = e2e.desktop
        self.current = self.wait_loaded()

    # -- what the page reported

    def reports(self, kind: str) -> list[dict]:
        found = []
        for request in self.e2e.records.requests(f"/e2e/{kind}", name="bundled", port=self.port):
            query = parse_qs(urlsplit(request["path"]).query)
            found.append(json.loads(query["d"][0]))
        return found

    def posted_files(self) -> list[dict]:
        return [json.loads(r["body"]) for r in self.e2e.records.requests("/e2e/files", name="bundled", port=self.port)
                if r["method"] == "POST"]

    def wait_report(self, kind: str, timeout: float = 20, after: int = 0, **match) -> dict:
        """The first report of `kind` beyond the first `after` ones whose fields match."""
        def found():
            hits = [r for r in self.reports(kind)[after:] if all(r.get(k) == v for k, v in match.items())]
            return hits[0] if hits else None
        return wait_until(found, timeout, f"the page to report {kind} {match or ''}")

    def wait_loaded(self, search: str = "", after: int = 0, timeout: float = 40) -> dict:
        """The 'loaded' report of a new document (beyond `after` earlier ones) with that query."""
        loaded = self.wait_report("loaded", timeout=timeout, after=after, search=search)
        self.current = loaded
        return loaded

    def page_gets(self, path_with_query: str) -> list[dict]:
        return [r for r in self.e2e.records.requests(name="bundled", port=self.port)
                if r["method"] == "GET" and r["path"] == path_with_query]

    # -- input

    def click(self, element: str) -> None:
        x, y, width, height = self.current["rects"][element]
        self.window.click(int(x + width / 2), int(y + height / 2))

    def focus_field(self, element: str) -> None:
        """Clicks a text field and waits until the page has focused it. WebKit may deliver keys
        typed right after a click before the click itself (mouse events wait for the page's next
        frame, keys do not), so typing starts only once the click has landed."""
        before = len(self.reports("focused"))
        self.click(element)
        self.wait_report("focused", after=before, id=element)

    def focus_page(self) -> None:
        """Activates the window and puts the keyboard focus into the web view."""
        self.window.activate()
        self.click("neutral")

    def key(self, *keys: str) -> None:
        self.desktop.xdotool("key", "--clearmodifiers", *keys)

    def probe(self) -> dict:
        """Asks the page (by a click) for its state; the answer names the document that gave it."""
        before = len(self.reports("probe"))
        self.click("probe")
        return self.wait_report("probe", after=before)

    # -- windows

    def shell_windows(self) -> dict[str, str]:
        """Visible windows of the shell's process, each with its _NET_WM_WINDOW_TYPE (NORMAL,
        DIALOG, TOOLTIP, COMBO...; "" when unset)."""
        ids = self.desktop.xdotool("search", "--onlyvisible", "--pid", str(self.shell.pid), check=False).split()
        types = {}
        for wid in ids:
            out = self.desktop.tool("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False)
            match = re.search(r"_NET_WM_WINDOW_TYPE_(\w+)", out)
            types[wid] = match.group(1) if match else ""
        return types

    def toplevels(self) -> list[str]:
        """The shell's visible windows that the window manager manages as windows (tooltips and
        completion pop-ups left out)."""
        return sorted(w for w, t in self.shell_windows().items() if t in ("NORMAL", "DIALOG", "UTILITY", ""))

    def wait_dialog(self, timeout: float = 20) -> str:
        """A dialog of the shell, once it is shown and has the focus."""
        def dialog():
            found = [w for w, t in self.shell_windows().items() if t == "DIALOG"]
            return found[0] if found and self.desktop.active_window() == found[0] else None
        return wait_until(dialog, timeout, "a dialog of the shell to open and take the focus", interval=0.1)

    def dialogs(self) -> list[str]:
        return [w for w, t in self.shell_windows().items() if t == "DIALOG"]

    def wait_no_dialog(self, timeout: float = 20) -> None:
        wait_until(lambda: "DIALOG" not in self.shell_windows().values(), timeout, "the dialog to close")

    def move_below_controls(self, wid: str) -> None:
        """Moves another window (a dialog) down so that it no longer covers the page's controls."""
        top = self.window.geometry().y + 400
        self.desktop.xdotool("windowmove", "--sync", wid, "0", str(top), check=False)
        wait_until(lambda: Window(self.desktop, wid, 0).geometry().y >= top, 10, "the dialog to move aside")

    def state(self) -> set[str]:
        return self.window.state()

    # -- the application's actions, as the menu invokes them

    def activate_action(self, action: str) -> None:
        """Activates an application action (app.<action>) over the session bus: the same action that
        the menu item and its accelerator invoke, but reachable while the window has no focus."""
        self.desktop.tool("gdbus", "call", "--session", "--dest", APPLICATION_ID, "--object-path", APPLICATION_PATH,
                          "--method", "org.gtk.Actions.Activate", action, "@av []", "@a{sv} {}")


def write_files(folder: Path, files: dict[str, str]) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (folder / name).write_text(text, encoding="utf-8")


def is_minimised(state: set[str]) -> bool:
    return "_NET_WM_STATE_HIDDEN" in state


# ---------------------------------------------------------------------------------------------
# GTK's own file chooser (what GtkFileChooserNative shows when no portal is present)


def selection_pixels(desktop: X11Desktop, wid: str) -> int:
    """How many (sampled) pixels of the window show the theme's selection blue."""
    # The kit's reader expects 8-bit samples; this ImageMagick writes 16-bit PPM unless told.
    result = subprocess.run(["import", "-display", desktop.display, "-window", wid, "-depth", "8", "ppm:-"],
                            env=desktop.env, capture_output=True, timeout=30, check=True)
    image = Image.from_ppm(result.stdout)
    return image.count(lambda p: p[2] > 150 and p[2] - p[0] > 80, (0, 0, image.width, image.height))


# One highlighted row of the file list is about 930 x 22 pixels, sampled every second pixel.
ROW_PIXELS = 2500


def choose_all_in_home(page: NavPage, dialog: str) -> None:
    """In the open chooser: go to the home folder (Alt+Home), select all that the chooser lets
    one select (Ctrl+A) and accept. Typing a folder into the location entry instead races with the
    entry's completion, which can swallow the Return."""
    before = selection_pixels(page.desktop, dialog)
    page.key("alt+Home")
    # The chooser shows the folder with its first file selected.
    wait_until(lambda: selection_pixels(page.desktop, dialog) > before + ROW_PIXELS, 20,
               "the chooser to show the home folder with a file selected", interval=0.2)
    page.key("ctrl+a", "Return")
