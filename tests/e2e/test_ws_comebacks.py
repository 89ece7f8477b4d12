"""Strangers that come back as soon as they are closed, from many addresses, beside the owner's
phones; a PIN accepted while room is being made; a neighbour on the same IPv6 /64. Run with -s
to see the figures; benches/hostile_peers.py measures them at length."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time

import pytest
import websockets

from desk_client import banners, pin_after
from harness import isolated_network
from procfs import holds_open, tcp_state
from test_ws_strangers import connect_from, owner_welcomes, paired_token
from ws_client import hello, recv_json, recv_kinds, run, served

FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reconnecting_flood.py")
FLOOD_ADDRESSES = [f"127.0.1.{i}" for i in range(1, 65)]


class Flood:
    """reconnecting_flood.py in a process of its own, so the phone under test is not slowed by its loop."""

    def __init__(self, port, mode, sources, per, host="127.0.0.1", pause=0):
        self.proc = subprocess.Popen([sys.executable, FLOOD, str(port), mode, *sources, "--per", str(per),
                                      "--host", host, "--pause", str(pause)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", "the flood never got going"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        return json.loads(out.strip().splitlines()[-1])


async def pin_pairing(s, ws, device_id, pin=None):
    """Pairs with `pin`, by default the start-up banner's (the server's first pairing)."""
    await ws.send(json.dumps({"t": "pair_request", "pin": pin or pin_after(s, 0), "device_id": device_id,
                              "device_name": "New"}))
    return [m["t"] for m in await recv_kinds(ws, 2)]


async def poll(what, done, timeout=10):
    """Waits, letting the event loop run, until `done()` holds; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"{what} never happened"
        await asyncio.sleep(0.02)


def trusted_ids(home):
    return [d["device_id"] for d in json.loads(home.config_file.read_text()).get("trusted", [])]


def test_the_owners_token_hello_gets_in_beside_512_strangers_coming_back_at_once(home, server_factory):
    s = served(server_factory, home, zenity="exit 0\n")

    async def scenario(token):
        return await owner_welcomes(s.port, token, 5, 0.3)

    token = run(paired_token(home, s.port))
    flood = Flood(s.port, "silent", FLOOD_ADDRESSES, 8)
    try:
        time.sleep(1)
        took = run(scenario(token))
    finally:
        counts = flood.stop()
    print(f"owner's phone welcomed after {', '.join(f'{t * 1000:.0f} ms' for t in took)}; "
          f"{counts['closed']} of {counts['made']} stranger connections closed by the server")
    # Generous: a SYN dropped once is retried after 1 s; the figures come from the benchmark.
    assert max(took) < 3, took
    # The flood was at work meanwhile: arrivals closed to make room (their room holds 256), and back.
    assert counts["closed"] >= 256 and counts["made"] > 512, counts


@pytest.mark.parametrize("mode", ["silent", "hello"])
def test_a_new_phone_typing_its_pin_ten_seconds_on_is_not_closed(home, server_factory, mode):
    """Beside 64 strangers from 64 addresses, started once the phone was asked for its PIN: silent ones
    that come back at once, or ones that said hello and stay (they too come back when closed)."""
    s = served(server_factory, home)

    async def scenario():
        async with connect_from(s.port, "127.0.0.1") as ws:
            await ws.send(hello(device_id="new", device_name="New"))
            assert [m["t"] for m in await recv_kinds(ws, 2, timeout=10)] == ["approval_pending", "pair_required"]
            flood = Flood(s.port, mode, FLOOD_ADDRESSES, 1)
            try:
                await asyncio.sleep(10)
                return await pin_pairing(s, ws, "new"), flood.stop()
            except BaseException:
                flood.stop()
                raise

    got, counts = run(scenario())
    print(f"{mode}: {counts['closed']} of {counts['made']} stranger connections closed by the server")
    assert got == ["pair_ok", "welcome"]
    assert "new" in trusted_ids(home)
    if mode == "hello":
        assert counts["closed"] >= 1, counts  # the room was full: the last stranger's hellos were refused


