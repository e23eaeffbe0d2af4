#!/usr/bin/env python3
"""A minimal Wayland client for driving the compositor from tests: a virtual pointer and
xdg-activation tokens, spoken over the raw wire protocol (standard library only).

The pointer is wlroots' virtual pointer where the compositor offers it (sway), else KWin's fake
input device (KWin offers it only to clients it trusts, see lumvex_testkit/kde.py). KWin takes
the fake device's motion and buttons as they come: there is no frame to send.

Run as a helper process, it connects to $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, creates its virtual
pointer (and on wlroots its virtual keyboard) at once (a seat has a pointer or a keyboard only
while some such device exists, so it must be there before the client under test starts: a key
pressed while the client is still taking up a new keyboard is lost) and then takes one JSON
command per line on stdin, answering each with one JSON line on stdout once the compositor has
handled it (a wl_display.sync round trip):

  {"cmd": "motion_absolute", "x": X, "y": Y}   pointer to layout pixel (X, Y), then a frame
  {"cmd": "motion", "dx": DX, "dy": DY}         relative motion, then a frame
  {"cmd": "button", "button": 272, "pressed": true}   BTN_LEFT is 272 (0x110), then a frame
  {"cmd": "token", "app_id": null, "surface": true}
                                                an xdg-activation token made as a launcher or a
                                                notification makes one when the user picks it:
                                                {"token": "...", "serial": N, "clicked_at": [X, Y]};
                                                see Helper.token
  {"cmd": "bare_token", "seat": false, "serial": null, "app_id": null}
                                                a token with only what is asked for (by default
                                                no seat, serial or surface): {"token": "..."}
  {"cmd": "keys", "keys": ["ctrl+q", "F10"], "delay": 0.25}
                                                presses and releases each key (xdotool's names,
                                                modifiers joined with "+"), `delay` s apart, on a
                                                virtual keyboard (wlroots only), with the standard
                                                US layout and evdev key codes: the layout that
                                                clients assume before a keyboard exists, so their
                                                shortcuts match (a keyboard with a layout of its
                                                own for the keys typed, as wtype makes one, does
                                                not reach GTK 3's accelerators)
  {"cmd": "sync"}                               a round trip only
Answers are {"ok": true, ...} or {"error": "..."}; a protocol error ends the helper.

The wire format: every message is the object id (u32), then (size << 16 | opcode) (u32), then the
arguments, each 32-bit aligned: ints and fixed-point numbers (24.8) as 32 bits, strings as their
length including the NUL (u32) and the padded bytes, objects and new ids as u32.
"""
from __future__ import annotations

import json
import os
import select
import socket
import struct
import sys
import time

WL_DISPLAY = 1
BTN_LEFT = 0x110

# Opcodes of the requests used (from the protocols' XML, in declaration order).
DISPLAY_SYNC, DISPLAY_GET_REGISTRY = 0, 1
REGISTRY_BIND = 0
COMPOSITOR_CREATE_SURFACE = 0
SURFACE_DESTROY, SURFACE_ATTACH, SURFACE_DAMAGE, SURFACE_COMMIT = 0, 1, 2, 6
SHM_CREATE_POOL = 0
SHM_POOL_CREATE_BUFFER, SHM_POOL_DESTROY = 0, 1
BUFFER_DESTROY = 0
SEAT_GET_POINTER = 0
POINTER_RELEASE = 1
LAYER_SHELL_GET_LAYER_SURFACE = 0
LAYER_SURFACE_SET_SIZE, LAYER_SURFACE_SET_ANCHOR, LAYER_SURFACE_SET_KEYBOARD_INTERACTIVITY = 0, 1, 4
LAYER_SURFACE_ACK_CONFIGURE, LAYER_SURFACE_DESTROY = 6, 7
VPOINTER_MANAGER_CREATE = 0
VPOINTER_MOTION, VPOINTER_MOTION_ABSOLUTE, VPOINTER_BUTTON, VPOINTER_FRAME = 0, 1, 2, 4
VKEYBOARD_MANAGER_CREATE = 0
VKEYBOARD_KEYMAP, VKEYBOARD_KEY, VKEYBOARD_MODIFIERS = 0, 1, 2
ACTIVATION_GET_TOKEN = 1
TOKEN_SET_SERIAL, TOKEN_SET_APP_ID, TOKEN_SET_SURFACE, TOKEN_COMMIT, TOKEN_DESTROY = 0, 1, 2, 3, 4
FAKE_AUTHENTICATE, FAKE_MOTION, FAKE_BUTTON, FAKE_MOTION_ABSOLUTE = 0, 1, 2, 9

