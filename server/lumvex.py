#!/usr/bin/env python3
"""Lumvex: the web application that the desktop shell shows.

Serves the start page and a small JSON control interface over HTTP on
127.0.0.1, at the port given in the environment variable LUMVEX_PORT.
Standard library only, so that any python3 interpreter can run it.

    LUMVEX_PORT=8777 python3 lumvex.py [--no-browser]

Without --no-browser the start page is opened in the default browser
(standalone use); the desktop shell always passes --no-browser, and a pipe
named by LUMVEX_LIFELINE_FD whose end of file stops the server once the
shell is gone.
"""

import argparse
import datetime
import errno
import fcntl
import html
import io
import json
import os
import re
import selectors
import signal
import socket
import socketserver
import stat
import struct
import sys
import threading
import time
import webbrowser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Stamped by the build; the shell takes this server only when it equals its own version.
VERSION = "@LUMVEX_VERSION@"
APP_NAME = "Lumvex"
BIND_ADDRESS = "127.0.0.1"
PORT_VARIABLE = "LUMVEX_PORT"
# Set by the desktop shell: the descriptor of a pipe's read end whose write end only the shell
# holds. End of file there means the shell has ended, however it ended (even killed or
# crashed), and the server stops as on SIGTERM. Started by hand, without it, nothing is watched.
LIFELINE_VARIABLE = "LUMVEX_LIFELINE_FD"
# The control endpoints take tiny bodies ("{}"); anything bigger is refused unread.
MAX_BODY_BYTES = 64 * 1024
# Each connection ends this long after it was accepted, whatever the client does: an idle
# client, or one that trickles its request a byte at a time, cannot hold on to a worker.
CONNECTION_SECONDS = 10
# Connections served at once, each by a thread of its own; while all are busy, new connections
# are closed at once.
MAX_CONNECTIONS = 32
# Connections the kernel holds for acceptance meanwhile.
LISTEN_BACKLOG = 64
TOAST_SECONDS = 6


# --------------------------------------------------------------------------- log

# What clients make the server write (a line per request, refused ones included; a dropped or
# timed-out connection; the busy note) is bounded in three ways, so that no number of requests
# fills the disk: each line is cut short, lines beyond a steady rate are only counted, and once a
# run has written its budget no more of them are written at all. Lines about the server itself
# (its start, its stop and why, the lifeline, its own errors) are always written.
REQUEST_TEXT_CHARS = 120  # the longest request data (a path, a client's error) in a line, escapes included
REQUEST_LINES_PER_SECOND = 10
REQUEST_LINES_BURST = 100  # written at once before the steady rate applies
# What one run writes before request lines stop: half the size above which the shell moves the
# log aside at its next launch. A log is then never more than one and a half times that size,
# besides the server's own few lines, however many requests its runs were sent.
LOG_BUDGET_BYTES = 500_000
# Request lines left out by the rate are reported at most this often.
LEFT_OUT_REPORT_SECONDS = 10

_log_lock = threading.Lock()


def _printable(text, limit=REQUEST_TEXT_CHARS):
    """Request data made safe for a one-line log: no control characters, at most `limit`
    characters (escapes included) and "..." when cut."""
    out = []
    length = 0
    for ch in text:
        code = ord(ch)
        if 0x20 <= code < 0x7F:
            piece = ch
        elif code <= 0xFF:
            piece = "\\x%02x" % code
        else:
            piece = "\\u%04x" % code if code <= 0xFFFF else "\\U%08x" % code
        if length + len(piece) > limit:
            out.append("...")
            break
        out.append(piece)
        length += len(piece)
    return "".join(out)


def _line(text):
    """One line of the log: a local timestamp, the text, the end of line."""
    stamp = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    return "%s %s\n" % (stamp, text)


def _write(lines):
    """Writes lines and flushes them at once; their size in bytes. Called with the lock held."""
    try:
        sys.stdout.write("".join(lines))
        sys.stdout.flush()
    except (OSError, ValueError):
        pass  # a lost log must never take a request down with it
    return sum(len(line.encode("utf-8", "replace")) for line in lines)


