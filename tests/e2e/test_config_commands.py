"""--devices, --forget, --name, --port and --reset-trusted against real files in a temporary HOME."""
import json
import socket
import subprocess
import threading
import time

import pytest

from harness import BIN, Server, free_port, run

NOTE = "Kestrown server, running from this copy.\n  --install   keep it, and start it with your session\n\n"


def write_config(home, trusted, name="Desk", port=1978):
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": name, "port": port, "trusted": trusted}))


def phone(device_id, name, hash_char="a"):
    return {"device_id": device_id, "name": name, "token_hash": hash_char * 64, "added_unix": 1700000000}


def stored(home):
    return json.loads(home.config_file.read_text())


class PageStub:
    """Stands where a running server's pairing page listens and answers every request with `status`."""

    def __init__(self, port, status):
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen()
        self.status = status
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(body) < length:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    body += chunk
                self.requests.append((head.decode(), body.decode()))
                conn.sendall(f"HTTP/1.1 {self.status}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n".encode())

    def close(self):
        self.sock.close()


def test_devices_with_an_empty_store(home):
    write_config(home, [])
    r = run(home, "--devices")
    assert (r.returncode, r.stdout, r.stderr) == (0, NOTE + "No phone is paired with this computer.\n", "")


def test_devices_lists_phones_in_stored_order(home):
    write_config(home, [phone("id-2", "Zed's phone"), phone("id-1", "Ana")], name="Studio PC")
    r = run(home, "--devices")
    assert r.returncode == 0
    assert r.stdout == (NOTE + "Paired with Studio PC:\n"
                               "  Zed's phone   (id-2)\n"
                               "  Ana   (id-1)\n"
                               "\n"
                               'Unpair one with:  kestrown-server --forget "<name>"\n')


def test_devices_takes_precedence_over_forget_and_changes_nothing(home):
    write_config(home, [phone("id-1", "Ana")])
    before = home.config_file.read_text()
    r = run(home, "--devices", "--forget", "Ana", "--serve")
    assert r.returncode == 0
    assert "Ana   (id-1)" in r.stdout
    assert home.config_file.read_text() == before


THREE = [("id-1", "Ana"), ("id-2", "Bo"), ("id-3", "Cy")]


@pytest.mark.parametrize("phones, key, printed, left", [
    (THREE, "Ana", "Unpaired Ana.", ["id-2", "id-3"]),
    (THREE, "id-2", "Unpaired Bo.", ["id-1", "id-3"]),
    (THREE, "Bo", "Unpaired Bo.", ["id-1", "id-3"]),
    # "id-3" is the name of the first phone and the id of the third: the id wins.
    ([("id-1", "id-3"), ("id-2", "Bo"), ("id-3", "Cy")], "id-3", "Unpaired Cy.", ["id-1", "id-2"]),
    # Ids and names over 128 characters are stored cut; the whole text still finds them.
    pytest.param([("I" * 127 + "\u2026", "Long"), ("id-2", "Bo")], "I" * 300, "Unpaired Long.", ["id-2"],
                 id="whole-long-id"),
    pytest.param([("id-1", "N" * 127 + "\u2026"), ("id-2", "Bo")], "N" * 300, "Unpaired " + "N" * 127 + "\u2026.",
                 ["id-2"], id="whole-long-name"),
    pytest.param([("id-1", "Ana")], "I" * 300, "No phone called " + "I" * 300 + " is paired. Try --devices.", ["id-1"],
                 id="long-unknown"),
])
def test_forget_without_a_server_edits_the_file(home, phones, key, printed, left):
    write_config(home, [phone(i, n) for i, n in phones])
    r = run(home, "--forget", key, "--serve")
    assert (r.returncode, r.stdout, r.stderr) == (0, printed + "\n", "")
    assert [d["device_id"] for d in stored(home)["trusted"]] == left


def test_forget_a_shared_name_removes_only_the_first(home):
    write_config(home, [phone("id-1", "iPhone"), phone("id-2", "iPhone")])
    assert run(home, "--forget", "iPhone", "--serve").stdout == "Unpaired iPhone.\n"
    assert [d["device_id"] for d in stored(home)["trusted"]] == ["id-2"]
    assert run(home, "--forget", "iPhone", "--serve").stdout == "Unpaired iPhone.\n"
    assert stored(home)["trusted"] == []


def test_forget_an_unknown_phone_saves_nothing(home):
    write_config(home, [phone("id-1", "Ana")])
    before = home.config_file.read_text()
    r = run(home, "--forget", "ana", "--serve")
    assert (r.returncode, r.stdout) == (0, "No phone called ana is paired. Try --devices.\n")
    assert home.config_file.read_text() == before


