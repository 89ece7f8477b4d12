"""The running server's mDNS responder on a machine whose links come and go by the hundred: joins that
fail hold nothing and are told once, a link removed and made again under its index is joined again, and
the work per received packet does not grow with the links. Seen from the far end of a veth pair."""
import os
import statistics
import subprocess
import time

from mdns_lan import (ADDR_A, ADDR_B, PY, TYPE, Lan, Watch, first_after_up, ours, procs, sh,  # noqa: F401 (fixtures)
                      start_following as start, wait_for, zeroconf)
from procfs import cpu_seconds


def run(*step):
    r = sh(*step)
    assert r.returncode == 0, (step, r.stderr)


def batch(ns, lines):
    r = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_joins_that_fail_hold_no_descriptor_and_are_told_once_per_link(zeroconf, procs, home):
    lan = Lan()
    try:
        # No socket may join any IPv4 group in the server's namespace, not even a fresh one.
        run("ip", "netns", "exec", lan.a, "sysctl", "-qw", "net.ipv4.igmp_max_memberships=0")
        run("ip", "-n", lan.a, "link", "add", "side0", "type", "veth", "peer", "name", "side1")
        run("ip", "-n", lan.a, "link", "set", "side1", "up")
        run("ip", "-n", lan.a, "link", "set", "side0", "up")
        server = start(procs, home, lan)
        home.wait_for_log("mDNS IPv4 group not joined on lan0", timeout=10)
        # side0 served with an address, then left without it: each time the link changed, so each time
        # its join is tried again, and fails. A step is taken in by the responder, or by a rebuild that
        # lists the links afresh (the reachable addresses change too); a rebuild under way can take in
        # two steps at once, so a step not seen within a second is not waited for any longer.
        def progress():
            log = home.log_text()
            return sum(log.count(line) for line in ("mDNS probes and announces on side0", "mDNS leaves side0",
                                                     "rebuilt the mDNS responder"))

        taken = 0
        for n in range(100):
            if n == 10:  # counted once start-up and the first rebuilds have made their threads
                before, tasks = descriptors(server.pid), threads(server.pid)
            for change in ("add", "del"):
                seen = progress()
                run("ip", "-n", lan.a, "addr", change, "192.168.150.1/24", "dev", "side0")
                deadline = time.monotonic() + 1
                while progress() == seen and time.monotonic() < deadline:
                    time.sleep(0.02)
                taken += progress() > seen
                assert server.poll() is None
        assert taken >= 180, f"only {taken} of 200 changes were taken in:\n{home.log_text()[-3000:]}"
        after = descriptors(server.pid)
        print(f"descriptors {before} -> {after} over the last 90 of 100 cycles ({taken} of 200 changes seen); "
              f"threads {tasks} -> {threads(server.pid)}")
        assert after <= before + 2, f"descriptors {before} -> {after}"
        assert threads(server.pid) <= tasks
        log = home.log_text()
        for link in ("lan0", "side0"):
            assert log.count(f"mDNS IPv4 group not joined on {link}") == 1, log[-3000:]
        assert server.poll() is None
    finally:
        lan.remove()


IPV6_QUERY = r"""
import socket, struct, sys, time
index = socket.if_nametoindex("lan1")
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", 0, 0, index))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
s.settimeout(0.2)
name = b"".join(bytes([len(p)]) + p.encode() for p in sys.argv[1].rstrip(".").split(".")) + b"\0"
query = struct.pack("!6H", 7, 0, 1, 0, 0, 0) + name + struct.pack("!2H", 12, 1)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s.sendto(query, ("ff02::fb", 5353, 0, index))
    try:
        data, sender = s.recvfrom(9000)
    except socket.timeout:
        continue
    if struct.unpack("!H", data[:2])[0] == 7 and data[2] & 0x80:
        print(sender[0])
        sys.exit(0)
sys.exit(1)
"""


def memberships(ns, dev):
    """The families whose mDNS group the kernel holds on `dev` of namespace `ns`."""
    out = set()
    igmp = sh("ip", "netns", "exec", ns, "cat", "/proc/net/igmp").stdout.splitlines()
    for i, line in enumerate(igmp):
        fields = line.split()
        if len(fields) > 1 and fields[1] == dev:
            for group in igmp[i + 1:]:
                if not group.startswith(("\t", " ")) or not group.split():
                    break
                if group.split()[0] == "FB0000E0":
                    out.add("ipv4")
    for line in sh("ip", "netns", "exec", ns, "cat", "/proc/net/igmp6").stdout.splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[1] == dev and fields[2] == "ff0200000000000000000000000000fb":
            out.add("ipv6")
    return out


