"""The serving steps of start-up: single-instance probe, start options, warnings, failing listeners."""
import json
import socket
import time

import pytest

from harness import Server, free_port, run


def test_second_start_opens_the_page_of_the_running_one_and_saves_nothing(home, server_factory):
    opener = home.recorder("xdg-open")
    first = server_factory()
    first.wait_for_listener()
    before = home.config_file.read_text()
    r = run(home, "--port", str(first.port), "--name", "Other name", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Kestrown is already running, opening the pairing page.\n"
                             "Not applied, as that copy is running: --name. Stop it first, then start again with it.\n")
    assert opener.read_text() == f"http://127.0.0.1:{first.port + 1}/\n--\n"
    assert home.config_file.read_text() == before


@pytest.mark.parametrize("options, line", [
    (["--reset-trusted"], "Not applied, as that copy is running: --reset-trusted. Stop it first, then start again "
                          "with it; or unpair phones one by one with the page's Unpair buttons."),
    (["--name", "Other", "--reset-trusted"], "Not applied, as that copy is running: --name, --reset-trusted. Stop it "
     "first, then start again with them; or unpair phones one by one with the page's Unpair buttons."),
    (["--name", "Other"], "Not applied, as that copy is running: --name. Stop it first, then start again with it."),
    (["--port", "2000"], "Not applied, as that copy is running: --port. Stop it first, then start again with it."),
    ([], None),
])
def test_start_options_beside_a_running_copy_are_named_as_not_applied(home, server_factory, options, line):
    home.recorder("xdg-open")
    first = server_factory()
    first.wait_for_listener()
    cfg = json.loads(home.config_file.read_text())
    cfg["trusted"] = [{"device_id": "d1", "name": "Pixel", "token_hash": "00" * 32, "added_unix": 1}]
    home.config_file.write_text(json.dumps(cfg))
    before = home.config_file.read_text()
    # The port to probe is config.json's (the first copy saved it); a --port of another is held too.
    with socket.socket() as other:
        other.bind(("0.0.0.0", 2000))
        other.listen()
        r = run(home, *options)
    assert r.returncode == 0, r.stderr
    said = r.stdout.splitlines()[-2:] if line else r.stdout.splitlines()[-1:]
    assert said == ["Kestrown is already running, opening the pairing page."] + ([line] if line else [])
    assert home.config_file.read_text() == before  # nothing forgotten, nothing renamed


def test_a_port_held_by_another_program_counts_as_running(home):
    opener = home.recorder("xdg-open")
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        port = s.getsockname()[1]
        r = run(home, "--port", str(port))
    assert r.returncode == 0
    assert "Kestrown is already running, opening the pairing page." in r.stdout
    assert opener.read_text() == f"http://127.0.0.1:{port + 1}/\n--\n"


def test_serve_on_a_taken_port_prints_the_banner_then_logs_and_keeps_running(home, server_factory):
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        port = s.getsockname()[1]
        srv = server_factory(port=port)
        srv.wait_for_line(r"ERROR kestrown_server: server stopped: binding 0\.0\.0\.0:%d" % port)
        banner_at = next(i for i, l in enumerate(srv.lines) if "Kestrown \u00b7 server" in l)
        error_at = next(i for i, l in enumerate(srv.lines) if "server stopped" in l)
        assert banner_at < error_at
        time.sleep(0.5)
        assert srv.proc.poll() is None


def test_start_options_are_saved_and_reset_clears_the_trust_store(home, server_factory):
    port = free_port(pair=True)
    home.config_file.parent.mkdir(parents=True)
    home.config_file.write_text(json.dumps({
        "server_id": "7f1c2a4e-0000-4000-8000-000000000001", "name": "old", "port": 1978,
        "trusted": [{"device_id": "d1", "name": "Ann", "token_hash": "00" * 32, "added_unix": 1}]}, indent=2))
    srv = server_factory("--name", "Desk", "--reset-trusted", port=port)
    srv.wait_for_line(r"^Trusted devices cleared\.$")
    srv.wait_for_listener()
    saved = json.loads(home.config_file.read_text())
    assert (saved["name"], saved["port"], saved["trusted"]) == ("Desk", port, [])


def test_headless_and_shell_warnings(home, server_factory):
    srv = server_factory("--allow-shell")
    srv.wait_for_line(r"WARN kestrown_server: no graphical session and no /dev/uinput access, the cursor will not "
                      r"move\. Run `kestrown-server --grant-uinput` once for headless use\.")
    srv.wait_for_line(r"WARN kestrown_server: shell steps in macros are ENABLED, any paired device can run commands")
    srv.wait_for_listener()


def test_an_empty_display_variable_counts_as_a_session(home, server_factory):
    srv = server_factory(extra_env={"DISPLAY": ""})
    srv.wait_for_listener()
    srv.wait_for_line("Kestrown \u00b7 server")
    assert not any("no graphical session" in l for l in srv.lines)
