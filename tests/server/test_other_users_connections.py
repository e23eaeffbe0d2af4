"""Another local user holding idle connections to the server, as many as it likes and opening a
new one whenever one is closed, never keeps the server's own user from being served: the server
asks the kernel who owns each connection at its accept, keeps workers for its own user and cuts
an idle connection once its request head is late.

The other user is `nobody`, in a child process, so these tests need root to start it.
"""

import os
import pwd
import subprocess

import pytest

from test_server import server  # noqa: F401 - the fixture, shared
from test_server import BUNDLE_DIR, ServerProcess, free_port, request, wait_for

pytestmark = [
    pytest.mark.skipif(not BUNDLE_DIR, reason="LUMVEX_BUNDLE_DIR is not set (run through CTest)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="starting a client as another user (nobody) needs root"),
]

# Holds COUNT idle connections to the port, replacing each one that the server closes at once,
# until its standard input ends.
HOLDER = r"""
import selectors, socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
selector = selectors.DefaultSelector()
def connect():
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return
    sock.setblocking(False)
    selector.register(sock, selectors.EVENT_READ)
for _ in range(count):
    connect()
while not stop.is_set():
    for key, _ in selector.select(0.05):
        selector.unregister(key.fileobj)
        key.fileobj.close()
        connect()
"""


def as_nobody():
    nobody = pwd.getpwnam("nobody")
    return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": [], "cwd": "/"}


@pytest.mark.parametrize("held", [40, 200])
def test_the_own_users_requests_are_served_while_another_user_holds_idle_connections(server, held):
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(server.port), str(held)],
                              stdin=subprocess.PIPE, text=True, **as_nobody())
    try:
        # The other user has all it may have: the server turns its further connections away.
        wait_for(lambda: any(" busy: " in line for line in server.output()), 10, "the server to be busy")
        answered = 0
        for _ in range(20):
            try:
                answered += request(server.port, "GET", "/api/info")[0] == 200
            except OSError:
                pass
        assert answered == 20
        # An idle connection is cut for its missing head, long before the connection's limit.
        wait_for(lambda: any("no request head within 2 s" in line for line in server.output()), 8,
                 "an idle connection cut for its head")
        assert holder.poll() is None, "the other user's client ended early"
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    assert server.proc.poll() is None
