"""Who may connect: a peer outside the local network is closed without a byte."""

import subprocess
import sys

import pytest

from veth import veth_peer
from ws_client import served

PEER_CLIENT = r"""
import socket, sys
c = socket.create_connection(("198.51.100.1", int(sys.argv[1])), timeout=5)
c.sendall(b"GET / HTTP/1.1\r\nHost: 198.51.100.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
try:
    data = c.recv(4096)
except ConnectionResetError:
    data = b""
print(repr(data))
"""


@pytest.fixture
def public_peer():
    """A namespace of its own holding 198.51.100.5, joined to ours (198.51.100.1) by a veth pair."""
    with veth_peer("198.51.100.1/24", "198.51.100.5/24") as (ns, _):
        yield ns


def test_a_public_peer_gets_no_handshake_reply_and_is_logged(home, server_factory, public_peer):
    s = served(server_factory, home)
    out = subprocess.run([*public_peer, sys.executable, "-c", PEER_CLIENT, str(s.port)], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "b''"
    s.wait_for_line(r"WARN kestrown_server::server: rejected non-local peer peer=198\.51\.100\.5:\d+")
