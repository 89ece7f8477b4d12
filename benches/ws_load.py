"""Load on the real server next to the bare Beast baseline: N phones, each sending R pointer records a
second for S seconds in frames of 10 records, then closing abruptly. The server (--serve --dry-run) runs
at the default log level and at `warn`; the baseline reads and drops every frame. The three runs are
interleaved, in a rotating order, for every repetition, each side pinned to its own CPUs.

For each run: the process's CPU seconds per million records sent, the records that reached the backend
(the server's injector count read with gdb once the load is over, cross-checked with its last "dry-run"
log line where the level writes one; the baseline's own count of records read), its peak memory, and a
new session afterwards. Then min/median/max per kind and the ratio to the baseline of the same
repetition. With --pool-baseline a second Beast baseline runs too, laid out as the server is (an I/O
context per thread, connections spread over them): the server's ratio to it is what the server's
work costs beyond that layout, the hand-off of every frame to the injector thread above all.

Run inside a network namespace of its own:
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 benches/ws_load.py'
Options: --reps N, --seconds S, --server-cpus 2,3, --client-cpus 4,5, --profile DIR (perf record of every
run, needs perf), --server BIN, --baseline BIN, --other BIN (a second server, say an older build,
interleaved with the rest at the default level), --pool-baseline.
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port  # noqa: E402
from procfs import cpu_seconds, peak_kib  # noqa: E402

PHONES, RATE, PER_FRAME = 50, 1000, 10


def context_switches(pid):
    """Voluntary and forced switches of every thread alive now: the thread wake-ups behind the CPU."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if "ctxt_switches:" in line:
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpus(text):
    return {int(c) for c in text.split(",")}


async def hello(port, token=None, source="127.0.0.1"):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None, max_queue=None,
                                  local_addr=(source, 0))
    msg = {"t": "hello", "proto": 1, "device_id": "load", "device_name": "Load"}
    if token:
        msg["token"] = token
    await ws.send(json.dumps(msg))
    return ws


async def phone(port, token, seconds, baseline, source):
    ws = await hello(port, token, source)
    reply = json.loads(await ws.recv())
    assert baseline or reply["t"] == "welcome", reply
    frame = struct.pack("<Bhh", 1, 1, -1) * PER_FRAME
    start = time.monotonic()
    sent = 0
    while time.monotonic() - start < seconds:
        await ws.send(frame)
        sent += PER_FRAME
        await asyncio.sleep(max(0, start + sent / RATE - time.monotonic()))
    # Abrupt, with no close handshake, but only once the last frame has left and had time to be
    # read: a reset throws away what the other side has not read yet, and those records would count
    # as lost.
    while ws.transport.get_write_buffer_size():
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.2)
    ws.transport.abort()
    return sent


def injector_count(pid):
    """The pointer events the injector thread has handed to the backend, read from its frame."""
    out = subprocess.run(
        ["gdb", "-p", str(pid), "-batch", "-ex", "thread find input-injector"],
        capture_output=True, text=True).stdout
    m = re.search(r"Thread (\d+) has target name 'input-injector'", out)
    if not m:
        raise RuntimeError("gdb found no input-injector thread")
    out = subprocess.run(
        ["gdb", "-p", str(pid), "-batch", "-ex", f"thread {m.group(1)}",
         "-ex", "frame function ks::serve_injector_queue", "-ex", "print pointer_events"],
        capture_output=True, text=True).stdout
    m = re.search(r"^\$1 = (\d+)$", out, re.M)
    if not m:
        raise RuntimeError(f"gdb could not read the injector's count:\n{out}")
    return int(m.group(1))


def last_dry_run_moves(home):
    path = os.path.join(home, ".local/state/Kestrown/kestrown-server.log")
    moves = None
    if os.path.exists(path):
        for line in open(path, errors="replace"):
            m = re.search(r" dry-run counters=moves=(\d+) ", line)
            if m:
                moves = int(m.group(1))
    return moves


async def wait_for_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            await asyncio.sleep(0.1)
    raise RuntimeError("the server did not listen")


