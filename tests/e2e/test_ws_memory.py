"""Memory a hostile message can take: read from the server's peak resident size (VmHWM)."""
import os
import threading
import time

import pytest

from procfs import peak_kib
from raw_ws import RawWs, frame
from ws_client import DISPLAY, hello

MIB = 1024 * 1024
# The sanitizer build keeps freed blocks in a quarantine; the server's own memory is what counts here.
NO_QUARANTINE = {"ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")}


def zeros_message(size):
    """A ping of `size` bytes whose array holds nothing but zeros: the most values per byte."""
    head, tail = '{"t":"ping","id":1,"x":[0', "]}"
    return head + ",0" * ((size - len(head) - len(tail)) // 2) + tail


def start(home, server_factory):
    home.fake("zenity", "exit 0\n")
    home.recorder("xdg-open")
    s = server_factory(extra_env={**DISPLAY, **NO_QUARANTINE}, real=("sh",))
    s.wait_for_listener()
    return s


def answers_a_new_phone(s):
    ws = RawWs(s.port)
    ws.send(hello(device_id="late"))
    assert ws.recv_json()["t"] == "approval_pending"
    ws.close()


def test_one_16_mib_message_of_a_paired_phone_takes_at_most_three_times_its_size(home, server_factory):
    s = start(home, server_factory)
    ws = RawWs(s.port)
    ws.send(hello())
    assert [ws.recv_json()["t"] for _ in range(3)] == ["approval_pending", "pair_ok", "welcome"]
    message = zeros_message(16 * MIB - 64)
    before = peak_kib(s.proc.pid)
    ws.send(message)
    reply = ws.recv_json()
    assert reply["t"] == "error" and reply["code"] == "bad_json", reply
    assert reply["msg"].startswith("too many values at line 1 column ")
    grown = (peak_kib(s.proc.pid) - before) * 1024
    assert grown <= 3 * len(message), f"peak grew by {grown / MIB:.1f} MiB"
    answers_a_new_phone(s)
    ws.close()


def send_frame_head_first(port, size, results):
    """An unpaired peer that sends a 16 MiB text frame as its first message."""
    ws = RawWs(port)
    data = frame(zeros_message(size))

    def push():
        try:
            ws.sock.sendall(data)
        except OSError:
            pass  # closed while sending

    threading.Thread(target=push, daemon=True).start()
    try:
        while True:
            fin, opcode, payload = ws.read_frame()
            if opcode == 8:
                results.append(int.from_bytes(payload[:2], "big"))
                return
    except (ConnectionError, OSError):
        results.append(None)


def test_three_unpaired_peers_with_16_mib_frames_take_less_than_50_mib(home, server_factory):
    s = start(home, server_factory)
    before = peak_kib(s.proc.pid)
    results = []
    peers = [threading.Thread(target=send_frame_head_first, args=(s.port, 16 * MIB - 64, results)) for _ in range(3)]
    for p in peers:
        p.start()
    for p in peers:
        p.join(60)
    grown = (peak_kib(s.proc.pid) - before) * 1024
    assert grown < 50 * MIB, f"peak grew by {grown / MIB:.1f} MiB"
    # Each is told why: the message is too big.
    assert results == [1009, 1009, 1009], results
    answers_a_new_phone(s)


def push_without_reading(port, source, stop, pushed, i):
    """A stranger that says hello, then sends 64 KiB messages and never reads a byte."""
    try:
        ws = RawWs(port, source=source, rcvbuf=2048)
        ws.send(hello(device_id=f"stranger-{i}"))
        junk = frame("x" * (64 * 1024))
        while not stop.is_set():
            ws.sock.sendall(junk)
            pushed[i] += 1
    except OSError:
        pass  # closed by the server, or by the test at its end


@pytest.fixture
def small_send_buffers():
    """Replies pile up after a few kilobytes, as they would after minutes of the usual buffers
    (the test runs in a network namespace of its own: the setting is that namespace's)."""
    path = "/proc/sys/net/ipv4/tcp_wmem"
    usual = open(path).read()
    with open(path, "w") as f:
        f.write("4096 8192 8192")
    yield
    with open(path, "w") as f:
        f.write(usual)


def test_64_strangers_that_send_without_reading_take_less_than_64_mib(home, server_factory, small_send_buffers):
    s = start(home, server_factory)
    phone = RawWs(s.port)
    phone.send(hello())
    token = [phone.recv_json() for _ in range(3)][1]["token"]
    phone.close()
    (home.bin / "zenity").unlink()  # the strangers go to the PIN at once
    before = peak_kib(s.proc.pid)
    stop = threading.Event()
    pushed = [0] * 64
    strangers = [threading.Thread(target=push_without_reading, args=(s.port, f"127.0.0.{2 + i // 8}", stop, pushed, i),
                                  daemon=True) for i in range(64)]
    for t in strangers:
        t.start()
    # Until every stranger is held back: the server reads no more than it may hold.
    last, still = -1, 0
    while still < 6:
        time.sleep(0.5)
        total = sum(pushed)
        still = still + 1 if total == last else 0
        last = total
    during = peak_kib(s.proc.pid)
    phone = RawWs(s.port)
    phone.send(hello(token=token))
    assert phone.recv_json()["t"] == "welcome"
    phone.send('{"t":"ping","id":5}')
    assert phone.recv_json() == {"t": "pong", "id": 5}
    grown = (max(during, peak_kib(s.proc.pid)) - before) * 1024
    print(f"peak {before / 1024:.0f} -> {before / 1024 + grown / MIB:.0f} MiB with 64 strangers that sent "
          f"{min(pushed)} to {max(pushed)} messages of 64 KiB")
    stop.set()
    phone.close()
    assert grown < 64 * MIB, f"peak grew by {grown / MIB:.1f} MiB"
    # Back-pressure stopped them, not a refusal: each got its hello and a few messages through.
    assert min(pushed) >= 4, pushed
