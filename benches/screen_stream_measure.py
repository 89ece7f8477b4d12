"""The tile stream of the real server on a private 1920x1080 Xvfb, as a phone sees it:
  static   the server's CPU (and the X server's) while one phone watches a still screen at 20 fps;
  letter   how long a typed letter (an "E" of 7 x 11 pixels) takes to reach the phone at 20 fps;
  join     how many of N phones joining a busy stream got a delta before their keyframe;
  memory   the server's RSS before and after each of three tile sessions whose phones stop reading
           under heavy changes.
Run by hand inside a network namespace, once per binary to compare, e.g.
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 benches/screen_stream_measure.py build/kestrown-server'
"""
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "tests" / "e2e"
if len(sys.argv) > 1:
    os.environ["KESTROWN_BIN"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(E2E))

import harness  # noqa: E402
from procfs import cpu_seconds, status_kib  # noqa: E402
from root_pen import RootPen  # noqa: E402
from test_screen_stream import approved_phone, start_xvfb, tiles_of  # noqa: E402


def thread_cpu(pid):
    """CPU seconds per thread name."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            out[name] = out.get(name, 0) + cpu_seconds(f"{pid}/task/{tid}")
        except OSError:
            pass
    return out


def rss_mib(pid):
    return status_kib(pid, "VmRSS") / 1024


async def drain(phone, tiles, stop):
    """Reads everything; tile messages go into `tiles` as (arrival time, decoded)."""
    while not stop.is_set():
        try:
            m = await phone.raw(0.2)
        except asyncio.TimeoutError:
            continue
        if isinstance(m, bytes) and m[0] == 4:
            tiles.append((time.monotonic(), tiles_of(m)))


async def measure(server, xvfb_proc, pen):
    pid = server.proc.pid
    phone, _ = await approved_phone(server)
    await phone.send({"t": "screen_watch", "on": True, "tiles": True, "fps": 20})
    tiles, stop = [], asyncio.Event()
    reader = asyncio.create_task(drain(phone, tiles, stop))
    await asyncio.sleep(3)
    c0, x0, t0, th0 = cpu_seconds(pid), cpu_seconds(xvfb_proc.pid), time.monotonic(), thread_cpu(pid)
    await asyncio.sleep(10)
    wall = time.monotonic() - t0
    th1 = thread_cpu(pid)
    busiest = sorted(((th1[n] - th0.get(n, 0), n) for n in th1), reverse=True)[:4]
    print(f"static   server {100 * (cpu_seconds(pid) - c0) / wall:.1f}% of a core, "
          f"X server {100 * (cpu_seconds(xvfb_proc.pid) - x0) / wall:.1f}%; by thread: " +
          ", ".join(f"{n} {100 * c / wall:.1f}%" for c, n in busiest))

    waits = []
    for i in range(20):
        x, y = 100 + (i * 331) % 1700, 100 + (i * 197) % 900
        tiles.clear()
        pen.letter(x, y, 0xE0E0E0 - i)
        drawn = time.monotonic()
        while not any(not key and (x // 128, y // 128) in [(c, r) for c, r, _ in rec]
                      for _, (key, _, _, rec) in tiles):
            await asyncio.sleep(0.002)
            assert time.monotonic() - drawn < 5, "a letter never arrived"
        waits.append(1000 * (next(t for t, _ in tiles) - drawn))
        await asyncio.sleep(0.2)
    print(f"letter   ms min {min(waits):.0f} median {statistics.median(waits):.0f} max {max(waits):.0f}")

    busy = asyncio.Event()

    async def change(big):
        i = 0
        while not busy.is_set():
            if big:  # a third of the screen, somewhere new each time
                pen.fill(((i * 397) % 1200, (i * 211) % 600, 700, 480, 0x400000 + i * 7919 % 0xBFFFFF))
            else:
                pen.fill((40 + i % 300, 40, 20, 20, 0x300000 + i * 37 % 0xFFFF))
            i += 1
            await asyncio.sleep(0.005)

    changer = asyncio.create_task(change(False))
    early = []
    for j in range(10):
        late, _ = await approved_phone(server, "Late", f"late-{j}")
        await late.send({"t": "screen_watch", "on": True, "tiles": True})
        deltas = 0
        while True:
            m = await late.raw(10)
            if isinstance(m, bytes) and m[0] == 4:
                if tiles_of(m)[0]:
                    break
                deltas += 1
        early.append(deltas)
        await late.close()
    busy.set()
    await changer
    print(f"join     {sum(1 for d in early if d)} of {len(early)} joins got deltas first ({early})")

    stop.set()
    await reader
    await phone.close()
    await asyncio.sleep(1)
    figures = [rss_mib(pid)]
    for k in range(3):
        busy.clear()
        changer = asyncio.create_task(change(True))
        slow, _ = await approved_phone(server, "Slow", f"slow-{k}")
        await slow.send({"t": "screen_watch", "on": True, "tiles": True, "fps": 30})
        await asyncio.sleep(6)  # never reads: its queue fills and the socket backs up
        busy.set()
        await changer
        await slow.ws.close()
        await asyncio.sleep(2)
        figures.append(rss_mib(pid))
    print("memory   RSS MiB " + " -> ".join(f"{f:.0f}" for f in figures))


def main():
    if not harness.isolated_network():
        sys.exit("run inside a network namespace of its own")
    xvfb_proc, display = start_xvfb("1920x1080x24")
    pen = RootPen(display)
    pen.fill((0, 0, 1920, 1080, 0x102030))
    for i in range(300):  # something like a desktop
        pen.fill(((i * 97) % 1900, (i * 61) % 1060, 17 + i % 40, 9 + i % 23, (0x9F3A10 * i) & 0xFFFFFF))
    home = harness.Home()
    home.fake("zenity", "exit 0")
    home.recorder("xdg-open")
    server = harness.Server(home, "--name", "Desk", extra_env={"DISPLAY": display, "XDG_SESSION_TYPE": "x11"})
    try:
        server.wait_for_listener()
        asyncio.run(measure(server, xvfb_proc, pen))
    finally:
        server.stop()
        pen.close()
        xvfb_proc.terminate()
        xvfb_proc.wait()
        home.cleanup()


if __name__ == "__main__":
    main()
