"""Load on the real server: N authenticated phones in --dry-run, each sending R pointer records a
second for S seconds in frames of 10 records, then closing abruptly. Prints the server's CPU
seconds per million records and its peak memory, then checks that a new session still works.

Run inside a network namespace of its own, against the server and against the bare Beast baseline:
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 benches/ws_load.py build/kestrown-server'
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 benches/ws_load.py build/ws_echo_baseline_bench'
"""

import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import websockets

PHONES, RATE, SECONDS, PER_FRAME = 50, 1000, 10, 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


async def hello(port, token=None):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None, max_queue=None)
    msg = {"t": "hello", "proto": 1, "device_id": "load", "device_name": "Load"}
    if token:
        msg["token"] = token
    await ws.send(json.dumps(msg))
    return ws


async def phone(port, token):
    ws = await hello(port, token)
    reply = json.loads(await ws.recv())
    assert BASELINE or reply["t"] == "welcome"
    frame = struct.pack("<Bhh", 1, 1, -1) * PER_FRAME
    interval = PER_FRAME / RATE
    start = time.monotonic()
    sent = 0
    while time.monotonic() - start < SECONDS:
        await ws.send(frame)
        sent += PER_FRAME
        await asyncio.sleep(max(0, start + sent / RATE - time.monotonic()))
    ws.transport.abort()  # abrupt: no close handshake
    return sent


async def main(binary):
    home = tempfile.mkdtemp(prefix="ws-load-")
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    port = free_port()
    env = {"HOME": home, "PATH": f"{bin_dir}:/usr/bin:/bin", "DISPLAY": ":97", "NO_COLOR": "1", "KESTROWN_LOG": "warn"}
    argv = [binary, str(port)] if BASELINE else [binary, "--serve", "--dry-run", "--port", str(port)]
    server = subprocess.Popen(argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                await asyncio.sleep(0.1)
        token = None
        if not BASELINE:
            ws = await hello(port)
            assert json.loads(await ws.recv())["t"] == "approval_pending"
            token = json.loads(await ws.recv())["token"]
            await ws.close()
        cpu0 = cpu_seconds(server.pid)
        sent = sum(await asyncio.gather(*(phone(port, token) for _ in range(PHONES))))
        await asyncio.sleep(1)
        cpu = cpu_seconds(server.pid) - cpu0
        ws = await hello(port, token)
        after = json.loads(await asyncio.wait_for(ws.recv(), 5))["t"]
        await ws.close()
        alive = server.poll() is None
        print(f"records sent: {sent}")
        print(f"server CPU: {cpu:.2f} s, {cpu / sent * 1e6:.2f} s per million records")
        print(f"server peak memory: {peak_kib(server.pid) / 1024:.1f} MiB")
        print(f"session afterwards: {after}; server alive: {alive}")
    finally:
        server.terminate()
        server.wait()


BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/kestrown-server"
BASELINE = "baseline" in os.path.basename(BINARY)
asyncio.run(main(BINARY))
