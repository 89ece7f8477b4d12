"""The pairing page's command-line clients: --forget, --pair and the already-running path."""
import asyncio
import json
import socket
import subprocess
import threading
import time

import pytest

from harness import free_port, run
from desk_client import Phone
from desk_client import run as desk_run
from page_common import TOKEN, phone, start_with_phones, stored_ids, write_config


def opener_calls(calls):
    return calls.read_text().split("--\n")[:-1] if calls.exists() else []


def test_forget_through_the_running_server(home, server_factory):
    server, page = start_with_phones(home, server_factory,
                                     [phone("d1", "Lab's Phone"), phone("d2", "Other", TOKEN), phone("d3", "Spare")])
    # Not connected: removed, and nothing said of a link.
    r = run(home, "--serve", "--forget", "Lab's Phone")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Unpaired Lab's Phone.\n", "")
    assert stored_ids(home) == ["d2", "d3"]
    r = run(home, "--serve", "--forget", "Lab's Phone")
    assert (r.returncode, r.stdout) == (0, "No phone called Lab's Phone is paired. Try --devices.\n")
    server.wait_for_line(r"unpaired from the pairing page device=Lab's Phone")

    # Connected: its link is closed, and said so.
    async def connected_then_forgotten():
        p = await Phone.connect(server)
        await p.hello("Other", "d2", TOKEN)
        assert (await p.recv())["t"] == "welcome"
        r = await asyncio.to_thread(run, home, "--serve", "--forget", "Other")
        while (msg := await p.recv(timeout=10))["t"] != "error":
            pass
        assert msg["code"] == "unpaired"
        await p.close()
        return r

    r = desk_run(connected_then_forgotten())
    assert (r.returncode, r.stdout, r.stderr) == (0, "Unpaired Other. It has been disconnected.\n", "")
    assert stored_ids(home) == ["d3"]


def fake_page(reply):
    """A page port that reads one request and answers `reply`, then closes; returns its WebSocket port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    ws_port = srv.getsockname()[1] - 1

    def serve():
        with srv:
            conn, _ = srv.accept()
            with conn:
                request = b""
                while not request.endswith(b"id=Pixel"):  # all of it, so that closing resets nothing
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    request += chunk
                conn.sendall(reply)

    threading.Thread(target=serve, daemon=True).start()
    return ws_port


CUT = "Error: the running server could not unpair Pixel\n\nCaused by:\n    its reply was cut short\n"


@pytest.mark.parametrize("reply, status, stdout, stderr", [
    (b"HTTP/1.1 200 OK\r\nContent-Le", 1, "", CUT),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 1, "", CUT),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "Unpaired Pixel.\n", ""),
    (b"HTTP/1.1 200 OK\r\nX-Kestrown-Closed-Links: 1\r\nContent-Length: 0\r\n\r\n", 0,
     "Unpaired Pixel. It has been disconnected.\n", ""),
])
def test_forget_counts_only_a_whole_reply_head(home, reply, status, stdout, stderr):
    port = fake_page(reply)
    write_config(home, port, [phone("d1", "Pixel")])
    r = run(home, "--serve", "--forget", "Pixel")
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    assert stored_ids(home) == ["d1"]  # the running server's business, not the file's


# Another program holds config.json's lock (flock, as a dotfile tool or a second writer would) while
# --forget asks the running server: the server waits for the lock up to its bound. Let go within the
# bound, the save goes through and the client, which waits longer, hears of it; held past it, the save
# fails, and --forget says so instead of "not paired". (flock runs here, not on the server's PATH.)
@pytest.mark.parametrize("held, status, stdout, stderr", [
    (2, 0, "Unpaired victim2.\n", ""),
    (9, 1, "", "Error: the running server could not unpair victim2\n\nCaused by:\n"
               "    it answered HTTP/1.1 500 Internal Server Error (it could not save config.json; its log says why)\n"),
])
def test_forget_while_another_program_holds_the_lock(home, server_factory, held, status, stdout, stderr):
    server, page = start_with_phones(home, server_factory, [phone("d1", "victim2"), phone("d2", "Other")])
    lock = home.config_file.parent / "config.json.lock"
    holder = subprocess.Popen(["flock", str(lock), "sleep", str(held)])
    try:
        deadline = time.monotonic() + 5
        while subprocess.run(["flock", "-n", str(lock), "true"]).returncode == 0:
            assert time.monotonic() < deadline, "flock never took the lock"
            time.sleep(0.02)
        started = time.monotonic()
        r = run(home, "--serve", "--forget", "victim2", timeout=40)
        took = time.monotonic() - started
    finally:
        holder.kill()
        holder.wait()
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    if status == 0:
        assert took >= held - 0.5, "it did not wait for the lock"
        assert stored_ids(home) == ["d2"]
    else:
        assert stored_ids(home) == ["d1", "d2"], "the file still lists it"
        server.wait_for_line(r"WARN kestrown_server::pairing_page: could not save the trust list: locking ")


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
    assert r.stdout.endswith("Kestrown is already running, opening the pairing page.\n"
                             "Not applied, as that copy is running: --name. Stop it first, then start again with it.\n")
    assert opener_calls(calls) == [f"http://127.0.0.1:{page}/\n"]
    assert json.loads(home.config_file.read_text())["name"] != "Changed"