class RequestLog:
    """Counts what the run has written and holds request lines to their rate and its budget."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self.written = 0  # bytes of every line of this run
        self._tokens = float(REQUEST_LINES_BURST)
        self._refilled = clock()
        self._left_out = 0
        self._left_out_reported = clock()
        self._closed = False

    def server_line(self, text):
        with _log_lock:
            self.written += _write([_line(text)])

    def request_line(self, text):
        with _log_lock:
            if self._closed:
                return
            now = self._clock()
            self._tokens = min(float(REQUEST_LINES_BURST),
                               self._tokens + (now - self._refilled) * REQUEST_LINES_PER_SECOND)
            self._refilled = now
            if self._tokens < 1:
                self._left_out += 1
                return
            self._tokens -= 1
            lines = [_line(text)]
            if self._left_out and now - self._left_out_reported >= LEFT_OUT_REPORT_SECONDS:
                lines.insert(0, self._left_out_line(now))
            if self.written + sum(len(line.encode("utf-8", "replace")) for line in lines) > LOG_BUDGET_BYTES:
                self._closed = True
                lines = [_line("no more request lines in this run: %d bytes written, the limit is %d; "
                               "starts, stops and errors are still written" % (self.written, LOG_BUDGET_BYTES))]
            self.written += _write(lines)

    def flush_left_out(self):
        """Reports request lines left out since the last report (at the server's stop)."""
        with _log_lock:
            if self._left_out and not self._closed:
                self.written += _write([self._left_out_line(self._clock())])

    def _left_out_line(self, now):
        line = _line("%d request lines left out (more than %d a second)" % (self._left_out, REQUEST_LINES_PER_SECOND))
        self._left_out = 0
        self._left_out_reported = now
        return line


_log = RequestLog()


def log_line(text):
    """A line about the server itself: always written."""
    _log.server_line(text)


def log_request_line(text):
    """A line that a client caused: written within the rate and the run's budget."""
    _log.request_line(text)


# ----------------------------------------------------------------------- the page

START_PAGE = r"""<!DOCTYPE html>
<html lang="sk">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lumvex</title>
<style>
:root {
  /* Each colour has its light and dark value; the desktop's choice, or the page's own in
     data-theme, picks one. */
  color-scheme: light dark;
  --bg: light-dark(#f4f5f8, #16181d);
  --band: light-dark(rgba(244, 245, 248, 0.86), rgba(22, 24, 29, 0.86));
  --surface: light-dark(#ffffff, #1f232a);
  --surface-2: light-dark(#eef0f4, #272c35);
  --text: light-dark(#1c2230, #e7eaf0);
  --muted: light-dark(#5e6779, #9aa3b2);
  --border: light-dark(#dde1e8, #323843);
  --accent: light-dark(#3563e9, #6d93ff);
  --accent-hover: light-dark(#2a52c9, #86a6ff);
  --accent-text: light-dark(#ffffff, #0d1220);
  --focus: light-dark(rgba(53, 99, 233, 0.35), rgba(109, 147, 255, 0.4));
  --ok: light-dark(#1f9d55, #3ecf7d);
  --idle: light-dark(#9aa3b2, #6b7382);
  --backdrop: light-dark(rgba(20, 24, 33, 0.28), rgba(0, 0, 0, 0.45));
  --shadow-near: light-dark(rgba(16, 24, 40, 0.05), rgba(0, 0, 0, 0.3));
  --shadow-far: light-dark(rgba(16, 24, 40, 0.07), rgba(0, 0, 0, 0.35));
  --shadow: 0 1px 2px var(--shadow-near), 0 8px 24px var(--shadow-far);
}
:root[data-theme="light"] { color-scheme: light; }
:root[data-theme="dark"] { color-scheme: dark; }
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  background: var(--bg);
  color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Cantarell, Ubuntu, "Noto Sans", sans-serif;
  -webkit-font-smoothing: antialiased;
}
/* The window lays its drag strip and window buttons over the top 44 px:
   only a quiet title lives there, nothing that takes clicks. */
.titlebar {
  position: fixed; top: 0; left: 0; right: 0; height: 44px; z-index: 5;
  display: flex; align-items: center; justify-content: center;
  background: var(--band);
  border-bottom: 1px solid var(--border);
  -webkit-backdrop-filter: blur(12px); backdrop-filter: blur(12px);
  color: var(--muted); font-size: 13px; font-weight: 600; letter-spacing: 0.02em;
  pointer-events: none; user-select: none; -webkit-user-select: none;
}
.content { max-width: 880px; margin: 0 auto; padding: 84px 32px 48px; }
.status {
  display: inline-flex; align-items: center; gap: 8px; margin: 0 0 18px;
  padding: 4px 12px; border-radius: 999px;
  background: var(--surface-2); color: var(--muted); font-size: 12.5px;
}
.status .dot { width: 8px; height: 8px; border-radius: 50%; background: var(--idle); }
.status[data-state="connected"] .dot { background: var(--ok); }
h1 { margin: 0 0 6px; font-size: 30px; line-height: 1.2; font-weight: 700; letter-spacing: -0.01em; }
.lead { margin: 0 0 26px; color: var(--muted); }
.search-box { position: relative; margin-bottom: 28px; }
.search-box svg {
  position: absolute; left: 16px; top: 50%; width: 18px; height: 18px;
  transform: translateY(-50%); color: var(--muted); pointer-events: none;
}
#search {
  width: 100%; padding: 13px 16px 13px 46px;
  border: 1px solid var(--border); border-radius: 12px;
  background: var(--surface); color: var(--text); font: inherit; font-size: 16px;
  box-shadow: var(--shadow); outline: none;
}
#search:focus { border-color: var(--accent); box-shadow: 0 0 0 4px var(--focus); }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(240px, 1fr)); gap: 16px; }
.card {
  display: flex; flex-direction: column; gap: 8px; padding: 20px;
  background: var(--surface); border: 1px solid var(--border); border-radius: 14px;
  box-shadow: var(--shadow);
}
.card h2 { margin: 0; font-size: 17px; }
.card p { margin: 0 0 8px; color: var(--muted); flex: 1; }
.no-results { color: var(--muted); text-align: center; padding: 24px 0; }
button {
  font: inherit; font-size: 14px; cursor: pointer;
  padding: 8px 14px; border-radius: 9px;
  border: 1px solid var(--border); background: var(--surface-2); color: var(--text);
}
button:hover { border-color: var(--accent); }
button:focus-visible, input:focus-visible { outline: none; box-shadow: 0 0 0 4px var(--focus); }
button.primary { background: var(--accent); border-color: var(--accent); color: var(--accent-text); }
button.primary:hover { background: var(--accent-hover); }
.card button { align-self: flex-start; }
footer { text-align: center; color: var(--muted); font-size: 12px; padding: 0 0 24px; }
/* Panels sit below the 44 px band so that nothing of theirs is under the window's strip. */
.overlay {
  position: fixed; top: 44px; left: 0; right: 0; bottom: 0; z-index: 10;
  display: flex; align-items: flex-start; justify-content: center;
  padding: 48px 16px 16px; background: var(--backdrop);
}
.overlay[hidden] { display: none; }
.panel {
  width: min(520px, 100%); max-height: calc(100vh - 120px); overflow: auto;
  background: var(--surface); color: var(--text);
  border: 1px solid var(--border); border-radius: 16px; box-shadow: var(--shadow);
  padding: 22px 24px 24px;
}
.panel[hidden] { display: none; }
.panel header { display: flex; align-items: center; justify-content: space-between; margin-bottom: 14px; }
.panel h2 { margin: 0; font-size: 19px; }
fieldset { border: 0; margin: 0 0 18px; padding: 0; }
legend { font-weight: 600; margin-bottom: 8px; padding: 0; }
.segmented { display: flex; gap: 6px; flex-wrap: wrap; }
.segmented label {
  display: inline-flex; align-items: center; gap: 8px; cursor: pointer;
  padding: 8px 14px; border: 1px solid var(--border); border-radius: 9px; background: var(--surface-2);
}
.segmented input { accent-color: var(--accent); margin: 0; }
.switch-row {
  display: flex; align-items: center; justify-content: space-between; gap: 16px;
  padding-top: 16px; border-top: 1px solid var(--border);
}
.switch-row label { font-weight: 600; cursor: pointer; }
.hint { display: block; font-weight: 400; color: var(--muted); font-size: 13px; }
.switch {
  appearance: none; -webkit-appearance: none; flex: none; margin: 0; cursor: pointer;
  width: 44px; height: 26px; border-radius: 13px; position: relative;
  background: var(--idle); transition: background 0.15s;
}
.switch::after {
  content: ""; position: absolute; top: 3px; left: 3px; width: 20px; height: 20px;
  border-radius: 50%; background: #fff; transition: transform 0.15s;
}
.switch:checked { background: var(--accent); }
.switch:checked::after { transform: translateX(18px); }
.switch:disabled { opacity: 0.5; cursor: default; }
.help-list { margin: 10px 0 0; padding: 0; list-style: none; }
.help-list li { display: flex; align-items: baseline; gap: 12px; padding: 7px 0; border-bottom: 1px solid var(--border); }
.help-list li:last-child { border-bottom: 0; }
kbd {
  font: 12.5px/1.6 ui-monospace, "DejaVu Sans Mono", monospace; white-space: nowrap;
  padding: 1px 7px; border: 1px solid var(--border); border-radius: 6px; background: var(--surface-2);
}
.help-list kbd { min-width: 170px; text-align: center; }
.toasts {
  position: fixed; right: 20px; bottom: 20px; z-index: 20;
  display: flex; flex-direction: column; align-items: flex-end; gap: 10px;
  pointer-events: none;
}
.toast {
  width: 320px; max-width: calc(100vw - 40px); pointer-events: auto; cursor: pointer;
  padding: 12px 16px; border-radius: 12px; border: 1px solid var(--border);
  background: var(--surface); color: var(--text); box-shadow: var(--shadow);
  transition: opacity 0.25s, transform 0.25s;
  overflow-wrap: anywhere; white-space: pre-line;
}
.toast.leaving { opacity: 0; transform: translateY(8px); }
.toast-title { display: block; font-weight: 600; }
.toast-title:empty, .toast-text:empty { display: none; }
.toast-text { margin: 2px 0 0; color: var(--muted); }
.sr-only { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
</style>
</head>
<body>
<div class="titlebar">Lumvex</div>

<main class="content">
  <p class="status" id="bridge-status" data-state="none"><span class="dot"></span><span id="bridge-status-text"></span></p>
  <h1>Vitajte v aplikácii Lumvex</h1>
  <p class="lead">Aplikácia beží priamo na vašom počítači.</p>

  <div class="search-box">
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><circle cx="11" cy="11" r="7"></circle><path d="M20 20l-3.5-3.5"></path></svg>
    <label for="search" class="sr-only">Hľadať</label>
    <input id="search" type="search" placeholder="Hľadať…" autocomplete="off" spellcheck="false">
  </div>

  <section class="cards" id="cards">
    <article class="card" data-keywords="nastavenia vzhľad svetlý tmavý systém klávesová skratka">
      <h2>Nastavenia</h2>
      <p>Vzhľad aplikácie a klávesová skratka na vyhľadávanie.</p>
      <button type="button" id="open-settings">Otvoriť nastavenia</button>
    </article>
    <article class="card" data-keywords="pomocník pomoc klávesové skratky">
      <h2>Pomocník</h2>
      <p>Klávesové skratky a krátky návod.</p>
      <button type="button" id="open-help">Otvoriť pomocníka</button>
    </article>
    <article class="card" data-keywords="upozornenia upozornenie oznámenie test">
      <h2>Upozornenia</h2>
      <p>Pošle skúšobné upozornenie na pracovnú plochu.</p>
      <button type="button" class="primary" id="send-test-notification">Poslať skúšobné upozornenie</button>
    </article>
  </section>
  <p class="no-results" id="no-results" hidden>Nič sa nenašlo.</p>
</main>

<footer>Lumvex __LUMVEX_PAGE_VERSION__</footer>

<div class="overlay" id="overlay" hidden>
  <section class="panel" id="settings-panel" role="dialog" aria-modal="true" aria-labelledby="settings-title" hidden>
    <header>
      <h2 id="settings-title">Nastavenia</h2>
      <button type="button" class="close-panel">Zavrieť</button>
    </header>
    <fieldset>
      <legend>Vzhľad</legend>
      <div class="segmented">
        <label><input type="radio" name="appearance" value="light"> Svetlý</label>
        <label><input type="radio" name="appearance" value="dark"> Tmavý</label>
        <label><input type="radio" name="appearance" value="system" checked> Podľa systému</label>
      </div>
    </fieldset>
    <div class="switch-row">
      <label for="hotkey">Klávesová skratka Ctrl+Alt+Medzerník
        <span class="hint" id="hotkey-hint">Prenesie okno dopredu a presunie kurzor do vyhľadávania.</span>
      </label>
      <input type="checkbox" class="switch" id="hotkey" role="switch">
    </div>
  </section>

  <section class="panel" id="help-panel" role="dialog" aria-modal="true" aria-labelledby="help-title" hidden>
    <header>
      <h2 id="help-title">Pomocník</h2>
      <button type="button" class="close-panel">Zavrieť</button>
    </header>
    <p>Lumvex je aplikácia, ktorá beží na vašom počítači. Vyhľadávacie pole hore na stránke filtruje ponuku.
       Vzhľad a klávesovú skratku zmeníte v nastaveniach.</p>
    <ul class="help-list">
      <li><kbd>Ctrl+,</kbd><span>nastavenia</span></li>
      <li><kbd>Ctrl+R</kbd><span>načítať znova</span></li>
      <li><kbd>Ctrl+Q</kbd><span>ukončiť</span></li>
      <li><kbd>Ctrl+Alt+Medzerník</kbd><span>vyhľadávanie (keď je skratka zapnutá v nastaveniach)</span></li>
    </ul>
  </section>
</div>

<div class="toasts" id="toasts" role="status" aria-live="polite"></div>

<script>
(function () {
  "use strict";

  var TOAST_MS = __LUMVEX_TOAST_MS__;
  var MAX_TOASTS = 5;

  var bridge = null;
  try {
    bridge = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumvex) || null;
  } catch (e) {
    bridge = null;
  }

  function post(message) {
    if (!bridge) { return false; }
    try { bridge.postMessage(message); return true; } catch (e) { return false; }
  }

  function remember(key, value) {
    try { window.sessionStorage.setItem("lumvex." + key, value); } catch (e) { /* storage off */ }
  }
  function recall(key) {
    try { return window.sessionStorage.getItem("lumvex." + key); } catch (e) { return null; }
  }

  var statusBox = document.getElementById("bridge-status");
  var statusText = document.getElementById("bridge-status-text");
  function setStatus(state, text) {
    statusBox.setAttribute("data-state", state);
    statusText.textContent = text;
  }

  /* Search: filters the cards; case and diacritics do not matter. */
  var search = document.getElementById("search");
  var cards = Array.prototype.slice.call(document.querySelectorAll("#cards .card"));
  var noResults = document.getElementById("no-results");
  function fold(text) {
    return String(text).toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  }
  function filterCards() {
    var words = fold(search.value).split(/\s+/).filter(Boolean);
    var shown = 0;
    cards.forEach(function (card) {
      var hay = fold(card.textContent + " " + (card.getAttribute("data-keywords") || ""));
      var match = words.every(function (w) { return hay.indexOf(w) !== -1; });
      card.hidden = !match;
      if (match) { shown += 1; }
    });
    noResults.hidden = shown !== 0;
  }
  search.addEventListener("input", filterCards);

  /* Panels. */
  var overlay = document.getElementById("overlay");
  var settingsPanel = document.getElementById("settings-panel");
  var helpPanel = document.getElementById("help-panel");
  var returnFocus = null;
  function closePanels() {
    if (overlay.hidden) { return; }
    overlay.hidden = true;
    settingsPanel.hidden = true;
    helpPanel.hidden = true;
    if (returnFocus && document.contains(returnFocus)) { returnFocus.focus(); }
    returnFocus = null;
  }
  function openPanel(panel) {
    if (overlay.hidden) { returnFocus = document.activeElement; }
    settingsPanel.hidden = panel !== settingsPanel;
    helpPanel.hidden = panel !== helpPanel;
    overlay.hidden = false;
    var first = panel.querySelector("input:checked") || panel.querySelector("input, button");
    if (first) { first.focus(); }
  }
  overlay.addEventListener("click", function (event) {
    if (event.target === overlay) { closePanels(); }
  });
  Array.prototype.forEach.call(document.querySelectorAll(".close-panel"), function (button) {
    button.addEventListener("click", closePanels);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && !overlay.hidden) { event.preventDefault(); closePanels(); }
  });
  document.getElementById("open-settings").addEventListener("click", function () { window.lxOpenSettings(); });
  document.getElementById("open-help").addEventListener("click", function () { window.lxOpenHelp(); });

  /* Appearance: applied to the page at once (so it works in a plain browser too)
     and handed to the desktop shell, which switches the whole application. */
  function applyTheme(mode) {
    if (mode === "light" || mode === "dark") {
      document.documentElement.setAttribute("data-theme", mode);
    } else {
      document.documentElement.removeAttribute("data-theme");
    }
  }
  var appearanceInputs = Array.prototype.slice.call(document.querySelectorAll('input[name="appearance"]'));
  appearanceInputs.forEach(function (input) {
    input.addEventListener("change", function () {
      if (!input.checked) { return; }
      applyTheme(input.value);
      remember("appearance", input.value);
      post({ type: "appearance", mode: input.value });
    });
  });

  /* Hot key: only the desktop shell can register it. */
  var hotkey = document.getElementById("hotkey");
  hotkey.addEventListener("change", function () {
    remember("hotkey", hotkey.checked ? "on" : "off");
    post({ type: "hotkey", on: hotkey.checked });
  });

  /* In-page notifications: text only, several stacked, each leaves on its own. */
  var toasts = document.getElementById("toasts");
  function dismiss(toast) {
    if (toast.classList.contains("leaving")) { return; }
    toast.classList.add("leaving");
    setTimeout(function () { if (toast.parentNode) { toast.parentNode.removeChild(toast); } }, 300);
  }
  function showToast(title, text) {
    var toast = document.createElement("div");
    toast.className = "toast";
    var titleNode = document.createElement("strong");
    titleNode.className = "toast-title";
    titleNode.textContent = title;
    var textNode = document.createElement("p");
    textNode.className = "toast-text";
    textNode.textContent = text;
    toast.appendChild(titleNode);
    toast.appendChild(textNode);
    toast.addEventListener("click", function () { dismiss(toast); });
    toasts.appendChild(toast);
    var live = toasts.querySelectorAll(".toast:not(.leaving)");
    for (var i = 0; i < live.length - MAX_TOASTS; i += 1) { dismiss(live[i]); }
    setTimeout(function () { dismiss(toast); }, TOAST_MS);
    return toast;
  }

  var TEST_TITLE = "Lumvex";
  var TEST_TEXT = "Toto je skúšobné upozornenie.";
  document.getElementById("send-test-notification").addEventListener("click", function () {
    if (!post({ type: "notify", title: TEST_TITLE, text: TEST_TEXT })) {
      window.lxNotifyFallback(TEST_TITLE, TEST_TEXT);
    }
  });

  /* The functions the desktop shell calls. They must be properties of window. */
  window.lxNativeReady = function () {
    setStatus("connected", "Desktopový mostík je pripojený");
  };
  window.lxFocusSearch = function () {
    closePanels();
    search.focus();
    search.select();
  };
  window.lxOpenSettings = function () {
    openPanel(settingsPanel);
  };
  window.lxOpenHelp = function () {
    openPanel(helpPanel);
  };
  window.lxNotifyFallback = function (title, text) {
    showToast(title == null ? "" : String(title), text == null ? "" : String(text));
  };

  /* A reload keeps the choices the shell still holds; nothing is sent again for them. */
  var savedAppearance = recall("appearance");
  if (savedAppearance === "light" || savedAppearance === "dark" || savedAppearance === "system") {
    appearanceInputs.forEach(function (input) { input.checked = input.value === savedAppearance; });
    applyTheme(savedAppearance);
  }
  hotkey.checked = recall("hotkey") === "on";

  if (bridge) {
    setStatus("waiting", "Pripája sa desktopový mostík…");
    post({ type: "ready" });
  } else {
    setStatus("none", "bez desktopového mostíka");
    hotkey.disabled = true;
    document.getElementById("hotkey-hint").textContent = "Dostupné iba v desktopovej aplikácii.";
  }
})();
</script>
</body>
</html>
"""


def render_start_page():
    page = START_PAGE.replace("__LUMVEX_PAGE_VERSION__", html.escape(VERSION))
    page = page.replace("__LUMVEX_TOAST_MS__", str(TOAST_SECONDS * 1000))
    return page.encode("utf-8")


# ------------------------------------------------------------- a connection's owner

# Asked of the kernel's socket diagnostics (inet_diag over NETLINK_SOCK_DIAG): one socket,
# looked up by its four addresses and ports.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 0x1
NLMSG_ERROR = 0x2
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
ALL_TCP_STATES = 0xFFFFFFFF
_NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
_DIAG_REQUEST = struct.Struct("=BBBBI")  # family, protocol, extensions, padding, states
_DIAG_MESSAGE = struct.Struct("=BBBB")  # family, state, timer, retransmissions
_DIAG_SOCKET_ID_SIZE = 48  # ports, source and destination addresses, interface, cookie
_DIAG_MESSAGE_TAIL = struct.Struct("=IIIII")  # expiry, receive queue, send queue, uid, inode
# The kernel answers at once; a question to it never waits longer than this.
DIAGNOSTICS_SECONDS = 0.2
# Where the diagnostics cannot be had (a sandbox may forbid them): the kernel's text tables.
PROC_TCP_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


class _CannotAsk(Exception):
    """The socket diagnostics gave no answer to go by."""


def _mapped_ipv6(ipv4_address):
    """An IPv4 address as the 16 bytes of its IPv4-mapped IPv6 form (::ffff:a.b.c.d)."""
    return b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ipv4_address)


