#!/usr/bin/env python3
"""Lumvex: the web application that the desktop shell shows.

Serves the start page (start.html, beside this script) and a small JSON
control interface over HTTP on 127.0.0.1, at the port given in the environment variable LUMVEX_PORT.
Standard library only, so that any python3 interpreter can run it.

    LUMVEX_PORT=8777 python3 lumvex.py [--no-browser]

Without --no-browser the start page is opened in the default browser
(standalone use); the desktop shell always passes --no-browser, and a pipe
named by LUMVEX_LIFELINE_FD whose end of file stops the server once the
shell is gone.
"""

import argparse
import datetime
import errno
import fcntl
import hmac
import io
import json
import os
import re
import secrets
import selectors
import signal
import socket
import socketserver
import stat
import struct
import sys
import threading
import time
import webbrowser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Stamped by the build; the shell takes this server only when it equals its own version.
VERSION = "@LUMVEX_VERSION@"
APP_NAME = "Lumvex"
BIND_ADDRESS = "127.0.0.1"
PORT_VARIABLE = "LUMVEX_PORT"
# Set by the desktop shell: the descriptor of a pipe's read end whose write end only the shell
# holds. End of file there means the shell has ended, however it ended (even killed or
# crashed), and the server stops as on SIGTERM. Started by hand, without it, nothing is watched.
LIFELINE_VARIABLE = "LUMVEX_LIFELINE_FD"
# The control endpoints take tiny bodies ("{}"); anything bigger is refused unread.
MAX_BODY_BYTES = 64 * 1024
# Each connection ends this long after it was accepted, whatever the client does: an idle
# client, or one that trickles its request a byte at a time, cannot hold on to a worker.
CONNECTION_SECONDS = 10
# The request head (request line and header fields) must have arrived this long after the
# connection was accepted: a real client sends it at once, an idle connection is cut early.
HEAD_SECONDS = 2
# Connections served at once, each by a thread of its own; while all are busy, new connections
# are closed at once.
MAX_CONNECTIONS = 32
# Of those, connections of other users (or of an owner that cannot be known) hold at most this
# many: the rest is kept for the server's own user (the shell, its web view, the user's browser),
# so that no other user can keep them from being served.
MAX_OTHER_USERS_CONNECTIONS = 16
# Connections the kernel holds for acceptance meanwhile.
LISTEN_BACKLOG = 64


# ---------------------------------------------------------------- the data folder

DATA_DIR_VARIABLE = "LUMVEX_DATA_DIR"
DATA_DIR_MODE = 0o700
# The secret that a quit must carry in QUIT_KEY_HEADER: only the user's own processes can read
# this file (0600, in the user's own folder), and no web page can send a header of its own to
# this server without a preflight, which it never grants.
QUIT_KEY_NAME = "quit.key"
QUIT_KEY_HEADER = "X-Lumvex-Quit-Key"
QUIT_KEY_MODE = 0o600
QUIT_KEY_BYTES = 32  # of randomness, written as 64 hexadecimal digits
QUIT_KEY_MAX_FILE_BYTES = 256
_QUIT_KEY_PATTERN = re.compile(r"[0-9a-f]{64}")


def data_dir(environ=None):
    """The data folder: LUMVEX_DATA_DIR when set and not empty (as the shell passes it), else
    ~/.lumvex; None when there is no home folder to find it in."""
    environ = os.environ if environ is None else environ
    named = environ.get(DATA_DIR_VARIABLE)
    if named:
        return os.path.abspath(named)
    home = os.path.expanduser("~")
    return os.path.join(home, ".lumvex") if os.path.isabs(home) else None


def make_data_dir(path):
    """Creates the data folder when missing: its parents as usual, the folder itself with exactly
    DATA_DIR_MODE (owner only), whatever the umask. An existing folder is left as it is."""
    parent = os.path.dirname(path)
    if parent and not os.path.isdir(parent):
        os.makedirs(parent, exist_ok=True)
    try:
        os.mkdir(path, DATA_DIR_MODE)
    except FileExistsError:
        return
    os.chmod(path, DATA_DIR_MODE)


class _UnusableKey(Exception):
    """The file at the key's name is not a usable key. `ours`: it is the user's own regular file
    (wrong mode or contents) and may be replaced; else it is left alone (it may be a trap)."""

    def __init__(self, reason, ours):
        super().__init__(reason)
        self.ours = ours


