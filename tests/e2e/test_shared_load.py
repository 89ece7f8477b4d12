"""Work that grows with the number of phones stays off the I/O thread: a big clipboard change is
read and encoded once for every watching phone, a phone's overlong binary frame is refused before
it is read, and one phone's requests beside a hung helper pile up no threads or children.

The stall tests pin the server to one CPU (one I/O thread) and time, with stall_probe, another
phone's pings, a new phone's welcome and `GET /` of the page while the step runs. The bound they
assert (0.3 s) is generous for a shared, noisy machine; the figures they print (run with -s) are
those of the README's performance table.

The clipboard tests need the real xclip and Xvfb on the server's PATH.
"""
import asyncio
import base64
import json
import os
import random
import string
import subprocess
import time

import pytest
import websockets

from desk_client import run
from harness import free_port
from procfs import Peaks, children_of, peak_kib, threads_of
from stall_probe import KNOWN_TOKENS, measure, one_cpu, probe_entries, token_phone, trusted_entry
from test_clipboard import display, png, xclip_set  # noqa: F401 (display is a fixture)

MIB = 1024 * 1024
PHONES = 24
# Room for the JSON around the text within the 16 MiB a message may take.
BIG_TEXT = 16 * MIB - 4096


# A sanitizer build keeps freed blocks aside for a while: its peak would count each of them.
MEASURED_MEMORY = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}


def phone_token(name):
    return name.encode().hex().ljust(64, "0")[:64]


def seeded_server(home, server_factory, names, extra_env=None, **kw):
    """A server pinned to one CPU whose config.json trusts the probes' phones and `names` already."""
    port = free_port(pair=True)
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    trusted = probe_entries() + [trusted_entry(n, phone_token(n)) for n in names]
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": port, "trusted": trusted}))
    kw.setdefault("real", ("which", "xclip"))  # the clipboard's helper, found through `which`
    s = server_factory(port=port, cpu=one_cpu(), extra_env=extra_env, **kw)
    s.wait_for_listener()
    return s


async def phone(server, name):
    ws, _ = await token_phone(server.port, name, phone_token(name))
    return ws


async def reply(ws, kinds, timeout=60):
    """The next message of one of `kinds`, others passed over."""
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if msg["t"] in kinds:
            return msg


async def watching_phones(server, n, watch=True):
    phones = []
    for i in range(n):
        ws = await phone(server, f"watcher-{i}")
        if watch:
            await ws.send(json.dumps({"t": "clip_watch", "on": True, "id": 1}))
            assert await reply(ws, ["ack"]) == {"t": "ack", "id": 1}
        phones.append(ws)
    return phones


