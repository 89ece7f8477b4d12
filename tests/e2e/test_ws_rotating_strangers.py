"""Strangers that take a fresh address for each connection (any machine on a SLAAC /64 can), beside the
owner's paired phone, a new phone typing its PIN, and the owner's own retries after a close. Run with -s
to see the figures; benches/hostile_peers.py measures them at length."""
import asyncio
import json
import os
import subprocess
import threading
import time

import pytest
import websockets

from desk_client import banners, pin_after
from harness import isolated_network
from procfs import status_kib
from test_ws_comebacks import Flood, trusted_ids
from test_ws_strangers import owner_welcomes, paired_token
from ws_client import DISPLAY, hello, recv_json, recv_kinds, run

RANGE6 = "fd5e:1::/64"
SERVER6 = "fd5e:1::1"  # the server's address in that range
OWNER6 = "fd5e:1::aa"  # the owner's phone on the same /64 as the strangers
RANGE4 = "127.64.0.0/16"
MIB = 1024
NO_QUARANTINE = {"ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")}


@pytest.fixture(autouse=True)
def fresh_addresses():
    """Any address of RANGE6 is this machine's and may be bound (the settings are the test namespace's)."""
    assert isolated_network()
    path = "/proc/sys/net/ipv6/ip_nonlocal_bind"
    usual = open(path).read()
    subprocess.run(["ip", "-6", "route", "add", "local", RANGE6, "dev", "lo"], check=True)
    with open(path, "w") as f:
        f.write("1")
    yield
    with open(path, "w") as f:
        f.write(usual)
    subprocess.run(["ip", "-6", "route", "del", "local", RANGE6, "dev", "lo"], check=False)


def start(home, server_factory, zenity=None):
    """As ws_client.served, without the sanitizer's quarantine so that the memory figure is the server's own."""
    if zenity is not None:
        home.fake("zenity", zenity)
    home.recorder("xdg-open")
    s = server_factory(extra_env={**DISPLAY, **NO_QUARANTINE}, real=("sh",))
    s.wait_for_listener()
    return s


def url_for(port, source):
    return f"ws://[{SERVER6}]:{port}/" if ":" in source else f"ws://127.0.0.1:{port}/"


def connect_from(port, source, timeout=5):
    return websockets.connect(url_for(port, source), open_timeout=timeout, ping_interval=None, local_addr=(source, 0))


