"""A phone whose link goes dead in the middle of a held button: the session ends and lets go."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

from veth import veth_peer
from ws_client import served

PHONE = r"""
import sys, time
from raw_ws import RawWs
from ws_client import hello
ws = RawWs(int(sys.argv[1]), host="192.168.77.1", timeout=20)
ws.send(hello())
assert [ws.recv_json()["t"] for _ in range(3)] == ["approval_pending", "pair_ok", "welcome"]
ws.send('{"t":"button","btn":"l","dir":"down","id":1}')
assert ws.recv_json() == {"t": "ack", "id": 1}
print("held", flush=True)
time.sleep(120)
"""


@pytest.fixture
def phone_link():
    with veth_peer("192.168.77.1/24", "192.168.77.2/24") as link:
        yield link


def test_a_vanished_phone_lets_go_of_its_button_within_30_seconds(home, server_factory, phone_link):
    ns, ours = phone_link
    s = served(server_factory, home, zenity="exit 0\n")
    phone = subprocess.Popen([*ns, sys.executable, "-c", PHONE, str(s.port)], stdout=subprocess.PIPE, text=True,
                             cwd=Path(__file__).parent)
    try:
        assert phone.stdout.readline().strip() == "held"
        s.wait_for_line(r"INFO kestrown_server::server: approved at the computer device=Pixel")
        subprocess.run(["ip", "link", "set", ours, "down"], check=True)
        gone = time.monotonic()
        s.wait_for_line(r"INFO kestrown_server::server: session ended holding a button, letting go device=Pixel btn=\w+",
                        timeout=40)
        took = time.monotonic() - gone
        assert took < 32, took
    finally:
        phone.kill()
        phone.wait()
