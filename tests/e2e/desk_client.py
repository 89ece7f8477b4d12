"""A small WebSocket phone for the desk end-to-end tests."""
import asyncio
import json
import re
import time

import websockets

PIN_LINE = r"^  Pairing PIN:  (\d{4})$"


class Phone:
    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, server, local=None):
        """A phone on 127.0.0.1, or on the address `local` (any of 127/8 on lo)."""
        extra = {"local_addr": (local, 0)} if local else {}
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None, open_timeout=10, **extra)
        return cls(ws)

    async def send(self, msg):
        await self.ws.send(msg if isinstance(msg, str) else json.dumps(msg))

    async def raw(self, timeout=5):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def recv(self, timeout=5):
        return json.loads(await self.raw(timeout))

    async def nothing_for(self, seconds):
        """True when no message arrives within `seconds`."""
        try:
            await asyncio.wait_for(self.ws.recv(), seconds)
            return False
        except asyncio.TimeoutError:
            return True

    async def closed(self, timeout=5):
        """True when the server closes the connection within `timeout` without another message."""
        try:
            extra = await asyncio.wait_for(self.ws.recv(), timeout)
            raise AssertionError(f"expected the close, got {extra!r}")
        except websockets.ConnectionClosed:
            return True

    async def hello(self, name="Pixel", device_id="dev-1", token=None):
        msg = {"t": "hello", "proto": 1, "device_id": device_id, "device_name": name}
        if token is not None:
            msg["token"] = token
        await self.send(msg)

    async def close(self):
        await self.ws.close()


def _pins(server):
    return [m.group(1) for line in list(server.lines) if (m := re.match(PIN_LINE, line))]


def banners(server):
    """How many banners (PIN lines) the server has printed so far. Taken before a pairing or a
    lock-out, it is the `count` for `pin_after`: the banner with the new PIN comes some
    milliseconds after the reply, so the newest banner at that moment may still show the used one."""
    return len(_pins(server))


def pin_after(server, count, timeout=10):
    """Waits for a banner beyond the first `count` and returns its PIN (the first such banner's).
    `pin_after(server, 0)` is the start-up banner's PIN, for the server's first pairing."""
    deadline = time.monotonic() + timeout
    while len(pins := _pins(server)) <= count:
        ended = server.proc.poll() is not None
        if ended or time.monotonic() > deadline:
            time.sleep(0.2)  # the last lines the reader has still to take
            if len(pins := _pins(server)) > count:
                break
            raise AssertionError(f"no banner beyond the first {count}{' (the server ended)' if ended else ''}; "
                                 "output was:\n" + "\n".join(server.lines) + "\nstderr:\n" + server.stderr)
        time.sleep(0.01)
    return pins[count]


async def unpaired_phone(server, name="Pixel", device_id="dev-1"):
    """A phone past the opening without a token and without a dialog: it must pair with the PIN."""
    phone = await Phone.connect(server)
    await phone.hello(name, device_id)
    assert (await phone.recv())["t"] == "approval_pending"
    assert (await phone.recv(timeout=10))["t"] == "pair_required"
    return phone


async def paired_phone(server, name="Pixel", device_id="dev-1", pin=None):
    """A phone paired with `pin`, by default the start-up banner's (the server's first pairing);
    returns it with its welcome."""
    phone = await unpaired_phone(server, name, device_id)
    pin = pin if pin is not None else pin_after(server, 0)
    await phone.send({"t": "pair_request", "pin": pin, "device_id": device_id, "device_name": name})
    ok = await phone.recv()
    assert ok["t"] == "pair_ok", ok
    welcome = await phone.recv()
    assert welcome["t"] == "welcome", welcome
    return phone, ok, welcome


def run(coro):
    return asyncio.run(coro)
