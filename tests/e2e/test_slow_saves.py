"""Slow saves, a slow banner and a console nobody reads hold up only the phone that asked.

The server runs pinned to one CPU, so it has one I/O thread: a step that blocked that thread would
show in every other connection at once. While each slow step runs, another paired phone pings every
20 ms, a phone that is paired already connects, and the pairing page is fetched; each must be
answered within 0.3 s. The slow phone's own ping, sent right behind its request, is answered only
after the request's reply. Each test prints its figures (run with -s to see them).
"""
import asyncio
import hashlib
import json
import os
import re
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from desk_client import PIN_LINE, Phone, run
from harness import BIN, SOURCE, free_port

BOUND = 0.3  # what another phone, a new phone and the page may wait
LOCK_WAIT = 5.0  # how long a save waits for another program's lock
TOKENS = {"other": "1" * 64, "newcomer": "2" * 64, "leaving": "3" * 64}


def one_cpu():
    return max(os.sched_getaffinity(0))


def seed(home, port):
    """A config.json whose phones are paired already, with tokens the test knows."""
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    trusted = [{"device_id": d, "name": d, "token_hash": hashlib.sha256(t.encode()).hexdigest(), "added_unix": 1}
               for d, t in TOKENS.items()]
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": port, "trusted": trusted}))


def stored_ids(home):
    return [d["device_id"] for d in json.loads(home.config_file.read_text())["trusted"]]


class HeldLock:
    """`flock config.json.lock sleep N`: another program saving at the same moment. It blocks while
    it starts and stops: from a probe's event loop, through a thread."""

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


# --- probes -------------------------------------------------------------------------------------


async def token_phone(port, device, timeout=30):
    phone = await Phone.connect(SimpleNamespace(port=port))
    await phone.hello(device, device, TOKENS[device])
    msg = await phone.recv(timeout=timeout)
    assert msg["t"] == "welcome", msg
    return phone


async def worst_pong(phone, stop):
    """Pings every 20 ms until `stop`; the longest wait for a pong, an unanswered one included."""
    worst, n = 0.0, 0
    while not stop.is_set():
        n += 1
        sent = time.monotonic()
        await phone.send({"t": "ping", "id": n})
        try:
            while (msg := await phone.recv(timeout=60)) != {"t": "pong", "id": n}:
                pass
        except asyncio.CancelledError:
            return max(worst, time.monotonic() - sent)
        worst = max(worst, time.monotonic() - sent)
        await asyncio.sleep(0.02)
    return worst


async def time_to_welcome(port):
    start = time.monotonic()
    phone = await token_phone(port, "newcomer")
    took = time.monotonic() - start
    await phone.close()
    return took


async def page_request(port, request):
    """The page's whole reply to `request` and how long it took."""
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port + 1)
    writer.write(request.encode())
    await writer.drain()
    reply = await reader.read()
    writer.close()
    return reply.decode(errors="replace"), time.monotonic() - start


async def time_to_page(port):
    reply, took = await page_request(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port + 1}\r\n\r\n")
    assert reply.startswith("HTTP/1.1 200 OK"), reply[:200]
    return took


async def bounded(coro, limit=20):
    """The figure, or infinity when it did not come within `limit` seconds."""
    try:
        return await asyncio.wait_for(coro, limit)
    except asyncio.TimeoutError:
        return float("inf")


async def figures_during(port, slow_step, under_way=0.5, step_limit=60):
    """Starts `slow_step` (a coroutine function that runs the step and returns its outcome) and
    measures while it runs: another phone's worst pong, a paired phone's time to welcome, the page's
    time. Returns the figures with the step's own duration and outcome (None when it did not end
    within `step_limit` seconds)."""
    other = await token_phone(port, "other")
    stop = asyncio.Event()
    pings = asyncio.create_task(worst_pong(other, stop))
    await asyncio.sleep(0.2)
    start = time.monotonic()
    step = asyncio.create_task(slow_step())
    await asyncio.sleep(under_way)
    welcome, page = await asyncio.gather(bounded(time_to_welcome(port)), bounded(time_to_page(port)))
    during = not step.done()
    try:
        outcome = await asyncio.wait_for(step, step_limit)
    except asyncio.TimeoutError:
        outcome = None
    took = time.monotonic() - start
    stop.set()
    try:
        pong = await asyncio.wait_for(pings, 10)
    except asyncio.TimeoutError:
        pong = float("inf")
    await other.close()
    return {"step": took, "worst_pong": pong, "welcome": welcome, "page": page, "during": during, "outcome": outcome}


