"""Only the server's own user may stop it with /api/quit: the server asks the kernel who owns the
other end of the requesting connection (its socket diagnostics, or the /proc/net/tcp tables where
those cannot be had). Another user's connection, or one whose owner cannot be known, is refused
and the server keeps running; its own user's quit works as before.

The other user is `nobody`: the clients run as that user in child processes, so these tests need
root to start them.
"""

import json
import os
import pwd
import signal
import socket
import subprocess

import pytest

from test_server import server  # noqa: F401 - the fixture, shared
from test_server import (BUNDLE_DIR, STOP_DEADLINE, ServerProcess, free_port, port_answers, request, server_module,
                         wait_for)

pytestmark = pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)")

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="starting a client as another user (nobody) needs root")

# A client of the quit request as Lumvex's shell sends it, with the server's key (as if it had
# leaked: the owner check holds even then). With "wait", it reads the reply and prints it; with
# "close", it closes its socket as soon as the request is sent.
QUIT_CLIENT = r"""
import socket, sys
port, mode, key = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
sock.sendall(b"POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
             b"X-Lumvex-Quit-Key: %s\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}" % (port, key))
if mode == "wait":
    reply = b""
    while chunk := sock.recv(65536):
        reply += chunk
    sys.stdout.write(reply.decode("utf-8", "replace"))
sock.close()
"""

# Holds one connection to the port open until its standard input ends.
HOLDING_CLIENT = r"""
import socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
print(sock.getsockname()[1], flush=True)
sys.stdin.read()
"""


def as_nobody():
    nobody = pwd.getpwnam("nobody")
    return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": [], "cwd": "/"}


@needs_root
@pytest.mark.parametrize("mode", ["wait", "close"])
def test_a_quit_from_another_users_connection_is_refused_and_the_own_users_still_works(server, mode):
    """"close": the server, paused, reads the request only after the client has closed its
    socket, of which the kernel then keeps a remnant that names no owner (root, as it reads): its
    owner is unknown, which must not pass for the server's own user even when that is root."""
    key = server.quit_headers()["X-Lumvex-Quit-Key"]
    if mode == "close":
        server.proc.send_signal(signal.SIGSTOP)  # the kernel still accepts the connection
    try:
        result = subprocess.run(["/usr/bin/python3", "-c", QUIT_CLIENT, str(server.port), mode, key],
                                capture_output=True, timeout=STOP_DEADLINE, **as_nobody())
    finally:
        server.proc.send_signal(signal.SIGCONT)
    assert result.returncode == 0, result.stderr
    if mode == "wait":
        head, _, body = result.stdout.decode("utf-8").partition("\r\n\r\n")
        assert head.startswith("HTTP/1.0 403 "), head
        assert "Content-Type: application/json" in head
        reply = json.loads(body)
        assert reply["ok"] is False and "another user" in reply["error"]
    reason = "belongs to another user" if mode == "wait" else "owner cannot be determined"
    wait_for(lambda: any(" quit refused: " in line and reason in line for line in server.output()), STOP_DEADLINE,
             "the refusal in the log")
    assert server.proc.poll() is None
    assert request(server.port, "GET", "/api/info")[0] == 200

    status, _, body = request(server.port, "POST", "/api/quit", server.quit_headers(), "{}")
    assert (status, json.loads(body)) == (200, {"ok": True})
    assert server.wait_exit() == 0
    assert not port_answers(server.port)


@pytest.fixture
def listener():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(4)
        sock.settimeout(STOP_DEADLINE)
        yield sock


def connect(listener, family, as_other_user):
    """A connection to `listener` from a child process (as nobody when asked), held open until
    its standard input is closed; the child and the accepted socket."""
    options = as_nobody() if as_other_user else {"cwd": "/"}
    script = HOLDING_CLIENT
    if family == socket.AF_INET6:  # a dual-stack socket, connected over IPv4
        script = script.replace('("127.0.0.1", int(sys.argv[1]))', '("::ffff:127.0.0.1", int(sys.argv[1]))')
    child = subprocess.Popen(["/usr/bin/python3", "-c", script, str(listener.getsockname()[1])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **options)
    child.stdout.readline()
    accepted, _ = listener.accept()
    return child, accepted


OWNERS = {
    # name: (client family, the client runs as nobody)
    "own user": (socket.AF_INET, False),
    "own user, dual-stack client": (socket.AF_INET6, False),
    "another user": (socket.AF_INET, True),
    "another user, dual-stack client": (socket.AF_INET6, True),
}


@pytest.mark.parametrize("source", ["diagnostics", "tables"])
@pytest.mark.parametrize("case", list(OWNERS))
def test_a_connections_owner_is_read_from_the_kernel_and_unknown_once_the_client_closed_it(listener, case, source):
    family, as_other_user = OWNERS[case]
    if as_other_user and os.geteuid() != 0:
        pytest.skip("starting a client as another user (nobody) needs root")
    lumvex = server_module()

    def owner(local, peer):
        if source == "diagnostics":
            found = lumvex._owner_from_diagnostics(peer, local)
        else:
            found = lumvex._owner_from_tables(peer, local)
        return found[0] if found and found[1] != 0 else None

    child, accepted = connect(listener, family, as_other_user)
    with accepted:
        local, peer = accepted.getsockname(), accepted.getpeername()
        expected = pwd.getpwnam("nobody").pw_uid if as_other_user else os.geteuid()
        assert owner(local, peer) == expected
        assert lumvex.connection_peer_uid(local, peer) == expected
        child.stdin.close()
        assert child.wait(timeout=STOP_DEADLINE) == 0
        child.stdout.close()
        # Closed by its process: what is left of it in the kernel names no owner.
        wait_for(lambda: owner(local, peer) is None, STOP_DEADLINE, "the closed socket to name no owner")
        assert lumvex.connection_peer_uid(local, peer) is None