def test_a_link_removed_and_made_again_under_its_index_is_joined_again_and_answers(zeroconf, procs, home):
    lan = Lan()
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan)
        assert watch.next(ours("answer"), 15), f"never answered: {watch.seen[-30:]}"
        assert memberships(lan.a, "lan0") == {"ipv4", "ipv6"}
        index = sh("ip", "-n", lan.a, "-o", "link", "show", "lan0").stdout.split(":")[0]
        watch.proc.terminate()

        # Both in one batch: the server reads the removal and the new link together.
        batch(lan.a, ["link del lan0", f"link add lan0 index {index} type veth peer name lan1 netns {lan.b}",
                      f"addr add {ADDR_A}/24 dev lan0", "link set lan0 up"])
        run("ip", "-n", lan.b, "addr", "add", ADDR_B + "/24", "dev", "lan1")
        assert sh("ip", "-n", lan.a, "-o", "link", "show", "lan0").stdout.split(":")[0] == index
        again = Watch(procs, lan, name="watch-again")
        first_after_up(again, lan, "IPv4 answer on the link made again", ours("answer"))
        lan.wait_for_ipv6()
        asked = time.monotonic()
        r = subprocess.run(["ip", "netns", "exec", lan.b, PY, "-c", IPV6_QUERY, TYPE, "5"], capture_output=True,
                           text=True, timeout=20)
        assert r.returncode == 0, f"no IPv6 answer within 5 s: {r.stderr}"
        print(f"IPv6 answered by {r.stdout.strip()} {time.monotonic() - asked:.3f} s after its link-local address")
        assert r.stdout.strip().split("%")[0] == lan.link_local_a
        wait_for("both groups held again", lambda: memberships(lan.a, "lan0") == {"ipv4", "ipv6"}, server, timeout=5)
        assert server.poll() is None
    finally:
        lan.remove()


# Responses that carry this computer's own link-local address under its host name: telling them from a
# rival's needs this computer's addresses, for every packet.
FLOOD = r"""
import socket, struct, sys, time
def name(text):
    return b"".join(bytes([len(p)]) + p.encode() for p in text.rstrip(".").split(".")) + b"\0"
address = socket.inet_pton(socket.AF_INET6, sys.argv[1])
packet = (struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0) + name("desk.local.") +
          struct.pack("!HHIH", 28, 0x8001, 120, 16) + address)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind((sys.argv[2], 5353))
count, rate = int(sys.argv[4]), float(sys.argv[5])
start = time.monotonic()
for i in range(count):
    while time.monotonic() < start + i / rate:
        time.sleep(0.0005)
    s.sendto(packet, (sys.argv[3], 5353))
"""
PACKETS = 2000
EXTRA_LINKS = 100


def responder_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        if open(f"/proc/{pid}/task/{tid}/comm").read().strip() == "mdns-responder":
            return f"{pid}/task/{tid}"
    raise AssertionError("no mdns-responder thread")


def settled(task):
    """Waits until the thread has used no CPU for 300 ms (a batch of link notices taken in)."""
    deadline = time.monotonic() + 15
    last, since = cpu_seconds(task), time.monotonic()
    while time.monotonic() - since < 0.3:
        assert time.monotonic() < deadline, "the responder never went quiet"
        time.sleep(0.05)
        if (now := cpu_seconds(task)) != last:
            last, since = now, time.monotonic()


def test_the_work_per_received_packet_does_not_grow_with_the_links(zeroconf, procs, home):
    lan = Lan()
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan, seconds=15)
        assert watch.next(ours("answer"), 15), f"never answered: {watch.seen[-30:]}"
        watch.proc.terminate()
        kind = "dummy" if sh("ip", "-n", lan.a, "link", "add", "probe0", "type", "dummy").returncode == 0 else "ifb"
        sh("ip", "-n", lan.a, "link", "del", "probe0")
        task = responder_thread(server.pid)
        costs = {False: [], True: []}
        for _ in range(2):
            for extra in (False, True):
                names = [f"x{n}" for n in range(EXTRA_LINKS)]
                if extra:
                    batch(lan.a, [f"link add {n} type {kind}" for n in names] + [f"link set {n} up" for n in names])
                settled(task)
                before = cpu_seconds(task)
                r = subprocess.run(["ip", "netns", "exec", lan.b, PY, "-c", FLOOD, lan.link_local_a, ADDR_B, ADDR_A,
                                    str(PACKETS), "1000"], capture_output=True, text=True, timeout=60)
                assert r.returncode == 0, r.stderr
                settled(task)
                costs[extra].append(cpu_seconds(task) - before)
                if extra:
                    batch(lan.a, [f"link del {n}" for n in names])
        none, many = statistics.median(costs[False]), statistics.median(costs[True])
        print(f"responder CPU for {PACKETS} own-address responses: {costs[False]} s with no extra link, "
              f"{costs[True]} s with {EXTRA_LINKS} {kind} links")
        # A tick of the kernel's CPU clock (10 ms) is the least that can be told apart.
        assert many <= 3 * max(none, 0.01), costs
        assert "is taken" not in home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()