def _diag_socket_id(source, destination):
    """inet_diag_sockid for the IPv4 endpoints `source` and `destination` ((address, port))."""
    return (struct.pack("!HH", source[1], destination[1])
            + socket.inet_aton(source[0]).ljust(16, b"\0") + socket.inet_aton(destination[0]).ljust(16, b"\0")
            + struct.pack("=III", 0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE))


def _owner_from_diagnostics(source, destination):
    """(uid, inode) of the TCP socket whose own end is `source` and whose other end is
    `destination`, from the socket diagnostics; None when the kernel has no such socket.
    Raises _CannotAsk when it cannot be asked or its answer is unusable."""
    socket_id = _diag_socket_id(source, destination)
    body = _DIAG_REQUEST.pack(socket.AF_INET, socket.IPPROTO_TCP, 0, 0, ALL_TCP_STATES) + socket_id
    sequence = 1
    message = _NLMSG_HEADER.pack(_NLMSG_HEADER.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST,
                                 sequence, 0) + body
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as diag:
            diag.settimeout(DIAGNOSTICS_SECONDS)
            diag.sendto(message, (0, 0))
            answer = diag.recv(8192)
    except (OSError, AttributeError) as error:  # AttributeError: no AF_NETLINK on this platform
        raise _CannotAsk(str(error)) from error
    if len(answer) < _NLMSG_HEADER.size:
        raise _CannotAsk("a short answer")
    length, kind, _flags, answered, _port = _NLMSG_HEADER.unpack_from(answer)
    if answered != sequence or not _NLMSG_HEADER.size <= length <= len(answer):
        raise _CannotAsk("an answer to another question")
    if kind == NLMSG_ERROR:
        if length < _NLMSG_HEADER.size + 4:
            raise _CannotAsk("a short error")
        error = -struct.unpack_from("=i", answer, _NLMSG_HEADER.size)[0]
        if error == errno.ENOENT:
            return None  # no such socket: its process has closed it and it is gone
        raise _CannotAsk(os.strerror(error))
    tail_at = _NLMSG_HEADER.size + _DIAG_MESSAGE.size + _DIAG_SOCKET_ID_SIZE
    if kind != SOCK_DIAG_BY_FAMILY or length < tail_at + _DIAG_MESSAGE_TAIL.size:
        raise _CannotAsk("an answer of another kind")
    # The ports and addresses (not the interface and cookie, which the kernel fills in) must be
    # those asked for; an IPv6 socket connected over IPv4 (dual stack) lists them mapped.
    family = _DIAG_MESSAGE.unpack_from(answer, _NLMSG_HEADER.size)[0]
    if family == socket.AF_INET6:
        socket_id = (socket_id[:4] + _mapped_ipv6(source[0]) + _mapped_ipv6(destination[0]))
    if answer[_NLMSG_HEADER.size + _DIAG_MESSAGE.size:][:36] != socket_id[:36]:
        raise _CannotAsk("an answer about another socket")
    _expires, _rqueue, _wqueue, uid, inode = _DIAG_MESSAGE_TAIL.unpack_from(answer, tail_at)
    return uid, inode


