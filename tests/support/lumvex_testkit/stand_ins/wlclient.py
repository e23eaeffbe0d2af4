#!/usr/bin/env python3
"""A minimal Wayland client for driving the compositor from tests: a virtual pointer and
xdg-activation tokens, spoken over the raw wire protocol (standard library only).

The pointer is wlroots' virtual pointer where the compositor offers it (sway), else KWin's fake
input device (KWin offers it only to clients it trusts, see lumvex_testkit/kde.py). KWin takes
the fake device's motion and buttons as they come: there is no frame to send.

Run as a helper process, it connects to $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, creates its virtual
pointer at once (a seat has a pointer only while some pointer device exists, so it must be there
before the client under test starts) and then takes one JSON command per line on stdin, answering
each with one JSON line on stdout once the compositor has handled it (a wl_display.sync round trip):

  {"cmd": "motion_absolute", "x": X, "y": Y}   pointer to layout pixel (X, Y), then a frame
  {"cmd": "motion", "dx": DX, "dy": DY}         relative motion, then a frame
  {"cmd": "button", "button": 272, "pressed": true}   BTN_LEFT is 272 (0x110), then a frame
  {"cmd": "token", "seat": false, "serial": null, "app_id": null}
                                                an xdg-activation token: {"token": "..."}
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
VPOINTER_MANAGER_CREATE = 0
VPOINTER_MOTION, VPOINTER_MOTION_ABSOLUTE, VPOINTER_BUTTON, VPOINTER_FRAME = 0, 1, 2, 4
ACTIVATION_GET_TOKEN = 1
TOKEN_SET_SERIAL, TOKEN_SET_APP_ID, TOKEN_COMMIT, TOKEN_DESTROY = 0, 1, 3, 4
FAKE_AUTHENTICATE, FAKE_MOTION, FAKE_BUTTON, FAKE_MOTION_ABSOLUTE = 0, 1, 2, 9

# Events read.
DISPLAY_ERROR, DISPLAY_DELETE_ID = 0, 1
REGISTRY_GLOBAL = 0
CALLBACK_DONE = 0
TOKEN_DONE = 0

# The virtual pointer's absolute extents: the layout of the lane's single output, in pixels.
EXTENT_WIDTH, EXTENT_HEIGHT = 1920, 1080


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

    def send(self, object_id: int, opcode: int, args: bytes = b"") -> None:
        size = 8 + len(args)
        self.sock.sendall(u32(object_id) + u32(size << 16 | opcode) + args)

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
        self.seat = connection.bind("wl_seat", 1) if "wl_seat" in connection.globals else 0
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

    def token(self, seat: bool = False, serial: int | None = None, app_id: str | None = None) -> dict:
        if not self.activation:
            raise ProtocolError("the compositor offers no xdg_activation_v1")
        received: list[str] = []
        token = self.conn.new_id(lambda opcode, args: received.append(args.string()) if opcode == TOKEN_DONE else None)
        self.conn.send(self.activation, ACTIVATION_GET_TOKEN, u32(token))
        if seat or serial is not None:
            self.conn.send(token, TOKEN_SET_SERIAL, u32(serial or 0) + u32(self.seat if seat else 0))
        if app_id:
            self.conn.send(token, TOKEN_SET_APP_ID, string(app_id))
        self.conn.send(token, TOKEN_COMMIT)
        self.conn.wait_for(lambda: received, 10, "activation token")
        self.conn.send(token, TOKEN_DESTROY)
        return {"token": received[0]}

    def run(self, command: dict) -> dict:
        name = command.pop("cmd")
        if name == "sync":
            result = {}
        elif name in ("motion_absolute", "motion", "button", "token"):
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
