"""Strangers that follow the protocol just far enough to hold a place, and the owner's phone beside them."""
import asyncio
import json
import time

import websockets

from desk_client import pin_after
from ws_client import hello, recv_json, recv_kinds, run, served

STRANGER_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 10)]


def connect_from(port, source, **kw):
    return websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=5, ping_interval=None,
                              local_addr=(source, 0), **kw)


async def paired_token(home, port):
    """The owner's phone, approved at the computer: its token. Then no dialog can be shown, so
    strangers go to the PIN at once."""
    async with connect_from(port, "127.0.0.1") as ws:
        await ws.send(hello(device_id="owner", device_name="Owner"))
        pending, ok, welcome = await recv_kinds(ws, 3)
        assert [pending["t"], ok["t"], welcome["t"]] == ["approval_pending", "pair_ok", "welcome"]
    (home.bin / "zenity").unlink()
    return ok["token"]



async def owner_welcomes(port, token, tries, every):
    """The owner's token hello `tries` times, `every` s apart, each welcomed within 3 s: how long each took."""
    took = []
    for _ in range(tries):
        await asyncio.sleep(every)
        begun = time.monotonic()
        async with connect_from(port, "127.0.0.1") as ws:
            await ws.send(hello(device_id="owner", device_name="Owner", token=token))
            assert (await recv_json(ws, 3))["t"] == "welcome"
            took.append(time.monotonic() - begun)
    return took

class Strangers:
    """8 strangers on each address: hello without a token, then they stay (their library answers
    the server's pings) and come back whenever the server closes them."""

    def __init__(self, port):
        self.port = port
        self.holding = 0
        self.closed = 0
        self.stop = asyncio.Event()
        self.tasks = []

    async def one(self, source, n):
        while not self.stop.is_set():
            try:
                async with connect_from(self.port, source) as ws:
                    await ws.send(hello(device_id=f"stranger-{source}-{n}", device_name="Stranger"))
                    kinds = [m["t"] for m in await recv_kinds(ws, 2, timeout=15)]
                    assert kinds == ["approval_pending", "pair_required"], kinds
                    self.holding += 1
                    try:
                        closed = asyncio.ensure_future(ws.wait_closed())
                        stopped = asyncio.ensure_future(self.stop.wait())
                        await asyncio.wait([closed, stopped], return_when=asyncio.FIRST_COMPLETED)
                        stopped.cancel()
                        if closed.done():
                            self.closed += 1
                    finally:
                        self.holding -= 1
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                await asyncio.sleep(0.05)

    def start(self):
        self.tasks = [asyncio.ensure_future(self.one(a, n)) for a in STRANGER_ADDRESSES for n in range(8)]

    async def all_holding(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.holding < 64:
            assert time.monotonic() < deadline, f"only {self.holding} strangers hold a place"
            await asyncio.sleep(0.05)

    async def end(self):
        self.stop.set()
        await asyncio.gather(*self.tasks)


def test_64_strangers_that_said_hello_do_not_keep_the_owners_phone_out(home, server_factory):
    s = served(server_factory, home, zenity="exit 0\n")

    async def scenario():
        token = await paired_token(home, s.port)
        strangers = Strangers(s.port)
        strangers.start()
        took = []
        for _ in range(5):
            await strangers.all_holding()
            await asyncio.sleep(0.5)
            start = time.monotonic()
            async with connect_from(s.port, "127.0.0.1") as ws:
                await ws.send(hello(device_id="owner", device_name="Owner", token=token))
                assert (await recv_json(ws))["t"] == "welcome"
                took.append(time.monotonic() - start)
                await ws.send('{"t":"ping","id":1}')
                assert await recv_json(ws) == {"t": "pong", "id": 1}
        closed = strangers.closed
        await strangers.end()
        return took, closed

    took, closed = run(scenario())
    print(f"owner's phone welcomed after {', '.join(f'{t * 1000:.0f} ms' for t in took)}; "
          f"{closed} strangers closed")
    assert max(took) < 1.0, took
    # A token hello competes with no stranger: none of their places was taken for it.
    assert closed == 0, closed


def test_a_ninth_stranger_from_one_address_takes_the_place_of_one_of_its_own(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        held = []
        for n in range(8):
            ws = await connect_from(s.port, "127.0.0.2")
            await ws.send(hello(device_id=f"s{n}"))
            assert [m["t"] for m in await recv_kinds(ws, 2)] == ["approval_pending", "pair_required"]
            held.append(ws)
        other = await connect_from(s.port, "127.0.0.3")
        await other.send(hello(device_id="other"))
        await recv_kinds(other, 2)
        ninth = await connect_from(s.port, "127.0.0.2")
        await ninth.send(hello(device_id="s8"))
        assert [m["t"] for m in await recv_kinds(ninth, 2)] == ["approval_pending", "pair_required"]
        deadline = time.monotonic() + 5
        while all(ws.open for ws in held):
            assert time.monotonic() < deadline, "none of the eight was closed"
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.3)
        closed = [(ws.close_code, ws.close_reason) for ws in held if not ws.open]
        still_open = [other.open, ninth.open]
        for ws in held + [other, ninth]:
            await ws.close()
        return closed, still_open

    closed, still_open = run(scenario())
    assert closed == [(1008, "server busy")]
    assert all(still_open)
    s.wait_for_line(r"WARN kestrown_server::server: 8 connections without a welcome from 127\.0\.0\.2: "
                    r"closing one to make room")


def test_a_stranger_silent_for_two_minutes_after_pair_required_is_closed(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        async with connect_from(s.port, "127.0.0.2") as silent, connect_from(s.port, "127.0.0.3") as phone:
            await silent.send(hello(device_id="silent"))
            assert (await recv_json(silent))["t"] == "approval_pending"
            assert (await recv_json(silent))["t"] == "pair_required"
            asked = time.monotonic()
            # Asked at the same time, this one pairs with the PIN: its welcome ends the clock.
            await phone.send(hello(device_id="phone"))
            assert [m["t"] for m in await recv_kinds(phone, 2)] == ["approval_pending", "pair_required"]
            pin = pin_after(s, 0)
            await phone.send(json.dumps({"t": "pair_request", "pin": pin, "device_id": "phone", "device_name": "P"}))
            assert [m["t"] for m in await recv_kinds(phone, 2)] == ["pair_ok", "welcome"]
            # The silent one answers the server's pings all along, so only the PIN's limit can close it.
            await asyncio.wait_for(silent.wait_closed(), 150)
            took = time.monotonic() - asked
            assert (silent.close_code, silent.close_reason) == (1008, "pairing took too long")
            await asyncio.sleep(1)
            await phone.send('{"t":"ping","id":4}')
            assert await recv_json(phone) == {"t": "pong", "id": 4}
            return took

    took = run(scenario())
    assert 119 <= took < 130, took
    s.wait_for_line(r"DEBUG kestrown_server::server: no PIN within 2 minutes of pair_required, closing the link "
                    r"peer=127\.0\.0\.2:\d+")
