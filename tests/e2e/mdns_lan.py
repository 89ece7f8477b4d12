"""Two network namespaces joined by a veth pair, and the processes a test runs in them, for the mDNS
tests: the server's namespace a (lan0 = 198.51.100.1) and the client's b (lan1 = 198.51.100.2)."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import harness

JAIL = str(harness.SOURCE / "tests" / "discovery" / "mdns_jail.py")
PY = "/usr/bin/python3"
HOST = "desk"  # the host name of the server's namespace
PORT = 2000
ADDR_A, ADDR_B = "198.51.100.1", "198.51.100.2"
WATCH = str(harness.SOURCE / "tests" / "discovery" / "mdns_watch.py")
TYPE = "_tovalink._tcp.local."
OURS = f"Desk (port 2000).{TYPE}"
# A link or address that comes up is probed and announced, and answers, within this many seconds.
BOUND = 2.0


def sh(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=20)


def wait_for(what, check, proc=None, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what}: the process ended with status {proc.returncode}:\n{output(proc)}")
        time.sleep(0.1)
    raise AssertionError(f"{what}: not within {timeout} s" + (f":\n{output(proc)}" if proc else ""))


def output(proc):
    log = getattr(proc, "log", None)
    return log.read_text(errors="replace")[-4000:] if log else ""


class Lan:
    """Namespaces a (the server's, lan0 = .1) and b (the client's, lan1 = .2) joined by a veth pair.
    With `peer_up` false lan1 stays down, so lan0 has its address but no carrier."""

    count = 0

    def __init__(self, peer_up=True):
        Lan.count += 1
        tag = f"{os.getpid()}-{Lan.count}"
        self.a, self.b = f"ks-lan-a-{tag}", f"ks-lan-b-{tag}"
        self.made = []
        for step in [("ip", "netns", "add", self.a), ("ip", "netns", "add", self.b),
                     ("ip", "-n", self.a, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1",
                      "netns", self.b),
                     ("ip", "-n", self.a, "addr", "add", ADDR_A + "/24", "dev", "lan0"),
                     ("ip", "-n", self.b, "addr", "add", ADDR_B + "/24", "dev", "lan1"),
                     ("ip", "-n", self.a, "link", "set", "lo", "up"), ("ip", "-n", self.b, "link", "set", "lo", "up"),
                     ("ip", "-n", self.a, "link", "set", "lan0", "up"),
                     *([("ip", "-n", self.b, "link", "set", "lan1", "up")] if peer_up else [])]:
            r = sh(*step)
            if step[1] == "netns" and r.returncode == 0:
                self.made.append(step[3])
            if r.returncode != 0:
                self.remove()
                pytest.skip(f"network namespaces are not permitted here ({' '.join(step[:3])}: {r.stderr.strip()})")
        self.link_local_a = None
        if peer_up:
            self.wait_for_ipv6()

    def wait_for_ipv6(self):
        """Until duplicate address detection is done, neither end can send IPv6 multicast."""
        for ns, dev in ((self.a, "lan0"), (self.b, "lan1")):
            wait_for(f"the IPv6 link-local address of {dev}", lambda: self._link_local_ready(ns, dev))
        out = sh("ip", "-n", self.a, "-6", "-o", "addr", "show", "dev", "lan0", "scope", "link").stdout
        self.link_local_a = re.search(r"inet6 (fe80:[0-9a-f:]+)/", out).group(1)

    @staticmethod
    def _link_local_ready(ns, dev):
        out = sh("ip", "-n", ns, "-6", "-o", "addr", "show", "dev", dev, "scope", "link").stdout
        return "fe80:" in out and "tentative" not in out

    def set_peer(self, state):
        """Brings lan1 "up" or "down": lan0's carrier follows."""
        r = sh("ip", "-n", self.b, "link", "set", "lan1", state)
        assert r.returncode == 0, r.stderr

    def remove(self):
        for ns in self.made:
            sh("ip", "netns", "del", ns)
        self.made = []


class Processes:
    """Every process a test starts; all are ended when the test ends, however it ends."""

    def __init__(self):
        self.procs = []
        self.dir = Path(tempfile.mkdtemp(prefix="kestrown-mdns-"))

    def start(self, name, ns, argv, jail=(), env=None, stdout=None):
        log = self.dir / f"{name}.log"
        with open(log, "w") as out:
            p = subprocess.Popen([PY, JAIL, ns, *jail, "--", *argv], env=env, stdin=subprocess.DEVNULL,
                                 stdout=stdout or out, stderr=subprocess.STDOUT if stdout is None else out,
                                 text=True)
        p.log = log
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def procs():
    p = Processes()
    yield p
    p.stop_all()


def start_server(procs, home, ns, name="server", log_filter=None):
    env = home.env({"KESTROWN_LOG": log_filter})
    p = procs.start(name, ns, [harness.BIN, "--serve", "--dry-run", "--port", str(PORT), "--name", "Desk"],
                    jail=["--hostname", HOST], env=env)
    wait_for("the server's advertisement", lambda: "advertising on mDNS" in p.log.read_text(), p)
    server_id = json.loads(home.config_file.read_text())["server_id"]
    return p, server_id


def start_following(procs, home, lan):
    """The server in namespace a of `lan`, its link changes logged (DEBUG)."""
    server, _ = start_server(procs, home, lan.a, log_filter="info,kestrown_server::discovery=debug")
    return server


@pytest.fixture
def zeroconf():
    if subprocess.run([PY, "-c", "import zeroconf"], capture_output=True).returncode != 0:
        pytest.skip("python3-zeroconf is not installed")


class Watch:
    """mdns_watch.py on `iface` (lan1) in namespace b, asking for our service type every 100 ms; its lines
    gathered as they come."""

    def __init__(self, procs, lan, iface="lan1", address="198.51.100.2", name="watch", seconds=120):
        self.proc = procs.start(name, lan.b, [PY, WATCH, iface, address, str(seconds), "--ask", TYPE],
                                stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next(lambda e: e["kind"] == "ready", 10), "mdns_watch.py did not start"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next(self, wanted, timeout):
        """The first line from now on that is `wanted`, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                e = self.lines.get(timeout=left)
            except queue.Empty:
                break
            self.seen.append(e)
            if wanted(e):
                return e
        return None


def ours(kind, sender=ADDR_A):
    return lambda e: e["kind"] == kind and e["from"] == sender and OURS in e["names"] + e["questions"]


def first_after_up(watch, lan, what, check):
    """Brings the peer's end up and waits 10 s for the first event `check` passes from then: when the
    carrier came and that event, held to BOUND."""
    up = time.monotonic()
    lan.set_peer("up")
    event = watch.next(lambda e: check(e) and e["t"] >= up, 10)
    assert event, f"no {what} within 10 s of the carrier: {watch.seen[-30:]}"
    took = event["t"] - up
    print(f"{what} {took:.3f} s after the carrier came")
    assert took <= BOUND, f"{what} {took:.3f} s after the carrier came"
    return up, event