def _read_own_key(path):
    """The key in `path` when that is the user's own regular file (not a link, one name, no
    access for others) holding one well-formed key; None when it is missing. Raises _UnusableKey
    saying why an existing file is not usable."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        reason = "it is a symbolic link" if error.errno == errno.ELOOP else (error.strerror or str(error))
        raise _UnusableKey(reason, ours=False) from error
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise _UnusableKey("it is not a regular file", ours=False)
        if info.st_uid != os.geteuid():
            raise _UnusableKey("it belongs to uid %d" % info.st_uid, ours=False)
        if info.st_nlink != 1:
            raise _UnusableKey("it has %d names" % info.st_nlink, ours=False)
        if info.st_mode & 0o077:
            raise _UnusableKey("other users may access it (mode %o)" % (info.st_mode & 0o777), ours=True)
        data = os.read(fd, QUIT_KEY_MAX_FILE_BYTES + 1)
    finally:
        os.close(fd)
    text = data.decode("ascii", "replace").strip()
    if not _QUIT_KEY_PATTERN.fullmatch(text):
        raise _UnusableKey("it holds no key", ours=True)
    return text


def _write_key_file(path, key, replace):
    """Writes `key` under a temporary name, owner only, then gives it the name `path`: linked
    there (never over an existing file) or, with `replace`, renamed over what is there (the name
    itself, never through a link). Raises OSError."""
    temporary = "%s.%d.%s" % (path, os.getpid(), secrets.token_hex(4))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, QUIT_KEY_MODE)
    try:
        try:
            os.fchmod(fd, QUIT_KEY_MODE)
            os.write(fd, (key + "\n").encode("ascii"))
        finally:
            os.close(fd)
        if replace:
            os.rename(temporary, path)
        else:
            os.link(temporary, path)
    finally:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass


def ensure_quit_key(folder):
    """The user's quit key in `folder`, made there first when missing (or replaced when the file
    there is the user's own but not a usable key); None, with the reason logged, when there can
    be none: the server then refuses every quit over HTTP and stops only on a signal or with the
    shell's lifeline."""
    if folder is None:
        log_line("no data folder (no home folder); quits over HTTP are refused")
        return None
    path = os.path.join(folder, QUIT_KEY_NAME)
    try:
        make_data_dir(folder)
        for _ in range(3):
            try:
                key = _read_own_key(path)
                if key is not None:
                    return key
                replace = False
            except _UnusableKey as error:
                if not error.ours:
                    log_line("quit key %s cannot be used: %s; quits over HTTP are refused"
                             % (_printable(path), error))
                    return None
                replace = True
            try:
                _write_key_file(path, secrets.token_hex(QUIT_KEY_BYTES), replace)
            except FileExistsError:
                continue  # another server made it meanwhile: read that one
    except OSError as error:
        log_line("quit key %s cannot be made: %s; quits over HTTP are refused"
                 % (_printable(path), _printable(error.strerror or str(error))))
        return None
    log_line("quit key %s keeps changing; quits over HTTP are refused" % _printable(path))
    return None


# --------------------------------------------------------------------------- log

# What clients make the server write (a line per request, refused ones included; a dropped or
# timed-out connection; the busy note) is bounded in three ways, so that no number of requests
# fills the disk: each line is cut short, lines beyond a steady rate are only counted, and once a
# run has written its budget no more of them are written at all. Lines about the server itself
# (its start, its stop and why, the lifeline, its own errors) are always written.
REQUEST_TEXT_CHARS = 120  # the longest request data (a path, a client's error) in a line, escapes included
REQUEST_LINES_PER_SECOND = 10
REQUEST_LINES_BURST = 100  # written at once before the steady rate applies
# What one run writes before request lines stop: half the size above which the shell moves the
# log aside at its next launch. A log is then never more than one and a half times that size,
# besides the server's own few lines, however many requests its runs were sent.
LOG_BUDGET_BYTES = 500_000
# Request lines left out by the rate are reported at most this often.
LEFT_OUT_REPORT_SECONDS = 10

_log_lock = threading.Lock()


