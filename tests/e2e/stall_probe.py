"""How much one phone's slow step holds up everything else the server serves.

`measure` runs a slow step and, while it runs, times three things the server must go on
serving: another paired phone that pings every 20 ms (its worst ping-to-pong), a new
connection that says hello with a known token (its time to the welcome, again and again),
and `GET /` of the pairing page. Start the server with `cpu=one_cpu()`:
then one I/O thread serves every connection, and a step that blocks it shows in all three.

    tokens = await probe_tokens(server)  # two phones paired with the PIN
    figures = await measure(server, the_step, tokens)  # the_step: a coroutine function
    figures.assert_unhindered()

(or seed config.json with `probe_entries()` and pass `KNOWN_TOKENS`: no PIN pairing needed.)
"""
import asyncio
import hashlib
import json
import os
import sys
import time
from dataclasses import dataclass

import websockets

from desk_client import paired_phone, pin_after

# What another phone, a new phone and the page may wait at most while a step runs.
UNHINDERED = 0.3
PING_EVERY = 0.02
# A new connection or a page load is tried this often: often enough to catch a stall, seldom
# enough that serving the probes is not what the other phone waits for (a sanitizer build
# takes some 20 ms for a page).
RETRY_EVERY = 0.25


def one_cpu():
    """For harness.Server's `cpu`: one CPU of ours (the last), so the server has one I/O thread."""
    return max(os.sched_getaffinity(0))


@dataclass
class ProbeTokens:
    """Tokens of two paired phones: the one that pings and the one that keeps coming anew."""
    pinger: str
    newcomer: str


PINGER_ID, NEWCOMER_ID = "probe-pinger", "probe-newcomer"
KNOWN_TOKENS = ProbeTokens(pinger="1" * 64, newcomer="2" * 64)


def token_hash(token):
    return hashlib.sha256(token.encode()).hexdigest()


def trusted_entry(device_id, token):
    """config.json's record of a phone paired already with `token`."""
    return {"device_id": device_id, "name": device_id, "token_hash": token_hash(token), "added_unix": 1}


def probe_entries(tokens=KNOWN_TOKENS):
    return [trusted_entry(PINGER_ID, tokens.pinger), trusted_entry(NEWCOMER_ID, tokens.newcomer)]


@dataclass
class Figures:
    step: float  # seconds the step took
    outcome: object  # what the step returned
    worst_pong: float
    pongs: int
    worst_welcome: float
    welcomes: int
    worst_page: float
    pages: int
    welcomes_during: int  # tries that began while the step ran
    pages_during: int

    def __str__(self):
        return (f"step {self.step:.2f} s; worst pong {self.worst_pong * 1000:.0f} ms of {self.pongs}, "
                f"welcome {self.worst_welcome * 1000:.0f} ms of {self.welcomes} ({self.welcomes_during} in the step), "
                f"GET / {self.worst_page * 1000:.0f} ms of {self.pages} ({self.pages_during} in the step)")

    def assert_unhindered(self, bound=UNHINDERED, during=False):
        """With `during`, a welcome and a page load must also have begun while the step ran:
        for a step short enough that the probes could miss it."""
        assert self.pongs > 0 and self.welcomes > 0 and self.pages > 0, str(self)
        if during:
            assert self.welcomes_during > 0 and self.pages_during > 0, str(self)
        assert max(self.worst_pong, self.worst_welcome, self.worst_page) <= bound, str(self)


async def pair_with_pin(server, device_id, name, pairings=0):
    """A token for a new phone, the server's pairing number `pairings` (0 for its first): paired with
    the PIN of the banner that the pairing before it printed (the start-up banner's for the first)."""
    phone, ok, _ = await paired_phone(server, name, device_id, pin=pin_after(server, pairings))
    await phone.close()
    return ok["token"]


async def probe_tokens(server):
    """The server's first two pairings."""
    return ProbeTokens(pinger=await pair_with_pin(server, PINGER_ID, "Pinger"),
                       newcomer=await pair_with_pin(server, NEWCOMER_ID, "Newcomer", 1))


async def token_phone(port, device_id, token, **kw):
    """A phone past its welcome by its token; returns it with the seconds the welcome took."""
    started = time.monotonic()
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=30, ping_interval=None, max_size=None,
                                  **kw)
    await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": device_id, "device_name": device_id,
                              "token": token}))
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
        if msg["t"] == "welcome":
            return ws, time.monotonic() - started
        assert msg["t"] not in ("pair_required", "error"), msg


@dataclass
class Replies:
    """What a phone got for a request with a ping sent right behind it."""
    messages: list  # those before the pong, or with `answered`, all but the pong
    after: list  # seconds from the request to each of them
    ponged: bool  # False: the link ended before the pong
    pong_after: float = None  # seconds from the request to the pong


async def request_then_ping(ws, request, timeout=40, answered=False):
    """Sends `request` and right behind it a ping; waits for the pong or the link's end. With
    `answered`, for a request the session serves beside its loop, it waits for the request's
    own ack or nack too, wherever the pong comes."""
    sent = time.monotonic()
    await ws.send(json.dumps(request))
    await ws.send(json.dumps({"t": "ping", "id": 777}))
    got = Replies([], [], False)
    done = False
    while True:
        try:
            msg = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        except websockets.ConnectionClosed:
            return got
        if msg == {"t": "pong", "id": 777}:
            got.ponged = True
            got.pong_after = time.monotonic() - sent
        else:
            got.messages.append(msg)
            got.after.append(time.monotonic() - sent)
            done = done or (msg["t"] in ("ack", "nack") and msg.get("id") == request.get("id"))
        if got.ponged and (done or not answered):
            return got


