"""The main window under Wayland, as sway and the user see it: identity, fade-in, drag strip,
double-click, close button and the size kept across runs.

The page comes from a server that the test runs itself on a free port (LUMVEX_PORT), in the test's
own network.
"""
from __future__ import annotations

import configparser
import time

from lumvex_testkit.processes import free_port
from lumvex_testkit.product import APP_ID, CONTENT_HEIGHT, CONTENT_WIDTH, MIN_HEIGHT, MIN_WIDTH, STRIP_HEIGHT
from lumvex_testkit.waiting import wait_until
from lumvex_testkit.wayland import BACKGROUND, SCREEN_HEIGHT, SCREEN_WIDTH, protocol_log_pattern

STRIP_Y = STRIP_HEIGHT // 2
STRIP_X = 500  # in the strip, clear of its buttons at either end
PAGE = (0xD0, 0x20, 0xD0)  # the fake server's page background
PAGE_BOX = (200, 200, 40, 40)  # inside the page, below the strip: (dx, dy, width, height)


def start_on_found_server(e2e, shell_env=None, **server_config):
    port = free_port()
    server = e2e.start_server(port, "found", **server_config)
    shell = e2e.launch(e2e.bundle(version="1.0.0"), LUMVEX_PORT=str(port), **(shell_env or {}))
    return server, shell, port


def near(colour, expected, tolerance=2) -> bool:
    return all(abs(c - e) <= tolerance for c, e in zip(colour, expected))


def page_shown(window) -> bool:
    image = window.pixels(*PAGE_BOX)
    return all(near(image.pixel(x, y), PAGE) for x in (0, 39) for y in (0, 39))


def shown(e2e, shell, port):
    """The window once the start page has loaded and shows fully."""
    window = shell.wait_window()
    e2e.wait_page_served("found", port)
    wait_until(lambda: page_shown(window), 15, "the page to show fully in the window")
    return window


def page_mousedowns(server) -> list[dict]:
    return [r for r in server.requests() if r["path"].startswith("/e2e/mousedown")]


def mousedown_y(request: dict) -> int:
    return int(request["path"].split("y=")[1].split("&")[0])


