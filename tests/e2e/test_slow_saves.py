"""Slow saves, a slow banner and a console nobody reads hold up only the phone that asked.

The server runs pinned to one CPU, so it has one I/O thread: a step that blocked that thread would
show in every other connection at once. While each slow step runs, stall_probe's probes go on: another
paired phone pings every 20 ms, a phone that is paired already connects again and again, and the
pairing page is fetched again and again; each must be answered within 0.3 s. The slow phone's own
ping, sent right behind its request, is answered only after the request's reply. Each test prints
its figures (run with -s to see them).
"""
import asyncio
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from desk_client import PIN_LINE, pin_after, run, unpaired_phone
from harness import BIN, SOURCE, free_port
from private_bus import PrivateBus
from stall_probe import (KNOWN_TOKENS, UNHINDERED, measure, one_cpu, page_request, probe_entries, request_then_ping,
                         token_hash, token_phone, trusted_entry)

LOCK_WAIT = 5.0  # how long a save waits for another program's lock
LEAVING = "3" * 64  # the token of a phone paired already, for the page to unpair


def seed(home, port):
    """A config.json whose phones (the probes' two and "leaving") are paired already."""
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    trusted = probe_entries() + [trusted_entry("leaving", LEAVING)]
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": port, "trusted": trusted}))


def seeded_server(server_factory, home, **kw):
    port = free_port(pair=True)
    seed(home, port)
    server = server_factory(port=port, cpu=one_cpu(), **kw)
    server.wait_for_listener()
    return server


def stored_ids(home):
    return [d["device_id"] for d in json.loads(home.config_file.read_text())["trusted"]]


class HeldLock:
    """`flock config.json.lock sleep N`: another program saving at the same moment. It blocks while
    it starts and stops: from the step's event loop, through a thread."""

    def __init__(self, home, seconds):
        lock = home.config_file.with_name("config.json.lock")
        self.proc = subprocess.Popen(["flock", str(lock), "sleep", str(seconds)])
        deadline = time.monotonic() + 5
        while subprocess.run(["flock", "-n", str(lock), "true"]).returncode == 0:
            assert time.monotonic() < deadline, "the lock was never taken"
            time.sleep(0.01)

    def release(self):
        self.proc.kill()
        self.proc.wait()


# --- the rows -----------------------------------------------------------------------------------


def pin_pairing_step(server, home, hold):
    async def step():
        phone = await unpaired_phone(server, "Slow", "slow-phone")
        pin = await asyncio.to_thread(pin_after, server, 0)
        lock = await asyncio.to_thread(HeldLock, home, hold)
        try:
            return await request_then_ping(
                phone.ws, {"t": "pair_request", "pin": pin, "device_id": "slow-phone", "device_name": "Slow"})
        finally:
            await asyncio.to_thread(lock.release)
            await phone.close()
    return step


@pytest.mark.parametrize("hold", [3, 8])
def test_pin_pairing_while_another_program_holds_the_lock(home, server_factory, hold):
    home.recorder("xdg-open")
    server = seeded_server(server_factory, home)
    f = run(measure(server, pin_pairing_step(server, home, hold), KNOWN_TOKENS))
    print(f"\nPIN pairing, lock held {hold} s: {f}")
    f.assert_unhindered(during=True)
    replies = f.outcome
    kinds = [m["t"] for m in replies.messages]
    if hold < LOCK_WAIT:
        # Saved once the other program let go; the ping behind the request comes after its replies.
        assert kinds == ["pair_ok", "welcome"] and replies.ponged, replies
        assert hold - 0.5 < replies.after[0] < hold + 3, replies
        token = replies.messages[0]["token"]
        stored = {d["device_id"]: d["token_hash"] for d in json.loads(home.config_file.read_text())["trusted"]}
        assert stored["slow-phone"] == token_hash(token)
    else:
        # The save gave up at its bound: no token reached the phone, none was stored, and the
        # session ended without answering the ping.
        assert replies.messages == [{"t": "error", "code": "persist", "msg": "could not save pairing"}], replies
        assert not replies.ponged, replies
        assert LOCK_WAIT - 0.5 < replies.after[0] < LOCK_WAIT + 2.5, replies
        assert "slow-phone" not in stored_ids(home)
        lock = home.config_file.with_name("config.json.lock")
        home.wait_for_log(f"persisting trusted device failed: locking {lock}: another program has held it for "
                          "more than 5 s")


