"""The running server's mDNS advertisement as real peers that no one here wrote see it: avahi-daemon with
avahi-browse and python3-zeroconf, across a veth pair between two network namespaces that the test makes.
Also with an avahi-daemon beside the server in its own namespace, both on port 5353."""
import json
import re
import shutil
import subprocess
import time

import pytest

import harness
from mdns_lan import (ADDR_A, ADDR_B, BOUND, HOST, JAIL, PORT, PY, Lan, Watch, ours, procs, sh,  # noqa: F401
                      start_server, wait_for)
from private_bus import PrivateBus

BROWSE = str(harness.SOURCE / "tests" / "discovery" / "mdns_browse.py")
SERVICE = "_tovalink._tcp"

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces={iface}
enable-dbus={dbus}
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo={hinfo}
publish-workstation=no
"""

# A service of avahi's own, of the same type, published from the server's namespace.
OTHER_SERVICE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Other</name>
  <service><type>_tovalink._tcp</type><port>1979</port><txt-record>proto=1</txt-record></service>
</service-group>
"""


@pytest.fixture
def lan():
    for program in ("avahi-daemon", "avahi-browse", "dbus-daemon"):
        if not shutil.which(program):
            pytest.skip(f"{program} is not installed")
    net = Lan()
    yield net
    net.remove()


@pytest.fixture
def second_home():
    h = harness.Home()
    yield h
    h.cleanup()