def _table_address(text):
    """The 16 bytes of an address as /proc/net/tcp(6) prints it: 32-bit words in hexadecimal,
    each in host byte order; an IPv4 address in its IPv4-mapped form. None when malformed."""
    if len(text) not in (8, 32):
        return None
    try:
        words = [int(text[at:at + 8], 16) for at in range(0, len(text), 8)]
    except ValueError:
        return None
    data = b"".join(struct.pack("=I", word) for word in words)
    return b"\0" * 10 + b"\xff\xff" + data if len(data) == 4 else data


def _table_endpoint(text):
    address, _, port = text.partition(":")
    try:
        return _table_address(address), int(port, 16)
    except ValueError:
        return None, None


def _owner_from_tables(source, destination, tables=PROC_TCP_TABLES):
    """The same as _owner_from_diagnostics, from the kernel's text tables; an IPv6 socket
    connected over IPv4 (dual stack) is found in the IPv6 table under the mapped addresses."""
    wanted_source = (_mapped_ipv6(source[0]), source[1])
    wanted_destination = (_mapped_ipv6(destination[0]), destination[1])
    for path in tables:
        try:
            with open(path, encoding="ascii", errors="replace") as table:
                lines = table.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            # sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            columns = line.split()
            if len(columns) < 10:
                continue
            if _table_endpoint(columns[1]) == wanted_source and _table_endpoint(columns[2]) == wanted_destination:
                try:
                    return int(columns[7]), int(columns[9])
                except ValueError:
                    return None
    return None