def _printable(text, limit=REQUEST_TEXT_CHARS):
    """Request data made safe for a one-line log: no control characters, at most `limit`
    characters (escapes included) and "..." when cut."""
    out = []
    length = 0
    for ch in text:
        code = ord(ch)
        if 0x20 <= code < 0x7F:
            piece = ch
        elif code <= 0xFF:
            piece = "\\x%02x" % code
        else:
            piece = "\\u%04x" % code if code <= 0xFFFF else "\\U%08x" % code
        if length + len(piece) > limit:
            out.append("...")
            break
        out.append(piece)
        length += len(piece)
    return "".join(out)


def _line(text):
    """One line of the log: a local timestamp, the text, the end of line."""
    stamp = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    return "%s %s\n" % (stamp, text)


def _write(lines):
    """Writes lines and flushes them at once; their size in bytes. Called with the lock held."""
    try:
        sys.stdout.write("".join(lines))
        sys.stdout.flush()
    except (OSError, ValueError):
        pass  # a lost log must never take a request down with it
    return sum(len(line.encode("utf-8", "replace")) for line in lines)


class RequestLog:
    """Counts what the run has written and holds request lines to their rate and its budget."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self.written = 0  # bytes of every line of this run
        self._tokens = float(REQUEST_LINES_BURST)
        self._refilled = clock()
        self._left_out = 0
        self._left_out_reported = clock()
        self._closed = False

    def server_line(self, text):
        with _log_lock:
            self.written += _write([_line(text)])

    def request_line(self, text):
        with _log_lock:
            if self._closed:
                return
            now = self._clock()
            self._tokens = min(float(REQUEST_LINES_BURST),
                               self._tokens + (now - self._refilled) * REQUEST_LINES_PER_SECOND)
            self._refilled = now
            if self._tokens < 1:
                self._left_out += 1
                return
            self._tokens -= 1
            lines = [_line(text)]
            if self._left_out and now - self._left_out_reported >= LEFT_OUT_REPORT_SECONDS:
                lines.insert(0, self._left_out_line(now))
            if self.written + sum(len(line.encode("utf-8", "replace")) for line in lines) > LOG_BUDGET_BYTES:
                self._closed = True
                lines = [_line("no more request lines in this run: %d bytes written, the limit is %d; "
                               "starts, stops and errors are still written" % (self.written, LOG_BUDGET_BYTES))]
            self.written += _write(lines)

    def flush_left_out(self):
        """Reports request lines left out since the last report (at the server's stop)."""
        with _log_lock:
            if self._left_out and not self._closed:
                self.written += _write([self._left_out_line(self._clock())])

    def _left_out_line(self, now):
        line = _line("%d request lines left out (more than %d a second)" % (self._left_out, REQUEST_LINES_PER_SECOND))
        self._left_out = 0
        self._left_out_reported = now
        return line


_log = RequestLog()


def log_line(text):
    """A line about the server itself: always written."""
    _log.server_line(text)


def log_request_line(text):
    """A line that a client caused: written within the rate and the run's budget."""
    _log.request_line(text)


# ----------------------------------------------------------------------- the page

# The start page lives beside this script; the build stamps the version into both.
START_PAGE_NAME = "start.html"


def load_start_page(path=None):
    """The start page's bytes, read once at start-up; an OSError when it cannot be read."""
    if path is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), START_PAGE_NAME)
    with open(path, "rb") as page:
        return page.read()


# ------------------------------------------------------------- a connection's owner

# Asked of the kernel's socket diagnostics (inet_diag over NETLINK_SOCK_DIAG): one socket,
# looked up by its four addresses and ports.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 0x1
NLMSG_ERROR = 0x2
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
ALL_TCP_STATES = 0xFFFFFFFF
_NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
_DIAG_REQUEST = struct.Struct("=BBBBI")  # family, protocol, extensions, padding, states
_DIAG_MESSAGE = struct.Struct("=BBBB")  # family, state, timer, retransmissions
_DIAG_SOCKET_ID_SIZE = 48  # ports, source and destination addresses, interface, cookie
_DIAG_MESSAGE_TAIL = struct.Struct("=IIIII")  # expiry, receive queue, send queue, uid, inode
# The kernel answers at once; a question to it never waits longer than this.
DIAGNOSTICS_SECONDS = 0.2
# Where the diagnostics cannot be had (a sandbox may forbid them): the kernel's text tables.
PROC_TCP_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


class _CannotAsk(Exception):
    """The socket diagnostics gave no answer to go by."""


