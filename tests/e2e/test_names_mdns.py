"""Computer names and host names of every length the command line and Linux allow are advertised."""
import json
import os
import re
import subprocess

import pytest

from harness import BIN, Server, free_port, with_host_name


def cut(name, limit):
    """The longest start of `name` of at most `limit` UTF-8 bytes."""
    data = name.encode()[:limit]
    return data.decode(errors="ignore")


def advertised(home, timeout=15):
    text = home.wait_for_log("advertising on mDNS", timeout=timeout)
    line = next(l for l in text.splitlines() if "advertising on mDNS" in l)
    return re.search(r" name=(.*) port=", line).group(1)


LONG = "Büro-Rechner im zweiten Stock, links neben dem Drucker ☃ und noch mehr"  # 77 bytes


@pytest.mark.parametrize("name, port", [("x" * 60, 2500), ("x" * 63, None), ("x" * 200, 65534), (LONG, None),
                                        (LONG, 2500), (LONG, 65534), ("☃" * 30, 40000)])
def test_long_names_are_cut_to_one_label_and_every_later_start_works(home, name, port):
    port = port or 1978
    suffix = "" if port == 1978 else f" (port {port})"
    expect = cut(name, 63 - len(suffix.encode())) + suffix
    for args in (["--name", name], []):  # the name is saved; a plain start must advertise it again
        s = Server(home, *args, port=port)
        try:
            s.wait_for_listener()
            assert advertised(home) == expect
            assert len(expect.encode()) <= 63
        finally:
            s.stop()
        home.log_file.unlink()


def test_a_64_byte_host_name_is_used_whole(home):
    host = "h" * 64
    port = free_port(pair=True)
    proc = subprocess.Popen([*with_host_name(host), BIN, "--serve", "--dry-run", "--port",
                             str(port)], env=home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    try:
        home.wait_for_log("advertising on mDNS")
        suffix = f" (port {port})"
        assert advertised(home) == "h" * (63 - len(suffix)) + suffix
    finally:
        proc.terminate()
        proc.communicate(timeout=10)
    # The computer's name is the host name whole; only the advertisement is cut to one label.
    assert json.loads(home.config_file.read_text())["name"] == host


def test_the_address_watch_thread_is_named(home, server_factory):
    s = server_factory()
    s.wait_for_listener()
    home.wait_for_log("advertising on mDNS")
    names = {open(f"/proc/{s.proc.pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{s.proc.pid}/task")}
    assert "mdns-addr-watch" in names, names
    assert "the address watcher keeps its thread unnamed" not in home.log_text()
