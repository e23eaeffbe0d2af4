"""Drives the start page in a real WebKitGTK web view, as the desktop shell does.

Run under an X server: page_driver.py URL. Prints one JSON report on stdout with what
the page posted to the "lumvex" handler and what it showed after each page callback.
The callbacks are sent with the shell's exact script texts.
"""

import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

DEADLINE = 15.0


def pump_until(condition, deadline=DEADLINE):
    context = GLib.MainContext.default()
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError("condition not met within %.0f s" % deadline)
        context.iteration(False) or time.sleep(0.005)


class Page:
    def __init__(self, url, with_bridge):
        self.messages = []
        manager = WebKit2.UserContentManager()
        if with_bridge:
            manager.connect("script-message-received::lumvex", self._on_message)
            manager.register_script_message_handler("lumvex")
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.window = Gtk.Window()
        self.window.set_default_size(1000, 760)
        self.window.add(self.view)
        self.window.show_all()
        self.loaded = False
        self.view.connect("load-changed", self._on_load)
        self.view.load_uri(url)
        pump_until(lambda: self.loaded)

    def _on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.loaded = True

    def _on_message(self, _manager, result):
        self.messages.append(json.loads(result.get_js_value().to_json(0)))

    def run(self, script):
        """Evaluates script in the page and returns its value read back as JSON."""
        box = {}

        def done(view, result):
            try:
                value = view.evaluate_javascript_finish(result)
                box["value"] = json.loads(value.to_json(0) or "null") if not value.is_undefined() else None
            except GLib.Error as error:
                box["error"] = error.message

        self.view.evaluate_javascript(script, -1, None, None, None, done)
        pump_until(lambda: box)
        if "error" in box:
            raise RuntimeError("script failed: %s: %s" % (script, box["error"]))
        return box["value"]

    def wait_messages(self, count):
        pump_until(lambda: len(self.messages) >= count)
        return list(self.messages)


STATE = """(function () {
  function shown(id) { var e = document.getElementById(id); return !e.hidden && !e.closest('[hidden]'); }
  var interactive = Array.prototype.filter.call(
    document.querySelectorAll('a, button, input, select, textarea, label, [tabindex]'),
    function (e) { var r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; });
  return {
    status: document.getElementById('bridge-status-text').textContent,
    settings: shown('settings-panel'),
    help: shown('help-panel'),
    helpText: document.getElementById('help-panel').textContent.replace(/\\s+/g, ' '),
    focus: document.activeElement ? document.activeElement.id : null,
    selection: [document.getElementById('search').selectionStart, document.getElementById('search').selectionEnd],
    toasts: Array.prototype.map.call(document.querySelectorAll('#toasts .toast:not(.leaving)'), function (t) {
      return { title: t.querySelector('.toast-title').textContent,
               text: t.querySelector('.toast-text').textContent,
               elements: t.querySelectorAll('*').length };
    }),
    theme: document.documentElement.getAttribute('data-theme'),
    hotkeyDisabled: document.getElementById('hotkey').disabled,
    topmostControl: Math.min.apply(null, interactive.map(function (e) { return e.getBoundingClientRect().top; }))
  };
})()"""


def fallback_script(title, text):
    # The shell's form: fixed beginning, compact JSON array, closing parenthesis.
    return "window.lxNotifyFallback&&lxNotifyFallback.apply(null," + json.dumps(
        [title, text], ensure_ascii=False, separators=(",", ":")) + ")"


def main():
    url = sys.argv[1]
    report = {}

    page = Page(url, with_bridge=True)
    report["first_messages"] = page.wait_messages(1)
    report["before_ready"] = page.run(STATE)
    page.run("window.lxNativeReady&&lxNativeReady()")
    report["after_ready"] = page.run(STATE)

    page.run("window.lxOpenSettings&&lxOpenSettings()")
    report["settings"] = page.run(STATE)
    mark = len(page.messages)
    page.run("document.querySelector('input[name=appearance][value=dark]').click()")
    page.run("document.querySelector('input[name=appearance][value=light]').click()")
    page.run("document.querySelector('input[name=appearance][value=system]').click()")
    page.run("document.getElementById('hotkey').click()")
    page.run("document.getElementById('hotkey').click()")
    report["settings_messages"] = page.wait_messages(mark + 5)[mark:]

    page.run("window.lxOpenHelp&&lxOpenHelp()")
    report["help"] = page.run(STATE)

    page.run("document.getElementById('search').value = 'abc'")
    page.run("window.lxFocusSearch&&lxFocusSearch()")
    report["focused"] = page.run(STATE)

    mark = len(page.messages)
    page.run("document.getElementById('send-test-notification').click()")
    report["notify_messages"] = page.wait_messages(mark + 1)[mark:]

    page.run(fallback_script('<b>Pozor</b> "úvodzovky" \\', "riadok 1\nriadok 2 – ščťžô 🇸🇰"))
    page.run(fallback_script("Druhé", ""))
    report["toasts"] = page.run(STATE)["toasts"]
    started = time.monotonic()
    pump_until(lambda: not page.run(STATE)["toasts"], deadline=20)
    report["toasts_gone_after"] = time.monotonic() - started

    plain = Page(url, with_bridge=False)
    report["plain"] = plain.run(STATE)
    plain.run("document.getElementById('send-test-notification').click()")
    report["plain_toasts"] = plain.run(STATE)["toasts"]

    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    main()
