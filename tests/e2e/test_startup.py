"""The command line, the one-shot operations and the logging set-up, against the real binary."""
import os
import re
import socket
import subprocess

import pytest

from harness import BIN, free_port, run

OPTIONS = ["--name <NAME>", "--port <PORT>", "--dry-run", "--check", "--serve", "--uninstall", "--allow-firewall",
           "--install", "--grant-uinput", "--doctor", "--qr-svg <TEXT>", "--pair", "--reset-trusted", "--devices",
           "--forget <NAME_OR_ID>", "--allow-shell", "--config <CONFIG>"]


def test_help_lists_every_option_in_order(home):
    r = run(home, "--help")
    assert r.returncode == 0
    positions = [r.stdout.index(o + " ") for o in OPTIONS]
    assert positions == sorted(positions)
    assert "Desktop companion for the Kestrown iOS app" in r.stdout
    assert "-h, --help" in r.stdout and "-V, --version" in r.stdout
    assert '"get the app" code' in r.stdout


def test_version(home):
    r = run(home, "-V")
    assert (r.returncode, r.stdout) == (0, "kestrown-server 0.1.0\n")


@pytest.mark.parametrize("argv, status", [
    (["--port", "65535", "--check"], 0),
    (["--port", "0", "--check"], 2),
    (["--port", "00000", "--check"], 2),
    (["--port", "1", "--check"], 0),
    (["--port", "65536"], 2),
    (["--port", "-1"], 2),
    (["--port", "abc"], 2),
    (["--port"], 2),
    (["-port", "1"], 2),
    (["--bogus"], 2),
    (["--name"], 2),
    (["--check", "--port", "1", "--port"], 2),
])
def test_port_range_and_usage_errors(home, argv, status):
    r = run(home, *argv)
    assert r.returncode == status, r.stderr
    if status == 2:
        assert "Usage: kestrown-server [OPTIONS]" in r.stderr
        assert r.stdout == ""


def test_check_prints_only_its_line_even_with_a_damaged_config(home):
    home.config_file.parent.mkdir(parents=True)
    home.config_file.write_text("{ not json")
    r = run(home, "--check", "--devices", "--name", "x", "--doctor", "--install")
    assert r.returncode == 0
    assert r.stdout == "No permission checks needed on this OS (injection backend not implemented yet).\n"


def test_help_creates_the_log_file_and_runs_append(home):
    assert run(home, "--help").returncode == 0
    assert home.log_file.exists()
    run(home, "--help", extra_env={"KESTROWN_LOG": "debug"})
    assert home.log_file.exists()


def test_relative_state_home_is_ignored(home):
    r = run(home, "--help", extra_env={"XDG_STATE_HOME": "relative/state"})
    assert r.returncode == 0
    assert home.log_file.exists()
    assert not (home.path / "relative").exists()


def test_absolute_state_home_is_used(home):
    state = home.root / "state"
    run(home, "--help", extra_env={"XDG_STATE_HOME": str(state)})
    assert (state / "Kestrown" / "kestrown-server.log").exists()
    assert not home.log_file.exists()


def test_unwritable_state_folder_leaves_the_console_log_and_says_why(home):
    blocker = home.path / ".local"
    blocker.write_text("a file where the folder belongs")
    r = run(home, "--check")
    assert r.returncode == 0
    assert r.stderr == ""
    folder = home.path / ".local" / "state" / "Kestrown"
    warns = [l for l in r.stdout.splitlines() if " WARN " in l]
    assert len(warns) == 1, r.stdout
    assert warns[0].endswith(f"WARN kestrown_server::logging: cannot make the log folder {folder}: "
                             "Not a directory (os error 20); logging to the console only")


def test_a_log_file_that_cannot_be_opened_is_named(home):
    folder = home.path / ".local" / "state" / "Kestrown"
    (folder / "kestrown-server.log").mkdir(parents=True)  # not even root appends to a folder
    r = run(home, "--check")
    assert r.returncode == 0
    warns = [l for l in r.stdout.splitlines() if " WARN " in l]
    assert len(warns) == 1, r.stdout
    assert warns[0].endswith(f"WARN kestrown_server::logging: cannot write to the log folder {folder}: "
                             "Is a directory (os error 21); logging to the console only")


# A word that is no level ("warning", "1") used to be taken for a target, which hid every line.
@pytest.mark.parametrize("value, named", [("warning", "warning"), ("1", "1"), ("debug,all", "all"),
                                          ("kestrown_server::server=warning", "warning")])
def test_a_log_filter_it_cannot_read_means_info_and_says_which_directive(home, server_factory, value, named):
    s = server_factory(extra_env={"KESTROWN_LOG": value})
    warn = (f'WARN kestrown_server::logging: KESTROWN_LOG: {named} is not a level (error, warn, info, debug, trace, '
            f'off); logging at info')
    s.wait_for_line(re.escape(warn) + "$")
    s.wait_for_line(r" INFO kestrown_server::pairing_page: pairing page on ")
    text = home.wait_for_log(warn, "INFO kestrown_server::pairing_page: pairing page on ")
    assert text.count(warn) == 1
    assert "DEBUG" not in text


