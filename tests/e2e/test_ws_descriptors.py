"""A flood of connections under a low descriptor limit: the server sheds them and goes on serving."""
import resource
import socket
import time

from raw_ws import RawWs
from ws_client import hello, served


def served_with_descriptors(home, server_factory, limit, **kw):
    s = served(server_factory, home, **kw)
    hard = resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, (limit, hard))
    return s


def flood(port, n):
    held = []
    for i in range(n):
        # Five from each address: one address may hold only a few openings, and the descriptors are the point.
        source = (f"127.0.0.{2 + i % 30}", 0)
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2, source_address=source))
        except OSError:
            pass  # the backlog is full
    return held


def test_a_flood_beyond_the_descriptor_limit_is_shed_and_the_server_goes_on(home, server_factory):
    s = served_with_descriptors(home, server_factory, 64)
    held = flood(s.port, 150)
    s.wait_for_line(r"WARN kestrown_server::server: descriptors nearly used up: closing new connections")
    assert s.proc.poll() is None, s.stderr
    for c in held:
        c.close()
    # Until the server has met the ends of the flood's connections it may still shed a new one.
    deadline = time.monotonic() + 10
    while True:
        try:
            ws = RawWs(s.port)
            ws.send(hello())
            reply = ws.recv_json()
            break
        except ConnectionError:
            assert time.monotonic() < deadline, "no new connection was served within 10 s of the flood's end"
            time.sleep(0.1)
    assert reply["t"] == "approval_pending"
    ws.close()
    assert s.proc.poll() is None
    assert "runtime error" not in s.stderr
