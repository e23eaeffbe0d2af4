"""A stand-in desktop panel on X11: a dock window along the bottom edge of the first monitor that
reserves HEIGHT pixels there (_NET_WM_STRUT_PARTIAL and _NET_WM_STRUT), as a task bar does. The
window manager then leaves that strip out of the work area it publishes in _NET_WORKAREA.

    panel.py HEIGHT

Prints "shown" once the window is mapped; runs until it is ended."""
import ctypes
import ctypes.util
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402

height = int(sys.argv[1])
window = Gtk.Window(title="Stand-in panel")
window.set_type_hint(Gdk.WindowTypeHint.DOCK)
window.set_decorated(False)
monitor = window.get_display().get_monitor(0).get_geometry()
screen_height = max(m.get_geometry().y + m.get_geometry().height
                    for m in (window.get_display().get_monitor(i) for i in range(window.get_display().get_n_monitors())))
window.set_default_size(monitor.width, height)
window.move(monitor.x, monitor.y + monitor.height - height)
window.realize()

# The struts are set before the window is mapped, through a connection of our own (python3-gi has
# no way to write a 32-bit property list).
xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
connection = xlib.XOpenDisplay(os.environ["DISPLAY"].encode())
if not connection:
    sys.exit(f"cannot open display {os.environ['DISPLAY']}")
xid = GdkX11.X11Window.get_xid(window.get_window())
# left, right, top, bottom, then each one's start and end along its edge: only the bottom, from
# the screen's bottom edge up to the panel's top, along the monitor's width.
bottom = screen_height - (monitor.y + monitor.height) + height
struts = (ctypes.c_long * 12)(0, 0, 0, bottom, 0, 0, 0, 0, 0, 0, monitor.x, monitor.x + monitor.width - 1)
cardinal = xlib.XInternAtom(connection, b"CARDINAL", 0)
for name, count in ((b"_NET_WM_STRUT_PARTIAL", 12), (b"_NET_WM_STRUT", 4)):
    xlib.XChangeProperty(connection, xid, xlib.XInternAtom(connection, name, 0), cardinal, 32, 0, struts, count)
xlib.XSync(connection, 0)

window.connect("map-event", lambda *_: print("shown", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