class RssWatch:
    """The server's resident memory, looked at every 50 ms from a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.idle = status_kib(pid, "VmRSS")
        self.peak = self.idle
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stop.wait(0.05):
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            except (OSError, AssertionError):
                return  # the server ended: the test says why

    def end(self):
        self.stop.set()
        self.thread.join()
        return (self.peak - self.idle) / MIB


async def token_tries(port, source, token, tries):
    """For each try: whether its first connection was welcomed within 0.5 s, and the seconds until a
    welcome when retrying for at most 3 s (None without one)."""
    results = []
    for _ in range(tries):
        await asyncio.sleep(0.3)
        start = time.monotonic()
        first, took = None, None
        while took is None and time.monotonic() - start < 3:
            left = 3 - (time.monotonic() - start)
            try:
                async with connect_from(port, source, timeout=left) as ws:
                    await ws.send(hello(device_id="owner", device_name="Owner", token=token))
                    welcomed = (await recv_json(ws, left))["t"] == "welcome"
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                welcomed = False
            now = time.monotonic() - start
            if first is None:
                first = welcomed and now < 0.5
            if welcomed:
                took = now
        results.append((first, took))
    return results


@pytest.mark.parametrize("mode,count,strangers,owner", [
    ("hello", 128, RANGE6, "127.0.0.1"),
    ("hello", 128, RANGE6, OWNER6),
    ("hello", 128, RANGE4, "127.0.0.1"),
    ("silent", 128, RANGE6, "127.0.0.1"),
    # More than the arrivals' room: each newcomer takes the place of the oldest.
    ("silent", 384, RANGE6, OWNER6),
], ids=["hello-v6", "hello-v6-owner-v6", "hello-v4", "silent-v6", "silent-384-v6-owner-v6"])
def test_the_paired_phone_gets_in_beside_strangers_on_fresh_addresses(home, server_factory, mode, count, strangers,
                                                                      owner):
    s = start(home, server_factory, zenity="exit 0\n")
    token = run(paired_token(home, s.port))
    memory = RssWatch(s.proc.pid)
    flood = Flood(s.port, mode, [strangers], count, host=SERVER6 if ":" in strangers else "127.0.0.1")
    try:
        results = run(token_tries(s.port, owner, token, 10))
    finally:
        grown = memory.end()
        counts = flood.stop()
    firsts = sum(1 for first, _ in results if first)
    took = [t for _, t in results]
    print(f"{count} {mode} from {strangers}, owner {owner}: {firsts} of {len(results)} welcomed at the first try "
          f"within 0.5 s; welcomed after {', '.join('never' if t is None else f'{t * 1000:.0f} ms' for t in took)}; "
          f"{counts['closed']} of {counts['made']} stranger connections closed; RSS +{grown:.1f} MiB")
    assert None not in took, took
    # Generous for a sanitizer build on two cores; the benchmark has the figures.
    assert firsts >= 7, results
    assert grown < 64, grown
    # The flood did fill the rooms: the strangers' hellos beyond its places were refused, and
    # silent ones beyond the arrivals' room were closed.
    if mode == "hello" or count > 256:
        assert counts["closed"] > 0, counts


def test_a_new_phone_typing_its_pin_ten_seconds_on_pairs_beside_the_rotating_flood(home, server_factory):
    s = start(home, server_factory)

    async def asked(n):
        ws = await connect_from(s.port, f"127.0.0.{2 + n}")
        await ws.send(hello(device_id=f"new{n}", device_name=f"New {n}"))
        assert [m["t"] for m in await recv_kinds(ws, 2, timeout=10)] == ["approval_pending", "pair_required"]
        return ws

    async def pair(ws, n, pin):
        await ws.send(json.dumps({"t": "pair_request", "pin": pin, "device_id": f"new{n}",
                                  "device_name": f"New {n}"}))
        return [m["t"] for m in await recv_kinds(ws, 2)]

    async def scenario():
        # Three phones at once, asked for their PIN; then the flood; then each person types the
        # PIN shown at that moment (a pairing gives a new one).
        phones = await asyncio.gather(*(asked(n) for n in range(3)))
        asked_at = time.monotonic()
        flood = Flood(s.port, "hello", [RANGE6], 128, host=SERVER6)
        got = []
        try:
            await asyncio.sleep(max(0.0, 10 - (time.monotonic() - asked_at)))
            shown = 0
            for n, ws in enumerate(phones):
                pin = pin_after(s, shown)
                shown = banners(s)  # before the pairing: its new PIN comes a moment after the reply
                got.append(await pair(ws, n, pin))
        finally:
            counts = flood.stop()
        for ws in phones:
            await ws.close()
        return got, counts

    got, counts = run(scenario())
    print(f"{counts['closed']} of {counts['made']} stranger connections closed")
    assert got == [["pair_ok", "welcome"]] * 3
    assert sorted(trusted_ids(home)) == ["new0", "new1", "new2"]
    assert counts["closed"] > 0, counts  # the room was full: the newcomers were the ones refused


def test_a_refusal_weighs_nothing_and_the_owner_is_welcomed_after_a_close(home, server_factory):
    s = start(home, server_factory, zenity="exit 0\n")

    async def scenario(token):
        # 64 strangers from 64 addresses said hello and stay: the strangers' room is full.
        holders = []
        for i in range(64):
            ws = await connect_from(s.port, f"127.0.2.{i + 1}")
            await ws.send(hello(device_id=f"stranger{i}"))
            assert [m["t"] for m in await recv_kinds(ws, 2)] == ["approval_pending", "pair_required"]
            holders.append(ws)
        # The owner's phone is upgraded and about to say hello; a 65th stranger is refused, the
        # owner's link is not closed for it.
        owner = await connect_from(s.port, "127.0.0.1")
        refused = await connect_from(s.port, "127.0.3.1")
        await refused.send(hello(device_id="stranger64"))
        with pytest.raises(websockets.ConnectionClosed):
            await recv_json(refused)
        refusal = (refused.close_code, refused.close_reason)
        await owner.send(hello(device_id="owner", device_name="Owner", token=token))
        first = (await recv_json(owner))["t"]
        await owner.close()
        # Another half-open link of the owner's, then more silent arrivals than their room holds:
        # it is the oldest, so it goes.
        owner = await connect_from(s.port, "127.0.0.1")
        silent = [await connect_from(s.port, f"127.1.{i // 200}.{i % 200 + 1}") for i in range(256)]
        with pytest.raises(websockets.ConnectionClosed):
            await recv_json(owner, 5)
        closed = (owner.close_code, owner.close_reason)
        # Its next token hellos, 1 s apart, are welcomed, each of them.
        took = await owner_welcomes(s.port, token, 5, 1)
        kept = sum(1 for ws in holders if ws.close_code is None)
        for ws in holders + silent:
            ws.transport.abort()
        return refusal, first, closed, took, kept

    token = run(paired_token(home, s.port))
    refusal, first, closed, took, kept = run(scenario(token))
    print(f"owner welcomed after {', '.join(f'{t * 1000:.0f} ms' for t in took)} following its close")
    assert refusal == (1008, "server busy")
    assert first == "welcome"
    assert closed == (1008, "server busy")
    assert max(took) < 3, took
    assert kept == 64
    s.wait_for_line(r"WARN kestrown_server::server: 64 connections without a welcome have said hello: "
                    r"refusing a newcomer")
    s.wait_for_line(r"WARN kestrown_server::server: 256 connections that have sent nothing: closing the oldest")
    s.wait_for_line(r"DEBUG kestrown_server::server: refusing a stranger's hello: every place is held "
                    r"peer=127\.0\.3\.1:\d+")
