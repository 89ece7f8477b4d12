"""The WebSocket link itself: time limits, frames, segments and message sizes, seen on a plain socket."""
import json
import socket
import time

import websockets

from raw_ws import RawWs, UPGRADE, frame
from ws_client import connect, hello, recv_json, run, served

APPROVE = "exit 0\n"
# Stores what xclip is given and gives it back; there is never an image.
XCLIP = """
    case "$*" in *image/png*) exit 1;; *TARGETS*) echo UTF8_STRING; exit 0;; esac
    case "$*" in *-o*) cat "$HOME/clip" 2>/dev/null;; *) cat > "$HOME/clip";; esac
"""


def paired_raw(port, first=b""):
    """A raw phone approved at the computer: past approval_pending, pair_ok and welcome."""
    ws = RawWs(port)
    ws.send(hello())
    kinds = [ws.recv_json()["t"] for _ in range(3)]
    assert kinds == ["approval_pending", "pair_ok", "welcome"], kinds
    return ws


def test_a_frame_in_the_upgrade_segment_is_read(home, server_factory):
    s = served(server_factory, home, zenity=APPROVE)
    ws = RawWs(s.port, first=frame(hello()))
    assert ws.status.startswith(b"HTTP/1.1 101")
    assert ws.recv_json()["t"] == "approval_pending"
    assert ws.recv_json()["t"] == "pair_ok"
    ws.close()


def test_an_upgrade_that_never_ends_is_closed_after_ten_seconds(home, server_factory):
    s = served(server_factory, home)
    c = socket.create_connection(("127.0.0.1", s.port), timeout=30)
    c.sendall(UPGRADE[:40])
    started = time.monotonic()
    assert c.recv(100) == b""
    took = time.monotonic() - started
    assert 8 < took < 20, took
    s.wait_for_line(r"session ended: reading the WebSocket handshake")


def test_the_second_of_two_messages_is_not_held_back(home, server_factory):
    s = served(server_factory, home, zenity=APPROVE)
    ws = paired_raw(s.port)
    gaps = []
    for i in range(8):
        # Both pings in one segment: the two pongs leave back to back.
        ws.sock.sendall(frame(json.dumps({"t": "ping", "id": 2 * i})) + frame(json.dumps({"t": "ping", "id": 2 * i + 1})))
        assert ws.recv_json() == {"t": "pong", "id": 2 * i}
        first = time.monotonic()
        assert ws.recv_json() == {"t": "pong", "id": 2 * i + 1}
        gaps.append(time.monotonic() - first)
    # Nagle's algorithm would hold the second until the first is acknowledged: some 40 ms.
    assert min(gaps) < 0.015, gaps
    ws.close()


def test_a_long_message_goes_out_in_one_frame(home, server_factory):
    home.fake("xclip", XCLIP)
    s = served(server_factory, home, zenity=APPROVE)
    ws = paired_raw(s.port)
    text = "0123456789" * 3000
    ws.send({"t": "clip_set", "id": 1, "text": text})
    assert ws.recv_json() == {"t": "ack", "id": 1}
    ws.send({"t": "clip_get", "id": 2})
    while True:
        fin, opcode, payload = ws.read_frame()
        if opcode != 9:
            break
    assert (fin, opcode) == (True, 1)
    assert json.loads(payload)["text"] == text
    ws.close()


def test_until_the_welcome_a_message_may_hold_64_kib(home, server_factory):
    s = served(server_factory, home, zenity=APPROVE)

    async def scenario():
        async with connect(s.port, max_size=None) as ws:
            await ws.send(hello(device_name="P" * (70 * 1024)))
            try:
                await ws.recv()
                raise AssertionError("the server answered a 70 KiB hello")
            except websockets.ConnectionClosed as closed:
                assert closed.rcvd is not None and closed.rcvd.code == 1009, closed
        async with connect(s.port, max_size=None) as ws:
            await ws.send(hello(device_name="P" * (60 * 1024)))
            assert (await recv_json(ws))["t"] == "approval_pending"
            assert (await recv_json(ws))["t"] == "pair_ok"
            assert (await recv_json(ws))["t"] == "welcome"
            # Once in, a large message is read and answered.
            await ws.send(json.dumps({"t": "ping", "id": 9, "pad": "x" * (4 * 1024 * 1024)}))
            assert await recv_json(ws) == {"t": "pong", "id": 9}

    run(scenario())


def test_beyond_64_connections_without_a_welcome_a_new_one_is_closed_at_once(home, server_factory):
    s = served(server_factory, home, zenity=APPROVE)
    silent = [socket.create_connection(("127.0.0.1", s.port), timeout=5) for _ in range(64)]
    time.sleep(0.5)  # all 64 accepted
    extra = socket.create_connection(("127.0.0.1", s.port), timeout=5)
    extra.sendall(UPGRADE)
    try:
        answer = extra.recv(100)
    except ConnectionResetError:
        answer = b""  # closed with the request unread
    assert answer == b""
    extra.close()
    s.wait_for_line(r"WARN kestrown_server::server: 64 connections without a welcome: closing new ones")
    for c in silent:
        c.close()
    # Their places are given back, and a phone past its welcome holds none.
    phones = []
    for i in range(66):
        for _ in range(50):
            try:
                phones.append(paired_raw(s.port))
                break
            except (ConnectionError, AssertionError):
                time.sleep(0.1)  # the closed ones are still being let go
    assert len(phones) == 66
    for p in phones:
        p.close()
