"""The running server's mDNS responder follows its links: one that gets a carrier after the start is
probed and answered there at once, one that loses it is left, and a carrier flap brings new probes and
an announcement (RFC 6762, sections 8 and 13). Seen from the far end of a veth pair, by mdns_watch.py."""
import json
import queue
import subprocess
import threading
import time

import pytest

import harness
from mdns_lan import ADDR_A, PY, Lan, procs, start_server  # noqa: F401 (procs: a fixture)

WATCH = str(harness.SOURCE / "tests" / "discovery" / "mdns_watch.py")
TYPE = "_tovalink._tcp.local."
OURS = f"Desk (port 2000).{TYPE}"
# A link that comes up is probed and announced, and answers, within this many seconds.
BOUND = 2.0


@pytest.fixture
def zeroconf():
    if subprocess.run([PY, "-c", "import zeroconf"], capture_output=True).returncode != 0:
        pytest.skip("python3-zeroconf is not installed")


class Watch:
    """mdns_watch.py on lan1, asking for our service type every 100 ms; its lines gathered as they come."""

    def __init__(self, procs, lan):
        self.proc = procs.start("watch", lan.b, [PY, WATCH, "lan1", "198.51.100.2", "120", "--ask", TYPE],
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


def ours(kind):
    return lambda e: e["kind"] == kind and e["from"] == ADDR_A and OURS in e["names"] + e["questions"]


def start(procs, home, lan):
    """The server in namespace a, its link changes logged (DEBUG)."""
    server, _ = start_server(procs, home, lan.a, log_filter="info,kestrown_server::discovery=debug")
    return server


def test_a_link_that_gets_its_carrier_after_the_start_answers_within_two_seconds(zeroconf, procs, home):
    lan = Lan(peer_up=False)
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan)
        # lan0 has its address but no carrier: nothing can be served there, nor asked.
        assert watch.next(ours("answer"), 1.5) is None

        up = time.monotonic()
        lan.set_peer("up")
        answer = watch.next(ours("answer"), 10)
        assert answer, f"no answer within 10 s: {watch.seen}"
        took = answer["t"] - up
        print(f"first answer {took:.3f} s after the carrier came")
        assert took <= BOUND, f"answered {took:.3f} s after the carrier came"
        # Probed there before anything was answered.
        probes = [e for e in watch.seen if ours("probe")(e) and e["t"] >= up]
        assert len(probes) == 3, watch.seen
        assert "mDNS probes and announces on lan0" in home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()


def test_a_carrier_flap_brings_three_probes_and_an_announcement(zeroconf, procs, home):
    lan = Lan()
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan)
        assert watch.next(ours("answer"), 15), f"never answered: {watch.seen}"

        lan.set_peer("down")
        home.wait_for_log("mDNS leaves lan0: the link is down", timeout=5)
        time.sleep(0.5)
        up = time.monotonic()
        lan.set_peer("up")
        announced = watch.next(lambda e: ours("response")(e) and e["t"] >= up, 10)
        assert announced, f"not announced again within 10 s: {watch.seen}"
        took = announced["t"] - up
        print(f"announced again {took:.3f} s after the carrier came back")
        assert took <= BOUND, f"announced {took:.3f} s after the carrier came back"
        probes = [e for e in watch.seen if ours("probe")(e) and up <= e["t"] <= announced["t"]]
        assert len(probes) == 3, watch.seen
        assert not announced["goodbyes"], announced
        # Answers again, and the server is still the one it was (no rename: nobody else holds the names).
        assert watch.next(ours("answer"), 3), watch.seen
        assert "is taken" not in home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()
