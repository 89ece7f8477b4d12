"""The clipboard with the real xclip under a private Xvfb, against the real binary."""
import base64
import os
import select
import struct
import subprocess
import time
import zlib

import pytest

from desk_client import paired_phone, run
from procfs import cpu_seconds

XCLIP = ("which", "xclip")  # the server asks `which` for its clipboard helper



def png(width, height, noise):
    """An RGB PNG; with noise it does not compress, so its size is about 3 bytes a pixel."""
    row = (lambda: os.urandom(width * 3)) if noise else (lambda: bytes(width * 3))
    raw = b"".join(b"\0" + row() for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


@pytest.fixture
def display():
    r, w = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while select.select([r], [], [], 10)[0]:
        c = os.read(r, 1)
        if c in (b"", b"\n"):
            break
        number += c
    os.close(r)
    assert number, "Xvfb did not start"
    yield ":" + number.decode()
    x.kill()
    x.wait()


def xclip_set(display, data, target):
    # xclip's child keeps its output open: never a pipe that is waited on.
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target], input=data, check=True,
                   env={**os.environ, "DISPLAY": display}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_a_write_that_xclip_cannot_make_is_nacked(home, server_factory):
    # No DISPLAY: xclip exits 1 with "Can't open display".
    s = server_factory(real=XCLIP)
    s.wait_for_listener()
    image = base64.b64encode(png(8, 8, False)).decode()

    async def go():
        phone, _, _ = await paired_phone(s)
        await phone.send({"t": "clip_set", "text": "nowhere", "id": 1})
        nack = await phone.recv()
        assert (nack["t"], nack["id"], nack["code"]) == ("nack", 1, "clipboard")
        assert nack["msg"].startswith("xclip failed (exit status: 1): Error: Can't open display"), nack
        await phone.send({"t": "clip_set_image", "png_base64": image, "id": 2})
        assert await phone.recv() == {**nack, "id": 2, "code": "clipboard_image"}
        await phone.send({"t": "clip_watch", "on": True, "id": 3})
        assert await phone.recv() == {"t": "ack", "id": 3}
        await phone.close()

    run(go())
    log = home.wait_for_log("clipboard subscription device=Pixel watching=true")
    assert "image placed on the clipboard" not in log


def test_an_image_on_the_clipboard_has_no_text_and_costs_nothing_while_it_stays(home, server_factory, display):
    xclip_set(display, b"there before", "UTF8_STRING")
    s = server_factory(extra_env={"DISPLAY": display}, real=XCLIP)
    s.wait_for_listener()
    big = png(1750, 1750, True)
    assert len(big) > 9_000_000

    async def go():
        phone, _, _ = await paired_phone(s)
        await phone.send({"t": "clip_watch", "on": True, "id": 1})
        assert await phone.recv() == {"t": "ack", "id": 1}
        xclip_set(display, big, "image/png")
        seen = await phone.recv(timeout=15)
        assert seen["t"] == "clipboard" and "text" not in seen and seen["png_base64"], sorted(seen)
        await phone.send({"t": "clip_get", "id": 2})
        got = await phone.recv(timeout=15)
        assert got["t"] == "clipboard" and "text" not in got and got["png_base64"] == seen["png_base64"]
        assert await phone.recv() == {"t": "ack", "id": 2}

        # While it stays the watcher does not read it again.
        before, start = cpu_seconds(s.proc.pid), time.monotonic()
        assert await phone.nothing_for(10)
        share = (cpu_seconds(s.proc.pid) - before) / (time.monotonic() - start)
        assert share < 0.05, f"{share:.1%} of a core with a static image"

        # A change is still seen.
        xclip_set(display, b"after the image", "UTF8_STRING")
        assert await phone.recv(timeout=5) == {"t": "clipboard", "text": "after the image", "concealed": False}
        await phone.close()

    run(go())


def test_a_write_is_on_the_clipboard_when_it_is_acked(home, server_factory, display):
    s = server_factory(extra_env={"DISPLAY": display}, real=XCLIP)
    s.wait_for_listener()
    small = png(40, 30, False)

    async def go():
        phone, _, _ = await paired_phone(s)
        for i in range(40):
            text = f"text {i} from the phone" + " ✓" * (i % 3)
            await phone.send({"t": "clip_set", "text": text, "id": i})
            assert await phone.recv() == {"t": "ack", "id": i}
            await phone.send({"t": "clip_get", "id": 1000 + i})
            assert await phone.recv() == {"t": "clipboard", "text": text, "concealed": False}
            assert await phone.recv() == {"t": "ack", "id": 1000 + i}
        await phone.send({"t": "clip_set_image", "png_base64": base64.b64encode(small).decode(), "id": 50})
        assert await phone.recv() == {"t": "ack", "id": 50}
        got = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True,
                             env={**os.environ, "DISPLAY": display}, timeout=10)
        assert got.stdout == small
        await phone.close()

    run(go())
    home.wait_for_log("image placed on the clipboard bytes=%d" % len(small))