async def asked_for_pin(port, source, device_id):
    ws = await connect_from(port, source)
    await ws.send(hello(device_id=device_id))
    assert [m["t"] for m in await recv_kinds(ws, 2, timeout=10)] == ["approval_pending", "pair_required"]
    return ws


async def newcomer(port, source):
    """A stranger that says hello: its link when it got a place, or how it was closed when refused."""
    ws = await connect_from(port, source)
    await ws.send(hello(device_id=f"newcomer-{source}"))
    try:
        assert [m["t"] for m in await recv_kinds(ws, 2, timeout=10)] == ["approval_pending", "pair_required"]
        return ws
    except websockets.ConnectionClosed:
        return (ws.close_code, ws.close_reason)


class HeldLock:
    """Another program saving config.json: a pairing's save waits while it holds the file's lock."""

    def __init__(self, home):
        self.path = home.config_file.with_name("config.json.lock")
        self.proc = subprocess.Popen(["flock", "-o", str(self.path), "sleep", "30"])  # -o: the lock goes with flock
        deadline = time.monotonic() + 5
        while subprocess.run(["flock", "-n", str(self.path), "true"]).returncode == 0:
            assert time.monotonic() < deadline, "the lock was never taken"
            time.sleep(0.01)

    def release(self):
        self.proc.kill()
        self.proc.wait()