def test_page_unpair_while_another_program_holds_the_lock(home, server_factory):
    server = seeded_server(server_factory, home)
    port = server.port

    async def unpair():
        lock = await asyncio.to_thread(HeldLock, home, 8)
        try:
            request = (f"POST /forget HTTP/1.1\r\nHost: 127.0.0.1:{port + 1}\r\nx-kestrown-local: 1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\nid=leaving")
            return await page_request(port, request)
        finally:
            await asyncio.to_thread(lock.release)

    f = run(measure(server, unpair, KNOWN_TOKENS))
    print(f"\npage unpair, lock held 8 s: {f}")
    f.assert_unhindered(during=True)
    reply, took = f.outcome
    reply = reply.decode(errors="replace")
    assert reply.startswith("HTTP/1.1 500 Internal Server Error"), reply[:200]
    assert reply.endswith("<h1>Could not save</h1>")
    assert LOCK_WAIT - 0.5 < took < LOCK_WAIT + 2.5
    assert "leaving" in stored_ids(home)
    home.wait_for_log("could not save the trust list: locking")


def test_forget_gives_up_on_a_lock_held_too_long(home):
    port = free_port(pair=True)
    seed(home, port)
    lock = HeldLock(home, 15)
    try:
        start = time.monotonic()
        # No server answers on the page port: --forget edits the file itself.
        done = subprocess.run([BIN, "--serve", "--forget", "leaving"], env=home.env(),
                              capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        took = time.monotonic() - start
    finally:
        lock.release()
    assert done.returncode == 1, done
    assert done.stderr.startswith(f"Error: locking {home.config_file.with_name('config.json.lock')}"), done.stderr
    assert "another program has held it for more than 5 s" in done.stderr
    assert LOCK_WAIT - 0.5 < took < LOCK_WAIT + 5
    assert "leaving" in stored_ids(home)


class PortalThatNeverAnswers:
    """A private session bus whose RemoteDesktop portal never answers Start: the input backend
    stays in its opening, and every banner waits its 1.5 s for it."""

    def __init__(self, root):
        self.bus = PrivateBus(root)
        self.address = self.bus.address
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.portal = subprocess.Popen(["/usr/bin/python3", str(SOURCE / "tests/linux/portal_fake.py"),
                                        str(Path(root) / "portal.calls"), "start=silent"],
                                       env=env, stdout=subprocess.PIPE, text=True)
        assert self.portal.stdout.readline().strip() == "ready"

    def stop(self):
        self.portal.kill()
        self.portal.wait()
        self.bus.stop()


def test_lock_out_while_the_input_backend_is_still_opening(home, server_factory):
    home.recorder("xdg-open")
    portal = PortalThatNeverAnswers(home.root)
    try:
        server = seeded_server(server_factory, home, dry_run=False,
                               extra_env={"WAYLAND_DISPLAY": "wayland-kestrown-test",
                                          "DBUS_SESSION_BUS_ADDRESS": portal.address})
        server.wait_for_line("still asking this desktop for permission")

        pin = pin_after(server, 0)
        wrong = {"t": "pair_request", "pin": f"{(int(pin) + 1) % 10000:04}", "device_id": "guesser", "device_name": "G"}

        async def go():
            phone = await unpaired_phone(server, "Guesser", "guesser")
            for left in (4, 3, 2, 1):
                await phone.send(wrong)
                assert (await phone.recv()) == {"t": "pair_fail", "reason": "wrong_pin", "attempts_left": left}
            banners = len(server.lines)
            f = await measure(server, lambda: request_then_ping(phone.ws, wrong, timeout=30), KNOWN_TOKENS)
            await phone.close()
            return f, banners

        f, banners = run(go())
        print(f"\nlock-out while the backend opens: {f}")
        f.assert_unhindered(during=True)
        assert f.outcome.messages == [{"t": "pair_fail", "reason": "locked_out", "attempts_left": 0}], f.outcome
        assert not f.outcome.ponged, f.outcome
        # The banner is printed again with the new PIN, after the line that caused it, still waiting
        # for the backend.
        warned = server.wait_for_line("pairing locked out; PIN rotated", start=banners)
        after = server.lines.index(warned, banners)
        server.wait_for_line(PIN_LINE, start=after)
        server.wait_for_line("still asking this desktop for permission", start=after)
    finally:
        portal.stop()


def test_standard_output_that_nobody_reads(home, server_factory):
    moves = 20000
    server = seeded_server(server_factory, home, extra_env={"KESTROWN_LOG": "debug"}, read_stdout=False)

    async def flood():
        # Each pointer record is a debug line: far more than the pipe and the console's queue hold.
        ws, _ = await token_phone(server.port, "leaving", LEAVING)
        record = bytes([1, 1, 0, 0, 0])
        for _ in range(moves // 100):
            await ws.send(record * 100)
            await asyncio.sleep(0.01)  # slower than the injector, so its queue never drops one
        sent = time.monotonic()
        await ws.send(json.dumps({"t": "ping", "id": 99}))
        assert json.loads(await asyncio.wait_for(ws.recv(), 30)) == {"t": "pong", "id": 99}
        took = time.monotonic() - sent
        await ws.close()
        return took

    f = run(measure(server, flood, KNOWN_TOKENS, step_limit=20))
    print(f"\nstandard output not read: {f}, the flooding phone's own pong {f.outcome:.3f} s")
    f.assert_unhindered()
    assert f.outcome < UNHINDERED, f
    # The file has every line; the console, once read, says how many it could not keep.
    text = home.wait_for_log("dry-run", timeout=30)
    deadline = time.monotonic() + 30
    while text.count("inject cmd=MoveRel") < moves and time.monotonic() < deadline:
        time.sleep(0.2)
        text = home.log_text()
    assert text.count("inject cmd=MoveRel") == moves
    out = server.proc.stdout.fileno()
    os.set_blocking(out, False)
    console = b""
    deadline = time.monotonic() + 30
    while b"console lines dropped" not in console and time.monotonic() < deadline:
        try:
            console += os.read(out, 1 << 16)
        except BlockingIOError:
            pass
        time.sleep(0.05)
    notice = re.search(rb"WARN kestrown_server::logging: (\d+) console lines dropped: standard output did not "
                       rb"take them \(the log file has every line\)", console)
    assert notice, console[-2000:]
    assert int(notice.group(1)) > 0


async def page_pin(port):
    reply, _ = await page_request(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port + 1}\r\n\r\n")
    return re.search(rb'<div class="pin">(\d{4})</div>', reply).group(1).decode()


def test_the_newest_banner_outlives_a_console_nobody_reads(home, server_factory):
    server = seeded_server(server_factory, home, extra_env={"KESTROWN_LOG": "debug"}, read_stdout=False)

    async def flood_then_pair():
        ws, _ = await token_phone(server.port, "leaving", LEAVING)
        record = bytes([1, 1, 0, 0, 0])
        for _ in range(100):  # debug lines: far more than the pipe and the console's queue hold
            await ws.send(record * 100)
            await asyncio.sleep(0.01)
        await ws.close()
        # Paired with the PIN while nobody reads: the banner with the next PIN is printed into a full console.
        phone = await unpaired_phone(server, "Late", "late-phone")
        await phone.send({"t": "pair_request", "pin": await page_pin(server.port), "device_id": "late-phone",
                          "device_name": "Late"})
        assert (await phone.recv())["t"] == "pair_ok"
        await phone.close()

    run(flood_then_pair())
    new_pin = run(page_pin(server.port))
    home.wait_for_log("paired device=Late", timeout=30)
    out = server.proc.stdout.fileno()
    os.set_blocking(out, False)
    console = b""
    pins = []
    deadline = time.monotonic() + 30
    while (not pins or pins[-1] != new_pin) and time.monotonic() < deadline:
        try:
            console += os.read(out, 1 << 16)
        except BlockingIOError:
            time.sleep(0.05)
        pins = [p.decode() for p in re.findall(rb"^  Pairing PIN:  (\d{4})$", console, re.M)]
    assert b"console lines dropped" in console, "the console never filled"
    assert pins and pins[-1] == new_pin, (pins, new_pin)
