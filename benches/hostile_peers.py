"""The real server against hostile peers and lost links, in one run (by hand; never a timed test).

Reports:
  1. peak memory: one 16 MiB {"t":"ping","x":[0,0,...]} from a paired phone; three unpaired peers
     sending 16 MiB frames (VmHWM of the server, before and after);
  2. idle connections held open on the WebSocket port and the page port, and whether a new phone
     and the page are still served meanwhile;
  3. PIN checks a guesser on another address gets in a minute, and how often the person at the
     computer still pairs during it;
  4. PIN checks a guesser on the 49 addresses 127.0.0.2-127.0.0.50 gets, trying whenever it is let,
     in checks an hour against the 1,200 that twenty a minute allowed, and the pauses it met;
  5. how long a phone that vanishes (its veth link set down) keeps a mouse button held; skipped
     where no veth pair can be made;
  6. the owner's paired phone beside 64 strangers from 8 addresses that hold every opening place:
     strangers that said hello and stay (answering pings), and strangers that trickle their hello
     at 1 byte a second; how many of its tries got the welcome at once, and how fast;
  7. 64 strangers from 8 addresses that say hello, then send 64 KiB messages and never read (send
     buffers of the namespace made small, as minutes of the usual ones would fill): peak memory,
     and whether the paired phone is served meanwhile;
  8. the owner's token hello beside 512 silent strangers (upgrade only) that come back as soon as they
     are closed, 8 on each of 64 addresses (127.0.1.1-64, then 64 IPv6 link-local ones on lo): how
     many of its tries were welcomed within 3 s and within 0.5 s;
  9. a new phone sending the right PIN 10 s and 60 s after pair_required, beside 64 silent strangers
     from 64 addresses coming back at once, and beside 64 strangers from 64 addresses that said hello
     and stay (coming back when closed): how many got pair_ok;
 10. strangers that take a fresh address for each connection (IPv6 from one /64, IPv4 in turn; hello
     and stay, pausing or not, and silent): the owner's token hello at the first connection and
     retrying for 3 s, with the server's RSS; three new phones sending the PIN 10 s after
     pair_required with such a flood started after it; and the owner's token hellos 1 s and 3 s
     apart after one of its links was closed.
Each part runs its own server, in a network namespace of its own (the script enters one itself):
  /usr/bin/python3 benches/hostile_peers.py build/kestrown-server [--minutes 1] [--guess-minutes 30]
      [--link-wait 60] [--tries 20] [--phones 5] [--pin-waits 10,60]
      [--parts memory,connections,pin,guessers,link,strangers,non_reading,reconnecting,new_phone,rotating]
"""

import argparse
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port, isolated_network  # noqa: E402
from procfs import peak_kib  # noqa: E402

MIB = 1024 * 1024
PIN_LINE = re.compile(r"^  Pairing PIN:  (\d{4})$")
RELEASED = "session ended holding a button, letting go"


