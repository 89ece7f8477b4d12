"""Watches the mDNS traffic on one link for the responder tests, and asks a question now and then:
prints one JSON line per packet, parsed by python3-zeroconf, with its arrival time on the monotonic clock.

usage: mdns_watch.py IFACE ADDRESS SECONDS [--ask NAME]

IFACE and ADDRESS are this namespace's end of the link. With --ask, a one-shot query (from a port other
than 5353, so the reply comes back by unicast) for the PTR records of NAME goes out every 100 ms; it
keeps going while the link is down. Line kinds: "probe" (a query proposing records), "query",
"response" (multicast) and "answer" (the unicast reply to one of our queries); "names" are the owner
names of the live records, "goodbyes" those sent with TTL 0, "addresses" what their A and AAAA records
carry.
"""
import json
import select
import socket
import struct
import sys
import time

from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSQuestion, const

GROUP = "224.0.0.251"


def describe(data, sender, kind=None):
    m = DNSIncoming(data)
    if not m.valid:
        return None
    if kind is None:
        kind = "response" if m.is_response() else "probe" if m.num_authorities else "query"
    records = m.answers() if callable(m.answers) else m.answers  # a method in some zeroconf versions
    return {"t": time.monotonic(), "kind": kind, "from": sender, "id": m.id,
            "questions": sorted({q.name for q in m.questions}),
            "names": sorted({r.name for r in records if r.ttl > 0}),
            "goodbyes": sorted({r.name for r in records if r.ttl == 0}),
            "addresses": sorted({socket.inet_ntop(socket.AF_INET6 if len(r.address) == 16 else socket.AF_INET, r.address)
                                 for r in records if isinstance(r, DNSAddress) and r.ttl > 0})}


def main():
    iface, address, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    ask = sys.argv[sys.argv.index("--ask") + 1] if "--ask" in sys.argv else None
    index = socket.if_nametoindex(iface)

    watch = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    watch.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    watch.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    watch.bind(("0.0.0.0", 5353))
    # struct ip_mreqn: the group, any local address, the interface by index (it may be down now).
    watch.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0") + struct.pack("i", index))

    asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asker.bind((address, 0))
    asker.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    print(json.dumps({"t": time.monotonic(), "kind": "ready"}), flush=True)

    end = time.monotonic() + seconds
    next_ask, query_id = time.monotonic(), 0
    while time.monotonic() < end:
        if ask and time.monotonic() >= next_ask:
            query_id = (query_id + 1) % 65536
            out = DNSOutgoing(const._FLAGS_QR_QUERY, multicast=False, id_=query_id)
            out.add_question(DNSQuestion(ask, const._TYPE_PTR, const._CLASS_IN))
            try:
                asker.sendto(out.packets()[0], (GROUP, 5353))
            except OSError:
                pass  # the link is down: asked again in 100 ms
            next_ask = time.monotonic() + 0.1
        wait = max(0.0, min(end, next_ask if ask else end) - time.monotonic())
        ready, _, _ = select.select([watch, asker], [], [], wait)
        for s in ready:
            data, (sender, _) = s.recvfrom(9000)
            line = describe(data, sender, "answer" if s is asker else None)
            if line:
                print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main()
