"""A phone's side of the WebSocket protocol for end-to-end tests, on python3-websockets."""

import asyncio
import json

import websockets

HELLO = {"t": "hello", "proto": 1, "device_id": "dev-e2e", "device_name": "Pixel"}


def hello(**fields):
    msg = dict(HELLO)
    msg.update(fields)
    return json.dumps(msg)


def connect(port, **kw):
    return websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=5, ping_interval=None, **kw)


async def recv_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def recv_kinds(ws, n, timeout=5):
    """The next n messages."""
    return [await recv_json(ws, timeout) for _ in range(n)]


async def closed_without_message(ws, timeout=5):
    """True when the server closes the connection before sending anything."""
    try:
        await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed:
        return True
    return False


def run(coro):
    return asyncio.run(coro)


DISPLAY = {"DISPLAY": ":97", "KESTROWN_LOG": "debug"}


def served(server_factory, home, zenity=None, real=(), **kw):
    """A dry-run server with a display to ask in, the given fake zenity and a recording xdg-open;
    sh is how the server looks for its dialog program."""
    if zenity is not None:
        home.fake("zenity", zenity)
    home.recorder("xdg-open")
    s = server_factory(extra_env=DISPLAY, real=("sh", *real), **kw)
    s.wait_for_listener()
    return s
