"""What the page may open in the window, what goes to the desktop's default browser, the file
chooser, and the application menu's shortcuts, driven through the real shell with real input.

The default browser is a recorder registered in the test's own XDG folders; it is also the
handler for a custom scheme and for local text files, so that a request the shell must drop would
be recorded if it were handed over.
"""
from __future__ import annotations

from pathlib import Path

import pytest

from lumvex_testkit.navigation import (CUSTOM_SCHEME, BrowserRecorder, NavPage, choose_all_in_home, is_minimised, page_html,
                                        write_files)
from lumvex_testkit.processes import free_port, pid_alive
from lumvex_testkit.records import header
from lumvex_testkit.servers import FakeServer
from lumvex_testkit.waiting import wait_until


@pytest.fixture
def recorder(e2e) -> BrowserRecorder:
    return BrowserRecorder(e2e.desktop, e2e.root)


@pytest.fixture
def other_server(e2e) -> FakeServer:
    """A second local server, on 127.0.0.1 but another port than the shell's."""
    return e2e.start_server(free_port(), "other")


@pytest.fixture
def page(e2e, recorder, other_server) -> NavPage:
    """The shell, launched on a free port with the test page as its start page; window shown and
    page loaded."""
    port = free_port()
    bundle = e2e.bundle(server={"page_html": page_html(port, other_server.port)})
    shell = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shell.wait_window(timeout=60)
    return NavPage(e2e, shell, window, port)


def test_recorder_stands_in_for_the_default_browser(e2e, recorder):
    """What the desktop opens reaches the recorder, custom scheme and local files included, so the
    tests below would see any address that the shell wrongly hands over."""
    for address in ("https://example.com/probe", f"{CUSTOM_SCHEME}://probe/", "mailto:probe@example.com"):
        recorder.open_through_desktop(address)
        recorder.wait_for(address)
    recorder.open_through_desktop("file:///etc/passwd")
    wait_until(lambda: any("passwd" in a for a in recorder.addresses()), 20, "the local file to be recorded")


# ---------------------------------------------------------------------------------------------
# Navigation


def test_other_hosts_go_to_the_browser_and_the_page_stays(page, recorder):
    first = page.current["load"]
    cases = [
        ("ext", "https://example.com/"),
        # The shell's own server under another name is another host.
        ("localhost", f"http://localhost:{page.port}/?via=localhost"),
        # An embedded frame: its navigation is cancelled like the window's.
        ("frame", "http://example.org/framed"),
    ]
    for element, address in cases:
        page.click(element)
        recorder.wait_for(address)
        answer = page.probe()
        assert answer["load"] == first, f"the page was replaced after following {element}"
    assert answer["frame"] == "about:blank", "the frame left its empty document for another host"
    assert recorder.addresses() == [address for _, address in cases]
    assert len(page.page_gets("/")) == 1


def test_loopback_address_on_another_port_loads_in_the_window(page, recorder, other_server, e2e):
    page.click("other")
    wait_until(lambda: e2e.records.events("page-served", name="other"), 30, "the other server's page")
    request = other_server.requests("/")[0]
    assert request["path"] == "/?from=lumvex"
    assert "LumvexApp" in header(request, "User-Agent")
    assert f"name=other port={other_server.port}" in page.window.page_text()
    assert recorder.addresses() == []


def test_a_page_flooding_other_hosts_without_a_click_opens_nothing(page, recorder):
    page.click("flood")
    flooding = page.wait_loaded("?flood=1")
    # Twenty frames of another host, then twenty changes of address, none of them the user's.
    page.wait_report("flooded", load=flooding["load"])
    # A link that the user clicks still opens; a launch for the flood would have come before it.
    page.click("ext")
    recorder.wait_for("https://example.com/")
    assert recorder.addresses() == ["https://example.com/"]
    assert page.probe()["load"] == flooding["load"]


# ---------------------------------------------------------------------------------------------
# Downloads


def test_a_download_asks_where_to_save_and_one_coming_meanwhile_is_refused(page, e2e):
    home = Path(e2e.desktop.env["HOME"])
    page.click("downloads")
    downloading = page.wait_loaded("?download=1")
    # The page's script started it: the save dialog asks, named by the page's suggested name.
    dialog = page.wait_dialog()
    assert "Uložiť súbor" in page.desktop.tool("xprop", "-id", dialog, "_NET_WM_NAME")
    page.move_below_controls(dialog)
    page.click("download-again")
    page.wait_report("download-again", load=downloading["load"])
    page.desktop.xdotool("windowactivate", "--sync", dialog)
    page.key("Return")
    saved = wait_until(lambda: [p for p in home.rglob("report-*.txt") if p.read_text() == "saved as report-1.txt\n"],
                       20, "the download to be saved where the dialog said")
    page.wait_no_dialog()
    # The second download was refused: it never had a dialog of its own, and nothing was saved.
    assert [p.name for p in home.rglob("report-*")] == ["report-1.txt"], saved
    assert page.toplevels() == [page.window.wid]