def connection_peer_uid(local, peer):
    """The user who owns the other end of a loopback TCP connection, from the kernel: the uid of
    the socket whose own end is `peer` and whose other end is `local` (each (address, port),
    IPv4). None when that cannot be known: the socket is gone, or its process has closed it (the
    kernel then keeps a remnant without an open file, which names no user, or root), or neither
    the socket diagnostics nor the text tables answer."""
    try:
        found = _owner_from_diagnostics(peer, local)
    except _CannotAsk:
        found = _owner_from_tables(peer, local)
    if found is None:
        return None
    uid, inode = found
    return uid if inode != 0 else None


# --------------------------------------------------------------------- the server


def media_type(value):
    """The media type of a Content-Type value, lower-cased, parameters dropped."""
    return value.split(";", 1)[0].strip().lower()


class _DeadlineSocketIO(io.RawIOBase):
    """A connection's socket as a raw stream whose every read and write gives up at the
    connection's deadline, so that the whole exchange is bounded, not just each pause."""

    def __init__(self, sock, deadline):
        super().__init__()
        self._sock = sock
        self._deadline = deadline

    def readable(self):
        return True

    def writable(self):
        return True

    def _arm(self):
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("connection time limit reached")
        self._sock.settimeout(remaining)

    def readinto(self, buffer):
        self._arm()
        return self._sock.recv_into(buffer)

    def write(self, data):
        self._arm()
        return self._sock.send(data)


