#!/usr/bin/env python3
"""A notification service that misbehaves, for the notifier's tests.

    notification_service.py silent   owns org.freedesktop.Notifications and never answers a call
    notification_service.py refuse   answers GetServerInformation, refuses every Notify with an error

Prints "owned" once it holds the name, then the name of every method called on it, one per
line, so a test knows when a call is in flight.
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>
"""

mode = sys.argv[1]
unanswered = []  # kept, so that no reply is ever sent for them


def method_called(connection, sender, path, interface, method, parameters, invocation):
    print(method, flush=True)
    if mode == "refuse":
        if method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("refusing", "tests", "1.0", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused", "not allowed")
        return
    unanswered.append(invocation)


def bus_acquired(connection, name):
    interface = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object(PATH, interface, method_called, None, None)


def name_acquired(connection, name):
    print("owned", flush=True)


def name_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus_acquired, name_acquired, name_lost)
GLib.MainLoop().run()