# Events read.
DISPLAY_ERROR, DISPLAY_DELETE_ID = 0, 1
REGISTRY_GLOBAL = 0
CALLBACK_DONE = 0
TOKEN_DONE = 0
SEAT_CAPABILITIES = 0
POINTER_ENTER, POINTER_LEAVE, POINTER_BUTTON = 0, 1, 3
LAYER_SURFACE_CONFIGURE, LAYER_SURFACE_CLOSED = 0, 1

SEAT_CAPABILITY_POINTER = 1
SHM_FORMAT_XRGB8888 = 1
LAYER_OVERLAY = 3
ANCHOR_TOP, ANCHOR_LEFT = 1, 4
KEYBOARD_INTERACTIVITY_EXCLUSIVE = 1

# The virtual pointer's absolute extents: the layout of the lane's single output, in pixels.
EXTENT_WIDTH, EXTENT_HEIGHT = 1920, 1080
# The virtual keyboard's layout, compiled by the compositor (and handed to clients in full).
KEYMAP = """xkb_keymap {
  xkb_keycodes { include "evdev+aliases(qwerty)" };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols { include "pc+us+inet(evdev)" };
};
"""
KEYMAP_FORMAT_XKB_V1 = 1
# Linux input key codes (linux/input-event-codes.h) of the keys the tests press, and the
# modifiers' masks in the layout above.
KEY_CODES = {
    **{letter: code for code, letter in enumerate("qwertyuiop", 16)},
    **{letter: code for code, letter in enumerate("asdfghjkl", 30)},
    **{letter: code for code, letter in enumerate("zxcvbnm", 44)},
    **{f"F{n}": 58 + n for n in range(1, 11)}, "F11": 87, "F12": 88,
    "Escape": 1, "Tab": 15, "Return": 28, "space": 57, "comma": 51,
    "Up": 103, "Left": 105, "Right": 106, "Down": 108,
}
MODIFIERS = {"shift": (42, 1), "ctrl": (29, 4), "alt": (56, 8)}  # name: (key code, mask)
# The picker surface that the user clicks for a token: a square in the output's top left corner.
PICKER_SIZE = 32


class ProtocolError(RuntimeError):
    pass


def u32(value: int) -> bytes:
    return struct.pack("<I", value & 0xFFFFFFFF)


def i32(value: int) -> bytes:
    return struct.pack("<i", value)


def fixed(value: float) -> bytes:
    return i32(int(round(value * 256)))


def string(text: str) -> bytes:
    data = text.encode() + b"\0"
    return u32(len(data)) + data + b"\0" * (-len(data) % 4)


class Reader:
    """Arguments of one event, read in order."""

    def __init__(self, payload: bytes):
        self.payload, self.at = payload, 0

    def u32(self) -> int:
        value = struct.unpack_from("<I", self.payload, self.at)[0]
        self.at += 4
        return value

    def string(self) -> str:
        length = self.u32()
        text = self.payload[self.at:self.at + length - 1].decode(errors="replace")
        self.at += length + (-length % 4)
        return text