def _mapped_ipv6(ipv4_address):
    """An IPv4 address as the 16 bytes of its IPv4-mapped IPv6 form (::ffff:a.b.c.d)."""
    return b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ipv4_address)


def _diag_socket_id(source, destination):
    """inet_diag_sockid for the IPv4 endpoints `source` and `destination` ((address, port))."""
    return (struct.pack("!HH", source[1], destination[1])
            + socket.inet_aton(source[0]).ljust(16, b"\0") + socket.inet_aton(destination[0]).ljust(16, b"\0")
            + struct.pack("=III", 0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE))


def _owner_from_diagnostics(source, destination):
    """(uid, inode) of the TCP socket whose own end is `source` and whose other end is
    `destination`, from the socket diagnostics; None when the kernel has no such socket.
    Raises _CannotAsk when it cannot be asked or its answer is unusable."""
    socket_id = _diag_socket_id(source, destination)
    body = _DIAG_REQUEST.pack(socket.AF_INET, socket.IPPROTO_TCP, 0, 0, ALL_TCP_STATES) + socket_id
    sequence = 1
    message = _NLMSG_HEADER.pack(_NLMSG_HEADER.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST,
                                 sequence, 0) + body
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as diag:
            diag.settimeout(DIAGNOSTICS_SECONDS)
            diag.sendto(message, (0, 0))
            answer = diag.recv(8192)
    except (OSError, AttributeError) as error:  # AttributeError: no AF_NETLINK on this platform
        raise _CannotAsk(str(error)) from error
    if len(answer) < _NLMSG_HEADER.size:
        raise _CannotAsk("a short answer")
    length, kind, _flags, answered, _port = _NLMSG_HEADER.unpack_from(answer)
    if answered != sequence or not _NLMSG_HEADER.size <= length <= len(answer):
        raise _CannotAsk("an answer to another question")
    if kind == NLMSG_ERROR:
        if length < _NLMSG_HEADER.size + 4:
            raise _CannotAsk("a short error")
        error = -struct.unpack_from("=i", answer, _NLMSG_HEADER.size)[0]
        if error == errno.ENOENT:
            return None  # no such socket: its process has closed it and it is gone
        raise _CannotAsk(os.strerror(error))
    tail_at = _NLMSG_HEADER.size + _DIAG_MESSAGE.size + _DIAG_SOCKET_ID_SIZE
    if kind != SOCK_DIAG_BY_FAMILY or length < tail_at + _DIAG_MESSAGE_TAIL.size:
        raise _CannotAsk("an answer of another kind")
    # The ports and addresses (not the interface and cookie, which the kernel fills in) must be
    # those asked for; an IPv6 socket connected over IPv4 (dual stack) lists them mapped.
    family = _DIAG_MESSAGE.unpack_from(answer, _NLMSG_HEADER.size)[0]
    if family == socket.AF_INET6:
        socket_id = (socket_id[:4] + _mapped_ipv6(source[0]) + _mapped_ipv6(destination[0]))
    if answer[_NLMSG_HEADER.size + _DIAG_MESSAGE.size:][:36] != socket_id[:36]:
        raise _CannotAsk("an answer about another socket")
    _expires, _rqueue, _wqueue, uid, inode = _DIAG_MESSAGE_TAIL.unpack_from(answer, tail_at)
    return uid, inode


def _table_address(text):
    """The 16 bytes of an address as /proc/net/tcp(6) prints it: 32-bit words in hexadecimal,
    each in host byte order; an IPv4 address in its IPv4-mapped form. None when malformed."""
    if len(text) not in (8, 32):
        return None
    try:
        words = [int(text[at:at + 8], 16) for at in range(0, len(text), 8)]
    except ValueError:
        return None
    data = b"".join(struct.pack("=I", word) for word in words)
    return b"\0" * 10 + b"\xff\xff" + data if len(data) == 4 else data


def _table_endpoint(text):
    address, _, port = text.partition(":")
    try:
        return _table_address(address), int(port, 16)
    except ValueError:
        return None, None