class _Pinger:
    def __init__(self, ws):
        self.ws = ws
        self.sent = {}
        self.times = []
        self.stop = asyncio.Event()

    async def send_loop(self):
        next_id = 1
        while not self.stop.is_set():
            self.sent[next_id] = time.monotonic()
            await self.ws.send(json.dumps({"t": "ping", "id": next_id}))
            next_id += 1
            await asyncio.sleep(PING_EVERY)

    async def read_loop(self):
        while True:
            msg = json.loads(await self.ws.recv())
            if msg["t"] == "pong":
                self.times.append(time.monotonic() - self.sent.pop(msg["id"]))

    async def drained(self, reading):
        """Once sending stopped, waits for the pongs still owed; `reading` is read_loop's task."""
        while self.sent:
            if reading.done():
                reading.result()  # raises what ended it
                raise AssertionError("the pinging phone's link ended")
            await asyncio.sleep(0.01)


async def _repeat(stop, attempt):
    """[start, seconds] of each `attempt`, tried until `stop` is set (the last one is finished)."""
    tries = []
    while not stop.is_set():
        started = time.monotonic()
        tries.append([started, await attempt()])
        await asyncio.sleep(RETRY_EVERY)
    return tries


async def _welcome_time(port, tokens):
    ws, took = await token_phone(port, NEWCOMER_ID, tokens.newcomer)
    await ws.close()
    return took


async def page_request(port, request):
    """The pairing page's whole reply (bytes) to the raw HTTP `request` and the seconds it took."""
    started = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port + 1)
    writer.write(request.encode())
    reply = await asyncio.wait_for(reader.read(), 30)
    took = time.monotonic() - started
    writer.close()
    return reply, took


async def _page_time(port):
    reply, took = await page_request(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port + 1}\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:80]
    return took


async def _probe(port, tokens, lines):
    """The probes, until a line comes from `lines` (an async callable); their figures as a dict."""
    ping_ws, _ = await token_phone(port, PINGER_ID, tokens.pinger)
    pinger = _Pinger(ping_ws)
    stop = asyncio.Event()
    reading = asyncio.create_task(pinger.read_loop())
    probes = [asyncio.create_task(pinger.send_loop()),
              asyncio.create_task(_repeat(stop, lambda: _welcome_time(port, tokens))),
              asyncio.create_task(_repeat(stop, lambda: _page_time(port)))]
    try:
        print("ready", flush=True)
        await lines()
        pinger.stop.set()
        stop.set()
        await asyncio.wait_for(asyncio.gather(*probes), 60)
        await asyncio.wait_for(pinger.drained(reading), 60)
    finally:
        for p in [reading, *probes]:
            p.cancel()
        await ping_ws.close()
    return {"worst_pong": max(pinger.times, default=0.0), "pongs": len(pinger.times),
            "welcome_tries": probes[1].result(), "page_tries": probes[2].result()}


async def measure(server, start_step, tokens, settle=0.3, step_limit=120):
    """Runs `start_step()` (a coroutine function: the slow step from its start to its end, not
    necessarily a phone's request) while the three probes run, and returns their worst figures.
    The probes run in a process of their own, so that what the step costs this one (a big reply
    to parse) does not count as a stall; they start `settle` seconds before the step, and their
    last tries (pongs still owed included) are waited for. `server` needs only a `port`."""
    probes = await asyncio.create_subprocess_exec(sys.executable, __file__, str(server.port), tokens.pinger,
                                                  tokens.newcomer, stdin=asyncio.subprocess.PIPE,
                                                  stdout=asyncio.subprocess.PIPE)
    try:
        assert await asyncio.wait_for(probes.stdout.readline(), 60) == b"ready\n"
        await asyncio.sleep(settle)
        started = time.monotonic()
        try:
            outcome = await asyncio.wait_for(start_step(), step_limit)
        except asyncio.TimeoutError:
            raise AssertionError(f"the step was not over within {step_limit} s") from None
        ended = time.monotonic()
        out, _ = await asyncio.wait_for(probes.communicate(b"stop\n"), 120)
    finally:
        if probes.returncode is None:
            probes.kill()
            await probes.wait()
    assert probes.returncode == 0, out
    got = json.loads(out)
    welcomes, pages = got["welcome_tries"], got["page_tries"]
    within = lambda tries: sum(started <= at < ended for at, _ in tries)
    return Figures(ended - started, outcome, got["worst_pong"], got["pongs"],
                   max((t for _, t in welcomes), default=0.0), len(welcomes),
                   max((t for _, t in pages), default=0.0), len(pages), within(welcomes), within(pages))


if __name__ == "__main__":
    async def _main():
        stdin_line = lambda: asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        figures = await _probe(int(sys.argv[1]), ProbeTokens(sys.argv[2], sys.argv[3]), stdin_line)
        print(json.dumps(figures), flush=True)

    asyncio.run(_main())
