#!/usr/bin/env python3
"""Prints the text of an X selection (PRIMARY or CLIPBOARD) of the display in $DISPLAY.

Exits 1 when no owner offers text within a few seconds. Run with /usr/bin/python3 (GTK bindings).
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main() -> int:
    name = sys.argv[1] if len(sys.argv) > 1 else "PRIMARY"
    atom = Gdk.SELECTION_PRIMARY if name == "PRIMARY" else Gdk.SELECTION_CLIPBOARD
    clipboard = Gtk.Clipboard.get(atom)
    result = {}

    def received(_clipboard, text):
        result["text"] = text
        Gtk.main_quit()

    def give_up():
        Gtk.main_quit()
        return GLib.SOURCE_REMOVE

    clipboard.request_text(received)
    GLib.timeout_add_seconds(3, give_up)
    Gtk.main()
    text = result.get("text")
    if not text:
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