def system_bus(procs):
    """A private D-Bus system bus, which every namespace reaches."""
    bus = PrivateBus(procs.dir, kind="system")
    procs.procs.append(bus.proc)
    return {"DBUS_SYSTEM_BUS_ADDRESS": bus.address, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def avahi_daemon(procs, ns, iface, hostname, bus=None, services=None, hinfo=False):
    """avahi-daemon inside `ns` only, serving only `iface` (a comma-separated list), with a /run and a host
    name of its own; with `hinfo` it publishes a HINFO record under the host name, as it does by default."""
    name = f"avahi-{ns}"
    conf = procs.dir / f"{name}.conf"
    conf.write_text(AVAHI_CONFIG.format(iface=iface, dbus="yes" if bus else "no", hinfo="yes" if hinfo else "no"))
    jail = ["--hostname", hostname, "--tmpfs", "/run"]
    if services is not None:
        folder = procs.dir / f"{name}-services"
        folder.mkdir()
        for file, text in services.items():
            (folder / file).write_text(text)
        jail += ["--bind", f"{folder}:/etc/avahi/services"]
    p = procs.start(name, ns, ["avahi-daemon", f"--file={conf}", "--no-drop-root", "--no-chroot", "--no-rlimits",
                               "--no-proc-title", "--debug"], jail=jail, env=bus)
    wait_for("avahi-daemon's start-up", lambda: "Server startup complete" in p.log.read_text(), p)
    return p


def in_order(avahi_first, avahi, server):
    """Starts avahi-daemon and the server in one order or the other; returns what each start gave."""
    if avahi_first:
        neighbour = avahi()
        return neighbour, server()
    started = server()
    return avahi(), started


def unescape(text):
    """avahi-browse -p writes a byte outside letters and digits as \\DDD (decimal) and . or \\ as \\. or \\\\."""
    return re.sub(r"\\(\d{3}|.)", lambda m: chr(int(m.group(1))) if len(m.group(1)) == 3 else m.group(1), text)


def avahi_browse(lan, bus, wanted, timeout=25):
    """The resolved entries (dicts) of avahi-browse -rpt in namespace b, retried until every name in
    `wanted` is resolved over IPv4 and IPv6 (a browse may end before the announcements came in)."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run([PY, JAIL, lan.b, "--", "avahi-browse", "-r", "-p", "-t", "--no-db-lookup", SERVICE],
                           env=bus, capture_output=True, text=True, timeout=30)
        entries = []
        for line in r.stdout.splitlines():
            f = line.split(";", 9)
            if f[0] != "=" or len(f) < 10:
                continue
            entries.append({"iface": f[1], "protocol": f[2], "name": unescape(f[3]), "type": f[4],
                            "domain": f[5], "host": f[6], "address": f[7], "port": int(f[8]),
                            "txt": re.findall(r'"((?:[^"\\]|\\.)*)"', f[9])})
        found = {(e["name"], e["protocol"]) for e in entries}
        if all({(n, "IPv4"), (n, "IPv6")} <= found for n in wanted) or time.monotonic() > deadline:
            return entries, r
        time.sleep(0.5)


def zeroconf_browse(procs, lan, wanted, timeout=20):
    """python3-zeroconf in namespace b: the resolved events, read until `wanted` (a name or a set of names)
    is among them."""
    wanted = {wanted} if isinstance(wanted, str) else wanted
    p = procs.start("zeroconf", lan.b, [PY, BROWSE, SERVICE + ".local.", str(timeout), "--until-removed"],
                    stdout=subprocess.PIPE)
    events = {}
    for line in p.stdout:
        e = json.loads(line)
        if e["event"] in ("added", "unresolved"):
            events[e["name"]] = e
        if e["event"] == "timeout" or wanted <= events.keys():
            break
    return events


def check_ours(entries, server_id, shared_with=None):
    ours = [e for e in entries if e["name"] == "Desk (port 2000)"]
    # avahi-daemon browses over IPv4 and IPv6; the server answers on both.
    assert sorted(e["protocol"] for e in ours) == ["IPv4", "IPv6"], entries
    for e in ours:
        assert (e["iface"], e["type"], e["domain"]) == ("lan1", SERVICE, "local")
        assert (e["host"], e["port"]) == (f"{HOST}.local", PORT)
        # A host name shared with avahi-daemon also has its IPv6 address, and avahi announces that AAAA
        # over IPv4 too: a resolver over either may pick it.
        allowed = {ADDR_A, shared_with} if shared_with else {ADDR_A}
        assert e["address"] in allowed, e
        # avahi-browse prints a record's TXT strings last first (the wire order is checked with zeroconf).
        assert e["txt"][::-1] == ["proto=1", "os=linux", "ver=0.1.0", f"id={server_id}"]


def check_zeroconf(events, server_id, shared_with=None):
    e = events.get(f"Desk (port 2000).{SERVICE}.local.")
    assert e and e["event"] == "added", events
    assert (e["server"], e["port"]) == (f"{HOST}.local.", PORT)
    if shared_with:
        # The host's addresses come from both responders: avahi adds lan0's IPv6 link-local one.
        assert ADDR_A in e["addresses"] and set(e["addresses"]) <= {ADDR_A, shared_with}, e
    else:
        assert e["addresses"] == [ADDR_A]
    assert e["txt"] == ["proto=1", "os=linux", "ver=0.1.0", f"id={server_id}"]


def test_avahi_and_zeroconf_across_the_link_resolve_the_running_server(lan, procs, home):
    bus = system_bus(procs)
    avahi_daemon(procs, lan.b, "lan1", "phone", bus=bus)
    server, server_id = start_server(procs, home, lan.a)

    entries, r = avahi_browse(lan, bus, {"Desk (port 2000)"})
    assert r.returncode == 0, r.stderr
    check_ours(entries, server_id)
    check_zeroconf(zeroconf_browse(procs, lan, f"Desk (port 2000).{SERVICE}.local."), server_id)
    assert server.poll() is None


@pytest.mark.parametrize("avahi_first", [True, False], ids=["avahi-first", "server-first"])
def test_server_and_avahi_share_port_5353_in_one_namespace(lan, procs, home, avahi_first):
    bus = system_bus(procs)
    avahi_daemon(procs, lan.b, "lan1", "phone", bus=bus)
    # avahi-daemon beside the server, under the same host name, with a service of its own.
    beside = lambda: avahi_daemon(procs, lan.a, "lan0", HOST, services={"other.service": OTHER_SERVICE})
    neighbour, (server, server_id) = in_order(avahi_first, beside, lambda: start_server(procs, home, lan.a))

    entries, r = avahi_browse(lan, bus, {"Desk (port 2000)", "Other"})
    assert r.returncode == 0, r.stderr
    check_ours(entries, server_id, shared_with=lan.link_local_a)
    # avahi's own service still answers from the same port, for the same host.
    other = [e for e in entries if e["name"] == "Other"]
    assert other and all((e["host"], e["port"]) == (f"{HOST}.local", 1979) for e in other), entries
    check_zeroconf(zeroconf_browse(procs, lan, f"Desk (port 2000).{SERVICE}.local."), server_id, shared_with=lan.link_local_a)

    assert server.poll() is None and neighbour.poll() is None
    text = neighbour.log.read_text()
    # The host name the two share stays avahi's: no conflict, no rename, nothing of ours refused.
    assert f"Host name is {HOST}.local." in text
    for bad in ("conflict", "Invalid", "invalid"):
        assert bad not in text, text
    assert "Service \"Other\" (/etc/avahi/services/other.service) successfully established." in text
    if not avahi_first:
        # avahi-daemon found the server's sockets already bound to 5353 and bound beside them.
        assert "Detected another IPv4 mDNS stack running on this host" in text
        assert "Detected another IPv6 mDNS stack running on this host" in text


def test_avahi_follows_the_server_to_its_new_address(lan, procs, home):
    bus = system_bus(procs)
    avahi_daemon(procs, lan.b, "lan1", "phone", bus=bus)
    server, _ = start_server(procs, home, lan.a)
    entries, _ = avahi_browse(lan, bus, {"Desk (port 2000)"})
    assert {e["address"] for e in entries} == {ADDR_A}, entries

    moved = "198.51.100.3"
    # Without this the kernel drops the new address along with the old primary one.
    promote = "net.ipv4.conf.lan0.promote_secondaries=1"
    assert sh("ip", "netns", "exec", lan.a, "sysctl", "-q", "-w", promote).returncode == 0
    assert sh("ip", "-n", lan.a, "addr", "add", moved + "/24", "dev", "lan0").returncode == 0
    assert sh("ip", "-n", lan.a, "addr", "del", ADDR_A + "/24", "dev", "lan0").returncode == 0
    wait_for("the rebuild", lambda: "rebuilt the mDNS responder" in home.log_text(), server, timeout=25)
    assert "reason=this computer moved" in home.log_text(), home.log_text()

    # The goodbye of the old responder and the new one's announcement leave avahi with the new address only.
    deadline = time.monotonic() + 15
    while True:
        entries, r = avahi_browse(lan, bus, {"Desk (port 2000)"})
        addresses = {e["address"] for e in entries if e["name"] == "Desk (port 2000)"}
        if addresses == {moved} or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert addresses == {moved}, (entries, r.stderr)


# A service of avahi's own under the server's instance name, on another computer that also has the host name.
HOLDER_SERVICE = OTHER_SERVICE.replace("<name>Other</name>", "<name>Desk (port 2000)</name>")


def resolved(entries, name):
    return {(e["host"], e["port"], e["address"]) for e in entries if e["name"] == name and e["protocol"] == "IPv4"}


def test_two_servers_of_one_name_on_one_link_stay_two_services(lan, procs, home, second_home):
    bus = system_bus(procs)
    avahi_daemon(procs, lan.b, "lan1", "phone", bus=bus)
    first, first_id = start_server(procs, home, lan.a)
    zeroconf_browse(procs, lan, f"Desk (port 2000).{SERVICE}.local.")  # the first one holds its names
    second, second_id = start_server(procs, second_home, lan.b, name="second-server")
    renamed = "Desk (port 2000) (2)"

    wait_for("the second server's new names", lambda: 'advertising as "desk-2.local"' in second_home.log_text(),
             second)
    log = second_home.log_text()
    assert 'mDNS name "Desk (port 2000)" is taken on the network; advertising as "Desk (port 2000) (2)"' in log, log
    assert 'mDNS host name "desk.local" is taken on the network; advertising as "desk-2.local"' in log, log
    assert "is taken" not in home.log_text(), home.log_text()
    # The banner keeps the configured name.
    assert "  Desk, ws://198.51.100.2:2000" in second.log.read_text()

    entries, r = avahi_browse(lan, bus, {"Desk (port 2000)", renamed})
    assert resolved(entries, "Desk (port 2000)") == {("desk.local", PORT, ADDR_A)}, (entries, r.stderr)
    assert resolved(entries, renamed) == {("desk-2.local", PORT, ADDR_B)}, (entries, r.stderr)
    events = zeroconf_browse(procs, lan, {f"Desk (port 2000).{SERVICE}.local.", f"{renamed}.{SERVICE}.local."})
    one, two = events.get(f"Desk (port 2000).{SERVICE}.local."), events.get(f"{renamed}.{SERVICE}.local.")
    assert one and two, events
    assert (one["server"], one["addresses"], one["txt"][-1]) == ("desk.local.", [ADDR_A], f"id={first_id}")
    assert (two["server"], two["addresses"], two["txt"][-1]) == ("desk-2.local.", [ADDR_B], f"id={second_id}")
    assert first.poll() is None and second.poll() is None


def test_a_server_beside_avahi_holding_its_names_takes_the_next_ones(lan, procs, home):
    bus = system_bus(procs)
    holder = avahi_daemon(procs, lan.b, "lan1", HOST, bus=bus, services={"desk.service": HOLDER_SERVICE})
    wait_for("avahi's service", lambda: "successfully established" in holder.log.read_text(), holder)
    server, server_id = start_server(procs, home, lan.a)
    renamed = "Desk (port 2000) (2)"
    wait_for("the server's new names", lambda: 'advertising as "desk-2.local"' in home.log_text(), server)
    assert f'advertising as "{renamed}"' in home.log_text(), home.log_text()

    entries, r = avahi_browse(lan, bus, {"Desk (port 2000)", renamed})
    # avahi resolves its own host to either of lan1's addresses.
    assert {(h, p) for h, p, _ in resolved(entries, "Desk (port 2000)")} == {("desk.local", 1979)}, (entries, r.stderr)
    assert resolved(entries, renamed) == {("desk-2.local", PORT, ADDR_A)}, (entries, r.stderr)
    events = zeroconf_browse(procs, lan, f"{renamed}.{SERVICE}.local.")
    ours = events.get(f"{renamed}.{SERVICE}.local.")
    assert ours and (ours["server"], ours["addresses"], ours["port"]) == ("desk-2.local.", [ADDR_A], PORT), events
    assert ours["txt"] == ["proto=1", "os=linux", "ver=0.1.0", f"id={server_id}"]

    # avahi kept what it held: no conflict seen, nothing renamed.
    text = holder.log.read_text()
    assert f"Host name is {HOST}.local." in text
    assert 'Service "Desk (port 2000)" (/etc/avahi/services/desk.service) successfully established.' in text
    for bad in ("conflict", "Host name conflict", "#2"):
        assert bad not in text, text
    assert server.poll() is None and holder.poll() is None


def test_addresses_added_beside_avahi_of_the_same_host_name_are_ours_not_a_conflict(lan, procs, home):
    # avahi announces a new address under the host name the two share the moment it is added; taken
    # for another computer's, it made the server probe again, hear avahi defend it and rename itself.
    neighbour = avahi_daemon(procs, lan.a, "lan0", HOST)
    server, server_id = start_server(procs, home, lan.a)
    ours = f"Desk (port 2000).{SERVICE}.local."
    check_zeroconf(zeroconf_browse(procs, lan, ours), server_id, shared_with=lan.link_local_a)

    advertised = [ADDR_A]
    for added, prefix in (("192.168.77.11", "/24"), ("2001:db8:77::11", "/64")):
        assert sh("ip", "-n", lan.a, "addr", "add", added + prefix, "dev", "lan0").returncode == 0
        advertised.append(added)
        wait_for(f"the rebuild for {added}",
                 lambda: f"to={', '.join(advertised)}" in home.log_text(), server, timeout=30)
        e = zeroconf_browse(procs, lan, ours).get(ours)
        assert e and e["event"] == "added", e
        assert e["server"] == f"{HOST}.local.", e
        # The host's addresses come from both responders: avahi adds lan0's IPv6 link-local one.
        assert set(advertised) <= set(e["addresses"]) <= {*advertised, lan.link_local_a}, e
        assert "is taken" not in home.log_text(), home.log_text()

    assert server.poll() is None and neighbour.poll() is None
    # avahi kept the host name and took nothing of ours for a rival (it withdraws its own link-local
    # address record once lan0 has a global one: not a conflict).
    text = neighbour.log.read_text()
    assert f"Host name is {HOST}.local." in text
    for bad in ("conflict", "Local host lost"):
        assert bad not in text, text


def check_avahi_kept_the_host_name(neighbour):
    text = neighbour.log.read_text()
    assert f"Host name is {HOST}.local." in text
    for bad in ("conflict", "Local host lost", f"{HOST}-2"):
        assert bad not in text, text


@pytest.mark.parametrize("avahi_first", [True, False], ids=["avahi-first", "server-first"])
def test_a_deprecated_address_beside_avahi_of_the_same_host_name_is_not_advertised(lan, procs, home, avahi_first):
    # avahi publishes a deprecated address (an expired privacy address, kept for days) only when its
    # interface has no preferred one: ours under the shared host name was a rival's record to it, and it
    # renamed the computer. It also publishes its HINFO there, which is no rival of ours either.
    beside = lambda: avahi_daemon(procs, lan.a, "lan0", HOST, hinfo=True)
    neighbour, (server, server_id) = in_order(avahi_first, beside, lambda: start_server(procs, home, lan.a))
    ours_name = f"Desk (port 2000).{SERVICE}.local."
    check_zeroconf(zeroconf_browse(procs, lan, ours_name), server_id, shared_with=lan.link_local_a)

    preferred, deprecated = "2001:db8:77::11", "2001:db8:77::12"
    assert sh("ip", "-n", lan.a, "addr", "add", preferred + "/64", "dev", "lan0", "nodad").returncode == 0
    assert sh("ip", "-n", lan.a, "addr", "add", deprecated + "/64", "dev", "lan0", "nodad",
              "preferred_lft", "0").returncode == 0
    wait_for("the rebuild", lambda: "rebuilt the mDNS responder" in home.log_text(), server, timeout=30)
    assert f"to={ADDR_A}, {preferred}" in home.log_text(), home.log_text()
    time.sleep(3)  # avahi has heard the new responder's probes and announcements
    e = zeroconf_browse(procs, lan, ours_name).get(ours_name)
    assert e and e["event"] == "added", e
    assert preferred in e["addresses"] and deprecated not in e["addresses"], e

    assert deprecated not in home.log_text(), home.log_text()
    assert "is taken" not in home.log_text(), home.log_text()
    assert server.poll() is None and neighbour.poll() is None
    check_avahi_kept_the_host_name(neighbour)


@pytest.mark.parametrize("avahi_first", [True, False], ids=["avahi-first", "server-first"])
def test_a_link_created_after_the_start_answers_within_two_seconds_of_its_address_beside_avahi(
        lan, procs, home, avahi_first):
    # lan2 (the server's end) and lan3 (b's) come up after the start; lan2 gets its address 1.5 s after its
    # carrier, then an IPv6 one. Served from then on, not at the address watch's next rebuild, and without
    # racing avahi, which publishes the same addresses under the same host name.
    beside = lambda: avahi_daemon(procs, lan.a, "lan0,lan2", HOST)
    neighbour, (server, _) = in_order(avahi_first, beside, lambda: start_server(procs, home, lan.a))
    new_a, new_b = "192.168.60.1", "192.168.60.2"
    for step in [("ip", "-n", lan.a, "link", "add", "lan2", "type", "veth", "peer", "name", "lan3", "netns", lan.b),
                 ("ip", "-n", lan.b, "addr", "add", new_b + "/24", "dev", "lan3"),
                 ("ip", "-n", lan.a, "link", "set", "lan2", "up"),
                 ("ip", "-n", lan.b, "link", "set", "lan3", "up")]:
        r = sh(*step)
        assert r.returncode == 0, (step, r.stderr)
    watch = Watch(procs, lan, "lan3", new_b)
    time.sleep(1.5)
    assert sh("ip", "-n", lan.a, "addr", "add", new_a + "/24", "dev", "lan2").returncode == 0
    usable = time.monotonic()
    answer = watch.next(ours("answer", new_a), 12)
    assert answer, f"no answer on lan2 within 12 s: {watch.seen[-30:]}"
    took = answer["t"] - usable
    print(f"lan2 answered {took:.3f} s after its address came")
    assert took <= BOUND, f"lan2 answered {took:.3f} s after its address came"
    probes = [e for e in watch.seen if ours("probe", new_a)(e) and e["t"] <= answer["t"]]
    assert len(probes) == 3, watch.seen[-30:]

    # An IPv6 address is usable once duplicate address detection is done, and published then.
    new_v6 = "2001:db8:60::1"
    assert sh("ip", "-n", lan.a, "addr", "add", new_v6 + "/64", "dev", "lan2").returncode == 0
    wait_for("duplicate address detection", lambda: new_v6 in (out := sh("ip", "-n", lan.a, "-6", "-o", "addr", "show",
                                                                          "dev", "lan2").stdout)
             and "tentative" not in out.split(new_v6)[1].split("\n")[0], timeout=10)
    usable = time.monotonic()
    # avahi announces it from the same address, even before that: ours are those with our service.
    carried = watch.next(lambda e: (ours("answer", new_a)(e) or ours("response", new_a)(e))
                         and new_v6 in e["addresses"], 12)
    assert carried, f"{new_v6} not published on lan2 within 12 s: {watch.seen[-30:]}"
    took = carried["t"] - usable
    print(f"{new_v6} published {took:.3f} s after duplicate address detection")
    assert took <= BOUND, f"{new_v6} published {took:.3f} s after duplicate address detection"

    time.sleep(2)  # avahi has heard our announcements on lan2
    assert "is taken" not in home.log_text(), home.log_text()
    assert server.poll() is None and neighbour.poll() is None
    check_avahi_kept_the_host_name(neighbour)
