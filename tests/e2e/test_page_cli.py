"""The pairing page's command-line clients: --forget, --pair and the already-running path."""
import json

from harness import free_port, run
from page_common import phone, start_with_phones, stored_ids, write_config


def opener_calls(calls):
    return calls.read_text().split("--\n")[:-1] if calls.exists() else []


def test_forget_through_the_running_server(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("d1", "Lab's Phone"), phone("d2", "Other")])
    r = run(home, "--serve", "--forget", "Lab's Phone")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Unpaired Lab's Phone. It has been disconnected.\n", "")
    assert stored_ids(home) == ["d2"]
    r = run(home, "--serve", "--forget", "Lab's Phone")
    assert (r.returncode, r.stdout) == (0, "No phone called Lab's Phone is paired. Try --devices.\n")
    server.wait_for_line(r"unpaired from the pairing page device=Lab's Phone")


def test_forget_without_a_server_edits_the_file(home):
    port = free_port(pair=True)
    write_config(home, port, [phone("d1", "Lab's Phone"), phone("d2", "Other")])
    r = run(home, "--serve", "--forget", "d1")
    assert (r.returncode, r.stdout) == (0, "Unpaired Lab's Phone.\n")
    assert stored_ids(home) == ["d2"]


def test_pair_opens_the_page_of_the_port(home):
    port = free_port(pair=True)
    write_config(home, port, [])
    calls = home.recorder("xdg-open")
    r = run(home, "--serve", "--pair")
    assert (r.returncode, r.stdout) == (0, "")
    r = run(home, "--serve", "--pair", "--port", "2000")
    assert r.returncode == 0
    assert opener_calls(calls) == [f"http://127.0.0.1:{port + 1}/\n", "http://127.0.0.1:2001/\n"]
    home.recorder("xdg-open", exit_code=4)
    r = run(home, "--serve", "--pair")
    assert r.returncode == 1
    assert r.stderr == "Error: opening the browser failed with exit status: 4\n"


def test_second_start_opens_the_running_servers_page(home, server_factory):
    server, page = start_with_phones(home, server_factory, [])
    calls = home.recorder("xdg-open")
    r = run(home, "--port", str(page - 1), "--name", "Changed")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Kestrown is already running, opening the pairing page.\n")
    assert opener_calls(calls) == [f"http://127.0.0.1:{page}/\n"]
    assert json.loads(home.config_file.read_text())["name"] != "Changed"