def _owner_from_tables(source, destination, tables=PROC_TCP_TABLES):
    """The same as _owner_from_diagnostics, from the kernel's text tables; an IPv6 socket
    connected over IPv4 (dual stack) is found in the IPv6 table under the mapped addresses."""
    wanted_source = (_mapped_ipv6(source[0]), source[1])
    wanted_destination = (_mapped_ipv6(destination[0]), destination[1])
    for path in tables:
        try:
            with open(path, encoding="ascii", errors="replace") as table:
                lines = table.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            # sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            columns = line.split()
            if len(columns) < 10:
                continue
            if _table_endpoint(columns[1]) == wanted_source and _table_endpoint(columns[2]) == wanted_destination:
                try:
                    return int(columns[7]), int(columns[9])
                except ValueError:
                    return None
    return None


def connection_peer_uid(local, peer):
    """The user who owns the other end of a loopback TCP connection, from the kernel: the uid of
    the socket whose own end is `peer` and whose other end is `local` (each (address, port),
    IPv4). None when that cannot be known: the socket is gone, or its process has closed it (the
    kernel then keeps a remnant without an open file, which names no user, or root), or neither
    the socket diagnostics nor the text tables answer."""
    try:
        found = _owner_from_diagnostics(peer, local)
    except _CannotAsk:
        found = _owner_from_tables(peer, local)
    if found is None:
        return None
    uid, inode = found
    return uid if inode != 0 else None


# --------------------------------------------------------------------- the server


def media_type(value):
    """The media type of a Content-Type value, lower-cased, parameters dropped."""
    return value.split(";", 1)[0].strip().lower()


class _DeadlineSocketIO(io.RawIOBase):
    """A connection's socket as a raw stream whose every read and write gives up at the
    connection's deadline, so that the whole exchange is bounded, not just each pause. Until
    `head_done()`, the earlier deadline of the request head applies."""

    def __init__(self, sock, accepted):
        super().__init__()
        self._sock = sock
        self._end = accepted + CONNECTION_SECONDS
        self._deadline = accepted + HEAD_SECONDS
        self._reason = "no request head within %d s" % HEAD_SECONDS

    def head_done(self):
        self._deadline = self._end
        self._reason = "connection time limit reached"

    def readable(self):
        return True

    def writable(self):
        return True

    def _arm(self):
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(self._reason)
        self._sock.settimeout(remaining)

    def readinto(self, buffer):
        self._arm()
        try:
            return self._sock.recv_into(buffer)
        except TimeoutError:
            raise TimeoutError(self._reason) from None

    def write(self, data):
        self._arm()
        try:
            return self._sock.send(data)
        except TimeoutError:
            raise TimeoutError(self._reason) from None


