"""A launch's activation that reaches the running instance as its window closes.

A later launch hands over to the running instance by activating it over the session bus. When that
activation is handled in the same turn of the main loop as the window's close, the window has been
destroyed by then (and the application is about to end): the activation must do nothing, and the
instance must end as a close ends it.

The two meet only when both wait for the instance's main thread at once, which is what a busy
instance does by chance. Here it is made to happen every time: a connection of the test's own holds
the X server (XGrabServer), a real second launch activates the instance, whose main thread then
waits on the held server while it brings the window forward; meanwhile the close request that a
window manager sends (sent by the test: the window manager is held too) and a third activation are
queued, and the server is let go. The third activation is sent
as a launch sends it, straight onto the bus: a launch first asks the instance for its actions, which
the instance answers on the main thread that is held.
"""
from __future__ import annotations

import ctypes
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from lumvex_testkit.processes import free_port  # noqa: E402
from lumvex_testkit.waiting import wait_until  # noqa: E402

APPLICATION_ID = "org.lumvex.Lumvex"
OBJECT_PATH = "/org/lumvex/Lumvex"
REPETITIONS = 3
EXIT_DEADLINE = 20.0

CLIENT_MESSAGE = 33  # the X event type
SYSCALL_POLL = 7  # x86_64


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class HeldXServer:
    """The X server held by a connection of the test's own: every other client's requests wait
    until it is let go, while the events that this connection sends are still delivered."""

    def __init__(self, display: str):
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XInternAtom.restype = ctypes.c_ulong
        self.xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                         ctypes.POINTER(XEvent)]
        for name in ("XGrabServer", "XUngrabServer", "XCloseDisplay"):
            getattr(self.xlib, name).argtypes = [ctypes.c_void_p]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = self.xlib.XOpenDisplay(display.encode())
        assert self.dpy, f"cannot open display {display}"
        self.xlib.XGrabServer(self.dpy)
        self.xlib.XSync(self.dpy, 0)

    def close_window(self, wid: str) -> None:
        """Sends the window manager's close request (WM_DELETE_WINDOW) to the window's client."""
        event = XEvent()
        message = event.xclient
        message.type = CLIENT_MESSAGE
        message.window = int(wid)
        message.message_type = self.xlib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.data[0] = self.xlib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        message.data[1] = 0  # CurrentTime
        assert self.xlib.XSendEvent(self.dpy, int(wid), 0, 0, ctypes.byref(event))
        self.xlib.XSync(self.dpy, 0)

    def release(self) -> None:
        if self.dpy:
            self.xlib.XUngrabServer(self.dpy)
            self.xlib.XCloseDisplay(self.dpy)
            self.dpy = None


def waits_on_x(pid: int) -> bool:
    """Whether the process's main thread waits for the X server's reply: Xlib polls only its
    connection, without a timeout, where the main loop polls several descriptors."""
    try:
        fields = Path(f"/proc/{pid}/task/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return (len(fields) > 3 and fields[0] == str(SYSCALL_POLL) and int(fields[2], 16) == 1
            and int(fields[3], 16) & 0xFFFFFFFF == 0xFFFFFFFF)  # an int timeout of -1


def activate(bus: Gio.DBusConnection) -> None:
    """Activates the instance as a launch that finds it running does: no reply is awaited."""
    message = Gio.DBusMessage.new_method_call(APPLICATION_ID, OBJECT_PATH, "org.freedesktop.Application", "Activate")
    message.set_body(GLib.Variant("(a{sv})", ({},)))
    message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
    bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
    # The instance's bus thread answers a ping itself, after the messages sent before it: once the
    # reply is in, the activation waits in the instance's main loop.
    bus.call_sync(APPLICATION_ID, OBJECT_PATH, "org.freedesktop.DBus.Peer", "Ping", None, None,
                  Gio.DBusCallFlags.NONE, 10_000, None)


def test_an_activation_that_meets_the_close_does_nothing_and_the_instance_ends(e2e):
    bundle = e2e.bundle()
    bus = Gio.DBusConnection.new_for_address_sync(
        e2e.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    # The pointer rests in a corner, away from where the window maps. Resting over the window, it
    # has GTK ask the X server where it is, from a timeout of GTK's own some time after the window
    # shows (GTK 3.24.49: XIQueryPointer in a GDK timeout); the held server then stops the
    # instance's main thread there, before it answers the second launch, which never ends.
    e2e.desktop.xdotool("mousemove", "--sync", "0", "0")
    try:
        for repetition in range(REPETITIONS):
            env = {"LUMVEX_PORT": str(free_port())}
            instance = e2e.launch(bundle, **env)
            window = instance.wait_window()
            # Faded in: the instance has nothing left to do with the X server on its own.
            wait_until(lambda: window.opacity() is None, 20, "the window to be fully shown")
            held = HeldXServer(e2e.desktop.display)
            try:
                second = e2e.launch(bundle, **env)
                assert second.wait_exit(EXIT_DEADLINE) == 0, second.output()
                wait_until(lambda: waits_on_x(instance.pid) or not instance.running(), 10,
                           "the instance to wait on the held X server as it brings its window forward")
                held.close_window(window.wid)
                activate(bus)
            finally:
                held.release()
            status = instance.wait_exit(EXIT_DEADLINE)
            assert status == 0, f"repetition {repetition}: the instance ended with {status}:\n{instance.output()[-3000:]}"
            wait_until(lambda: not e2e.desktop.window_ids(visible=False), 10, "the window to be gone")
    finally:
        bus.close_sync(None)