async def one_run(args, kind):
    """kind: "baseline", "pool-baseline", a log level for the server, or "other" (--other at the
    default level). Returns a dict of figures."""
    baseline = kind.endswith("baseline")
    server_bin = args.other if kind == "other" else args.server
    home = tempfile.mkdtemp(prefix="ws-load-")
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    # The pairing page takes the next port: a phone of the last run may still hold it.
    port = free_port(pair=True)
    env = {"HOME": home, "PATH": f"{bin_dir}:/usr/bin:/bin", "DISPLAY": ":97", "NO_COLOR": "1"}
    if not baseline and kind not in ("default", "other"):
        env["KESTROWN_LOG"] = kind
    argv = [args.baseline, str(port)] + (["pool"] if kind == "pool-baseline" else []) if baseline else [server_bin, "--serve", "--dry-run", "--port", str(port)]
    server_cpus = cpus(args.server_cpus)
    server = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if baseline else subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, server_cpus))
    perf = None
    try:
        await wait_for_port(port)
        token = None
        if not baseline:
            ws = await hello(port)
            assert json.loads(await ws.recv())["t"] == "approval_pending"
            token = json.loads(await ws.recv())["token"]
            await ws.close()
        if args.profile:
            out = os.path.join(args.profile, f"{kind}-{time.time_ns()}.data")
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-o", out, "-p", str(server.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            await asyncio.sleep(0.5)
        cpu0, switches0 = cpu_seconds(server.pid), context_switches(server.pid)
        # Each phone from an address of its own, as on a LAN: the server lets one address open only a few
        # connections at a time.
        sent = sum(await asyncio.gather(*(phone(port, token, args.seconds, baseline, f"127.0.0.{2 + i}")
                                          for i in range(PHONES))))
        await asyncio.sleep(1)
        cpu = cpu_seconds(server.pid) - cpu0
        switches = context_switches(server.pid) - switches0
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        ws = await hello(port, token)
        after = json.loads(await asyncio.wait_for(ws.recv(), 5))["t"]
        await ws.close()
        alive = server.poll() is None
        reached = None if baseline else injector_count(server.pid)
        logged = None if baseline else last_dry_run_moves(home)
        peak = peak_kib(server.pid)
    finally:
        server.terminate()
        out, _ = server.communicate()
        shutil.rmtree(home, ignore_errors=True)
    if baseline:
        m = re.search(r"^records: (\d+)$", out or "", re.M)
        reached = int(m.group(1)) if m else None
    return {"kind": kind, "sent": sent, "reached": reached, "logged": logged, "cpu": cpu,
            "per_million": cpu / sent * 1e6, "switches_per_frame": switches / (sent / PER_FRAME), "peak_mib": peak / 1024, "after": after, "alive": alive}


def check(run):
    problems = []
    if run["reached"] != run["sent"]:
        problems.append(f"{run['sent'] - (run['reached'] or 0)} records did not reach the backend")
    # Past 20 lines a second the dry-run lines are summarised, so the last one written is a lower bound.
    if run["logged"] is not None and (run["logged"] > run["sent"] or run["logged"] % 100):
        problems.append(f"last dry-run line says {run['logged']} moves")
    if run["kind"] in ("default", "other") and run["logged"] is None:
        problems.append("no dry-run line at the default level")
    if run["after"] != ("hello" if run["kind"].endswith("baseline") else "welcome") or not run["alive"]:
        problems.append(f"afterwards: {run['after']}, alive: {run['alive']}")
    return problems


def spread(values, fmt="{:.2f}"):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", default="build/kestrown-server")
    p.add_argument("--baseline", default="build/ws_echo_baseline_bench")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--server-cpus", default="2,3")
    p.add_argument("--client-cpus", default="4,5")
    p.add_argument("--profile", help="directory for a perf record of each server run")
    p.add_argument("--other", help="another server binary (an older build, say), run at the default level too")
    p.add_argument("--pool-baseline", action="store_true",
                   help="also run the baseline with an I/O context per thread, as the server is laid out")
    args = p.parse_args()
    os.sched_setaffinity(0, cpus(args.client_cpus))
    if args.profile:
        os.makedirs(args.profile, exist_ok=True)
    kinds = ["baseline", "default", "warn"] + (["other"] if args.other else []) + (["pool-baseline"] if args.pool_baseline else [])
    runs = {k: [] for k in kinds}
    failed = False
    for rep in range(args.reps):
        order = kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]
        for kind in order:
            run = await one_run(args, kind)
            runs[kind].append(run)
            problems = check(run)
            failed |= bool(problems)
            print(f"rep {rep + 1} {kind:8} sent {run['sent']} reached {run['reached']} "
                  f"CPU {run['cpu']:.2f} s = {run['per_million']:.2f} s/M records, "
                  f"{run['switches_per_frame']:.2f} switches per frame, peak {run['peak_mib']:.1f} MiB" + ("".join(f"; FAIL: {x}" for x in problems)), flush=True)
    print(f"\n{PHONES} phones x {RATE} records/s x {args.seconds:g} s, {args.reps} repetitions, "
          f"server CPUs {args.server_cpus}, client CPUs {args.client_cpus}")
    print("kind      CPU s per million records min / median / max   ratio to baseline (same rep) min / median / max")
    base = [r["per_million"] for r in runs["baseline"]]
    for kind in kinds:
        vals = [r["per_million"] for r in runs[kind]]
        ratios = [v / b for v, b in zip(vals, base)]
        print(f"{kind:8}  {spread(vals):36}  {spread(ratios)}")
    levels = [d["per_million"] / w["per_million"] for d, w in zip(runs["default"], runs["warn"])]
    print(f"what the default level costs: default / warn (same rep) min / median / max {spread(levels)}")
    if args.other:
        builds = [d["per_million"] / o["per_million"] for d, o in zip(runs["default"], runs["other"])]
        print(f"this build against --other, both at the default level (same rep) min / median / max {spread(builds)}")
    if args.pool_baseline:
        laid = [d["per_million"] / b["per_million"] for d, b in zip(runs["default"], runs["pool-baseline"])]
        print(f"the server at the default level against the baseline laid out as it is (same rep) min / median / max {spread(laid)}")
    if failed:
        print("FAILED: some runs lost records or did not serve a new session afterwards")
        sys.exit(1)


asyncio.run(main())