def test_window_is_identified_floats_centred_and_its_close_button_quits(e2e):
    _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)

    node = window.node()
    assert node["app_id"] == APP_ID
    # Only the app_id can have made it float (the lane's sway rule); it keeps its own size.
    assert window.floating()
    geometry = window.geometry()
    assert (geometry.width, geometry.height) == (CONTENT_WIDTH, CONTENT_HEIGHT)
    assert abs(geometry.x - (SCREEN_WIDTH - CONTENT_WIDTH) // 2) <= 1
    assert abs(geometry.y - (SCREEN_HEIGHT - CONTENT_HEIGHT) // 2) <= 1

    # The close button is the last one at the strip's right end.
    close = (CONTENT_WIDTH - 22, STRIP_Y)
    dark = lambda p: max(p) < 120
    wait_until(lambda: window.pixels(close[0] - 10, close[1] - 10, 20, 20).count(dark, (0, 0, 20, 20)) > 3, 10,
               "the close button at the right end of the strip")
    window.click(*close)
    assert shell.wait_exit(15) == 0


def test_fade_in_shows_nothing_until_the_page_loads_then_rises_through_intermediate_frames(e2e):
    release = e2e.root / "release-page"
    server, shell, port = start_on_found_server(e2e, page_release_file=str(release))
    window = shell.wait_window()
    wait_until(lambda: server.requests("/"), 20, "the start page request")

    # The page is held back: where the window is mapped, only the background shows, in the page
    # area and in the strip with its buttons.
    boxes = [PAGE_BOX, (CONTENT_WIDTH - 80, 2, 78, 40), (2, 2, 40, 40)]
    held_until = time.monotonic() + 0.6
    while time.monotonic() < held_until:
        for box in boxes:
            image = window.pixels(*box)
            odd = {image.pixel(x, y) for x in range(0, box[2], 3) for y in range(0, box[3], 3)} - {BACKGROUND}
            assert not odd, f"the window showed {sorted(odd)[:5]} at {box} before its page had loaded"

    released = time.monotonic()
    release.touch()
    frames, times = [], []

    def revealed():
        frames.append(window.pixels(*PAGE_BOX).pixel(20, 20))
        times.append(round(time.monotonic() - released, 2))
        return near(frames[-1], PAGE)
    wait_until(revealed, 15, "the page to be fully shown", interval=0)

    def between(colour) -> bool:
        return all(min(b, p) + 3 < c < max(b, p) - 3 for c, b, p in zip(colour, BACKGROUND, PAGE))
    if not any(between(c) for c in frames):
        seen = list(zip(times, frames))
        rising = [t for t, c in seen if c != BACKGROUND and not near(c, PAGE)]
        what = (f"the fade ran before the page was drawn: the window's own background rose from {rising[0]} s after "
                f"the release and the page appeared whole at {times[-1]} s" if rising else "the page appeared at once")
        raise AssertionError(f"no frame between the background and the page: {what} (frames: {seen})")
    # The fade only rises: each frame at least as far from the background as the one before.
    progress = [(c[0] - BACKGROUND[0]) / (PAGE[0] - BACKGROUND[0]) for c in frames]
    assert all(b >= a - 0.02 for a, b in zip(progress, progress[1:])), progress


def test_drag_on_the_strip_moves_the_window_by_the_pointer_movement_and_clicks_below_reach_the_page(e2e):
    server, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    pointer = e2e.desktop.pointer
    start = window.geometry()

    pointer.move_to(*window.point(STRIP_X + 1, STRIP_Y))
    pointer.move_to(*window.point(STRIP_X, STRIP_Y))
    pointer.press()
    # Past the strip's drag threshold the shell hands the move to sway; from then on the window
    # follows the pointer.
    for _ in range(20):
        pointer.move_by(3, 2)
        if window.geometry() != start:
            break
        time.sleep(0.05)
    grabbed = window.wait_geometry(lambda g: (g.x, g.y) != (start.x, start.y), 5, "the window to start moving")
    for _ in range(10):
        pointer.move_by(15, 10)
    pointer.release()
    moved = window.wait_geometry(lambda g: (g.x, g.y) == (grabbed.x + 150, grabbed.y + 100), 5,
                                 f"the window to follow the pointer by (150, 100) from {grabbed}")
    assert (moved.width, moved.height) == (start.width, start.height)
    # The window moved no further than the pointer did in all.
    assert 0 < moved.x - start.x <= 150 + 60 and 0 < moved.y - start.y <= 100 + 40

    # A click below the strip reaches the page; the press that started the drag did not.
    window.click(STRIP_X, 300)
    wait_until(lambda: page_mousedowns(server), 10, "the page to report the click below the strip")
    assert [mousedown_y(r) for r in page_mousedowns(server)] == [300]


SET_MAXIMIZED = protocol_log_pattern(r"-> xdg_toplevel@ID\.set_maximized\(\)")
LEFT_PRESS = protocol_log_pattern(r"wl_pointer@ID\.button\(\d+, \d+, 272, 1\)")


def test_double_click_on_the_strip_asks_to_maximise_and_a_single_click_does_not(e2e):
    # sway keeps a floating window's size whatever the client asks, so the request itself is
    # what shows: the shell's own protocol log.
    server, shell, port = start_on_found_server(e2e, shell_env={"WAYLAND_DEBUG": "client"})
    window = shown(e2e, shell, port)

    window.click(STRIP_X, STRIP_Y)
    window.click(STRIP_X, STRIP_Y, count=2)
    wait_until(lambda: SET_MAXIMIZED.search(shell.stderr()), 10, "the shell to ask for a maximised window")

    lines = shell.stderr().splitlines()
    presses = [i for i, line in enumerate(lines) if LEFT_PRESS.search(line)]
    requests = [i for i, line in enumerate(lines) if SET_MAXIMIZED.search(line)]
    assert len(presses) == 3, f"expected three presses on the strip, saw {len(presses)}"
    assert len(requests) == 1 and requests[0] > presses[2], \
        f"one maximise request, after the double click's second press (presses {presses}, requests {requests})"
    assert not page_mousedowns(server), "presses in the strip must not reach the page"


def saved_state(e2e) -> configparser.ConfigParser:
    state = configparser.ConfigParser()
    state.read(e2e.desktop.root / "home" / ".local" / "state" / "lumvex" / "window-state.ini")
    return state


def test_size_and_maximised_state_are_saved_without_a_position_and_restored(e2e):
    port = free_port()
    e2e.start_server(port, "found")
    bundle = e2e.bundle(version="1.0.0")

    first = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = shown(e2e, first, port)
    window.resize(1000, 640)
    window.wait_geometry(lambda g: (g.width, g.height) == (1000, 640), 10, "the window to take 1000x640")
    window.close()
    assert first.wait_exit(10) == 0

    state = saved_state(e2e)
    assert state.has_section("LumvexMain"), "no saved frame"
    saved = dict(state["LumvexMain"])
    assert (saved.get("width"), saved.get("height"), saved.get("maximized")) == ("1000", "640", "false"), saved
    # A Wayland client cannot know where its window is, so it saves no position.
    assert "x" not in saved and "y" not in saved, saved

    second = e2e.launch(bundle, LUMVEX_PORT=str(port))
    window = second.wait_window()
    window.wait_geometry(lambda g: (g.width, g.height) == (1000, 640), 10, "the saved size to be restored")




def frame_of(g) -> tuple[int, int, int, int]:
    return g.x, g.y, g.width, g.height


def settle(window, want, what: str):
    """Waits until the frame is `want` (any frame when None) and has stayed so for half a second:
    until the shell has drawn that size and nothing more."""
    readings: list = []

    def settled():
        readings.append(window.geometry())
        last = readings[-6:]
        return len(last) == 6 and len(set(map(frame_of, last))) == 1 and (want is None or frame_of(last[0]) == want) \
            and last[0]
    try:
        return wait_until(settled, 10, what, interval=0.1)
    except AssertionError as error:
        raise AssertionError(f"{error}; frames seen {[frame_of(g) for g in readings[-6:]]}") from None


def resize_by_pointer(window, pointer, at, sides, step, count=4):
    """Presses the left button at `at` (a point in the window), moves the pointer `count` times by
    `step` and releases it, checking after each step that the frame follows: `sides` says which
    sides the zone moves (-1 the left or top one, 1 the right or bottom one, 0 neither), down to
    the minimum size. Returns the frame at the end.

    The pointer rests after each step until the shell has drawn the new size, as a user's hand
    does at the end of a drag: sway 1.7 takes a floating window's size from what the client last
    drew, so motion that arrives while the shell still draws the previous size is undone until the
    pointer moves again. Motion before sway has taken the resize request is not part of the resize
    (as the strip test shows for moves), so the steps count from the frame once it has begun."""
    x, y = window.point(*at)
    pointer.move_to(x + 1, y)
    pointer.move_to(x, y)
    start = window.geometry()
    pointer.press()
    try:
        nudge = ((step[0] > 0) - (step[0] < 0), (step[1] > 0) - (step[1] < 0))
        for _ in range(20):
            pointer.move_by(*nudge)
            if window.geometry() != start:
                break
            time.sleep(0.05)
        window.wait_geometry(lambda g: g != start, 5, "the resize to begin")
        begun = settle(window, None, "the frame to settle after the first nudges")
        def span(pos, size, least, moved, side):  # one axis: (position, size) after `moved`
            new_size = max(least, size + moved * side)
            return (pos + size - new_size if side < 0 else pos), new_size
        frame = frame_of(begun)
        for i in range(1, count + 1):
            pointer.move_by(*step)
            (x, width), (y, height) = (span(begun.x, begun.width, MIN_WIDTH, step[0] * i, sides[0]),
                                       span(begun.y, begun.height, MIN_HEIGHT, step[1] * i, sides[1]))
            frame = (x, y, width, height)
            settle(window, frame, f"step {i} of {step} from {frame_of(begun)} to give {frame}")
    finally:
        pointer.release()
    return frame


def test_resize_from_a_corner_and_an_edge_follows_the_pointer_down_to_the_minimum_size(e2e):
    # sway hands the pointer to a floating window only inside its visible edge: the shell's own
    # zones there, 3 px inside, start the compositor's interactive resize.
    _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    pointer = e2e.desktop.pointer
    _, _, w, h = frame_of(window.geometry())

    _, _, w, h = resize_by_pointer(window, pointer, (w - 4, h - 4), (1, 1), (30, 10))  # bottom right corner
    _, _, w, h = resize_by_pointer(window, pointer, (3, h // 2), (-1, 0), (-25, 8))  # left edge
    final = resize_by_pointer(window, pointer, (w - 4, h - 4), (1, 1), (-250, -150))  # far inwards
    assert final[2:] == (MIN_WIDTH, MIN_HEIGHT)
    time.sleep(0.5)
    assert frame_of(window.geometry()) == final, "the frame stays where the released drag left it"


def test_full_screen_hides_the_strip_until_the_pointer_reaches_the_top_edge(e2e):
    _, shell, port = start_on_found_server(e2e)
    window = shown(e2e, shell, port)
    pointer = e2e.desktop.pointer
    dark = lambda p: max(p) < 120

    def buttons_drawn(x: int, y: int) -> bool:
        return e2e.desktop.pixels(x - 200, y, 200, STRIP_HEIGHT).count(dark, (0, 0, 200, STRIP_HEIGHT)) > 3

    pointer.move_to(SCREEN_WIDTH // 2 + 1, 400)
    pointer.move_to(SCREEN_WIDTH // 2, 400)
    e2e.desktop.swaymsg(f"[con_id={window.con_id}]", "fullscreen", "enable")
    window.wait_geometry(lambda g: (g.x, g.y, g.width, g.height) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT), 10,
                         "the window to fill the output")
    wait_until(lambda: not buttons_drawn(SCREEN_WIDTH, 0), 10, "the strip to go in full screen")
    # The pointer at the very top brings it back; on the page again, it goes.
    pointer.move_to(SCREEN_WIDTH // 2, 0)
    wait_until(lambda: buttons_drawn(SCREEN_WIDTH, 0), 10, "the strip at the top edge")
    pointer.move_to(SCREEN_WIDTH // 2, 400)
    wait_until(lambda: not buttons_drawn(SCREEN_WIDTH, 0), 10, "the strip to go again")

    e2e.desktop.swaymsg(f"[con_id={window.con_id}]", "fullscreen", "disable")
    frame = window.wait_geometry(lambda g: g.width == CONTENT_WIDTH, 10, "the window's own frame")
    wait_until(lambda: buttons_drawn(frame.x + frame.width, frame.y), 10, "the strip back after full screen")