class LumvexHandler(BaseHTTPRequestHandler):
    def version_string(self):
        return "Lumvex/" + VERSION

    def setup(self):
        self.connection = self.request
        raw = _DeadlineSocketIO(self.connection, time.monotonic() + CONNECTION_SECONDS)
        self.rfile = io.BufferedReader(raw)
        self.wfile = io.BufferedWriter(raw)

    # Routes: path -> method -> handler name. HEAD is served wherever GET is.
    ROUTES = {
        "/": {"GET": "_get_start_page"},
        "/api/info": {"GET": "_get_info"},
        "/api/quit": {"POST": "_post_quit"},
    }

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_POST(self):
        self._dispatch("POST")

    # -- routing

    def _dispatch(self, method):
        # The body is consumed first: closing a socket with unread data resets the
        # connection and can destroy the answer on its way to the client.
        if method == "POST" and not self._consume_body():
            return
        if not self._host_allowed():
            self._send_text(403, "Forbidden: unexpected Host header.\n")
            return
        path = self._route_path()
        methods = self.ROUTES.get(path)
        if methods is None:
            self._send_text(404, "Not found.\n")
            return
        handler_name = methods.get("GET" if method == "HEAD" else method)
        if handler_name is None:
            allowed = set(methods)
            if "GET" in allowed:
                allowed.add("HEAD")
            self._send_text(405, "Method not allowed.\n", {"Allow": ", ".join(sorted(allowed))})
            return
        getattr(self, handler_name)()

    def _route_path(self):
        return self.path.split("?", 1)[0].split("#", 1)[0]

    def _host_allowed(self):
        # Against DNS rebinding: a page from another site that resolves its own name
        # to 127.0.0.1 still sends its own name in Host.
        hosts = self.headers.get_all("Host") or []
        return len(hosts) == 1 and hosts[0].strip() in self.server.allowed_hosts

    def _consume_body(self):
        if self.headers.get("Transfer-Encoding") is not None:
            self._send_text(411, "A Content-Length is required.\n")
            return False
        length_text = (self.headers.get("Content-Length") or "0").strip()
        if not length_text.isdigit() or not length_text.isascii():
            self._send_text(400, "Bad Content-Length.\n")
            return False
        length = int(length_text)
        if length > MAX_BODY_BYTES:
            self._send_text(413, "Request body too large.\n")
            return False
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 16384))
            if not chunk:
                break
            remaining -= len(chunk)
        return True

    # -- endpoints

    def _get_start_page(self):
        self._send(200, render_start_page(), "text/html; charset=utf-8")

    def _get_info(self):
        self._send_json(200, {"app": APP_NAME, "version": VERSION})

    def _post_quit(self):
        # A cross-site form can send only form or text types without a preflight,
        # and this server answers no preflight: JSON proves a same-origin caller.
        content_types = self.headers.get_all("Content-Type") or []
        if len(content_types) != 1 or media_type(content_types[0]) != "application/json":
            self._send_json(415, {"ok": False, "error": "Content-Type must be application/json"})
            return
        # Any local process can send the request above: only the server's own user may stop it,
        # or another user could take the port over and serve the next reload in its place.
        owner = connection_peer_uid(self.connection.getsockname()[:2], self.client_address[:2])
        if owner != os.geteuid():
            reason = ("the requesting connection's owner cannot be determined" if owner is None
                      else "the requesting connection belongs to another user")
            log_request_line("quit refused: %s" % (reason if owner is None else "%s (uid %d)" % (reason, owner)))
            self._send_json(403, {"ok": False, "error": "Forbidden: %s" % reason})
            return
        self._send_json(200, {"ok": True})
        self.server.request_stop("quit requested")

    # -- responses

    def _send(self, status, body, content_type, extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _send_text(self, status, text, extra_headers=None):
        self._send(status, text.encode("utf-8"), "text/plain; charset=utf-8", extra_headers)

    # -- log: one line per request, bounded as every line a client causes; the query string is
    # left out, it may carry anything

    def log_request(self, code="-", size="-"):
        method = self.command or "-"
        path = getattr(self, "path", None)
        path = self._route_path() if path else "-"
        log_request_line("%s %s %s" % (_printable(method, 20), _printable(path),
                                       int(code) if code != "-" else code))

    def log_error(self, format, *args):
        # What the client got wrong (a malformed request, a request too slow): caused by it.
        log_request_line("error: " + _printable(format % args))

    def log_message(self, format, *args):
        log_request_line(_printable(format % args))


class LumvexServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, port, stop_writer):
        self._workers = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self._last_busy_log = 0.0
        self.allowed_hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
        if port == 80:
            # Clients leave the default port out of Host.
            self.allowed_hosts |= {"127.0.0.1", "localhost"}
        self._stop_writer = stop_writer
        super().__init__((BIND_ADDRESS, port), LumvexHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's fully qualified name, which can
        # wait on DNS; the name is not needed here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        if not self._workers.acquire(blocking=False):
            now = time.monotonic()
            if now - self._last_busy_log > 5:  # a flood must not flood the log as well
                self._last_busy_log = now
                log_request_line("busy: %d connections in progress, new ones are closed" % MAX_CONNECTIONS)
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._workers.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._workers.release()

    def request_stop(self, reason):
        log_line("stop: " + reason)
        try:
            os.write(self._stop_writer, b"s")
        except OSError:
            pass

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError):
            log_request_line("connection dropped by the client: %s" % _printable(str(error)))
        elif isinstance(error, TimeoutError):
            log_request_line("connection ended: %s" % _printable(str(error) or "timed out"))
        else:
            super().handle_error(request, client_address)


