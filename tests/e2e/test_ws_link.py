"""The WebSocket link itself: time limits, frames, segments and message sizes, seen on a plain socket."""
import json
import socket
import time

import pytest
import websockets

from procfs import open_sockets, wait_for_sockets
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
    s = served(server_factory, home, zenity=APPROVE, real=("which",))
    ws = paired_raw(s.port)
    # The second is written out on a blocking thread.
    for i, text in enumerate(["0123456789" * 3000, "0123456789" * 200_000]):
        ws.send({"t": "clip_set", "id": 2 * i, "text": text})
        assert ws.recv_json() == {"t": "ack", "id": 2 * i}
        ws.send({"t": "clip_get", "id": 2 * i + 1})
        while True:
            fin, opcode, payload = ws.read_frame()
            if opcode != 9:
                break
        assert (fin, opcode) == (True, 1)
        assert json.loads(payload)["text"] == text
        assert ws.recv_json() == {"t": "ack", "id": 2 * i + 1}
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


def silent_from(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))


def closed_by_server(c, timeout=5):
    c.settimeout(timeout)
    try:
        return c.recv(100) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_ones(socks, timeout=5):
    """The indices of `socks` that the server has closed, looked at for at least 0.3 s and until it
    closed any."""
    start = time.monotonic()
    gone = set()
    while True:
        for i, c in enumerate(socks):
            if i in gone:
                continue
            c.setblocking(False)
            try:
                if c.recv(100) == b"":
                    gone.add(i)
            except BlockingIOError:
                pass
            except ConnectionResetError:
                gone.add(i)
        waited = time.monotonic() - start
        if (gone and waited >= 0.3) or waited > timeout:
            return sorted(gone)
        time.sleep(0.1)


def any_closed(socks):
    """Whether the server closed any of `socks` (looked at once, after a moment)."""
    time.sleep(0.3)
    for c in socks:
        c.setblocking(False)
        try:
            if c.recv(100) == b"":
                return True
        except BlockingIOError:
            pass
        except ConnectionResetError:
            return True
    return False


def test_256_silent_connections_give_way_to_a_phone_and_to_each_other(home, server_factory):
    s = served(server_factory, home, zenity=APPROVE)
    s.wait_for_line(r"session ended: reading the WebSocket handshake")
    time.sleep(0.3)  # the listener's probe is let go
    before = open_sockets(s.proc.pid)
    silent = [silent_from(s.port, f"127.0.0.{2 + i // 8}") for i in range(256)]
    wait_for_sockets(s.proc.pid, before + 256)
    # A phone on its own address gets in: the oldest of the silent ones makes room.
    phone = paired_raw(s.port)
    first = closed_ones(silent)
    assert first == [0], first
    s.wait_for_line(r"WARN kestrown_server::server: 256 connections that have sent nothing: closing the oldest "
                    r"to make room")
    # A ninth from an address that still holds 8 makes room among its own.
    group = next(g for g in range(32) if first[0] // 8 != g)
    ninth = silent_from(s.port, f"127.0.0.{2 + group}")
    second = closed_ones(silent)
    assert len(second) == 2 and first[0] in second, second
    assert [i // 8 for i in second if i != first[0]] == [group], second
    assert not any_closed([ninth])
    for c in silent + [ninth]:
        c.close()
    # Their places are given back, and a phone past its welcome holds none.
    phones = [phone]
    for i in range(66):
        for _ in range(50):
            try:
                phones.append(paired_raw(s.port))
                break
            except (ConnectionError, AssertionError):
                time.sleep(0.1)  # the closed ones are still being let go
    assert len(phones) == 67
    for p in phones:
        p.close()


def upgrade_of(size):
    """The usual upgrade request padded with one more header to `size` bytes in all."""
    head = UPGRADE[:-2]
    pad = size - len(head) - len(b"X-Pad: \r\n") - 2
    assert pad >= 0
    return head + b"X-Pad: " + b"a" * pad + b"\r\n\r\n"


@pytest.mark.parametrize("size,status", [(1536, 101), (1537, 101), (8000, 101), (8192, 101), (8193, 431),
                                         (40000, 431)])
def test_upgrade_requests_up_to_8_kib_are_accepted(home, server_factory, size, status):
    s = served(server_factory, home, zenity=APPROVE)
    request = upgrade_of(size)
    assert len(request) == size
    # The hello follows in the same write: it must not be lost behind a long request.
    ws = RawWs(s.port, upgrade=request, first=frame(hello()))
    assert ws.status.startswith(b"HTTP/1.1 %d " % status), ws.status
    if status == 101:
        assert ws.recv_json()["t"] == "approval_pending"
    else:
        assert ws.status == b"HTTP/1.1 431 Request Header Fields Too Large"
        ws.sock.settimeout(5)
        rest = ws.buf
        while chunk := ws.sock.recv(4096):
            rest += chunk
        assert rest == b"request header fields too large\n"
        s.wait_for_line(r"session ended: reading the WebSocket handshake: the upgrade request is longer than 8 KiB")
    ws.close()
