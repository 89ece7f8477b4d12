"""The command line, the one-shot operations and the logging set-up, against the real binary."""
import re
import socket

import pytest

from harness import free_port, run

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
    (["--port", "0", "--check"], 0),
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


def test_unwritable_state_folder_leaves_the_console_log(home):
    blocker = home.path / ".local"
    blocker.write_text("a file where the folder belongs")
    r = run(home, "--check")
    assert r.returncode == 0
    assert r.stderr == ""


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