def report(row, f):
    print(f"\n{row}: step {f['step']:.2f} s{'' if f['outcome'] is not None else ' (not over)'}, other phone's worst pong {f['worst_pong']:.3f} s, "
          f"welcome {f['welcome']:.3f} s, page {f['page']:.3f} s")


def assert_nobody_waited(f):
    assert f["during"], f"the step was over before the probes ran: {f}"
    assert f["worst_pong"] < BOUND, f
    assert f["welcome"] < BOUND, f
    assert f["page"] < BOUND, f


async def replies_until_closed(phone, limit=30):
    """Every message, with its arrival time, until the server closes or `limit` passes."""
    got = []
    try:
        while True:
            got.append((await phone.recv(timeout=limit), time.monotonic()))
    except Exception:
        return got


# --- the rows -----------------------------------------------------------------------------------


def pin_pairing_step(server, home, hold):
    async def step():
        phone = await Phone.connect(server)
        await phone.hello("Slow", "slow-phone")
        assert (await phone.recv())["t"] == "approval_pending"
        assert (await phone.recv(timeout=10))["t"] == "pair_required"
        line = await asyncio.to_thread(server.wait_for_line, PIN_LINE)
        pin = re.match(PIN_LINE, line).group(1)
        lock = await asyncio.to_thread(HeldLock, home, hold)
        try:
            sent = time.monotonic()
            await phone.send({"t": "pair_request", "pin": pin, "device_id": "slow-phone", "device_name": "Slow"})
            await phone.send({"t": "ping", "id": 99})
            got = []
            while not got or got[-1][0] != {"t": "pong", "id": 99}:
                try:
                    got.append((await phone.recv(timeout=20), time.monotonic()))
                except Exception:  # closed: no pong to wait for
                    break
            return [(m, at - sent) for m, at in got]
        finally:
            await asyncio.to_thread(lock.release)
    return step


@pytest.mark.parametrize("hold", [3, 8])
def test_pin_pairing_while_another_program_holds_the_lock(home, server_factory, hold):
    port = free_port(pair=True)
    seed(home, port)
    home.recorder("xdg-open")
    server = server_factory(port=port, cpu=one_cpu())
    server.wait_for_listener()
    f = run(figures_during(port, pin_pairing_step(server, home, hold)))
    report(f"PIN pairing, lock held {hold} s", f)
    assert_nobody_waited(f)
    kinds = [m["t"] for m, _ in f["outcome"]]
    first_at = f["outcome"][0][1]
    if hold < LOCK_WAIT:
        # Saved once the other program let go; the ping behind the request comes after its replies.
        assert kinds == ["pair_ok", "welcome", "pong"], f["outcome"]
        assert hold - 0.5 < first_at < hold + 3, f["outcome"]
        token = f["outcome"][0][0]["token"]
        stored = {d["device_id"]: d["token_hash"] for d in json.loads(home.config_file.read_text())["trusted"]}
        assert stored["slow-phone"] == hashlib.sha256(token.encode()).hexdigest()
    else:
        # The save gave up at its bound: no token reached the phone, none was stored, and the
        # session ended without answering the ping.
        assert kinds == ["error"], f["outcome"]
        assert f["outcome"][0][0] == {"t": "error", "code": "persist", "msg": "could not save pairing"}
        assert LOCK_WAIT - 0.5 < first_at < LOCK_WAIT + 2.5, f["outcome"]
        assert "slow-phone" not in stored_ids(home)
        lock = home.config_file.with_name("config.json.lock")
        home.wait_for_log(f"persisting trusted device failed: locking {lock}: another program has held it for "
                          "more than 5 s")


def test_page_unpair_while_another_program_holds_the_lock(home, server_factory):
    port = free_port(pair=True)
    seed(home, port)
    server = server_factory(port=port, cpu=one_cpu())
    server.wait_for_listener()

    async def unpair():
        lock = await asyncio.to_thread(HeldLock, home, 8)
        try:
            request = (f"POST /forget HTTP/1.1\r\nHost: 127.0.0.1:{port + 1}\r\nx-kestrown-local: 1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\nid=leaving")
            return await page_request(port, request)
        finally:
            await asyncio.to_thread(lock.release)

    f = run(figures_during(port, unpair))
    report("page unpair, lock held 8 s", f)
    assert_nobody_waited(f)
    reply, took = f["outcome"]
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
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.address, self.bus_pid = out[0], int(out[1])
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.portal = subprocess.Popen(["/usr/bin/python3", str(SOURCE / "tests/linux/portal_fake.py"),
                                        str(Path(root) / "portal.calls"), "start=silent"],
                                       env=env, stdout=subprocess.PIPE, text=True)
        assert self.portal.stdout.readline().strip() == "ready"

    def stop(self):
        self.portal.kill()
        self.portal.wait()
        os.kill(self.bus_pid, 15)