class Connection:
    def __init__(self, path: str):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self._next_id = 2
        self._buffer = b""
        self.handlers: dict[int, callable] = {}
        self.globals: dict[str, tuple[int, int]] = {}  # interface -> (name, version)
        registry = self.new_id(self._on_registry)
        self.send(WL_DISPLAY, DISPLAY_GET_REGISTRY, u32(registry))
        self.registry = registry
        self.handlers[WL_DISPLAY] = self._on_display
        self.roundtrip()

    def new_id(self, handler=None) -> int:
        # Ids are never reused: the server only asks that each new one follows the last.
        object_id = self._next_id
        self._next_id += 1
        if handler:
            self.handlers[object_id] = handler
        return object_id

    def send(self, object_id: int, opcode: int, args: bytes = b"", fd: int | None = None) -> None:
        """One request; `fd` goes with it as the request's file descriptor argument."""
        size = 8 + len(args)
        message = u32(object_id) + u32(size << 16 | opcode) + args
        if fd is None:
            self.sock.sendall(message)
        else:
            socket.send_fds(self.sock, [message], [fd])

    def _on_display(self, opcode: int, args: Reader) -> None:
        if opcode == DISPLAY_ERROR:
            object_id, code, message = args.u32(), args.u32(), args.string()
            raise ProtocolError(f"protocol error on object {object_id}, code {code}: {message}")

    def _on_registry(self, opcode: int, args: Reader) -> None:
        if opcode == REGISTRY_GLOBAL:
            name, interface, version = args.u32(), args.string(), args.u32()
            self.globals[interface] = (name, version)

    def bind(self, interface: str, version: int, handler=None) -> int:
        if interface not in self.globals:
            raise ProtocolError(f"the compositor offers no {interface}")
        name, offered = self.globals[interface]
        object_id = self.new_id(handler)
        self.send(self.registry, REGISTRY_BIND, u32(name) + string(interface) + u32(min(version, offered))
                  + u32(object_id))
        return object_id

    def dispatch(self, timeout: float) -> None:
        """Reads what has arrived within `timeout` seconds and runs the handlers."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        data = self.sock.recv(65536)
        if not data:
            raise ProtocolError("the compositor closed the connection")
        self._buffer += data
        while len(self._buffer) >= 8:
            object_id, header = struct.unpack_from("<II", self._buffer)
            size, opcode = header >> 16, header & 0xFFFF
            if len(self._buffer) < size:
                break
            payload, self._buffer = self._buffer[8:size], self._buffer[size:]
            handler = self.handlers.get(object_id)
            if handler:
                handler(opcode, Reader(payload))

    def wait_for(self, condition, timeout: float, what: str) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise ProtocolError(f"no {what} within {timeout} s")
            self.dispatch(remaining)

    def roundtrip(self, timeout: float = 10) -> None:
        done = []
        callback = self.new_id(lambda opcode, args: done.append(True))
        self.send(WL_DISPLAY, DISPLAY_SYNC, u32(callback))
        self.wait_for(lambda: done, timeout, "wl_display.sync answer")


class TokenRequest:
    """One xdg_activation_token_v1 being made."""

    def __init__(self, conn: Connection, activation: int):
        self.conn = conn
        self.received: list[str] = []
        self.id = conn.new_id(lambda opcode, args: self.received.append(args.string()) if opcode == TOKEN_DONE else None)
        conn.send(activation, ACTIVATION_GET_TOKEN, u32(self.id))

    def commit(self) -> str:
        self.conn.send(self.id, TOKEN_COMMIT)
        self.conn.wait_for(lambda: self.received, 10, "activation token")
        self.conn.send(self.id, TOKEN_DESTROY)
        return self.received[0]


class Picker:
    """The helper's own surface for the user to click: a small overlay in the output's top left
    corner that takes the keyboard while it is mapped (zwlr_layer_shell_v1, as launchers use)."""

    def __init__(self, helper: "Helper"):
        conn = self.conn = helper.conn
        self.helper = helper
        if not helper.seat:
            raise ProtocolError("the compositor offers no wl_seat")
        helper.wl_pointer()
        self.compositor, self.shm, self.layer_shell = helper.surface_globals()
        self.surface = conn.new_id()
        conn.send(self.compositor, COMPOSITOR_CREATE_SURFACE, u32(self.surface))
        self.configures: list[int] = []
        self.closed = False
        self.layer = conn.new_id(self._on_layer_surface)
        conn.send(self.layer_shell, LAYER_SHELL_GET_LAYER_SURFACE, u32(self.layer) + u32(self.surface) + u32(0)
                  + u32(LAYER_OVERLAY) + string("lumvex-tests-picker"))
        conn.send(self.layer, LAYER_SURFACE_SET_SIZE, u32(PICKER_SIZE) + u32(PICKER_SIZE))
        conn.send(self.layer, LAYER_SURFACE_SET_ANCHOR, u32(ANCHOR_TOP | ANCHOR_LEFT))
        conn.send(self.layer, LAYER_SURFACE_SET_KEYBOARD_INTERACTIVITY, u32(KEYBOARD_INTERACTIVITY_EXCLUSIVE))
        conn.send(self.surface, SURFACE_COMMIT)
        conn.wait_for(lambda: self.configures or self.closed, 10, "layer surface configure")
        if self.closed:
            raise ProtocolError("the compositor closed the picker surface at once")
        conn.send(self.layer, LAYER_SURFACE_ACK_CONFIGURE, u32(self.configures[-1]))
        self.pool, self.buffer = self._buffer()
        conn.send(self.surface, SURFACE_ATTACH, u32(self.buffer) + i32(0) + i32(0))
        conn.send(self.surface, SURFACE_DAMAGE, i32(0) + i32(0) + i32(PICKER_SIZE) + i32(PICKER_SIZE))
        conn.send(self.surface, SURFACE_COMMIT)
        conn.roundtrip()

    def _on_layer_surface(self, opcode: int, args: Reader) -> None:
        if opcode == LAYER_SURFACE_CONFIGURE:
            self.configures.append(args.u32())
        elif opcode == LAYER_SURFACE_CLOSED:
            self.closed = True

    def _buffer(self) -> tuple[int, int]:
        stride = PICKER_SIZE * 4
        size = stride * PICKER_SIZE
        fd = os.memfd_create("lumvex-tests-picker", os.MFD_CLOEXEC)
        try:
            os.write(fd, b"\x40\x40\x40\x00" * (PICKER_SIZE * PICKER_SIZE))
            pool = self.conn.new_id()
            self.conn.send(self.shm, SHM_CREATE_POOL, u32(pool) + i32(size), fd=fd)
        finally:
            os.close(fd)
        buffer = self.conn.new_id()
        self.conn.send(pool, SHM_POOL_CREATE_BUFFER, u32(buffer) + i32(0) + i32(PICKER_SIZE) + i32(PICKER_SIZE)
                       + i32(stride) + u32(SHM_FORMAT_XRGB8888))
        return pool, buffer

    def click(self) -> int:
        """Clicks the picker with the virtual pointer; the serial of the press it received."""
        helper = self.helper
        before = len(helper.presses)
        centre = PICKER_SIZE // 2
        # Arrive from beside the point, so that the surface sees the pointer enter.
        helper.motion_absolute(centre + 1, centre)
        helper.motion_absolute(centre, centre)
        helper.button(BTN_LEFT, True)
        helper.button(BTN_LEFT, False)
        ours = lambda: [serial for surface, serial, button, state in helper.presses[before:]
                        if surface == self.surface and button == BTN_LEFT and state == 1]
        self.conn.wait_for(ours, 10, "press on the picker surface")
        return ours()[0]

    def destroy(self) -> None:
        for object_id, opcode in ((self.layer, LAYER_SURFACE_DESTROY), (self.surface, SURFACE_DESTROY),
                                  (getattr(self, "buffer", 0), BUFFER_DESTROY), (getattr(self, "pool", 0), SHM_POOL_DESTROY)):
            if object_id:
                self.conn.send(object_id, opcode)
        self.conn.handlers.pop(self.layer, None)
        self.conn.roundtrip()


class Helper:
    def __init__(self, connection: Connection):
        self.conn = connection
        self.fake = "zwlr_virtual_pointer_manager_v1" not in connection.globals \
            and "org_kde_kwin_fake_input" in connection.globals
        if self.fake:
            # Absolute motion is there from version 3 on.
            if connection.globals["org_kde_kwin_fake_input"][1] < 3:
                raise ProtocolError("the compositor's fake input has no absolute motion")
            self.pointer = connection.bind("org_kde_kwin_fake_input", 3)
            connection.send(self.pointer, FAKE_AUTHENTICATE, string("Lumvex tests") + string("pointer for the tests"))
        else:
            manager = connection.bind("zwlr_virtual_pointer_manager_v1", 1)
            self.pointer = connection.new_id()
            # A null seat: the compositor's default one.
            connection.send(manager, VPOINTER_MANAGER_CREATE, u32(0) + u32(self.pointer))
        self.activation = connection.bind("xdg_activation_v1", 1) if "xdg_activation_v1" in connection.globals else 0
        self.capabilities = 0
        self.wl_pointer_id = 0
        self.surface_globals_ids: tuple[int, int, int] | None = None
        self.pointer_focus = 0
        self.presses: list[tuple[int, int, int, int]] = []  # (surface, serial, button, state)
        self.seat = connection.bind("wl_seat", 1, self._on_seat) if "wl_seat" in connection.globals else 0
        self.keyboard_id = 0
        if not self.fake and "zwp_virtual_keyboard_manager_v1" in connection.globals:
            self._keyboard()
        connection.roundtrip()

    @staticmethod
    def _time() -> int:
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def _frame(self) -> None:
        self.conn.send(self.pointer, VPOINTER_FRAME)

    def motion_absolute(self, x: int, y: int) -> dict:
        if self.fake:
            self.conn.send(self.pointer, FAKE_MOTION_ABSOLUTE, fixed(x) + fixed(y))
            return {}
        self.conn.send(self.pointer, VPOINTER_MOTION_ABSOLUTE,
                       u32(self._time()) + u32(x) + u32(y) + u32(EXTENT_WIDTH) + u32(EXTENT_HEIGHT))
        self._frame()
        return {}

    def motion(self, dx: float, dy: float) -> dict:
        if self.fake:
            self.conn.send(self.pointer, FAKE_MOTION, fixed(dx) + fixed(dy))
            return {}
        self.conn.send(self.pointer, VPOINTER_MOTION, u32(self._time()) + fixed(dx) + fixed(dy))
        self._frame()
        return {}

    def button(self, button: int, pressed: bool) -> dict:
        if self.fake:
            self.conn.send(self.pointer, FAKE_BUTTON, u32(button) + u32(1 if pressed else 0))
            return {}
        self.conn.send(self.pointer, VPOINTER_BUTTON, u32(self._time()) + u32(button) + u32(1 if pressed else 0))
        self._frame()
        return {}

    def bare_token(self, seat: bool = False, serial: int | None = None, app_id: str | None = None) -> dict:
        if not self.activation:
            raise ProtocolError("the compositor offers no xdg_activation_v1")
        token = self._token_request()
        if seat or serial is not None:
            self.conn.send(token.id, TOKEN_SET_SERIAL, u32(serial or 0) + u32(self.seat if seat else 0))
        if app_id:
            self.conn.send(token.id, TOKEN_SET_APP_ID, string(app_id))
        return {"token": token.commit()}

    def _token_request(self) -> "TokenRequest":
        return TokenRequest(self.conn, self.activation)

    def token(self, app_id: str | None = None, surface: bool = True) -> dict:
        """A token as a launcher or a notification daemon makes one when the user picks an entry:
        with the seat, the serial of the user's press on the helper's own surface, and that
        surface, which has the keyboard focus then. The surface is an overlay (layer shell) that
        takes the keyboard while it is mapped, like a launcher's; it is clicked through the virtual
        pointer and taken down again once the token is there, so the focus goes back to where it
        was. The pointer is left where the click was (`clicked_at`; the caller moves it on).
        `surface` false leaves the surface out of the token (seat and serial only)."""
        if not self.activation:
            raise ProtocolError("the compositor offers no xdg_activation_v1")
        picker = Picker(self)
        try:
            serial = picker.click()
            token = self._token_request()
            self.conn.send(token.id, TOKEN_SET_SERIAL, u32(serial) + u32(self.seat))
            if surface:
                self.conn.send(token.id, TOKEN_SET_SURFACE, u32(picker.surface))
            if app_id:
                self.conn.send(token.id, TOKEN_SET_APP_ID, string(app_id))
            name = token.commit()
        finally:
            picker.destroy()
        return {"token": name, "serial": serial, "clicked_at": [PICKER_SIZE // 2, PICKER_SIZE // 2]}

    # -- the seat's pointer, as the helper's own surfaces receive it

    def _on_seat(self, opcode: int, args: Reader) -> None:
        if opcode == SEAT_CAPABILITIES:
            self.capabilities = args.u32()

    def _on_pointer(self, opcode: int, args: Reader) -> None:
        if opcode == POINTER_ENTER:
            args.u32()
            self.pointer_focus = args.u32()
        elif opcode == POINTER_LEAVE:
            args.u32()
            if args.u32() == self.pointer_focus:
                self.pointer_focus = 0
        elif opcode == POINTER_BUTTON:
            serial, _time, button, state = args.u32(), args.u32(), args.u32(), args.u32()
            self.presses.append((self.pointer_focus, serial, button, state))

    def surface_globals(self) -> tuple[int, int, int]:
        """wl_compositor, wl_shm and zwlr_layer_shell_v1, bound on first use."""
        if not self.surface_globals_ids:
            self.surface_globals_ids = (self.conn.bind("wl_compositor", 1), self.conn.bind("wl_shm", 1),
                                        self.conn.bind("zwlr_layer_shell_v1", 1))
        return self.surface_globals_ids

    def wl_pointer(self) -> int:
        """The seat's wl_pointer (made on first use: the seat has a pointer once the virtual one exists)."""
        if not self.wl_pointer_id:
            self.conn.wait_for(lambda: self.capabilities & SEAT_CAPABILITY_POINTER, 10, "pointer on the seat")
            self.wl_pointer_id = self.conn.new_id(self._on_pointer)
            self.conn.send(self.seat, SEAT_GET_POINTER, u32(self.wl_pointer_id))
            self.conn.roundtrip()
        return self.wl_pointer_id

    # -- the virtual keyboard

    def _keyboard(self) -> int:
        if not self.keyboard_id:
            if "zwp_virtual_keyboard_manager_v1" not in self.conn.globals:
                raise ProtocolError("the compositor offers no virtual keyboard")
            manager = self.conn.bind("zwp_virtual_keyboard_manager_v1", 1)
            self.keyboard_id = self.conn.new_id()
            self.conn.send(manager, VKEYBOARD_MANAGER_CREATE, u32(self.seat) + u32(self.keyboard_id))
            keymap = KEYMAP.encode() + b"\0"
            fd = os.memfd_create("lumvex-test-keymap")
            try:
                os.write(fd, keymap)
                self.conn.send(self.keyboard_id, VKEYBOARD_KEYMAP, u32(KEYMAP_FORMAT_XKB_V1) + u32(len(keymap)), fd=fd)
            finally:
                os.close(fd)
            self.conn.roundtrip()
        return self.keyboard_id

    def _key(self, code: int, pressed: bool) -> None:
        self.conn.send(self._keyboard(), VKEYBOARD_KEY, u32(self._time()) + u32(code) + u32(1 if pressed else 0))

    def _modifiers(self, mask: int) -> None:
        self.conn.send(self._keyboard(), VKEYBOARD_MODIFIERS, u32(mask) + u32(0) + u32(0) + u32(0))

    def keys(self, keys: list[str], delay: float = 0.25) -> dict:
        for i, key in enumerate(keys):
            if i:
                time.sleep(delay)
            *held, name = key.split("+")
            if name not in KEY_CODES or any(m not in MODIFIERS for m in held):
                raise ValueError(f"no key code for {key!r}")
            mask = 0
            for modifier in held:
                code, bit = MODIFIERS[modifier]
                mask |= bit
                self._key(code, True)
                self._modifiers(mask)
            self._key(KEY_CODES[name], True)
            self._key(KEY_CODES[name], False)
            for modifier in reversed(held):
                code, bit = MODIFIERS[modifier]
                mask &= ~bit
                self._key(code, False)
                self._modifiers(mask)
            self.conn.roundtrip()
        return {}

    def run(self, command: dict) -> dict:
        name = command.pop("cmd")
        if name == "sync":
            result = {}
        elif name in ("motion_absolute", "motion", "button", "token", "bare_token", "keys"):
            result = getattr(self, name)(**command)
        else:
            return {"error": f"unknown command {name!r}"}
        self.conn.roundtrip()
        return {"ok": True, **result}


def main() -> int:
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ.get("WAYLAND_DISPLAY", "wayland-0"))
    conn = Connection(path)
    helper = Helper(conn)
    print(json.dumps({"ok": True, "ready": True, "globals": sorted(conn.globals)}), flush=True)
    stdin = sys.stdin.fileno()
    pending = b""
    while True:
        # Events are read while idle too, so that nothing piles up on the compositor's side.
        ready, _, _ = select.select([stdin, conn.sock], [], [])
        if conn.sock in ready:
            conn.dispatch(0)
        if stdin not in ready:
            continue
        chunk = os.read(stdin, 65536)
        if not chunk:
            return 0
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                answer = helper.run(json.loads(line))
            except ProtocolError as error:
                print(json.dumps({"error": str(error)}), flush=True)
                return 1
            except (TypeError, ValueError, KeyError) as error:
                answer = {"error": f"bad command: {error}"}
            print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    sys.exit(main())
