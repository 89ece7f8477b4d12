"""Strangers that come back as soon as they are closed, in a process of their own, so that the
phone under test is not slowed by their event loop.

  /usr/bin/python3 reconnecting_flood.py PORT MODE SOURCE... [--per 8] [--host 127.0.0.1] [--pause 0]

MODE "silent": connect, send the upgrade only, read until closed, connect again at once.
MODE "hello": connect, say hello without a token and stay (answering pings) until closed,
then connect again at once.
A SOURCE is an address to connect from ("fe80::5%lo" for a link-local one), or a range from which
each connection takes a fresh address: a random one of an IPv6 range ("fd5e:1::/64"; it needs a
local route and net.ipv6.ip_nonlocal_bind), the next one in turn of an IPv4 range ("127.64.0.0/16").
With --pause, each task waits that many seconds before it comes back. It prints
"ready" once every task connected once, and on SIGTERM the connections made and the ones
the server closed, as one JSON line.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import random
import signal
import socket
import sys

import websockets

UPGRADE = ("GET / HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


class Addresses:
    """The address each connection of a task takes: always the same one, or a fresh one of a range."""

    ranges = {}  # one sequence per range, shared by the tasks on it

    def __init__(self, source):
        self.fixed = None if "/" in source else source
        if self.fixed is None:
            self.net = ipaddress.ip_network(source, strict=False)
            Addresses.ranges.setdefault(source, [0])
            self.turn = Addresses.ranges[source]

    def next(self):
        if self.fixed is not None:
            return self.fixed
        if self.net.version == 6:
            offset = random.getrandbits(self.net.max_prefixlen - self.net.prefixlen) | 2  # not the range's first
        else:
            self.turn[0] = self.turn[0] % (self.net.num_addresses - 2) + 1  # not the range's first or last
            offset = self.turn[0]
        return str(self.net.network_address + offset)


def bound_socket(source, host, port):
    """A non-blocking socket bound to `source`, for asyncio to connect."""
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    info = socket.getaddrinfo(source, 0, family, socket.SOCK_STREAM)[0][4]
    target = socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)[0][4]
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind(info)
    return sock, target


class Tally:
    def __init__(self, tasks):
        self.made = 0
        self.closed = 0
        self.waiting = tasks
        self.ready = asyncio.Event()

    def connected(self, first):
        self.made += 1
        if first:
            self.waiting -= 1
            if self.waiting == 0:
                self.ready.set()


async def silent(host, port, source, tally, pause):
    first = True
    loop = asyncio.get_running_loop()
    request = UPGRADE.format(host=f"[{host}]:{port}" if ":" in host else f"{host}:{port}").encode()
    addresses = Addresses(source)
    while True:
        sock = None
        try:
            sock, target = bound_socket(addresses.next(), host, port)
            await loop.sock_connect(sock, target)
            tally.connected(first)
            first = False
            await loop.sock_sendall(sock, request)
            while await loop.sock_recv(sock, 4096):
                pass
            tally.closed += 1
        except OSError:
            await asyncio.sleep(0.01)
        finally:
            if sock:
                sock.close()
        if pause:
            await asyncio.sleep(pause)


async def hello(host, port, source, n, tally, pause):
    first = True
    url = f"ws://[{host}]:{port}/" if ":" in host else f"ws://{host}:{port}/"
    addresses = Addresses(source)
    while True:
        sock = None
        try:
            sock, target = bound_socket(addresses.next(), host, port)
            await asyncio.get_running_loop().sock_connect(sock, target)
            async with websockets.connect(url, sock=sock, open_timeout=10, ping_interval=None) as ws:
                await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": f"stranger-{source}-{n}",
                                          "device_name": "Stranger"}))
                tally.connected(first)
                first = False
                await ws.wait_closed()
                tally.closed += 1
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            if sock:
                sock.close()
            await asyncio.sleep(0.05)
        if pause:
            await asyncio.sleep(pause)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["silent", "hello"])
    parser.add_argument("sources", nargs="+")
    parser.add_argument("--per", type=int, default=8, help="tasks on each address")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--pause", type=float, default=0, help="seconds before coming back")
    args = parser.parse_args()
    tally = Tally(len(args.sources) * args.per)
    if args.mode == "silent":
        tasks = [silent(args.host, args.port, s, tally, args.pause) for s in args.sources for _ in range(args.per)]
    else:
        tasks = [hello(args.host, args.port, s, n, tally, args.pause) for s in args.sources for n in range(args.per)]
    running = [asyncio.ensure_future(t) for t in tasks]
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    ready = asyncio.ensure_future(tally.ready.wait())
    stopped = asyncio.ensure_future(stop.wait())
    await asyncio.wait([ready, stopped], return_when=asyncio.FIRST_COMPLETED)
    if ready.done():
        print("ready", flush=True)
    await stopped
    for t in running:
        t.cancel()
    print(json.dumps({"made": tally.made, "closed": tally.closed}), flush=True)
    # Without waiting for the cancelled tasks' closing handshakes.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
