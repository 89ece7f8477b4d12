"""Shared pieces of the pairing page's end-to-end tests."""
import hashlib
import json
import socket

from harness import free_port

TOKEN = "ab" * 32


def phone(device_id, name, token=None):
    token_hash = hashlib.sha256(token.encode()).hexdigest() if token else "00" * 32
    return {"device_id": device_id, "name": name, "token_hash": token_hash, "added_unix": 1700000000}


def write_config(home, port, phones, name="Lab \u2615 PC"):
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    home.config_file.write_text(json.dumps({"server_id": "srv-1", "name": name, "port": port, "trusted": phones}))


def stored_ids(home):
    return [d["device_id"] for d in json.loads(home.config_file.read_text())["trusted"]]


def start_with_phones(home, server_factory, phones, **kw):
    """A serving binary whose page is up; returns (server, page port)."""
    port = free_port(pair=True)
    write_config(home, port, phones, **kw)
    server = server_factory(port=port)
    server.wait_for_line(r"pairing page on http://127\.0\.0\.1:%d/" % (port + 1))
    return server, port + 1


def raw_request(page_port, data, timeout=10):
    """Sends `data` (bytes) as it is and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", page_port), timeout=timeout) as s:
        s.sendall(data)
        if not data:
            s.shutdown(socket.SHUT_WR)  # an empty request: the server reads end of stream
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], lines[1:], body
