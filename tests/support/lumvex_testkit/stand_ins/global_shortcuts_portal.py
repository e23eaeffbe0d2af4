#!/usr/bin/env python3
"""A stand-in for the desktop's portal with the GlobalShortcuts interface (version 1), for tests.

    global_shortcuts_portal.py --log FILE [--mode normal|refuse|silent|create-only|bind-lists-nothing|binds-nothing|
                                                  answers-ended]
                               [--no-registry]

Owns org.freedesktop.portal.Desktop on the session bus and serves, at /org/freedesktop/portal/desktop:
  org.freedesktop.portal.GlobalShortcuts  CreateSession, BindShortcuts, ListShortcuts; the signals
                                          Activated, Deactivated, ShortcutsChanged; property version.
      Requests answer with a Response signal on the request object that the caller chose through
      its handle_token (/org/freedesktop/portal/desktop/request/SENDER/TOKEN), sent after the method
      has returned. Sessions live at /org/freedesktop/portal/desktop/session/SENDER/TOKEN and offer
      org.freedesktop.portal.Session.Close.
      --mode normal: BindShortcuts binds the shortcuts it is given; CreateSession's "shortcuts"
                     option is ignored (as newer backends do).
      --mode refuse: BindShortcuts answers response 2 (the request ended otherwise).
      --mode silent: BindShortcuts never answers.
      --mode create-only: as Plasma 5.27's backend: the session's shortcuts come only from
                     CreateSession's "shortcuts" option (listed in its results too); BindShortcuts
                     binds nothing and answers success with the session's shortcuts.
      --mode bind-lists-nothing: as create-only, but BindShortcuts answers an empty list although
                     the session holds its shortcuts; only ListShortcuts tells.
      --mode binds-nothing: every request succeeds and nothing is ever bound (empty lists).
      --mode answers-ended: as GNOME 48 once the user has added the shortcut: BindShortcuts binds
                     the shortcuts that have a description, yet answers response 2; a second
                     BindShortcuts on the same session is refused (response 2, nothing changed).
      A bound shortcut takes its preferred_trigger as its trigger_description. ListShortcuts
      answers the session's shortcuts.
  org.freedesktop.host.portal.Registry    Register(s app_id, a{sv} options): logged; refused with
      org.freedesktop.portal.Error.InvalidArgument after the caller's first other request (the
      portal settles a connection's id then). Left out with --no-registry (portals before 1.19.3).
  org.lumvex.Test.GlobalShortcutsMock     Activate(s shortcut_id, s activation_token) -> u: the user
      presses the shortcut: Activated then Deactivated go to the owner of every open session that
      bound it (options {"activation_token": token} unless the token is empty); returns how many
      sessions were signalled.

Prints "owned" once it holds the name. Every call is appended to the log as one JSON object per
line: {"call": "Register"|"CreateSession"|"BindShortcuts"|"ListShortcuts"|"Close"|"Activate", "sender": ...,
plus "app_id", "session", "shortcuts" (a list of [id, {property: value}]), "parent_window", "options"}.
"""
import argparse
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACES = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.lumvex.Test.GlobalShortcutsMock">
    <method name="Activate">
      <arg type="s" name="shortcut_id" direction="in"/><arg type="s" name="activation_token" direction="in"/>
      <arg type="u" name="signalled" direction="out"/>
    </method>
  </interface>
</node>
"""
SESSION_INTERFACE = """
<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>
"""
REQUEST_INTERFACE = "org.freedesktop.portal.Request"
SHORTCUTS_FROM_CREATE = ("create-only", "bind-lists-nothing")

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--mode", choices=("normal", "refuse", "silent", "create-only", "bind-lists-nothing",
                                       "binds-nothing", "answers-ended"), default="normal")
parser.add_argument("--no-registry", action="store_true")
args = parser.parse_args()

sessions = {}  # path -> {"owner": unique name, "registration": id, "shortcuts": {id: properties}}
session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_INTERFACE).interfaces[0]
settled_senders = set()  # callers whose id the portal has settled: their first request came
timestamp = 1000


def log(entry):
    with open(args.log, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def token_of(options, key):
    token = options.get(key, "")
    return token if token else f"t{GLib.random_int()}"


def respond_later(connection, sender, request_path, response, results):
    """The Response signal on the request object, once the method's reply has gone out."""
    def send():
        connection.emit_signal(sender, request_path, REQUEST_INTERFACE, "Response",
                               GLib.Variant("(ua{sv})", (response, results)))
        return GLib.SOURCE_REMOVE
    GLib.timeout_add(20, send)


def shortcuts_variant(shortcuts):
    return GLib.Variant("a(sa{sv})", [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                                             "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
                                      for sid, props in shortcuts.items()])