def test_copy_note_comes_first_and_not_for_early_operations(home):
    r = run(home, "--devices")
    assert r.stdout.startswith("Kestrown server, running from this copy.\n"
                               "  --install   keep it, and start it with your session\n\n")
    assert "running from this copy" not in run(home, "--devices", "--serve").stdout
    assert "running from this copy" not in run(home, "--doctor").stdout


def test_mdns_that_cannot_start_ends_serving_with_its_error_every_time(home):
    # Port 5353 held by a program that did not ask to share it: the advertisement cannot start
    # after the injector and clipboard threads are already running.
    holders = []
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((addr, 5353))
        holders.append(s)
    try:
        for _ in range(5):
            r = run(home, "--serve", "--dry-run", "--port", str(free_port(pair=True)))
            assert r.returncode == 1, r.stderr
            assert r.stderr.startswith("Error: starting mDNS daemon\n\nCaused by:\n"), r.stderr
            assert "Address already in use (os error 98)\n" in r.stderr
    finally:
        for s in holders:
            s.close()


# Every malformed command line: a usage error with status 2, nothing printed on standard output and no
# configuration written; the accepted ones end at --check (status 0) before the configuration is read.
@pytest.mark.parametrize("argv, status", [
    # A value that is one of the program's own options, or empty, is refused.
    (["--name", "--check"], 2),
    (["--name=", "--check"], 2),
    (["--name="], 2),
    (["--name=--check"], 2),
    (["--name", "--port=5"], 2),
    (["--name", "-h"], 2),
    (["--config=", "--check"], 2),
    (["--config", "--devices"], 2),
    (["--forget=", "--check"], 2),
    (["--forget", "--check"], 2),
    (["--qr-svg", "--version"], 2),
    (["--port", "--check"], 2),
    # Flags take no value.
    (["--check=no"], 2),
    (["--check=true"], 2),
    (["--serve=false", "--check"], 2),
    (["--dry-run=", "--check"], 2),
    (["--allow-firewall=1", "--check"], 2),
    (["--help=x"], 2),
    # --port is decimal only.
    (["--port", "017", "--check"], 0),
    (["--port", "00000000065535", "--check"], 0),
    (["--port", "0x10", "--check"], 2),
    (["--port", " 12", "--check"], 2),
    (["--port", "12 ", "--check"], 2),
    (["--port", "+12", "--check"], 2),
    (["--port", "1e3", "--check"], 2),
    (["--port", "\uff11\uff12", "--check"], 2),  # full-width digits
    (["--port", "99999999999999999999", "--check"], 2),
    (["--port=", "--check"], 2),
    # --name is UTF-8 with at least one visible character.
    (["--name", b"caf\xe9", "--check"], 2),
    (["--name", b"\xc0\xaf", "--check"], 2),
    (["--name", "", "--check"], 2),
    (["--name", " \t ", "--check"], 2),
    (["--name", "\u00a0\u3000\u2028", "--check"], 2),
    # Format characters show nothing either.
    (["--name", "\u200b", "--check"], 2),
    (["--name", "\u200b\u200d\ufeff\u2060", "--check"], 2),
    (["--name", "\u2800 \u3164", "--check"], 2),
    (["--name", "\u200bDesk", "--check"], 0),
    (["--name", "caf\u00e9 \u2603", "--check"], 0),
    (["--name", "-x", "--check"], 0),
    (["--forget", "Ana's phone", "--check"], 0),
])
def test_command_line_strictness(home, argv, status):
    argv = [a if isinstance(a, bytes) else a.encode() for a in argv]
    r = subprocess.run([BIN.encode(), *argv], env=home.env(), capture_output=True, timeout=20,
                       stdin=subprocess.DEVNULL, cwd=home.path)
    assert r.returncode == status, r.stderr
    if status == 2:
        assert b"Usage: kestrown-server [OPTIONS]" in r.stderr
        assert r.stdout == b""
    else:
        assert r.stdout == b"No permission checks needed on this OS (injection backend not implemented yet).\n"
    assert not home.config_file.exists()
    assert sorted(p.name for p in home.path.iterdir()) == [".local"]  # the log folder only


@pytest.mark.parametrize("port, page", [("017", 18), ("00080", 81)])
def test_pair_with_a_leading_zero_port_opens_the_decimal_page(home, port, page):
    calls = home.recorder("xdg-open")
    r = run(home, "--serve", "--pair", "--port", port)
    assert (r.returncode, r.stderr) == (0, "")
    assert calls.read_text() == f"http://127.0.0.1:{page}/\n--\n"


def test_usage_error_escapes_what_it_echoes(home):
    r = run(home, "--port", "1\x1b]0;owned\x07")
    assert r.returncode == 2
    assert "\x1b" not in r.stderr and "\x07" not in r.stderr
    assert "\\u{1b}" in r.stderr
