"""Carrier flaps against the real server's mDNS responder: for each of N random flap schedules (1 to 7
pauses of 0.05-0.6 s between the peer's down and up changes, ending up), the time from the last up to the
first announcement that three probes sent after it preceded, as mdns_watch.py sees it from the far end of
a veth pair; the kernel's link-watch rate limit merges many of these downs and ups. Prints one line per
schedule and a summary (how many met 2 s). Run by hand inside a network namespace, once per binary, e.g.
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 benches/mdns_flaps.py build/kestrown-server 40'
"""
import os
import random
import signal
import statistics
import sys
import time
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "tests" / "e2e"
if len(sys.argv) > 1:
    os.environ["KESTROWN_BIN"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(E2E))

import harness  # noqa: E402
from mdns_lan import BOUND, Lan, Processes, Watch, ours, start_server  # noqa: E402
from test_mdns_links import SILENCING_FLAPS, announced_after, flap  # noqa: E402


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))  # the namespaces and processes go too
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"{runs} schedules, seed {seed}, binary {harness.BIN}")
    schedules = [SILENCING_FLAPS] + [[round(rng.uniform(0.05, 0.6), 2) for _ in range(rng.choice([1, 3, 5, 7]))]
                                     for _ in range(runs - 1)]
    home, procs, lan = harness.Home(), Processes(), Lan()
    times = []
    try:
        server, _ = start_server(procs, home, lan.a)
        watch = Watch(procs, lan, seconds=runs * 40)
        if not watch.next(ours("answer"), 15):
            sys.exit("the server never answered")
        for schedule in schedules:
            up = flap(lan, schedule)
            e = announced_after(watch, up, 29)
            took = e["t"] - up if e else None
            times.append(took)
            print(f"{schedule}: " + (f"announced {took:.3f} s after the last up" if e else "none within 29 s"),
                  flush=True)
            watch.next(ours("answer"), 3)
            time.sleep(1.5)
        if server.poll() is not None:
            sys.exit("the server ended")
    finally:
        procs.stop_all()
        lan.remove()
        home.cleanup()
    met = [t for t in times if t is not None and t <= BOUND]
    seen = [t for t in times if t is not None]
    print(f"within {BOUND} s: {len(met)} of {len(times)}; none within 29 s: {times.count(None)}")
    if seen:
        print(f"announced after: median {statistics.median(seen):.3f} s, max {max(seen):.3f} s")


if __name__ == "__main__":
    main()