class LumvexHandler(BaseHTTPRequestHandler):
    def version_string(self):
        return "Lumvex/" + VERSION

    def setup(self):
        self.connection = self.request
        self._raw = _DeadlineSocketIO(self.connection, time.monotonic())
        self.rfile = io.BufferedReader(self._raw)
        self.wfile = io.BufferedWriter(self._raw)

    def parse_request(self):
        # The head has arrived (parsed or not): the rest has the whole connection's time.
        self._raw.head_done()
        return super().parse_request()

    # Routes: path -> method -> handler name. HEAD is served wherever GET is.
    ROUTES = {
        "/": {"GET": "_get_start_page"},
        "/api/info": {"GET": "_get_info"},
        "/api/quit": {"POST": "_post_quit"},
    }

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_POST(self):
        self._dispatch("POST")

    # -- routing

    def _dispatch(self, method):
        # The body is consumed first: closing a socket with unread data resets the
        # connection and can destroy the answer on its way to the client.
        if method == "POST" and not self._consume_body():
            return
        if not self._host_allowed():
            self._send_text(403, "Forbidden: unexpected Host header.\n")
            return
        path = self._route_path()
        methods = self.ROUTES.get(path)
        if methods is None:
            self._send_text(404, "Not found.\n")
            return
        handler_name = methods.get("GET" if method == "HEAD" else method)
        if handler_name is None:
            allowed = set(methods)
            if "GET" in allowed:
                allowed.add("HEAD")
            self._send_text(405, "Method not allowed.\n", {"Allow": ", ".join(sorted(allowed))})
            return
        getattr(self, handler_name)()

    def _route_path(self):
        return self.path.split("?", 1)[0].split("#", 1)[0]

    def _host_allowed(self):
        # Against DNS rebinding: a page from another site that resolves its own name
        # to 127.0.0.1 still sends its own name in Host.
        hosts = self.headers.get_all("Host") or []
        return len(hosts) == 1 and hosts[0].strip() in self.server.allowed_hosts

    def _consume_body(self):
        if self.headers.get("Transfer-Encoding") is not None:
            self._send_text(411, "A Content-Length is required.\n")
            return False
        lengths = self.headers.get_all("Content-Length") or ["0"]
        length_text = lengths[0].strip()
        if len(lengths) != 1 or not length_text.isdigit() or not length_text.isascii():
            self._send_text(400, "Bad Content-Length.\n")
            return False
        # Compared as text first: converting thousands of digits costs time, and the
        # interpreter refuses to convert more than a few thousand at all.
        length_text = length_text.lstrip("0") or "0"
        if len(length_text) > len(str(MAX_BODY_BYTES)) or int(length_text) > MAX_BODY_BYTES:
            self._send_text(413, "Request body too large.\n")
            return False
        remaining = int(length_text)
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 16384))
            if not chunk:
                break
            remaining -= len(chunk)
        return True

    # -- endpoints

    def _get_start_page(self):
        self._send(200, self.server.start_page, "text/html; charset=utf-8")

    def _get_info(self):
        self._send_json(200, {"app": APP_NAME, "version": VERSION})

    def _post_quit(self):
        content_types = self.headers.get_all("Content-Type") or []
        if len(content_types) != 1 or media_type(content_types[0]) != "application/json":
            self._send_json(415, {"ok": False, "error": "Content-Type must be application/json"})
            return
        # Only Lumvex's own quits carry the user's key, read from a file that only the user's
        # processes can read. A web page cannot read it, and could not send it either: a header
        # of its own makes any browser ask this server first (a preflight), which it never
        # permits, and a no-cors request drops such a header. A browser names the page's origin
        # on every cross-origin request and every POST, and Sec-Fetch-Site where it sends that:
        # Lumvex's own client sends neither, so either refuses the quit as well.
        fence = self._quit_fence()
        if fence is not None:
            log_request_line("quit refused: %s" % fence)
            self._send_json(403, {"ok": False, "error": "Forbidden: %s" % fence})
            return
        # Any local process can send the request above: only the server's own user may stop it,
        # or another user could take the port over and serve the next reload in its place.
        owner = connection_peer_uid(self.connection.getsockname()[:2], self.client_address[:2])
        if owner != os.geteuid():
            reason = ("the requesting connection's owner cannot be determined" if owner is None
                      else "the requesting connection belongs to another user")
            log_request_line("quit refused: %s" % (reason if owner is None else "%s (uid %d)" % (reason, owner)))
            self._send_json(403, {"ok": False, "error": "Forbidden: %s" % reason})
            return
        self._send_json(200, {"ok": True})
        self.server.request_stop("quit requested")

    def _quit_fence(self):
        """Why this quit is not Lumvex's own, or None when it is."""
        if self.headers.get_all("Origin"):
            return "sent from a web page (Origin)"
        fetch_sites = self.headers.get_all("Sec-Fetch-Site") or []
        if any(value.strip().lower() != "none" for value in fetch_sites):
            return "sent from a web page (Sec-Fetch-Site)"
        expected = self.server.quit_key
        if expected is None:
            return "this server has no quit key"
        keys = self.headers.get_all(QUIT_KEY_HEADER) or []
        if len(keys) != 1:
            return "no quit key" if not keys else "more than one quit key"
        if not hmac.compare_digest(keys[0].strip().encode("utf-8", "replace"), expected.encode("ascii")):
            return "a wrong quit key"
        return None

    # -- responses

    def _send(self, status, body, content_type, extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _send_text(self, status, text, extra_headers=None):
        self._send(status, text.encode("utf-8"), "text/plain; charset=utf-8", extra_headers)

    # -- log: one line per request, bounded as every line a client causes; the query string is
    # left out, it may carry anything

    def log_request(self, code="-", size="-"):
        method = self.command or "-"
        path = getattr(self, "path", None)
        path = self._route_path() if path else "-"
        log_request_line("%s %s %s" % (_printable(method, 20), _printable(path),
                                       int(code) if code != "-" else code))

    def log_error(self, format, *args):
        # What the client got wrong (a malformed request, a request too slow): caused by it.
        log_request_line("error: " + _printable(format % args))

    def log_message(self, format, *args):
        log_request_line(_printable(format % args))


class LumvexServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, port, stop_writer, start_page, quit_key=None):
        self.start_page = start_page
        self._workers = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self._other_workers = threading.BoundedSemaphore(MAX_OTHER_USERS_CONNECTIONS)
        self._others = set()  # connections served for other users' (or unknown) peers
        self._others_lock = threading.Lock()
        self._last_busy_log = 0.0
        self._last_others_busy_log = 0.0
        self.quit_key = quit_key
        self.allowed_hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
        if port == 80:
            # Clients leave the default port out of Host.
            self.allowed_hosts |= {"127.0.0.1", "localhost"}
        self._stop_writer = stop_writer
        super().__init__((BIND_ADDRESS, port), LumvexHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's fully qualified name, which can
        # wait on DNS; the name is not needed here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        # Who is at the other end decides which workers it may use: the user's own connections
        # may use them all, other users' only part of them.
        try:
            own = connection_peer_uid(request.getsockname()[:2], client_address[:2]) == os.geteuid()
        except OSError:
            own = False
        if not own and not self._other_workers.acquire(blocking=False):
            now = time.monotonic()
            if now - self._last_others_busy_log > 5:  # a flood must not flood the log as well
                self._last_others_busy_log = now
                log_request_line("busy: %d connections of other users in progress, new ones of theirs are closed"
                                 % MAX_OTHER_USERS_CONNECTIONS)
            self.shutdown_request(request)
            return
        if not self._workers.acquire(blocking=False):
            if not own:
                self._other_workers.release()
            now = time.monotonic()
            if now - self._last_busy_log > 5:
                self._last_busy_log = now
                log_request_line("busy: %d connections in progress, new ones are closed" % MAX_CONNECTIONS)
            self.shutdown_request(request)
            return
        if not own:
            with self._others_lock:
                self._others.add(request)
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._release_worker(request)
            raise

    def _release_worker(self, request):
        with self._others_lock:
            other = request in self._others
            self._others.discard(request)
        if other:
            self._other_workers.release()
        self._workers.release()

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release_worker(request)

    def request_stop(self, reason):
        log_line("stop: " + reason)
        wake_for_stop(self._stop_writer)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError):
            log_request_line("connection dropped by the client: %s" % _printable(str(error)))
        elif isinstance(error, TimeoutError):
            log_request_line("connection ended: %s" % _printable(str(error) or "timed out"))
        else:
            # Whatever else a request raised: one bounded line, counted like every line a
            # client causes, never a traceback (a client could repeat it without end).
            where = ""
            trace = getattr(error, "__traceback__", None)
            while trace is not None and trace.tb_next is not None:
                trace = trace.tb_next
            if trace is not None:
                where = " at %s:%d" % (os.path.basename(trace.tb_frame.f_code.co_filename), trace.tb_lineno)
            log_request_line("request failed%s: %s" % (
                where, _printable("%s: %s" % (type(error).__name__, error))))