def test_a_pin_accepted_while_room_is_made_keeps_its_place_or_is_taken_back(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        # 63 strangers asked for their PIN, from addresses of their own, and two new phones.
        strangers = [await asked_for_pin(s.port, f"127.0.2.{i}", f"stranger{i}") for i in range(1, 64)]
        stays = await asked_for_pin(s.port, "127.0.0.1", "stays")
        first_pin = pin_after(s, 0)
        before = banners(s)
        held = HeldLock(home)
        try:
            await stays.send(json.dumps({"t": "pair_request", "pin": first_pin, "device_id": "stays",
                                         "device_name": "Stays"}))
            # Accepted: its save holds the lock file open while it waits for the lock, at most 5 s.
            await poll("the save of the accepted pairing", lambda: holds_open(s.proc.pid, held.path))
            # Newcomers from new addresses, one after the other, for 4 s: the room is full (the
            # accepted one keeps its place until its welcome), so each of them is refused.
            newcomers = []
            until = time.monotonic() + 4
            while time.monotonic() < until and len(newcomers) < 128:
                newcomers.append(await newcomer(s.port, f"127.0.3.{len(newcomers) + 1}"))
        finally:
            held.release()
        got = [m["t"] for m in await recv_kinds(stays, 2, timeout=10)]
        print(f"{len(newcomers)} newcomers beside the accepted PIN")
        closed = sum(1 for ws in strangers if ws.close_code is not None)
        admitted = [ws for ws in newcomers if not isinstance(ws, tuple)]
        refusals = [ws for ws in newcomers if isinstance(ws, tuple)]

        # A phone whose link goes while its pairing is being saved leaves no trust entry behind.
        goes = await asked_for_pin(s.port, "127.0.0.2", "goes")
        pin = pin_after(s, before)
        held = HeldLock(home)
        try:
            await goes.send(json.dumps({"t": "pair_request", "pin": pin, "device_id": "goes",
                                        "device_name": "Goes"}))
            await poll("the save of its pairing", lambda: holds_open(s.proc.pid, held.path))
            phone_end, server_end = (goes.transport.get_extra_info(e)[:2] for e in ("sockname", "peername"))
            goes.transport.abort()
            # The close is in at the server's end (its reader sees it at once) before the save goes on.
            await poll("the close of its link", lambda: tcp_state(server_end, phone_end) != "ESTABLISHED")
        finally:
            held.release()
        for ws in strangers + admitted:
            ws.transport.abort()
        return got, closed, len(admitted), refusals

    got, closed, admitted, refusals = run(scenario())
    assert got == ["pair_ok", "welcome"]
    assert closed == 0, closed
    assert admitted == 0, admitted
    assert len(refusals) >= 16 and set(refusals) == {(1008, "server busy")}, refusals
    home.wait_for_log("pairing taken back: the link went before its pair_ok")
    assert trusted_ids(home) == ["stays"]


def test_closes_of_an_opening_say_why(home, server_factory):
    s = served(server_factory, home)

    async def scenario():
        # Upgraded and silent: the hello limit.
        silent = await connect_from(s.port, "127.0.0.9")
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(silent.recv(), 15)
        # 8 from one address that said nothing; a ninth takes the place of one of them.
        crowd = [await connect_from(s.port, "127.0.0.2") for _ in range(8)]
        ninth = await connect_from(s.port, "127.0.0.2")
        deadline = time.monotonic() + 5
        while not any(ws.close_code for ws in crowd):
            assert time.monotonic() < deadline, "none of the eight was closed"
            await asyncio.sleep(0.05)
        gone = [(ws.close_code, ws.close_reason) for ws in crowd if ws.close_code]
        for ws in crowd + [ninth]:
            ws.transport.abort()
        return (silent.close_code, silent.close_reason), gone

    silent, gone = run(scenario())
    assert silent == (1008, "pairing took too long")
    assert gone == [(1008, "server busy")]


ULA_OWNER = "fd00:26::1"
ULA_NEIGHBOUR = "fd00:26::2"


@pytest.fixture
def ula_addresses():
    assert isolated_network()
    for a in (ULA_OWNER, ULA_NEIGHBOUR):
        subprocess.run(["ip", "-6", "addr", "add", f"{a}/64", "dev", "lo", "nodad"], check=True)
    yield
    for a in (ULA_OWNER, ULA_NEIGHBOUR):
        subprocess.run(["ip", "-6", "addr", "del", f"{a}/64", "dev", "lo"], check=False)


def test_a_neighbour_on_the_same_64_neither_closes_nor_cools_down_the_owners_phone(home, server_factory,
                                                                                   ula_addresses):
    s = served(server_factory, home)

    def connect6(source):
        return websockets.connect(f"ws://[{ULA_OWNER}]:{s.port}/", open_timeout=5, ping_interval=None,
                                  local_addr=(source, 0))

    async def scenario():
        phone = await connect6(ULA_OWNER)
        await phone.send(hello(device_id="owner-phone"))
        assert [m["t"] for m in await recv_kinds(phone, 2)] == ["approval_pending", "pair_required"]
        # Eight silent connections from the neighbour, then a ninth: only its own are closed.
        silent = [await connect6(ULA_NEIGHBOUR) for _ in range(9)]
        await poll("the close of one of the nine", lambda: any(ws.close_code is not None for ws in silent))
        closed_silent = sum(1 for ws in silent if ws.close_code is not None)
        # Five wrong PINs from the neighbour: its own cool-down, and a new PIN for everyone.
        guesser = await connect6(ULA_NEIGHBOUR)
        await guesser.send(hello(device_id="guesser"))
        await recv_kinds(guesser, 2)
        pin = pin_after(s, 0)
        before = banners(s)
        for _ in range(5):
            wrong = "0000" if pin != "0000" else "1111"
            await guesser.send(json.dumps({"t": "pair_request", "pin": wrong, "device_id": "guesser",
                                           "device_name": "G"}))
            reply = await recv_json(guesser)
            if reply["reason"] == "locked_out":
                break
        got = await pin_pairing(s, phone, "owner-phone", pin_after(s, before))
        for ws in silent + [guesser, phone]:
            ws.transport.abort()
        return closed_silent, got

    closed_silent, got = run(scenario())
    assert closed_silent == 1
    assert got == ["pair_ok", "welcome"]