def big_text(seed):
    rng = random.Random(seed)
    return "".join(rng.choices(string.ascii_letters, k=64)) * (BIG_TEXT // 64)


def watcher_names(n=PHONES):
    return [f"watcher-{i}" for i in range(n)]


def print_figures(what, figures, grown_kib=None):
    memory = f"; peak grew by {grown_kib / 1024:.0f} MiB" if grown_kib is not None else ""
    print(f"{what}: {figures}{memory}")


def test_a_16_mib_text_set_by_a_phone_reaches_24_watchers_and_holds_up_nobody(home, server_factory, display):
    s = seeded_server(home, server_factory, watcher_names() + ["setter"], {"DISPLAY": display, **MEASURED_MEMORY})
    text = big_text(1)

    async def go():
        watchers = await watching_phones(s, PHONES)
        setter = await phone(s, "setter")
        before = peak_kib(s.proc.pid)

        async def step():
            await setter.send(json.dumps({"t": "clip_set", "text": text, "id": 7}))
            assert await reply(setter, ["ack", "nack"]) == {"t": "ack", "id": 7}
            return await asyncio.gather(*(reply(w, ["clipboard"], 120) for w in watchers))

        figures = await measure(s, step, KNOWN_TOKENS)
        grown = peak_kib(s.proc.pid) - before
        for ws in watchers + [setter]:
            await ws.close()
        return figures, grown

    figures, grown = run(go())
    print_figures("16 MiB text, 24 watchers", figures, grown)
    assert all(m == {"t": "clipboard", "text": text, "concealed": False} for m in figures.outcome)
    figures.assert_unhindered()
    # One shared message, not one per watcher (that was some 950 MiB). What overlaps: the phone's
    # frame and its parse, the read-back of its write, the watcher's read and the message.
    assert grown * 1024 < 4 * len(text), f"peak grew by {grown / 1024:.0f} MiB"


def test_a_4_mb_image_reaches_24_watchers_and_holds_up_nobody(home, server_factory, display):
    s = seeded_server(home, server_factory, watcher_names(), {"DISPLAY": display})
    image = png(1400, 1000, True)
    assert len(image) > 4_000_000

    async def go():
        watchers = await watching_phones(s, PHONES)
        # A text before: only a change of the text is noticed, and the image replaces it.
        xclip_set(display, b"before", "UTF8_STRING")
        for w in watchers:
            assert (await reply(w, ["clipboard"]))["text"] == "before"

        async def step():
            await asyncio.get_running_loop().run_in_executor(None, xclip_set, display, image, "image/png")
            return await asyncio.gather(*(reply(w, ["clipboard"], 120) for w in watchers))

        figures = await measure(s, step, KNOWN_TOKENS)
        for ws in watchers:
            await ws.close()
        return figures

    figures = run(go())
    print_figures("4.2 MB image, 24 watchers", figures)
    sent = {m.get("png_base64") for m in figures.outcome}
    assert len(sent) == 1 and base64.b64decode(sent.pop())[:8] == image[:8]
    assert all("text" not in m for m in figures.outcome)
    figures.assert_unhindered()


def test_24_phones_that_do_not_watch_are_not_held_up_by_a_16_mib_change(home, server_factory, display):
    s = seeded_server(home, server_factory, watcher_names() + ["setter"], {"DISPLAY": display})
    text = big_text(2)

    async def go():
        others = await watching_phones(s, PHONES, watch=False)
        setter = await phone(s, "setter")

        async def step():
            await setter.send(json.dumps({"t": "clip_set", "text": text, "id": 7}))
            assert await reply(setter, ["ack", "nack"]) == {"t": "ack", "id": 7}
            # Time for the watcher to see the change and publish it.
            await asyncio.sleep(3)
            for ws in others:
                await ws.send(json.dumps({"t": "ping", "id": 9}))
            return [await reply(ws, ["pong", "clipboard"]) for ws in others]

        figures = await measure(s, step, KNOWN_TOKENS)
        for ws in others + [setter]:
            await ws.close()
        return figures

    figures = run(go())
    print_figures("16 MiB text, 24 phones that do not watch", figures)
    assert figures.outcome == [{"t": "pong", "id": 9}] * PHONES
    figures.assert_unhindered()


def test_a_16_mib_binary_frame_closes_the_link_with_1009_before_it_is_read(home, server_factory):
    s = seeded_server(home, server_factory, ["pointer"], MEASURED_MEMORY)

    async def go():
        ws = await phone(s, "pointer")
        # A frame as big as a phone ever sends still moves the pointer.
        await ws.send(bytes([1, 1, 0, 1, 0]) * (64 * 1024 // 5))
        await ws.send(json.dumps({"t": "ping", "id": 1}))
        assert await reply(ws, ["pong"]) == {"t": "pong", "id": 1}
        before = peak_kib(s.proc.pid)

        async def step():
            await ws.send(os.urandom(16 * MIB))
            try:
                await asyncio.wait_for(ws.recv(), 30)
            except websockets.ConnectionClosed as e:
                return e.rcvd.code if e.rcvd else None
            return "still open"

        figures = await measure(s, step, KNOWN_TOKENS)
        return figures, peak_kib(s.proc.pid) - before

    figures, grown = run(go())
    print_figures("16 MiB binary frame", figures, grown)
    assert figures.outcome == 1009
    figures.assert_unhindered()
    assert grown < 8 * 1024, f"peak grew by {grown / 1024:.0f} MiB"


def test_a_16_mb_change_by_one_phone_reaches_the_watching_one_every_time(home, server_factory, display):
    # The phone's own read-back after its write and the watcher's read used to collide in xclip.
    s = seeded_server(home, server_factory, ["setter", "watcher-0"], {"DISPLAY": display})

    async def go():
        watcher, = await watching_phones(s, 1)
        setter = await phone(s, "setter")
        got = []
        for n in range(10):
            text = big_text(100 + n)
            await setter.send(json.dumps({"t": "clip_set", "text": text, "id": n}))
            assert await reply(setter, ["ack", "nack"]) == {"t": "ack", "id": n}
            try:
                msg = await reply(watcher, ["clipboard"], 20)
                got.append(msg.get("text") == text)
            except asyncio.TimeoutError:
                got.append(False)
        await watcher.close()
        await setter.close()
        return got

    got = run(go())
    assert got == [True] * 10, got


def test_300_vol_up_beside_a_hung_helper_pile_up_nothing(home, server_factory):
    # A sound tool that never answers (the server gives up on it after 10 s), and no other.
    home.fake("wpctl", "sleep 60\n")
    home.fake("pactl", "exit 1\n")
    s = seeded_server(home, server_factory, ["presser"], dry_run=False, real=("sh",))  # sh finds wpctl
    pid = s.proc.pid

    async def go():
        ws = await phone(s, "presser")
        idle_threads = threads_of(pid)
        for i in range(300):
            await ws.send(json.dumps({"t": "media", "act": "vol_up", "id": i}))
        await ws.send(json.dumps({"t": "ping", "id": 1000}))
        replies = []
        while (msg := json.loads(await asyncio.wait_for(ws.recv(), 30)))["t"] != "pong":
            replies.append(msg)
        last_sent = time.monotonic()
        busiest = Peaks(pid)
        # Each job asks the hung tool twice (the level, then the new level): 20 s at most.
        while time.monotonic() - last_sent < 40:
            threads, children = busiest.sample()
            if not children and threads <= idle_threads + 1:
                break
            await asyncio.sleep(0.2)
        settled = time.monotonic() - last_sent
        left = (threads_of(pid), children_of(pid))
        await ws.close()
        return idle_threads, replies, busiest, settled, left

    idle_threads, replies, busiest, settled, left = run(go())
    print(f"threads idle {idle_threads}, at most {busiest.threads}; children at most {busiest.children}; "
          f"all gone {settled:.1f} s after the last")
    busy = [m for m in replies if m.get("code") == "busy"]
    assert len(busy) >= 300 - 8, replies[:3]
    assert busy[0]["msg"] == "too many requests of this phone are still running"
    assert busiest.threads <= idle_threads + 8 + 2 and busiest.children <= 8, vars(busiest)
    assert left[1] == [] and left[0] <= idle_threads + 1, left
