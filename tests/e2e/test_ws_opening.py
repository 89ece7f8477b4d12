"""The opening of a session over a real WebSocket: hello, token, approval and the PIN path."""

import asyncio
import re
import time

import pytest
import websockets

from ws_client import closed_without_message, connect, hello, recv_json, recv_kinds, run, served

def opened_pages(home):
    calls = home.bin / "xdg-open.calls"
    return calls.read_text().split("--\n")[:-1] if calls.exists() else []


def test_approval_pairs_and_the_token_then_opens_sessions_at_once(home, server_factory):
    s = served(server_factory, home, zenity="exit 0\n")

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(hello())
            pending, ok, welcome = await recv_kinds(ws, 3)
            assert pending["t"] == "approval_pending"
            assert ok["t"] == "pair_ok" and ok["token"]
            assert welcome["t"] == "welcome"
            token = ok["token"]
        async with connect(s.port) as ws:
            await ws.send(hello(token=token))
            assert (await recv_json(ws))["t"] == "welcome"
            await ws.send('{"t":"ping","id":3}')
            assert await recv_json(ws) == {"t": "pong", "id": 3}
        async with connect(s.port) as ws:
            await ws.send(hello(token=token, proto=2))
            first, second = await recv_kinds(ws, 2)
            assert first == {"t": "error", "code": "proto", "msg": "server speaks v1"}
            assert second["t"] == "welcome"
        async with connect(s.port) as ws:
            await ws.send(hello(token=token, device_id="someone-else"))
            assert (await recv_json(ws))["t"] == "approval_pending"

    run(scenario())
    s.wait_for_line(r"INFO kestrown_server::server: approved at the computer device=Pixel")
    s.wait_for_line(r"INFO kestrown_server::server: authenticated with token device=Pixel")
    assert opened_pages(home) == []


def test_denial_gives_pair_fail_and_pair_required(home, server_factory):
    s = served(server_factory, home, zenity="exit 1\n")

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(hello())
            msgs = await recv_kinds(ws, 3)
            assert [m["t"] for m in msgs] == ["approval_pending", "pair_fail", "pair_required"]
            assert msgs[1]["reason"] == "denied" and msgs[1]["attempts_left"] == 5
            # Before pairing, binary frames are dropped and pings still answered.
            await ws.send(b"\x01\x05\x00\x05\x00")
            await ws.send('{"t":"ping","id":8}')
            assert await recv_json(ws) == {"t": "pong", "id": 8}

    run(scenario())
    s.wait_for_line(r"denied at the computer device=Pixel")
    assert opened_pages(home) == []


def test_without_a_dialog_the_page_opens_and_the_pin_is_asked(home, server_factory):
    s = served(server_factory, home)  # no zenity, no kdialog on PATH

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(hello())
            msgs = await recv_kinds(ws, 2)
            assert [m["t"] for m in msgs] == ["approval_pending", "pair_required"]

    run(scenario())
    s.wait_for_line(r"no answer at the computer; PIN it is device=Pixel")
    # The page opens beside the session, which never waits for it.
    deadline = time.monotonic() + 10
    while not opened_pages(home) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert opened_pages(home) == [f"http://127.0.0.1:{s.port + 1}/\n"]


def test_an_unanswered_dialog_gives_way_to_the_pin_after_45_seconds(home, server_factory):
    s = served(server_factory, home, zenity="sleep 120\n")

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(hello())
            assert (await recv_json(ws))["t"] == "approval_pending"
            start = time.monotonic()
            assert (await recv_json(ws, timeout=60))["t"] == "pair_required"
            assert 44 <= time.monotonic() - start < 50

    run(scenario())
    s.wait_for_line(r"INFO kestrown_server::approval: nobody answered the dialog in 45s; the PIN takes over")
    assert opened_pages(home) == [f"http://127.0.0.1:{s.port + 1}/\n"]


@pytest.mark.parametrize("first", ["{}", '{"t":"ping","id":1}', "not json"])
def test_a_first_message_that_is_no_hello_is_refused_and_closed(home, server_factory, first):
    s = served(server_factory, home)

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(first)
            assert await recv_json(ws) == {"t": "error", "code": "expected_hello",
                                           "msg": "first message must be hello"}
            assert await closed_without_message(ws)

    run(scenario())


def test_a_binary_first_frame_is_closed_silently(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(b"\x01\x00\x00\x00\x00")
            assert await closed_without_message(ws)

    run(scenario())


def test_silence_closes_after_ten_seconds(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        async with connect(s.port) as ws:
            start = time.monotonic()
            assert await closed_without_message(ws, timeout=15)
            assert 9.5 <= time.monotonic() - start < 12

    run(scenario())
    s.wait_for_line(r"DEBUG kestrown_server::server: session ended: hello timeout peer=127\.0\.0\.1:\d+")


def test_plain_http_gets_no_session(home, server_factory):
    import socket
    s = served(server_factory, home)
    with socket.create_connection(("127.0.0.1", s.port)) as c:
        c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        c.settimeout(5)
        reply = c.recv(4096)
    assert not reply.startswith(b"HTTP/1.1 101")
    s.wait_for_line(r"DEBUG kestrown_server::server: session ended: .* peer=127\.0\.0\.1:\d+")


def test_a_browser_page_of_another_site_is_refused(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await connect(s.port, origin="https://evil.example")
        assert refused.value.status_code == 403
        # A page served from the address the phone dialled is fine.
        async with connect(s.port, origin=f"http://127.0.0.1:{s.port}") as ws:
            await ws.send("{}")
            assert (await recv_json(ws))["code"] == "expected_hello"

    run(scenario())
    s.wait_for_line(r"WARN kestrown_server::server: rejected non-local peer peer=127\.0\.0\.1:\d+ "
                    r"origin=https://evil\.example")


def test_pings_are_answered_below_the_session(home, server_factory):
    s = served(server_factory, home, zenity="exit 1\n")

    async def scenario():
        async with connect(s.port) as ws:
            await ws.send(hello())
            await recv_kinds(ws, 3)
            for _ in range(3):
                await asyncio.wait_for(await ws.ping(b"x"), 5)
            # The session saw none of them: the next thing it answers is this ping message.
            await ws.send('{"t":"ping","id":2}')
            assert await recv_json(ws) == {"t": "pong", "id": 2}

    run(scenario())
