"""Calls on a desktop's private buses, from the test process (GDBus, synchronous)."""
from __future__ import annotations

import subprocess
from typing import Any

from gi.repository import Gio, GLib

from .waiting import wait_until


def connect(address: str) -> Gio.DBusConnection:
    """A connection of the test's own to the bus at `address`."""
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call(connection: Gio.DBusConnection, destination: str, path: str, interface: str, method: str,
         args: GLib.Variant | None = None, reply: str | None = None, timeout_ms: int = 10000) -> Any:
    """The method's reply, unpacked (None for a call whose reply type is not given)."""
    result = connection.call_sync(destination, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, timeout_ms, None)
    return result.unpack() if result is not None else None


def name_owned(connection: Gio.DBusConnection, name: str) -> bool:
    return call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,)), "(b)")[0]


class BusDesktop:
    """Calls on the session bus of a desktop whose services the test waits for by name (KDE's and
    GNOME's): `bus` is the test's connection to it, `logs` where the services write."""

    bus: Gio.DBusConnection | None
    # How often a service is looked for while it starts.
    NAME_POLL = 0.1

    def call(self, destination: str, path: str, interface: str, method: str, args: GLib.Variant | None = None,
             reply: str | None = None, timeout_ms: int = 10000) -> Any:
        return call(self.bus, destination, path, interface, method, args, reply, timeout_ms)

    def name_owned(self, name: str) -> bool:
        return name_owned(self.bus, name)

    def _wait_name(self, name: str, timeout: float, proc: subprocess.Popen) -> None:
        """Until `name` has an owner on the bus; fails at once if `proc`, which should take it, ends."""
        def owned():
            if proc.poll() is not None:
                raise AssertionError(f"{' '.join(map(str, proc.args))} exited with {proc.returncode} before owning "
                                     f"{name}: see {self.logs}")
            return self.name_owned(name)
        wait_until(owned, timeout, f"{name} on the session bus", interval=self.NAME_POLL)
