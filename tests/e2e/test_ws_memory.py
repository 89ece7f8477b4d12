"""Memory a hostile message can take: read from the server's peak resident size (VmHWM)."""
import os
import threading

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
    s = server_factory(extra_env={**DISPLAY, **NO_QUARANTINE})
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