# ---------------------------------------------------------------------------------------------
# New-window requests


def test_new_window_requests_never_open_a_window(page, recorder):
    local = f"http://127.0.0.1:{page.port}/"
    # Only web and mail addresses go to the desktop; a page must not open local files or start
    # other programs through it.
    dropped = ["blank-file", "blank-custom", "blank-script", "open-custom", "open-empty"]
    handed = [
        ("blank-local", local + "?blank=local"),
        ("blank-mailto", "mailto:someone@example.com"),
        ("open-local", local + "?opened=local"),
    ]
    for element in dropped:
        page.click(element)
    for element, address in handed:
        page.click(element)
        recorder.wait_for(address)
    # The dropped ones were asked for first; one handed over would have been recorded by now.
    assert recorder.addresses() == [address for _, address in handed]
    assert page.toplevels() == [page.window.wid]
    assert page.desktop.window_ids() == [page.window.wid]
    assert page.probe()["load"] == page.current["load"]
    assert len(page.page_gets("/")) == 1
    assert not page.page_gets("/?blank=local") and not page.page_gets("/?opened=local")


# ---------------------------------------------------------------------------------------------
# File chooser

UPLOADS = {"alpha.txt": "first file\n", "beta.txt": "zweite Datei – ünïcode\n"}


@pytest.mark.parametrize("element, expected", [
    ("multiple", ["alpha.txt", "beta.txt"]),
    # Select-all in a single-file chooser keeps the one file that was selected.
    ("single", ["alpha.txt"]),
])
def test_chooser_hands_the_chosen_files_to_the_page(page, e2e, element, expected):
    # The home folder holds only hidden folders besides these.
    write_files(Path(e2e.desktop.env["HOME"]), UPLOADS)
    page.click(element)
    dialog = page.wait_dialog()
    choose_all_in_home(page, dialog)
    posted = wait_until(page.posted_files, 20, "the page to report its files")
    assert posted == [{"load": page.current["load"], "input": element, "event": "change",
                       "files": [{"name": name, "size": len(UPLOADS[name].encode()), "text": UPLOADS[name]}
                                 for name in expected]}]
    page.wait_no_dialog()


def test_cancelled_chooser_gives_no_files_and_leaves_the_window_usable(page):
    page.click("single")
    dialog = page.wait_dialog()
    # Free-standing, not modal: the page still takes clicks while the chooser is open.
    page.move_below_controls(dialog)
    assert page.probe()["load"] == page.current["load"]
    page.desktop.xdotool("windowactivate", "--sync", dialog)
    page.key("Escape")
    posted = wait_until(page.posted_files, 20, "the page to report the chooser's end")
    assert posted == [{"load": page.current["load"], "input": "single", "event": "cancel", "files": []}]
    page.wait_no_dialog()
    assert page.toplevels() == [page.window.wid]


# ---------------------------------------------------------------------------------------------
# Application menu and its shortcuts


def test_settings_and_help_reach_the_page_from_shortcuts_and_menu(page):
    page.focus_page()
    cases = [
        (["ctrl+comma"], "settings"),
        (["ctrl+question"], "help"),
        # The strip's menu, opened with F10: "Pomocník" (fifth), then its one item.
        (["F10", "Down", "Down", "Down", "Down", "Return", "Down", "Return"], "help"),
    ]
    for keys, callback in cases:
        before = len(page.reports(callback))
        page.desktop.xdotool("key", "--clearmodifiers", "--delay", "250", *keys)
        page.wait_report(callback, after=before)
        assert page.desktop.active_window() == page.window.wid
    assert page.reports("settings")[0]["load"] == page.current["load"]
    assert len(page.reports("settings")) == 1 and len(page.reports("help")) == 2


@pytest.mark.parametrize("minimise_key, action", [("ctrl+m", "settings"), ("ctrl+h", "help")])
def test_settings_and_help_bring_a_minimised_window_forward(page, minimise_key, action):
    """A minimised window gets no keys, so the action that the menu item and its shortcut invoke
    is activated over the session bus, where GtkApplication publishes it."""
    page.focus_page()
    page.key(minimise_key)
    wait_until(lambda: is_minimised(page.state()), 15, f"{minimise_key} to minimise the window")
    page.activate_action(action)
    wait_until(lambda: not is_minimised(page.state()), 15, "the window to be restored")
    wait_until(lambda: page.desktop.active_window() == page.window.wid, 15, "the window to have the focus")
    page.wait_report(action)


def test_reload_with_focus_in_the_page_reloads_the_page_shown(page):
    page.click("step")
    page.wait_loaded(search="?step=2", after=1)
    page.focus_page()
    page.key("ctrl+r")
    page.wait_loaded(search="?step=2", after=2)
    assert len(page.page_gets("/?step=2")) == 2
    assert len(page.page_gets("/")) == 1