# ------------------------------------------------------------------------ start-up


def parse_port(text):
    """The port from LUMVEX_PORT, or a ValueError saying what is wrong with it."""
    if text is None:
        raise ValueError("%s is not set; it must hold the port to serve on (1-65535)" % PORT_VARIABLE)
    if not re.fullmatch(r"[0-9]{1,5}", text) or not 1 <= int(text) <= 65535:
        raise ValueError("%s must be a port number from 1 to 65535, not %r" % (PORT_VARIABLE, text))
    return int(text)


def lifeline_descriptor(text):
    """The descriptor named by LUMVEX_LIFELINE_FD when it is the read end of a pipe; else None,
    with the reason logged. Anything else there (a terminal, a file, nothing open) is not a
    lifeline: a file would read as ended at once and stop a server that nobody asked to stop."""
    if text is None:
        return None
    if not re.fullmatch(r"[0-9]{1,9}", text):
        log_line("%s is not a descriptor number (%r); the shell is not watched" % (LIFELINE_VARIABLE, _printable(text)))
        return None
    fd = int(text)
    try:
        is_pipe = stat.S_ISFIFO(os.fstat(fd).st_mode)
        readable = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
    except OSError as error:
        log_line("%s names descriptor %d, which is not open (%s); the shell is not watched"
                 % (LIFELINE_VARIABLE, fd, _printable(error.strerror or str(error))))
        return None
    if not (is_pipe and readable):
        log_line("%s names descriptor %d, which is not a pipe's read end; the shell is not watched"
                 % (LIFELINE_VARIABLE, fd))
        return None
    return fd