class Server:
    """One serving kestrown-server in a fresh HOME; `approve` makes a fake zenity that says yes."""

    def __init__(self, binary, approve=False):
        self.home = tempfile.mkdtemp(prefix="ks-hostile-")
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        fakes = {"xdg-open": "exit 0\n"}
        if approve:
            fakes["zenity"] = "exit 0\n"
        for name, body in fakes.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        os.symlink("/bin/sh", os.path.join(bin_dir, "sh"))
        self.port = free_port(pair=True)
        env = {"HOME": self.home, "PATH": bin_dir, "NO_COLOR": "1", "KESTROWN_LOG": "info",
               "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"}  # a sanitizer build: its own memory only
        if approve:
            env["DISPLAY"] = ":97"
        self.pins = []
        self.proc = subprocess.Popen([binary, "--serve", "--dry-run", "--port", str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the server never listened")

    def _read(self):
        for line in self.proc.stdout:
            m = PIN_LINE.match(line.rstrip("\n"))
            if m:
                self.pins.append(m.group(1))

    @property
    def log(self):
        """The whole log, with the part moved aside when the file grew past its size."""
        path = os.path.join(self.home, ".local/state/Kestrown/kestrown-server.log")
        return "".join(open(p, errors="replace").read() for p in (path + ".1", path) if os.path.exists(p))

    def alive(self):
        return self.proc.poll() is None

    def no_more_dialogs(self):
        """From now on no dialog can be shown: a new phone goes to the PIN at once."""
        path = os.path.join(self.home, "bin", "zenity")
        if os.path.exists(path):
            os.unlink(path)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


async def connect(port, host="127.0.0.1", local=None, **kw):
    extra = {"local_addr": (local, 0)} if local else {}
    kw.setdefault("open_timeout", 10)
    return await websockets.connect(f"ws://{host}:{port}/", ping_interval=None, max_size=None, close_timeout=1,
                                    **extra, **kw)


async def recv(ws, timeout=10):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def approved_phone(port, device_id="bench", host="127.0.0.1"):
    ws = await connect(port, host)
    await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": device_id, "device_name": "Bench"}))
    kinds = [(await recv(ws))["t"] for _ in range(3)]
    assert kinds == ["approval_pending", "pair_ok", "welcome"], kinds
    return ws


async def served(port, timeout=5):
    """Whether a new phone gets its first answer within `timeout`."""
    try:
        ws = await asyncio.wait_for(connect(port), timeout)
        await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": "probe", "device_name": "Probe"}))
        await recv(ws, timeout)
        await ws.close()
        return True
    except Exception:
        return False


def ping_message(size):
    head, tail = '{"t":"ping","x":[', "0]}"
    return head + "0," * ((size - len(head) - len(tail)) // 2) + tail


async def send_big(ws, text, wait):
    try:
        await ws.send(text)
        return (await recv(ws, wait))["t"]
    except websockets.ConnectionClosed as e:
        return f"closed {e.code}"
    except asyncio.TimeoutError:
        return "no answer"


def memory_part(binary):
    text = ping_message(16 * MIB)
    s = Server(binary, approve=True)
    try:
        async def paired():
            ws = await approved_phone(s.port)
            before = peak_kib(s.proc.pid)
            answer = await send_big(ws, text, 120)
            after = peak_kib(s.proc.pid)
            return before, after, answer, await served(s.port)

        before, after, answer, ok = asyncio.run(paired())
        grew = (after - before) / 1024
        print(f"  one 16 MiB ping from a paired phone: peak {before / 1024:.0f} -> {after / 1024:.0f} MiB "
              f"(+{grew:.0f} MiB, {grew / 16:.1f}x the message); answer: {answer}; "
              f"new phone served: {'yes' if ok and s.alive() else 'no'}")
    finally:
        s.stop()

    s = Server(binary)
    try:
        async def unpaired():
            peers = [await connect(s.port) for _ in range(3)]
            before = peak_kib(s.proc.pid)
            answers = await asyncio.gather(*[send_big(ws, text, 120) for ws in peers])
            after = peak_kib(s.proc.pid)
            for ws in peers:
                ws.transport.abort()
            return before, after, answers, await served(s.port)

        before, after, answers, ok = asyncio.run(unpaired())
        print(f"  three unpaired peers, one 16 MiB frame each: peak {before / 1024:.0f} -> {after / 1024:.0f} MiB "
              f"(+{(after - before) / 1024:.0f} MiB); answers: {', '.join(answers)}; "
              f"new phone served: {'yes' if ok and s.alive() else 'no'}")
    finally:
        s.stop()


def page_served(port, timeout=5):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
            c.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def still_open(sock):
    try:
        sock.setblocking(False)
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def connections_part(binary, count=200, idle=12):
    s = Server(binary)
    try:
        held = {}
        for name, port in (("WebSocket", s.port), ("page", s.port + 1)):
            held[name] = []
            for _ in range(count):
                try:
                    held[name].append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    break
        time.sleep(idle)
        phone = asyncio.run(served(s.port))
        page = page_served(s.port + 1)
        counts = {name: sum(still_open(c) for c in socks) for name, socks in held.items()}
        print(f"  {count} idle connections on each port, after {idle} s: {counts['WebSocket']} still open on the "
              f"WebSocket port, {counts['page']} on the page port; new phone served: {'yes' if phone else 'no'}, "
              f"page served: {'yes' if page else 'no'}")
        for socks in held.values():
            for c in socks:
                c.close()
    finally:
        s.stop()


async def guesser(port, until, tally):
    """Guesses from 127.0.0.2 until `until`, reconnecting whenever the server ends the session."""
    while time.monotonic() < until:
        try:
            ws = await connect(port, local="127.0.0.2")
            await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": "guesser", "device_name": "Guesser"}))
            await recv(ws, 15)
            await recv(ws, 15)
            last_left = None
            while time.monotonic() < until:
                await ws.send(json.dumps({"t": "pair_request", "pin": "99999", "device_id": "g", "device_name": "G"}))
                reply = await recv(ws)
                if reply.get("reason") == "wrong_pin":
                    tally["checks"] += 1
                    last_left = reply["attempts_left"]
                    continue
                if reply.get("reason") == "locked_out":
                    tally["checks" if last_left == 1 else "refused"] += 1
                break
            await ws.close()
        except Exception:
            tally["errors"] += 1
            await asyncio.sleep(0.2)


async def user(s, until, tally, every=10):
    n = 0
    while time.monotonic() < until:
        await asyncio.sleep(every)
        n += 1
        tally["tries"] += 1
        try:
            ws = await connect(s.port)
            await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": f"user-{n}", "device_name": "User"}))
            await recv(ws, 15)
            await recv(ws, 15)
            pin = s.pins[-1]
            await ws.send(json.dumps({"t": "pair_request", "pin": pin, "device_id": f"user-{n}", "device_name": "U"}))
            if (await recv(ws))["t"] == "pair_ok":
                tally["paired"] += 1
            await ws.close()
        except Exception:
            pass


def pin_part(binary, minutes):
    s = Server(binary)
    try:
        tally = {"checks": 0, "refused": 0, "errors": 0, "tries": 0, "paired": 0}

        async def attack():
            until = time.monotonic() + 60 * minutes
            await asyncio.gather(guesser(s.port, until, tally), user(s, until, tally))

        asyncio.run(attack())
        print(f"  a guesser on 127.0.0.2 for {minutes} min: {tally['checks'] / minutes:.0f} PIN checks a minute "
              f"({tally['refused']} requests refused unchecked); the user on 127.0.0.1 paired "
              f"{tally['paired']} of {tally['tries']} times")
    finally:
        s.stop()


async def address_guesser(port, address, until, tally):
    """Guesses from `address` whenever the server lets it, back one second after each refusal."""
    while time.monotonic() < until:
        try:
            ws = await connect(port, local=address)
            await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": address, "device_name": "Guesser"}))
            await recv(ws, 15)
            await recv(ws, 15)
            while time.monotonic() < until:
                await ws.send(json.dumps({"t": "pair_request", "pin": "99999", "device_id": "g", "device_name": "G"}))
                if (await recv(ws)).get("reason") != "wrong_pin":
                    break
                tally["wrong"] += 1
            await ws.close()
        except Exception:
            tally["errors"] += 1
        await asyncio.sleep(1)


def guessers_part(binary, minutes):
    s = Server(binary)
    try:
        tally = {"wrong": 0, "errors": 0}

        async def attack():
            until = time.monotonic() + 60 * minutes
            await asyncio.gather(*[address_guesser(s.port, f"127.0.0.{n}", until, tally) for n in range(2, 51)])

        asyncio.run(attack())
        time.sleep(1)  # the log is written from a queue
        log = s.log
        # Every fifth wrong PIN, whoever sent it, is a lock-out: checked too, answered "locked_out".
        checks = tally["wrong"] + log.count("pairing locked out; PIN rotated")
        pauses = [int(m) for m in re.findall(r"PIN pairing paused for (\d+) s", log)]
        per_hour = checks / minutes * 60
        print(f"  a guesser on 49 addresses for {minutes:g} min: {checks} PIN checks ({tally['wrong']} wrong_pin), "
              f"{per_hour:.0f} an hour against 1200 at twenty a minute ({per_hour / 1200:.1%}); pauses of "
              f"{', '.join(map(str, pauses)) or 'none'} s; {tally['errors']} connections failed")
    finally:
        s.stop()


def sh(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


PHONE = r"""
import asyncio, json, sys, websockets
async def main():
    ws = await websockets.connect(f"ws://192.168.77.1:{sys.argv[1]}/", ping_interval=None, open_timeout=10)
    await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": "vanishing", "device_name": "Vanishing"}))
    for _ in range(3):
        await ws.recv()
    await ws.send(json.dumps({"t": "button", "btn": "l", "dir": "down", "id": 1}))
    await ws.recv()
    print("held", flush=True)
    await asyncio.sleep(3600)
asyncio.run(main())
"""


def link_part(binary, wait):
    ns = f"ks-hostile-{os.getpid()}"
    if sh("ip", "netns", "add", ns).returncode != 0:
        print("  vanished phone: skipped (no network namespace can be added here)")
        return
    s = None
    phone = None
    try:
        steps = [("ip", "link", "add", "ksh0", "type", "veth", "peer", "name", "ksh1", "netns", ns),
                 ("ip", "addr", "add", "192.168.77.1/24", "dev", "ksh0"), ("ip", "link", "set", "ksh0", "up"),
                 ("ip", "-n", ns, "addr", "add", "192.168.77.2/24", "dev", "ksh1"),
                 ("ip", "-n", ns, "link", "set", "ksh1", "up"), ("ip", "-n", ns, "link", "set", "lo", "up")]
        for step in steps:
            if sh(*step).returncode != 0:
                print(f"  vanished phone: skipped (no veth pair: {' '.join(step)} failed)")
                return
        s = Server(binary, approve=True)
        phone = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", PHONE, str(s.port)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if phone.stdout.readline().strip() != "held":
            print("  vanished phone: skipped (the phone in the other namespace could not hold a button)")
            return
        sh("ip", "-n", ns, "link", "set", "ksh1", "down")
        t0 = time.monotonic()
        while RELEASED not in s.log and time.monotonic() - t0 < wait:
            time.sleep(0.2)
        if RELEASED in s.log:
            print(f"  vanished phone holding the left button: released {time.monotonic() - t0:.1f} s after its link "
                  f"went down")
        else:
            print(f"  vanished phone holding the left button: still held {wait} s after its link went down")
    finally:
        if phone:
            phone.kill()
            phone.wait()
        if s:
            s.stop()
        sh("ip", "link", "del", "ksh0")
        sh("ip", "netns", "del", ns)


STRANGER_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 10)]
HELLO_FRAME_PAYLOAD = json.dumps({"t": "hello", "proto": 1, "device_id": "trickler", "device_name": "Trickler"})


def hello_of(device_id, token=None):
    msg = {"t": "hello", "proto": 1, "device_id": device_id, "device_name": device_id}
    if token:
        msg["token"] = token
    return json.dumps(msg)


async def stay(port, source, n, stop, tally):
    """Says hello without a token, then stays; comes back whenever it is closed."""
    while not stop.is_set():
        try:
            ws = await connect(port, local=source)
            await ws.send(hello_of(f"stranger-{source}-{n}"))
            await recv(ws, 15)
            await recv(ws, 15)
            tally["holding"] += 1
            closed = asyncio.ensure_future(ws.wait_closed())
            stopped = asyncio.ensure_future(stop.wait())
            await asyncio.wait([closed, stopped], return_when=asyncio.FIRST_COMPLETED)
            stopped.cancel()
            tally["holding"] -= 1
            if closed.done():
                tally["closed"] += 1
            ws.transport.abort()
        except Exception:
            await asyncio.sleep(0.05)


def masked_frame(text):
    payload = text.encode()
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload  # a zero mask leaves the bytes as they are


async def trickle(port, source, n, stop, tally):
    """Sends the upgrade at once, then its hello one byte a second; comes back whenever it is closed."""
    upgrade = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    hello_bytes = masked_frame(HELLO_FRAME_PAYLOAD)
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            writer.write(upgrade)
            tally["holding"] += 1
            try:
                for b in hello_bytes:
                    if stop.is_set() or reader.at_eof():
                        break
                    writer.write(bytes([b]))
                    await writer.drain()
                    try:
                        await asyncio.wait_for(reader.read(4096), 1)
                    except asyncio.TimeoutError:
                        pass
                if reader.at_eof():
                    tally["closed"] += 1
            finally:
                tally["holding"] -= 1
        except Exception:
            await asyncio.sleep(0.05)
        finally:
            if writer:
                writer.transport.abort()


async def owner_tries(port, token, tries, every=0.5):
    """Each try: the owner's phone connects once from 127.0.0.1; the seconds to its welcome, or None."""
    took = []
    for _ in range(tries):
        await asyncio.sleep(every)
        start = time.monotonic()
        try:
            ws = await connect(port)
            await ws.send(hello_of("owner", token))
            got = await recv(ws, 5)
            took.append(time.monotonic() - start if got["t"] == "welcome" else None)
            ws.transport.abort()
        except Exception:
            took.append(None)
    return took


def strangers_part(binary, tries):
    for name, stranger in (("said hello and stay", stay), ("trickle their hello at 1 byte/s", trickle)):
        s = Server(binary, approve=True)
        try:
            async def attack():
                ws = await connect(s.port)
                await ws.send(hello_of("owner"))
                pending, ok, welcome = [await recv(ws) for _ in range(3)]
                assert ok["t"] == "pair_ok", ok
                await ws.close()
                s.no_more_dialogs()
                stop = asyncio.Event()
                tally = {"holding": 0, "closed": 0}
                tasks = [asyncio.ensure_future(stranger(s.port, a, n, stop, tally)) for a in STRANGER_ADDRESSES
                         for n in range(8)]
                deadline = time.monotonic() + 30
                while tally["holding"] < 64 and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                held = tally["holding"]
                took = await owner_tries(s.port, ok["token"], tries)
                stop.set()
                await asyncio.gather(*tasks)
                return held, took, tally["closed"]

            held, took, closed = asyncio.run(attack())
            ok = sorted(t for t in took if t is not None)
            figures = (f"median {ok[len(ok) // 2] * 1000:.0f} ms, max {ok[-1] * 1000:.0f} ms" if ok else "never")
            print(f"  64 strangers from 8 addresses that {name} ({held} holding a place at the start): the owner's "
                  f"phone got its welcome at the first try {len(ok)} of {len(took)} times ({figures}); "
                  f"{closed} stranger connections closed meanwhile")
        finally:
            s.stop()


FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "reconnecting_flood.py")
FLOOD_V4 = [f"127.0.1.{i}" for i in range(1, 65)]
FLOOD_LINK_LOCAL = [f"fe80::1:{i:x}%lo" for i in range(1, 65)]
OWNER_LINK_LOCAL = "fe80::2:1"


class Flood:
    """reconnecting_flood.py in a process of its own, until stop(): its counts."""

    def __init__(self, port, mode, sources, per=8, host="127.0.0.1", pause=0):
        self.proc = subprocess.Popen([sys.executable, FLOOD, str(port), mode, *sources, "--per", str(per),
                                      "--host", host, "--pause", str(pause)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise SystemExit(f"the flood never got going: {line!r}")

    def stop(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=30)
        return json.loads(out.strip().splitlines()[-1])


def add_link_local(addresses):
    for a in addresses:
        sh("ip", "-6", "addr", "add", a.split("%")[0] + "/64", "dev", "lo", "nodad")


def owner_figures(took):
    ok = [t for t in took if t is not None]
    quick = sum(1 for t in ok if t <= 0.5)
    within3 = sum(1 for t in ok if t <= 3)
    spread = f"median {sorted(ok)[len(ok) // 2] * 1000:.0f} ms, max {max(ok) * 1000:.0f} ms" if ok else "never"
    return f"{within3} of {len(took)} welcomed within 3 s, {quick} within 0.5 s ({spread})"


async def owner_once(port, token, host, local):
    start = time.monotonic()
    try:
        ws = await connect(port, host, local=local, open_timeout=3.5)
        await ws.send(hello_of("owner", token))
        got = await recv(ws, 3)
        ws.transport.abort()
        return time.monotonic() - start if got["t"] == "welcome" else None
    except Exception as e:
        if os.environ.get("KS_HOSTILE_WHY"):
            print(f"    owner try failed after {time.monotonic() - start:.2f} s: {type(e).__name__} {e}")
        return None


async def owner_attempts(attempt, port, token, tries, host, local):
    """`tries` of the owner's `attempt`, half a second apart, while a flood runs."""
    results = []
    for _ in range(tries):
        await asyncio.sleep(0.5)
        results.append(await attempt(port, token, host, local))
    return results


async def paired_token(port):
    ws = await connect(port)
    await ws.send(hello_of("owner"))
    token = [await recv(ws) for _ in range(3)][1]["token"]
    await ws.close()
    return token


def owner_beside_flood(binary, flood, attempt, tries, owner_host, owner_local):
    """A paired owner's `tries` of `attempt` beside a Flood(port, *flood): their results, the flood's counts and the
    server's memory."""
    s = Server(binary, approve=True)
    try:
        token = asyncio.run(paired_token(s.port))
        s.no_more_dialogs()
        memory = RssWatch(s.proc.pid)
        strangers = Flood(s.port, *flood)
        time.sleep(2)
        results = asyncio.run(owner_attempts(attempt, s.port, token, tries, owner_host, owner_local))
        return results, strangers.stop(), memory.end()
    finally:
        s.stop()


def reconnecting_part(binary, tries):
    """The owner's token hello beside 512 silent strangers coming back at once from 64 addresses."""
    add_link_local(FLOOD_LINK_LOCAL + [OWNER_LINK_LOCAL])
    for name, sources, host, owner_host, owner_local in (
            ("IPv4 127.0.1.1-64", FLOOD_V4, "127.0.0.1", "127.0.0.1", None),
            ("IPv6 link-local", FLOOD_LINK_LOCAL, f"{OWNER_LINK_LOCAL}%lo", "[::1]", None)):
        took, counts, _ = owner_beside_flood(binary, ("silent", sources, 8, host), owner_once, tries, owner_host,
                                             owner_local)
        print(f"  owner's token hello beside 512 silent strangers from 64 addresses coming back at once ({name}; "
              f"{counts['made']} connections made, {counts['closed']} closed by the server): {owner_figures(took)}")


async def new_phone_pin(s, wait, host="127.0.0.1", local=None, device="newphone"):
    """A new phone says hello, gets pair_required, and sends the PIN `wait` seconds later: its pair_ok, or why not."""
    try:
        ws = await connect(s.port, host, local=local)
        await ws.send(hello_of(device))
        kinds = [(await recv(ws, 15))["t"] for _ in range(2)]
        if kinds != ["approval_pending", "pair_required"]:
            return f"got {kinds}"
        await asyncio.sleep(wait)
        await ws.send(json.dumps({"t": "pair_request", "pin": s.pins[-1], "device_id": device, "device_name": device}))
        got = (await recv(ws, 10))["t"]
        ws.transport.abort()
        return "pair_ok" if got == "pair_ok" else f"got {got}"
    except websockets.ConnectionClosed as e:
        return f"closed ({e.rcvd.code if e.rcvd else 'no close frame'} {e.rcvd.reason if e.rcvd else ''})"
    except Exception as e:
        return f"failed ({type(e).__name__})"


def new_phone_part(binary, phones, waits):
    """A new phone typing its PIN beside 64 silent strangers coming back at once from 64 addresses, and beside 64
    strangers from 64 addresses that said hello and stay (coming back when closed)."""
    for name, mode, per in (("64 silent strangers from 64 addresses coming back at once", "silent", 1),
                            ("64 strangers from 64 addresses that said hello and stay", "hello", 1)):
        for wait in waits:
            s = Server(binary)
            try:
                flood = Flood(s.port, mode, FLOOD_V4, per)
                time.sleep(2)

                async def phones_beside():
                    outcomes = []
                    for i in range(phones):
                        outcomes.append(await new_phone_pin(s, wait, device=f"newphone{i}"))
                    return outcomes

                outcomes = asyncio.run(phones_beside())
                counts = flood.stop()
                paired = outcomes.count("pair_ok")
                others = sorted(set(o for o in outcomes if o != "pair_ok"))
                print(f"  a new phone sending its PIN {wait:g} s after pair_required beside {name} "
                      f"({counts['closed']} stranger connections closed): {paired} of {phones} paired"
                      f"{' (' + ', '.join(others) + ')' if others else ''}")
            finally:
                s.stop()


RANGE6 = "fd5e:1::/64"
SERVER6 = "fd5e:1::1"
OWNER6 = "fd5e:1::aa"


def fresh_addresses():
    """Any address of RANGE6 is this machine's and may be bound: a fresh one for each connection."""
    if subprocess.run(["ip", "-6", "route", "show", "table", "local", RANGE6], capture_output=True,
                      text=True).stdout.strip() == "":
        sh("ip", "-6", "route", "add", "local", RANGE6, "dev", "lo")
    with open("/proc/sys/net/ipv6/ip_nonlocal_bind", "w") as f:
        f.write("1")


class RssWatch:
    """The server's resident memory, every 50 ms, from the moment it is made."""

    def __init__(self, pid):
        self.pid = pid
        self.idle = self.now()
        self.peak = self.idle
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def now(self):
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def watch(self):
        while not self.done.wait(0.05):
            try:
                self.peak = max(self.peak, self.now())
            except OSError:
                return

    def end(self):
        self.done.set()
        self.thread.join()
        return f"RSS {self.idle / 1024:.0f} -> {self.peak / 1024:.0f} MiB"


async def owner_retrying(port, token, host, local, limit=3):
    """A try that connects again until welcomed, for at most `limit` seconds: whether its first connection
    was welcomed within 0.5 s, the seconds to its welcome (None without one), and the connections made."""
    start = time.monotonic()
    first, made = None, 0
    while time.monotonic() - start < limit:
        took = await owner_once(port, token, host, local)
        made += 1
        if first is None:
            first = took is not None and took <= 0.5
        if took is not None:
            return first, time.monotonic() - start, made
    return first, None, made


def retrying_figures(results):
    firsts = sum(1 for first, _, _ in results if first)
    ok = [t for _, t, _ in results if t is not None]
    made = [m for _, _, m in results]
    spread = f"median {sorted(ok)[len(ok) // 2] * 1000:.0f} ms, max {max(ok) * 1000:.0f} ms" if ok else "never"
    return (f"{firsts} of {len(results)} welcomed at the first connection within 0.5 s, {len(ok)} of {len(results)} "
            f"within 3 s retrying ({spread}; {min(made)}-{max(made)} connections a try)")


def rotating_part(binary, tries, phones):
    """Strangers that take a fresh address for each connection: the owner's token hello beside them, a new
    phone typing its PIN 10 s after pair_required with the flood started after it, and the owner's retries
    after one of its links was closed."""
    fresh_addresses()
    v4_turns = "127.64.0.0/24"  # 254 addresses in turn
    for name, mode, count, sources, host, owner_host, owner_local, pause in (
            ("128 that say hello and stay, a fresh IPv6 of one /64 each time", "hello", 128, [RANGE6], SERVER6,
             "127.0.0.1", None, 0),
            ("the same, the owner on IPv6 in that /64", "hello", 128, [RANGE6], SERVER6, f"[{SERVER6}]", OWNER6, 0),
            ("128 that say hello and stay, 127.64.0.0/16 in turn", "hello", 128, ["127.64.0.0/16"], "127.0.0.1",
             "127.0.0.1", None, 0),
            ("66 that say hello and stay, pausing 0.2 s between returns, fresh IPv6", "hello", 66, [RANGE6], SERVER6,
             "127.0.0.1", None, 0.2),
            ("the same over 254 IPv4 addresses in turn", "hello", 66, [v4_turns], "127.0.0.1", "127.0.0.1", None, 0.2),
            ("128 silent (upgrade only), fresh IPv6", "silent", 128, [RANGE6], SERVER6, "127.0.0.1", None, 0),
            ("512 silent (upgrade only), fresh IPv6", "silent", 512, [RANGE6], SERVER6, "127.0.0.1", None, 0)):
        results, counts, memory = owner_beside_flood(binary, (mode, sources, count, host, pause), owner_retrying,
                                                     tries, owner_host, owner_local)
        print(f"  the owner's token hello beside strangers on fresh addresses, {name} ({counts['made']} "
              f"connections made, {counts['closed']} closed; {memory}): {retrying_figures(results)}")

    # A new phone asked for its PIN, then the flood, then the PIN 10 s on.
    s = Server(binary)
    try:
        async def pin_beside():
            outcomes = []
            for i in range(phones):
                ws = await connect(s.port)
                device = f"newphone{i}"
                await ws.send(hello_of(device))
                kinds = [(await recv(ws, 15))["t"] for _ in range(2)]
                flood = Flood(s.port, "hello", [RANGE6], 128, SERVER6)
                try:
                    await asyncio.sleep(10)
                    await ws.send(json.dumps({"t": "pair_request", "pin": s.pins[-1], "device_id": device,
                                              "device_name": device}))
                    got = (await recv(ws, 10))["t"]
                except websockets.ConnectionClosed as e:
                    got = f"closed ({e.rcvd.code if e.rcvd else 'no close frame'} {e.rcvd.reason if e.rcvd else ''})"
                finally:
                    flood.stop()
                ws.transport.abort()
                outcomes.append(got if kinds == ["approval_pending", "pair_required"] else f"got {kinds}")
                await asyncio.sleep(0.5)  # the new PIN's banner
            return outcomes

        outcomes = asyncio.run(pin_beside())
        others = sorted(set(o for o in outcomes if o != "pair_ok"))
        print(f"  a new phone sending its PIN 10 s after pair_required, 128 strangers on fresh IPv6 addresses "
              f"started after it: {outcomes.count('pair_ok')} of {phones} paired"
              f"{' (' + ', '.join(others) + ')' if others else ''}")
    finally:
        s.stop()

    # No flood: 64 strangers hold their places; the owner's half-open link, then a 65th stranger; then
    # more silent arrivals than their room holds; the owner's token hellos after each.
    for every, count in ((1, 12), (3, 5)):
        s = Server(binary, approve=True)
        try:
            async def retries():
                token = await paired_token(s.port)
                s.no_more_dialogs()
                holders = []
                for i in range(64):
                    ws = await connect(s.port, local=f"127.0.2.{i + 1}")
                    await ws.send(hello_of(f"stranger{i}"))
                    await recv(ws)
                    await recv(ws)
                    holders.append(ws)
                owner = await connect(s.port)
                extra = await connect(s.port, local="127.0.3.1")
                await extra.send(hello_of("stranger64"))
                try:
                    extra_got = (await recv(extra, 3))["t"]
                except websockets.ConnectionClosed as e:
                    extra_got = f"closed ({e.rcvd.code if e.rcvd else ''} {e.rcvd.reason if e.rcvd else ''})"
                await asyncio.sleep(0.3)
                owner_closed = owner.close_code is not None
                if not owner_closed:
                    # Beyond the arrivals' room, where there is one, the oldest goes.
                    silent = [await connect(s.port, local=f"127.1.{i // 200}.{i % 200 + 1}") for i in range(256)]
                    try:
                        await recv(owner, 3)
                    except (websockets.ConnectionClosed, asyncio.TimeoutError):
                        pass
                    holders += silent
                owner_closed_after = owner.close_code is not None
                welcomed = 0
                for _ in range(count):
                    await asyncio.sleep(every)
                    welcomed += (await owner_once(s.port, token, "127.0.0.1", None)) is not None
                for ws in holders + [owner, extra]:
                    ws.transport.abort()
                return extra_got, owner_closed, owner_closed_after, welcomed

            extra_got, closed_by_65th, closed, welcomed = asyncio.run(retries())
            later = "" if closed_by_65th else (", then closed by 256 silent arrivals" if closed
                                               else ", and kept beside 256 silent arrivals")
            print(f"  64 strangers from 64 addresses hold their places, the owner's half-open link: a 65th stranger's "
                  f"hello got {extra_got}, the owner's link {'closed' if closed_by_65th else 'kept'}{later}; "
                  f"the owner's token hellos {every} s apart after it: {welcomed} of {count} welcomed")
        finally:
            s.stop()


def push_without_reading(port, source, stop, pushed, i):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        sock.sendall(masked_frame(hello_of(f"pusher-{i}")))
        junk = bytes([0x81, 0x80 | 127]) + (64 * 1024).to_bytes(8, "big") + b"\0\0\0\0" + b"x" * (64 * 1024)
        while not stop.is_set():
            sock.sendall(junk)
            pushed[i] += 1
    except OSError:
        pass


def non_reading_part(binary):
    wmem = "/proc/sys/net/ipv4/tcp_wmem"
    usual = open(wmem).read()
    with open(wmem, "w") as f:
        f.write("4096 8192 8192")
    s = Server(binary, approve=True)
    try:
        async def pair():
            ws = await connect(s.port)
            await ws.send(hello_of("owner"))
            token = [await recv(ws) for _ in range(3)][1]["token"]
            await ws.close()
            return token

        token = asyncio.run(pair())
        s.no_more_dialogs()
        before = peak_kib(s.proc.pid)
        stop = threading.Event()
        pushed = [0] * 64
        for i in range(64):
            threading.Thread(target=push_without_reading, args=(s.port, STRANGER_ADDRESSES[i // 8], stop, pushed, i),
                             daemon=True).start()
        last, still = -1, 0
        while still < 6:
            time.sleep(0.5)
            still = still + 1 if sum(pushed) == last else 0
            last = sum(pushed)
        during = peak_kib(s.proc.pid)
        took = asyncio.run(owner_tries(s.port, token, 1, every=0))[0]
        after = peak_kib(s.proc.pid)
        stop.set()
        print(f"  64 strangers from 8 addresses sending 64 KiB messages without reading: peak {before / 1024:.0f} -> "
              f"{max(during, after) / 1024:.0f} MiB (+{(max(during, after) - before) / 1024:.0f} MiB) once all were held "
              f"back, after {min(pushed)} to {max(pushed)} messages each; the owner's phone meanwhile: "
              f"{f'welcome after {took * 1000:.0f} ms' if took is not None and s.alive() else 'not served'}")
    finally:
        s.stop()
        with open(wmem, "w") as f:
            f.write(usual)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--minutes", type=float, default=1, help="length of the PIN attack")
    parser.add_argument("--guess-minutes", type=float, default=30, help="length of the many-address guesser")
    parser.add_argument("--link-wait", type=float, default=60, help="longest wait for a vanished phone's button")
    parser.add_argument("--tries", type=int, default=20, help="the owner's tries beside the strangers, 0.5 s apart")
    parser.add_argument("--phones", type=int, default=5, help="new phones typing their PIN beside the strangers")
    parser.add_argument("--pin-waits", default="10,60", help="seconds between pair_required and the PIN")
    parser.add_argument("--parts",
                        default="memory,connections,pin,guessers,link,strangers,non_reading,reconnecting,new_phone,"
                                "rotating",
                        help="the parts to run")
    args = parser.parse_args()
    if not isolated_network():
        if os.environ.get("KS_HOSTILE_ENTERED"):
            raise SystemExit("could not enter a network namespace of its own")
        os.environ["KS_HOSTILE_ENTERED"] = "1"
        # Never beside the machine's own interfaces: the server's mDNS multicasts on every one.
        script = "ip link set lo up && exec \"$0\" \"$@\""
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", script, sys.executable, *sys.argv])
    binary = os.path.abspath(args.binary)
    print(f"hostile peers against {binary}")
    parts = {"memory": lambda: memory_part(binary), "connections": lambda: connections_part(binary),
             "pin": lambda: pin_part(binary, args.minutes), "guessers": lambda: guessers_part(binary, args.guess_minutes),
             "link": lambda: link_part(binary, args.link_wait), "strangers": lambda: strangers_part(binary, args.tries),
             "non_reading": lambda: non_reading_part(binary),
             "reconnecting": lambda: reconnecting_part(binary, args.tries),
             "new_phone": lambda: new_phone_part(binary, args.phones, [float(w) for w in args.pin_waits.split(",")]),
             "rotating": lambda: rotating_part(binary, args.tries, 3)}
    for name in args.parts.split(","):
        parts[name]()


if __name__ == "__main__":
    main()