def test_forget_whose_save_fails_reports_the_error(home):
    write_config(home, [phone("id-1", "Ana")])
    before = home.config_file.read_text()
    (home.config_file.parent / "config.json.tmp").mkdir()
    r = run(home, "--forget", "Ana", "--serve")
    assert r.returncode == 1
    assert r.stderr == f"Error: writing {home.config_file}\n\nCaused by:\n    Is a directory (os error 21)\n"
    assert home.config_file.read_text() == before


@pytest.mark.parametrize("status, printed", [("200 OK", "Unpaired Ana."),
                                             ("404 Not Found", "No phone called Ana is paired. Try --devices.")])
def test_forget_asks_the_running_server_first(home, status, printed):
    port = free_port(pair=True)
    write_config(home, [phone("id-1", "Ana")], port=port)
    before = home.config_file.read_text()
    stub = PageStub(port + 1, status)
    try:
        # --port does not change whom it asks: the configured port's page.
        r = run(home, "--forget", "Ana", "--serve", "--port", str(free_port()))
    finally:
        stub.close()
    assert (r.returncode, r.stdout, r.stderr) == (0, printed + "\n", "")
    assert len(stub.requests) == 1 and stub.requests[0][0].startswith("POST /forget")
    assert home.config_file.read_text() == before


def start(home, *args):
    return subprocess.Popen([BIN, *args], env=home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)


def wait_for(predicate, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        if proc.poll() is not None:
            return predicate()
        time.sleep(0.05)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
    out, err = proc.communicate(timeout=10)
    return out, err


def test_name_and_port_are_saved_before_serving(home):
    write_config(home, [phone("id-1", "Ana")])
    port = free_port(pair=True)
    proc = start(home, "--serve", "--dry-run", "--name", "Living room \u2603", "--port", str(port))
    try:
        assert wait_for(lambda: stored(home)["port"] == port, proc), stop(proc)
    finally:
        stop(proc)
    data = stored(home)
    assert (data["name"], data["port"], data["server_id"]) == ("Living room \u2603", port, "sid")
    assert [d["device_id"] for d in data["trusted"]] == ["id-1"]


def test_reset_trusted_clears_the_store_and_says_so(home):
    write_config(home, [phone("id-1", "Ana"), phone("id-2", "Bo")])
    server = Server(home, "--reset-trusted")
    try:
        server.wait_for_line(r"^Trusted devices cleared\.$")
        assert server.lines[0] == "Trusted devices cleared."
        assert stored(home)["trusted"] == []
    finally:
        server.stop()
    assert stored(home)["name"] == "Desk"


def test_a_failing_save_of_name_ends_start_up(home):
    write_config(home, [])
    (home.config_file.parent / "config.json.tmp").mkdir()
    r = run(home, "--serve", "--name", "New")
    assert r.returncode == 1
    assert r.stderr == f"Error: writing {home.config_file}\n\nCaused by:\n    Is a directory (os error 21)\n"
    assert stored(home)["name"] == "Desk"


def test_second_start_on_a_taken_port_opens_the_page_and_saves_nothing(home):
    port = free_port(pair=True)
    write_config(home, [phone("id-1", "Ana")], port=port)
    before = home.config_file.read_text()
    calls = home.recorder("xdg-open")
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", port))
    holder.listen()
    try:
        r = run(home, "--name", "Other", "--reset-trusted")
    finally:
        holder.close()
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == NOTE + ("Kestrown is already running, opening the pairing page.\n"
                               "Not applied, as that copy is running: --name, --reset-trusted. Stop it first, then "
                               "start again with them; or unpair phones one by one with the page's Unpair buttons.\n")
    assert calls.read_text() == f"http://127.0.0.1:{port + 1}/\n--\n"
    assert home.config_file.read_text() == before


@pytest.mark.parametrize("args, page_port", [(["--pair"], 1979), (["--pair", "--port", "2000"], 2001),
                                             (["--pair", "--devices", "--forget", "Ana"], 1979)])
def test_pair_opens_the_page_of_the_chosen_port_and_nothing_else(home, args, page_port):
    write_config(home, [phone("id-1", "Ana")])
    before = home.config_file.read_text()
    calls = home.recorder("xdg-open")
    r = run(home, "--serve", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert calls.read_text() == f"http://127.0.0.1:{page_port}/\n--\n"
    assert home.config_file.read_text() == before