def watch_lifeline(fd, on_end):
    """Calls `on_end` once the lifeline reads end of file, from a thread of its own."""
    # Programs this server starts (a browser) must not hold the pipe on.
    os.set_inheritable(fd, False)

    def watch():
        while True:
            try:
                data = os.read(fd, 512)
            except OSError as error:
                log_line("the shell's lifeline cannot be read (%s); the shell is no longer watched"
                         % _printable(error.strerror or str(error)))
                return
            if not data:
                on_end()
                return

    threading.Thread(target=watch, name="lumvex-lifeline", daemon=True).start()


def open_browser(url):
    try:
        opened = webbrowser.open(url)
    except Exception as error:  # any browser failure only costs the convenience
        log_line("could not open a browser: %s" % _printable(str(error)))
        return
    if not opened:
        log_line("no browser found; open %s yourself" % url)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="lumvex.py",
        description="Lumvex web application; serves on 127.0.0.1 at the port in %s." % PORT_VARIABLE)
    parser.add_argument("--no-browser", action="store_true",
                        help="do not open the start page in the default browser")
    args = parser.parse_args(argv)

    try:
        port = parse_port(os.environ.get(PORT_VARIABLE))
    except ValueError as error:
        print("lumvex: %s" % error, file=sys.stderr, flush=True)
        return 2

    # Signals and the quit endpoint both end up as a byte in this pipe; the main
    # thread waits on it. A signal handler only writes there, which is always safe.
    stop_reader, stop_writer = os.pipe()

    stop_reasons = []

    def on_signal(signum, _frame):
        stop_reasons.append(signal.Signals(signum).name)
        try:
            os.write(stop_writer, b"s")
        except OSError:
            pass

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def on_shell_gone():
        stop_reasons.append("the shell is gone")
        try:
            os.write(stop_writer, b"s")
        except OSError:
            pass

    lifeline = lifeline_descriptor(os.environ.get(LIFELINE_VARIABLE))
    if lifeline is not None:
        watch_lifeline(lifeline, on_shell_gone)

    try:
        server = LumvexServer(port, stop_writer)
    except OSError as error:
        print("lumvex: cannot listen on %s:%d: %s" % (BIND_ADDRESS, port, error.strerror or error),
              file=sys.stderr, flush=True)
        return 1

    url = "http://%s:%d/" % (BIND_ADDRESS, port)
    log_line("Lumvex %s serves %s (process %d)" % (VERSION, url, os.getpid()))

    if not args.no_browser:
        threading.Thread(target=open_browser, args=(url,), name="lumvex-browser", daemon=True).start()

    # One wait for both a connection and a stop: the server sleeps until one comes, instead of
    # waking up twice a second as serve_forever does, and stops at once.
    # Not blocking: a client gone between the wake-up and its accept leaves nothing to wait for.
    server.socket.setblocking(False)
    with selectors.DefaultSelector() as selector:
        selector.register(server.socket, selectors.EVENT_READ, "connection")
        selector.register(stop_reader, selectors.EVENT_READ, "stop")
        try:
            while not any(key.data == "stop" for key, _ in selector.select()):
                server.handle_request()
        except Exception as error:
            log_line("the server loop ended unexpectedly: %s" % _printable(str(error)))
            return 1
    _log.flush_left_out()
    if stop_reasons:
        log_line("stop: " + stop_reasons[0])
    server.server_close()
    log_line("stopped")
    return 0


if __name__ == "__main__":
    status = main()
    # Request threads are daemons and may still be writing; leave without the
    # interpreter's shutdown, which can fail on a daemon thread holding stdout.
    with _log_lock:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(status)
