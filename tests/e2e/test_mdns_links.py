"""The running server's mDNS responder follows its links: one that gets a carrier after the start is
probed and answered there at once, one that loses it is left, and a carrier flap brings new probes and
an announcement (RFC 6762, sections 8 and 13). Seen from the far end of a veth pair, by mdns_watch.py."""
import random
import time

from mdns_lan import Lan, Watch, first_after_up, ours, procs, sh, start_following as start, zeroconf  # noqa: F401 (fixtures)


def test_a_link_that_gets_its_carrier_after_the_start_answers_within_two_seconds(zeroconf, procs, home):
    lan = Lan(peer_up=False)
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan)
        # lan0 has its address but no carrier: nothing can be served there, nor asked.
        assert watch.next(ours("answer"), 1.5) is None

        up, answer = first_after_up(watch, lan, "first answer", ours("answer"))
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
        assert watch.next(ours("answer"), 15), f"never answered: {watch.seen[-30:]}"

        lan.set_peer("down")
        home.wait_for_log("mDNS leaves lan0: the link is down", timeout=5)
        time.sleep(0.5)
        up, announced = first_after_up(watch, lan, "announced again", ours("response"))
        probes = [e for e in watch.seen if ours("probe")(e) and up <= e["t"] <= announced["t"]]
        assert len(probes) == 3, watch.seen
        assert not announced["goodbyes"], announced
        # Answers again, and the server is still the one it was (no rename: nobody else holds the names).
        assert watch.next(ours("answer"), 3), watch.seen
        assert "is taken" not in home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()


# The kernel tells the last up of a flap up to a second late (its link-watch rate limit); then come the
# random wait and three probes. Announced within 2 s as a rule (benches/mdns_flaps.py counts it); this
# leaves room for a loaded machine.
FLAP_BOUND = 2.5
# The schedule that left the link silent: seconds between the peer's down and up changes, from up to up.
SILENCING_FLAPS = [0.25, 0.22, 0.5, 0.22, 0.55, 0.4, 0.37]


def flap(lan, schedule):
    """Takes lan1 down and up with `schedule`'s pauses between the changes; returns when the last up was made."""
    for i, pause in enumerate(schedule):
        lan.set_peer("down" if i % 2 == 0 else "up")
        time.sleep(pause)
    lan.set_peer("up")
    return time.monotonic()


def announced_after(watch, up, timeout):
    """The first announcement after `up` that three probes sent after `up` preceded, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        e = watch.next(lambda e: ours("response")(e) and e["t"] >= up, deadline - time.monotonic())
        if e is None:
            return None
        if len([p for p in watch.seen if ours("probe")(p) and up <= p["t"] <= e["t"]]) >= 3:
            return e
    return None


def test_after_the_last_up_of_any_flap_schedule_the_link_is_probed_and_announced(zeroconf, procs, home):
    # The kernel reports a carrier down and up within its rate limit (about a second) as one notice that
    # says the link is running; only the carrier counter tells the flap. The schedule that silenced the
    # link every time, then a few random ones (benches/mdns_flaps.py runs many).
    rng = random.Random()
    schedules = [SILENCING_FLAPS] + [[round(rng.uniform(0.05, 0.6), 2) for _ in range(rng.choice([1, 3, 5, 7]))]
                                     for _ in range(3)]
    lan = Lan()
    try:
        server = start(procs, home, lan)
        watch = Watch(procs, lan)
        assert watch.next(ours("answer"), 15), f"never answered: {watch.seen[-30:]}"
        for schedule in schedules:
            up = flap(lan, schedule)
            e = announced_after(watch, up, 10)
            assert e, f"flaps {schedule}: no announcement after three probes within 10 s of the last up: {watch.seen[-30:]}"
            took = e["t"] - up
            print(f"flaps {schedule}: announced {took:.3f} s after the last up")
            assert took <= FLAP_BOUND, f"flaps {schedule}: announced {took:.3f} s after the last up"
            # Settled before the next schedule: answered, nothing renamed.
            assert watch.next(ours("answer"), 3), watch.seen
            time.sleep(1.5)
        assert "is taken" not in home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()


# 20 is net.ipv4.igmp_max_memberships unless raised: the most groups one socket may join.
LINKS = 22


def test_every_one_of_more_links_than_one_socket_can_join_is_answered_over_ipv4(zeroconf, procs, home):
    lan = Lan()
    try:
        # lan0 and 21 more veth pairs, lnN (192.168.N+100.1) in the server's namespace, lpN (.2) in the client's.
        for n in range(1, LINKS):
            net = f"192.168.{100 + n}"
            for step in [("ip", "-n", lan.a, "link", "add", f"ln{n}", "type", "veth", "peer", "name", f"lp{n}",
                          "netns", lan.b),
                         ("ip", "-n", lan.a, "addr", "add", f"{net}.1/24", "dev", f"ln{n}"),
                         ("ip", "-n", lan.b, "addr", "add", f"{net}.2/24", "dev", f"lp{n}"),
                         ("ip", "-n", lan.a, "link", "set", f"ln{n}", "up"),
                         ("ip", "-n", lan.b, "link", "set", f"lp{n}", "up")]:
                r = sh(*step)
                assert r.returncode == 0, (step, r.stderr)
        limit = sh("ip", "netns", "exec", lan.a, "sysctl", "-n", "net.ipv4.igmp_max_memberships").stdout.strip()
        assert int(limit) < LINKS, f"this kernel lets a socket join {limit} groups: the test shows nothing"
        server = start(procs, home, lan)
        last = LINKS - 1
        first = Watch(procs, lan)
        watch = Watch(procs, lan, f"lp{last}", f"192.168.{100 + last}.2", name="watch-last")
        assert first.next(ours("answer"), 15), f"lan0 never answered: {first.seen[-30:]}"
        answer = watch.next(ours("answer", f"192.168.{100 + last}.1"), 15)
        assert answer, f"ln{last} never answered: {watch.seen[-30:]}"
        assert "group not joined" not in home.log_text(), home.log_text()
        assert server.poll() is None
    finally:
        lan.remove()