# ------------------------------------------------------------------------ start-up


def wake_for_stop(stop_writer):
    """Wakes the main thread, which waits on the stop pipe, to stop the server. Only writes a
    byte, so a signal handler may call it too."""
    try:
        os.write(stop_writer, b"s")
    except OSError:
        pass  # the pipe is already gone with the server, or full of earlier stops


def parse_port(text):
    """The port from LUMVEX_PORT, or a ValueError saying what is wrong with it."""
    if text is None:
        raise ValueError("%s is not set; it must hold the port to serve on (1-65535)" % PORT_VARIABLE)
    if not re.fullmatch(r"[0-9]{1,5}", text) or not 1 <= int(text) <= 65535:
        raise ValueError("%s must be a port number from 1 to 65535, not %r" % (PORT_VARIABLE, text))
    return int(text)


def lifeline_descriptor(text):
    """The descriptor named by LUMVEX_LIFELINE_FD when it is the read end of a pipe; else None,
    with the reason logged. Anything else there (a terminal, a file, nothing open) is not a
    lifeline: a file would read as ended at once and stop a server that nobody asked to stop."""
    if text is None:
        return None
    if not re.fullmatch(r"[0-9]{1,9}", text):
        log_line("%s is not a descriptor number (%r); the shell is not watched" % (LIFELINE_VARIABLE, _printable(text)))
        return None
    fd = int(text)
    try:
        is_pipe = stat.S_ISFIFO(os.fstat(fd).st_mode)
        readable = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
    except OSError as error:
        log_line("%s names descriptor %d, which is not open (%s); the shell is not watched"
                 % (LIFELINE_VARIABLE, fd, _printable(error.strerror or str(error))))
        return None
    if not (is_pipe and readable):
        log_line("%s names descriptor %d, which is not a pipe's read end; the shell is not watched"
                 % (LIFELINE_VARIABLE, fd))
        return None
    return fd