def close_session(connection, path, reason):
    session = sessions.pop(path, None)
    if session is None:
        return
    connection.unregister_object(session["registration"])
    log({"call": "Close", "sender": session["owner"], "session": path, "reason": reason})


def session_called(connection, sender, path, interface, method, parameters, invocation):
    session = sessions.get(path)
    if session is None or session["owner"] != sender:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not your session")
        return
    close_session(connection, path, "Close")
    invocation.return_value(None)


def portal_called(connection, sender, path, interface, method, parameters, invocation):
    global timestamp
    if method == "Register":
        app_id, options = parameters.unpack()
        log({"call": "Register", "sender": sender, "app_id": app_id, "options": options})
        if sender in settled_senders:
            invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "Registered too late")
        else:
            settled_senders.add(sender)
            invocation.return_value(None)
        return
    if interface == "org.freedesktop.portal.GlobalShortcuts":
        settled_senders.add(sender)
    if method == "CreateSession":
        options = parameters.unpack()[0]
        request_path = f"{PATH}/request/{sender_part(sender)}/{token_of(options, 'handle_token')}"
        session_path = f"{PATH}/session/{sender_part(sender)}/{token_of(options, 'session_handle_token')}"
        log({"call": "CreateSession", "sender": sender, "session": session_path, "options": options})
        registration = connection.register_object(session_path, session_info, session_called, None, None)
        shortcuts = dict(options.get("shortcuts", [])) if args.mode in SHORTCUTS_FROM_CREATE else {}
        sessions[session_path] = {"owner": sender, "registration": registration, "shortcuts": shortcuts}
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
        results = {"session_handle": GLib.Variant("s", session_path)}
        if args.mode in SHORTCUTS_FROM_CREATE:
            results["shortcuts"] = shortcuts_variant(shortcuts)
        respond_later(connection, sender, request_path, 0, results)
    elif method in ("BindShortcuts", "ListShortcuts"):
        if method == "BindShortcuts":
            session_path, shortcuts, parent_window, options = parameters.unpack()
        else:
            (session_path, options), shortcuts, parent_window = parameters.unpack(), [], None
        request_path = f"{PATH}/request/{sender_part(sender)}/{token_of(options, 'handle_token')}"
        log({"call": method, "sender": sender, "session": session_path, "shortcuts": [list(s) for s in shortcuts],
             "parent_window": parent_window, "options": options})
        session = sessions.get(session_path)
        if session is None or session["owner"] != sender:
            invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "no such session")
            return
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
        if method == "BindShortcuts":
            if args.mode == "silent":
                return
            if args.mode == "refuse":
                respond_later(connection, sender, request_path, 2, {})
                return
            if args.mode == "answers-ended":
                if not session.get("bound_once"):
                    session["bound_once"] = True
                    session["shortcuts"] = {sid: props for sid, props in shortcuts if props.get("description")}
                respond_later(connection, sender, request_path, 2, {})
                return
            if args.mode == "normal":
                session["shortcuts"] = dict(shortcuts)
            if args.mode == "bind-lists-nothing":
                respond_later(connection, sender, request_path, 0, {"shortcuts": shortcuts_variant({})})
                return
        respond_later(connection, sender, request_path, 0, {"shortcuts": shortcuts_variant(session["shortcuts"])})
    elif method == "Activate":
        shortcut_id, token = parameters.unpack()
        options = {"activation_token": GLib.Variant("s", token)} if token else {}
        signalled = 0
        for session_path, session in sessions.items():
            if shortcut_id not in session["shortcuts"]:
                continue
            timestamp += 10
            for signal in ("Activated", "Deactivated"):
                connection.emit_signal(session["owner"], PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                       GLib.Variant("(osta{sv})", (session_path, shortcut_id, timestamp, options)))
            signalled += 1
        log({"call": "Activate", "sender": sender, "shortcut": shortcut_id, "token": token, "signalled": signalled})
        invocation.return_value(GLib.Variant("(u)", (signalled,)))


def portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 1)


def owner_vanished(connection, sender_name, path, interface, signal, parameters):
    """A client that leaves the bus loses its sessions, as with the real portal."""
    name, old, new = parameters.unpack()
    if old and not new:
        for session_path in [p for p, s in sessions.items() if s["owner"] == old]:
            close_session(connection, session_path, "vanished")


def bus_acquired(connection, name):
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        if args.no_registry and interface.name == "org.freedesktop.host.portal.Registry":
            continue
        connection.register_object(PATH, interface, portal_called, portal_property, None)
    connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, owner_vanished)


def name_acquired(connection, name):
    print("owned", flush=True)


def name_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus_acquired, name_acquired, name_lost)
GLib.MainLoop().run()