def test_lock_out_while_the_input_backend_is_still_opening(home, server_factory):
    port = free_port(pair=True)
    seed(home, port)
    home.recorder("xdg-open")
    portal = PortalThatNeverAnswers(home.root)
    try:
        server = server_factory(port=port, cpu=one_cpu(), dry_run=False,
                                extra_env={"WAYLAND_DISPLAY": "wayland-kestrown-test",
                                           "DBUS_SESSION_BUS_ADDRESS": portal.address})
        server.wait_for_listener()
        server.wait_for_line("still asking this desktop for permission")

        pin = re.match(PIN_LINE, server.wait_for_line(PIN_LINE)).group(1)
        wrong = {"t": "pair_request", "pin": f"{(int(pin) + 1) % 10000:04}", "device_id": "guesser", "device_name": "G"}

        async def prepare():
            phone = await Phone.connect(server)
            await phone.hello("Guesser", "guesser")
            assert (await phone.recv())["t"] == "approval_pending"
            assert (await phone.recv(timeout=10))["t"] == "pair_required"
            for left in (4, 3, 2, 1):
                await phone.send(wrong)
                assert (await phone.recv()) == {"t": "pair_fail", "reason": "wrong_pin", "attempts_left": left}
            return phone

        async def go():
            phone = await prepare()
            banners = len(server.lines)

            async def lock_out():
                await phone.send(wrong)
                await phone.send({"t": "ping", "id": 99})
                return await replies_until_closed(phone)

            f = await figures_during(port, lock_out)
            return f, banners

        f, banners = run(go())
        report("lock-out while the backend opens", f)
        assert_nobody_waited(f)
        assert [m for m, _ in f["outcome"]] == [{"t": "pair_fail", "reason": "locked_out", "attempts_left": 0}]
        # The banner is printed again with the new PIN, after the line that caused it, still waiting
        # for the backend.
        warned = server.wait_for_line("pairing locked out; PIN rotated", start=banners)
        after = server.lines.index(warned, banners)
        server.wait_for_line(PIN_LINE, start=after)
        server.wait_for_line("still asking this desktop for permission", start=after)
    finally:
        portal.stop()


def test_standard_output_that_nobody_reads(home):
    port = free_port(pair=True)
    seed(home, port)
    moves = 20000
    # As a terminal held with Ctrl-S: the pipe fills and is never read until the end.
    proc = subprocess.Popen(["taskset", "-c", str(one_cpu()), BIN, "--serve", "--dry-run", "--port", str(port)],
                            env=home.env({"KESTROWN_LOG": "debug"}), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        home.wait_for_log(f"listening on 0.0.0.0:{port}")

        async def flood():
            # Each pointer record is a debug line: far more than the pipe and the console's queue hold.
            phone = await token_phone(port, "leaving")
            record = bytes([1, 1, 0, 0, 0])
            for _ in range(moves // 100):
                await phone.ws.send(record * 100)
                await asyncio.sleep(0.01)  # slower than the injector, so its queue never drops one
            sent = time.monotonic()
            await phone.send({"t": "ping", "id": 99})
            assert await phone.recv(timeout=30) == {"t": "pong", "id": 99}
            took = time.monotonic() - sent
            await phone.close()
            return took

        f = run(figures_during(port, flood, under_way=0.8, step_limit=20))
        report("standard output not read", f)
        assert f["worst_pong"] < BOUND, f
        assert f["welcome"] < BOUND, f
        assert f["page"] < BOUND, f
        assert f["outcome"] is not None and f["outcome"] < BOUND, f
        # The file has every line; the console, once read, says how many it could not keep.
        text = home.wait_for_log("dry-run", timeout=30)
        deadline = time.monotonic() + 30
        while text.count("inject cmd=MoveRel") < moves and time.monotonic() < deadline:
            time.sleep(0.2)
            text = home.log_text()
        assert text.count("inject cmd=MoveRel") == moves
        os.set_blocking(proc.stdout.fileno(), False)
        console = b""
        deadline = time.monotonic() + 30
        while b"console lines dropped" not in console and time.monotonic() < deadline:
            chunk = proc.stdout.read()
            console += chunk or b""
            time.sleep(0.05)
        notice = re.search(rb"WARN kestrown_server::logging: (\d+) console lines dropped: standard output did not "
                           rb"take them \(the log file has every line\)", console)
        assert notice, console[-2000:]
        assert int(notice.group(1)) > 0
    finally:
        proc.kill()
        proc.wait()
