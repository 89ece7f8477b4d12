"""Who may connect: a phone on a network of this computer is served at every address the server
offers, also outside the private ranges; a peer off every link is closed without a byte.

The server runs in namespace a (lan0: 198.51.100.1/25, 2001:db8:50::1/64), the phones in b (lan1:
.2/25, 2001:db8:50::2/64). Behind b, reached from a through a route via b, lie the routed peers."""
import json
import re
import subprocess
import time

import pytest

import harness
from mdns_lan import ADDR_A, ADDR_B, PORT, PY, Lan, procs, sh, start_server  # noqa: F401 (procs: a fixture)

BROWSE = str(harness.SOURCE / "tests" / "discovery" / "mdns_browse.py")
V6_A, V6_B = "2001:db8:50::1", "2001:db8:50::2"
ROUTED_V4, ROUTED_V6 = "198.51.100.200", "2001:db8:51::5"

# A WebSocket upgrade from `source` (any when empty); prints the local port and the reply's start.
CLIENT = r"""
import json, socket, sys
host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
c.settimeout(5)
if source:
    c.bind((source, 0))
c.connect((host, port))
c.sendall(b"GET / HTTP/1.1\r\nHost: desk\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
try:
    data = c.recv(4096)
except ConnectionResetError:
    data = b""
print(json.dumps({"port": c.getsockname()[1], "reply": data[:12].decode("latin-1")}))
"""
SERVED = "HTTP/1.1 101"


def ip(ns, *args):
    r = sh("ip", "-n", ns, *args)
    assert r.returncode == 0, f"ip {' '.join(args)}: {r.stderr}"


@pytest.fixture
def lan():
    lan = Lan()
    try:
        a, b = lan.a, lan.b
        # /25s, so that the routed IPv4 peer lies in 198.51.100.0/24 but off lan0's subnet.
        ip(a, "addr", "del", ADDR_A + "/24", "dev", "lan0")
        ip(a, "addr", "add", ADDR_A + "/25", "dev", "lan0")
        ip(b, "addr", "del", ADDR_B + "/24", "dev", "lan1")
        ip(b, "addr", "add", ADDR_B + "/25", "dev", "lan1")
        ip(a, "addr", "add", V6_A + "/64", "dev", "lan0", "nodad")
        ip(b, "addr", "add", V6_B + "/64", "dev", "lan1", "nodad")
        ip(b, "addr", "add", ROUTED_V4 + "/32", "dev", "lo")
        ip(b, "addr", "add", ROUTED_V6 + "/128", "dev", "lo")
        ip(a, "route", "add", "198.51.100.128/25", "via", ADDR_B)
        ip(a, "route", "add", "2001:db8:51::/64", "via", V6_B)
        yield lan
    finally:
        lan.remove()


def dial(lan, host, source=""):
    out = subprocess.run(["ip", "netns", "exec", lan.b, PY, "-c", CLIENT, host, str(PORT), source],
                         capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def dial_until(lan, host, source, wanted, timeout=10):
    """Dials until the reply is `wanted`: the server follows address changes a moment after they happen."""
    deadline = time.monotonic() + timeout
    while True:
        got = dial(lan, host, source)
        if got["reply"].startswith(wanted) or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def offered_by_mdns(lan):
    if subprocess.run([PY, "-c", "import zeroconf"], capture_output=True).returncode != 0:
        pytest.skip("python3-zeroconf is not installed")
    out = subprocess.run(["ip", "netns", "exec", lan.b, PY, BROWSE, "_tovalink._tcp.local.", "15", "--ipv6"],
                         capture_output=True, text=True, timeout=30)
    events = [json.loads(line) for line in out.stdout.splitlines()]
    added = [e for e in events if e["event"] == "added"]
    assert added, (events, out.stderr)
    return added[0]["addresses"]


def test_every_address_the_server_offers_serves_a_phone_on_that_network(lan, procs, home):
    server, _ = start_server(procs, home, lan.a)
    offered = offered_by_mdns(lan)
    # Both lie outside the private ranges: only being on lan0's subnet admits the phone.
    assert ADDR_A in offered and V6_A in offered, offered
    for addr in offered:
        host = f"{addr}%lan1" if addr.startswith("fe80:") else addr
        assert dial(lan, host)["reply"].startswith(SERVED), addr
    # The banner (and the QR and page with it) offers the first IPv4 one.
    banner = re.search(r"ws://([0-9.]+):(\d+)", server.log.read_text())
    assert banner and banner.groups() == (ADDR_A, str(PORT)), server.log.read_text()


def test_a_routed_peer_gets_no_handshake_reply_and_is_logged(lan, procs, home):
    start_server(procs, home, lan.a)
    for host, source, shown in ((ADDR_A, ROUTED_V4, ROUTED_V4), (V6_A, ROUTED_V6, f"[{ROUTED_V6}]")):
        got = dial(lan, host, source)
        assert got["reply"] == "", got
        home.wait_for_log(f"WARN kestrown_server::server: rejected non-local peer peer={shown}:{got['port']}")
    # The same phone from its on-link address is served.
    assert dial(lan, ADDR_A, ADDR_B)["reply"].startswith(SERVED)


def test_addresses_that_come_and_go_while_serving_are_followed(lan, procs, home):
    start_server(procs, home, lan.a)
    ip(lan.a, "addr", "add", "2001:db8:52::1/64", "dev", "lan0", "nodad")
    ip(lan.b, "addr", "add", "2001:db8:52::2/64", "dev", "lan1", "nodad")
    assert dial_until(lan, "2001:db8:52::1", "2001:db8:52::2", SERVED)["reply"].startswith(SERVED)
    # Once the address is gone, the same peer reaches us only through a router: refused.
    ip(lan.a, "addr", "del", "2001:db8:52::1/64", "dev", "lan0")
    ip(lan.a, "route", "add", "2001:db8:52::/64", "via", V6_B)
    assert dial_until(lan, V6_A, "2001:db8:52::2", "")["reply"] == ""
