"""The pairing page's HTTP server in the running binary, on loopback."""
import asyncio
import json
import os
import stat

import pytest
import websockets

from page_common import TOKEN, phone, raw_request, split_reply, start_with_phones, stored_ids


def get(page_port, path="/", host=None):
    host = host or f"127.0.0.1:{page_port}"
    return split_reply(raw_request(page_port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()))


def forget(page_port, body, local=True, host=None):
    host = host or f"127.0.0.1:{page_port}"
    headers = f"POST /forget HTTP/1.1\r\nHost: {host}\r\n" + ("x-kestrown-local: 1\r\n" if local else "")
    data = (headers + "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body.encode())}\r\n\r\n{body}").encode()
    return split_reply(raw_request(page_port, data))


def test_get_gives_the_page_with_its_headers_in_order(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("d1", "Lab's <b>")], name="Caf\u00e9 \u2615")
    status, headers, body = get(page)
    assert status == "HTTP/1.1 200 OK"
    assert headers == ["Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                       f"Content-Length: {len(body)}", "Connection: close"]
    text = body.decode()
    assert len(text) < len(body), "the multi-byte name counts in bytes"
    assert "<title>Pair with Caf\u00e9 \u2615</title>" in text
    assert "<span>Lab&#39;s &lt;b&gt;</span>" in text
    assert "forget('d1', 'Lab\\&#39;s &lt;b&gt;')" in text
    assert f"<div class=\"addr\">127.0.0.1:{page - 1}</div>" in text
    assert get(page, "/anything?x=1")[0] == "HTTP/1.1 200 OK"
    assert get(page, host=f"localhost:{page}")[0] == "HTTP/1.1 200 OK"


def test_other_hosts_are_refused(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("d1", "One")])
    status, headers, body = get(page, host="attacker.example")
    assert (status, body) == ("HTTP/1.1 403 Forbidden", b"<h1>Not from here</h1>")
    assert headers[2] == "Content-Length: 22"
    assert forget(page, "id=d1", host=f"rebound.example:{page}")[0] == "HTTP/1.1 403 Forbidden"
    assert stored_ids(home) == ["d1"]
    server.wait_for_line(r"WARN kestrown_server::pairing_page: refused a request for another host: attacker\.example")


@pytest.mark.parametrize("body, local, status, reply", [
    ("id=d1", False, "403 Forbidden", b"<h1>Not from here</h1>"),
    ("id=", True, "400 Bad Request", b"<h1>No device</h1>"),
    ("id", True, "400 Bad Request", b"<h1>No device</h1>"),
    ("xid=d1", True, "400 Bad Request", b"<h1>No device</h1>"),
    ("id=nobody", True, "404 Not Found", b"<h1>No such device</h1>"),
    ("id=%zz1", True, "404 Not Found", b"<h1>No such device</h1>"),
])
def test_forget_refusals(home, server_factory, body, local, status, reply):
    server, page = start_with_phones(home, server_factory, [phone("d1", "One")])
    assert forget(page, body, local=local)[0::2] == ("HTTP/1.1 " + status, reply)
    assert stored_ids(home) == ["d1"]
    if not local:
        server.wait_for_line(r"WARN kestrown_server::pairing_page: refused a forget request with no local header")


@pytest.mark.parametrize("body, removed", [
    ("id=%41bc", "Abc"), ("id=a+b", "a b"), ("id=100%25", "100%"), ("id=50%", "50%"), ("x=1&id=Lab%27s+Phone", "lp"),
    ("id=a%26b&id=other", "a&b"),
])
def test_forget_body_decoding(home, server_factory, body, removed):
    ids = ["Abc", "a b", "100%", "50%", "lp", "a&b"]
    phones = [phone(i, "Lab's Phone" if i == "lp" else "n-" + i) for i in ids]
    server, page = start_with_phones(home, server_factory, phones)
    status, _, text = forget(page, body)
    assert status == "HTTP/1.1 200 OK"
    assert b"5 phones paired" in text
    assert stored_ids(home) == [i for i in ids if i != removed]


def test_failed_save_gives_500(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("d1", "One")])
    # A folder in the way of the temporary file makes every save fail, also for root.
    (home.config_file.parent / "config.json.tmp").mkdir()
    assert forget(page, "id=d1")[0::2] == ("HTTP/1.1 500 Internal Server Error", b"<h1>Could not save</h1>")
    server.wait_for_line(r"WARN kestrown_server::pairing_page: could not save the trust list: ")
    assert stored_ids(home) == ["d1"], "the file still lists it"
    assert b"<span>One</span>" not in get(page)[2], "memory does not"


def test_a_connected_phone_is_disconnected_when_forgotten(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("dev-1", "Pocket", TOKEN), phone("dev-2", "Other")])
    ws_port = page - 1
    server.wait_for_listener()

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{ws_port}/") as ws:
            await ws.send(json.dumps({"t": "hello", "proto": 1, "device_id": "dev-1", "device_name": "Pocket",
                                      "token": TOKEN}))
            welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert welcome["t"] == "welcome"
            status, _, _ = await asyncio.to_thread(forget, page, "id=Pocket")
            assert status == "HTTP/1.1 200 OK"
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if msg["t"] == "error":
                    break
            assert msg["code"] == "unpaired"
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), 10)

    asyncio.run(scenario())
    assert stored_ids(home) == ["dev-2"]
    server.wait_for_line(r"INFO kestrown_server::pairing_page: unpaired from the pairing page device=Pocket")
    assert forget(page, "id=dev-1")[0] == "HTTP/1.1 404 Not Found"


def test_bad_input_never_stops_the_page(home, server_factory):
    server, page = start_with_phones(home, server_factory, [phone("d1", "One")])
    import socket
    silent = socket.create_connection(("127.0.0.1", page))
    try:
        for data in [b"", b"\xff\xfe\x00garbage\r\n\r\n", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX: \xc3\r\n\r\n" % page,
                     b"POST /forget HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nx-kestrown-local: 1\r\n\r\nid=%%ff%%fe" % page,
                     b" " * 4096, b"\r\n\r\n\r\n"]:
            try:
                raw_request(page, data, timeout=5)
            except ConnectionResetError:
                pass
        try:
            raw_request(page, b"GET / HTTP/1.1\r\nX: " + b"a" * 200000 + b"\r\n\r\n", timeout=5)
        except (ConnectionResetError, BrokenPipeError):
            pass
        assert get(page)[0] == "HTTP/1.1 200 OK", "served while a silent client still waits"
    finally:
        silent.close()
    assert server.proc.poll() is None
    assert stored_ids(home) == ["d1"]