def test_reload_from_the_open_menu_loads_the_start_page(page):
    page.click("step")
    page.wait_loaded(search="?step=2", after=1)
    page.focus_page()
    # F10 opens the strip's menu, which takes the keyboard focus from the page.
    page.key("F10")
    page.key("ctrl+r")
    page.wait_loaded(search="", after=2)
    assert len(page.page_gets("/")) == 2
    assert len(page.page_gets("/?step=2")) == 1


def test_full_screen_key_toggles_full_screen(page):
    page.focus_page()
    page.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in page.state(), 15, "full screen")
    page.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in page.state(), 15, "the window to leave full screen")


@pytest.mark.parametrize("key", ["ctrl+q", "ctrl+w"])
def test_quit_and_close_keys_end_the_shell_and_its_server(page, e2e, key):
    server = e2e.launched_servers()[0]
    page.focus_page()
    page.key(key)
    assert page.shell.wait_exit(30) == 0
    wait_until(lambda: e2e.records.signals(pid=server["pid"]), 15, "the shell's server to be signalled")
    assert [s["signal"] for s in e2e.records.signals(pid=server["pid"])] == ["SIGTERM"]
    wait_until(lambda: not pid_alive(server["pid"]), 15, "the shell's server to exit")


def test_editing_shortcuts_act_on_the_focused_field(page):
    """Cut, paste, undo and redo reach the page's text field through the menu's shortcuts."""
    page.focus_field("text")
    page.desktop.xdotool("type", "--delay", "40", "ahoj")
    page.wait_report("text", value="ahoj")
    steps = [
        (("ctrl+a", "ctrl+x"), ""),
        (("ctrl+v", "ctrl+v"), "ahojahoj"),
        (("ctrl+z",), "ahoj"),
        (("ctrl+shift+z",), "ahojahoj"),
    ]
    for keys, value in steps:
        before = len(page.reports("text"))
        page.key(*keys)
        wait_until(lambda: any(r["value"] == value for r in page.reports("text")[before:]), 15,
                   f"the field to read {value!r} after {' '.join(keys)}")


def test_the_page_gets_shortcuts_first_and_the_menu_what_the_page_leaves(page):
    """Keys reach the page before the menu's shortcuts: a page that handles one (preventDefault)
    keeps it from the menu; one it leaves unhandled still reaches the menu."""
    page.focus_field("text")
    page.desktop.xdotool("type", "--delay", "40", "ahoj")
    page.wait_report("text", value="ahoj")

    def press(key: str, key_name: str, claimed: bool) -> None:
        before = len(page.reports("keydown"))
        page.key(key)
        page.wait_report("keydown", after=before, key=key_name, claimed=claimed)

    def menu_effects() -> tuple[int, int, int]:
        """Settings opened, start-page reloads, changes of the text field."""
        return len(page.reports("settings")), len(page.page_gets("/")), len(page.reports("text"))

    page.click("claim")
    page.wait_report("claim", claimed=True)
    page.focus_field("text")
    before = menu_effects()
    for key, key_name in (("ctrl+comma", ","), ("ctrl+r", "r"), ("ctrl+z", "z"), ("ctrl+a", "a")):
        press(key, key_name, claimed=True)
    # The claimed keys did nothing else: no settings, no reload, no undo in the field.
    page.click("probe")  # a later report proves the page has handled everything before it
    page.wait_report("probe")
    assert menu_effects() == before, "a key the page handled must not reach the menu"

    page.click("claim")
    page.wait_report("claim", claimed=False)
    page.focus_field("text")
    press("ctrl+z", "z", claimed=False)
    wait_until(lambda: any(r["value"] == "" for r in page.reports("text")), 15, "the undo to clear the field")
    press("ctrl+comma", ",", claimed=False)
    page.wait_report("settings")
    press("ctrl+r", "r", claimed=False)
    page.wait_loaded(after=1)


def test_about_and_zoom_items_without_shortcuts(page):
    """The two items without a shortcut, invoked as the menu invokes them: the about dialog
    belongs to the main window; zoom toggles maximise."""
    page.activate_action("about")
    dialog = page.wait_dialog()
    assert "About Lumvex" in page.desktop.tool("xprop", "-id", dialog, "WM_NAME")
    transient = page.desktop.tool("xprop", "-id", dialog, "WM_TRANSIENT_FOR")
    assert int(transient.split("#")[-1], 16) == int(page.window.wid), transient
    page.key("Escape")
    page.wait_no_dialog()

    window_path = "/org/lumvex/Lumvex/window/1"
    for expected in (True, False):
        page.desktop.tool("gdbus", "call", "--session", "--dest", "org.lumvex.Lumvex", "--object-path", window_path,
                          "--method", "org.gtk.Actions.Activate", "zoom", "@av []", "@a{sv} {}")
        wait_until(lambda: page.window.maximized() == expected, 15, f"zoom to make maximised {expected}")