def watch_lifeline(fd, on_end):
    """Calls `on_end` once the lifeline reads end of file, from a thread of its own."""
    # Programs this server starts (a browser) must not hold the pipe on.
    os.set_inheritable(fd, False)

    def watch():
        while True:
            try:
                data = os.read(fd, 512)
            except OSError as error:
                log_line("the shell's lifeline cannot be read (%s); the shell is no longer watched"
                         % _printable(error.strerror or str(error)))
                return
            if not data:
                on_end()
                return

    threading.Thread(target=watch, name="lumvex-lifeline", daemon=True).start()


def open_browser(url):
    try:
        opened = webbrowser.open(url)
    except Exception as error:  # any browser failure only costs the convenience
        log_line("could not open a browser: %s" % _printable(str(error)))
        return
    if not opened:
        log_line("no browser found; open %s yourself" % url)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="lumvex.py",
        description="Lumvex web application; serves on 127.0.0.1 at the port in %s." % PORT_VARIABLE)
    parser.add_argument("--no-browser", action="store_true",
                        help="do not open the start page in the default browser")
    args = parser.parse_args(argv)

    try:
        port = parse_port(os.environ.get(PORT_VARIABLE))
    except ValueError as error:
        print("lumvex: %s" % error, file=sys.stderr, flush=True)
        return 2

    # Signals and the quit endpoint both end up as a byte in this pipe; the main
    # thread waits on it. A signal handler only writes there, which is always safe.
    stop_reader, stop_writer = os.pipe()

    stop_reasons = []

    def on_signal(signum, _frame):
        stop_reasons.append(signal.Signals(signum).name)
        wake_for_stop(stop_writer)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def on_shell_gone():
        stop_reasons.append("the shell is gone")
        wake_for_stop(stop_writer)

    lifeline = lifeline_descriptor(os.environ.get(LIFELINE_VARIABLE))
    if lifeline is not None:
        watch_lifeline(lifeline, on_shell_gone)

    try:
        start_page = load_start_page()
    except OSError as error:
        print("lumvex: cannot read the start page: %s" % (error.strerror or error), file=sys.stderr, flush=True)
        return 1

    try:
        server = LumvexServer(port, stop_writer, start_page)
    except OSError as error:
        print("lumvex: cannot listen on %s:%d: %s" % (BIND_ADDRESS, port, error.strerror or error),
              file=sys.stderr, flush=True)
        return 1
    # Before the first connection is accepted: until then no quit can come.
    server.quit_key = ensure_quit_key(data_dir())

    url = "http://%s:%d/" % (BIND_ADDRESS, port)
    log_line("Lumvex %s serves %s (process %d)" % (VERSION, url, os.getpid()))

    if not args.no_browser:
        threading.Thread(target=open_browser, args=(url,), name="lumvex-browser", daemon=True).start()

    # One wait for both a connection and a stop: the server sleeps until one comes, instead of
    # waking up twice a second as serve_forever does, and stops at once.
    # Not blocking: a client gone between the wake-up and its accept leaves nothing to wait for.
    server.socket.setblocking(False)
    with selectors.DefaultSelector() as selector:
        selector.register(server.socket, selectors.EVENT_READ, "connection")
        selector.register(stop_reader, selectors.EVENT_READ, "stop")
        try:
            while not any(key.data == "stop" for key, _ in selector.select()):
                server.handle_request()
        except Exception as error:
            log_line("the server loop ended unexpectedly: %s" % _printable(str(error)))
            return 1
    _log.flush_left_out()
    if stop_reasons:
        log_line("stop: " + stop_reasons[0])
    server.server_close()
    log_line("stopped")
    return 0


if __name__ == "__main__":
    status = main()
    # Request threads are daemons and may still be writing; leave without the
    # interpreter's shutdown, which can fail on a daemon thread holding stdout.
    with _log_lock:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(status)
