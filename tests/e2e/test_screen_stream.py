"""Screen view of the real binary on a real Xvfb, watched by a WebSocket phone."""
import asyncio
import ctypes
import json
import os
import struct
import subprocess
import tempfile
import time

import pytest
import websockets

from desk_client import Phone, run
from root_pen import RootPen

BACKGROUND = (0x10, 0x20, 0x30)
YELLOW = (0xF0, 0xC0, 0x00)
RED = (0xC0, 0x00, 0x00)


class Jpeg:
    """A JPEG decoded to RGB through libturbojpeg."""
    _tj = ctypes.CDLL("libturbojpeg.so.0")
    _tj.tjInitDecompress.restype = ctypes.c_void_p
    _tj.tjDecompressHeader3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    _tj.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    _tj.tjDestroy.argtypes = [ctypes.c_void_p]

    def __init__(self, data):
        assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "not a whole JPEG"
        h = self._tj.tjInitDecompress()
        w, ht, sub, cs = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        try:
            assert self._tj.tjDecompressHeader3(h, data, len(data), ctypes.byref(w), ctypes.byref(ht),
                                                ctypes.byref(sub), ctypes.byref(cs)) == 0
            self.width, self.height = w.value, ht.value
            out = ctypes.create_string_buffer(self.width * self.height * 3)
            assert self._tj.tjDecompress2(h, data, len(data), out, self.width, 0, self.height, 0, 0) == 0  # RGB
            self.rgb = out.raw
        finally:
            self._tj.tjDestroy(h)

    def near(self, x, y, colour, tolerance=10):
        at = (y * self.width + x) * 3
        got = tuple(self.rgb[at:at + 3])
        return all(abs(a - b) <= tolerance for a, b in zip(got, colour)), got


def tiles_of(msg):
    """(keyframe, width, height, [(col, row, jpeg bytes)]) of a kind-4 message."""
    kind, key, width, height, size, count = struct.unpack_from("<BBHHHH", msg)
    assert (kind, size) == (4, 128)
    records, at = [], 10
    for _ in range(count):
        col, row, length = struct.unpack_from("<HHI", msg, at)
        records.append((col, row, msg[at + 8:at + 8 + length]))
        at += 8 + length
    assert at == len(msg)
    return key == 1, width, height, records


def start_xvfb(geometry):
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", geometry, "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        pytest.skip("no X server could be started")
    return proc, f":{number}"


@pytest.fixture
def xvfb():
    proc, display = start_xvfb("1920x1080x24")
    yield display
    proc.terminate()
    proc.wait()


def paint(display, *rectangles):
    """Makes the root window the background colour with the given (x0, y0, x1, y1, colour) boxes on it."""
    draw = []
    for x0, y0, x1, y1, colour in rectangles:
        draw += ["-fill", "#%02X%02X%02X" % colour, "-draw", f"rectangle {x0},{y0},{x1},{y1}"]
    with tempfile.TemporaryDirectory() as d:
        png = os.path.join(d, "root.png")
        subprocess.run(["/usr/bin/convert", "-size", "1920x1080", "xc:#%02X%02X%02X" % BACKGROUND, *draw, png],
                       check=True)
        # display sets the root background and leaves; its exit status is not telling here.
        subprocess.run(["/usr/bin/display", "-window", "root", png], env={"DISPLAY": display},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def pointer_to(display, x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], env={"DISPLAY": display}, check=True)


async def approved_phone(server, name="Pixel", device_id="dev-1"):
    phone = await Phone.connect(server)
    await phone.hello(name, device_id)
    assert (await phone.recv())["t"] == "approval_pending"
    assert (await phone.recv(timeout=10))["t"] == "pair_ok"
    welcome = await phone.recv()
    assert welcome["t"] == "welcome"
    return phone, welcome


async def next_binary(phone, kind, timeout=10):
    """The next binary frame whose first byte is `kind`; JSON and other kinds are passed over."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"no binary frame of kind {kind}"
        m = await phone.raw(left)
        if isinstance(m, bytes) and m[0] == kind:
            return m


async def silent(phone, seconds):
    """True when nothing at all arrives for `seconds` (after what was already on its way)."""
    end = time.monotonic() + 0.5
    while time.monotonic() < end:  # drain what left before the request was handled
        try:
            await phone.raw(end - time.monotonic())
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            break
    return await phone.nothing_for(seconds)


@pytest.fixture
def server(home, xvfb, server_factory):  # the server stops before its X server
    home.fake("zenity", "exit 0")  # the computer approves the phone
    home.recorder("xdg-open")
    paint(xvfb, (0, 0, 959, 539, YELLOW))
    pointer_to(xvfb, 1800, 1000)
    s = server_factory("--name", "Desk", extra_env={"DISPLAY": xvfb, "XDG_SESSION_TYPE": "x11"}, real=("sh",))
    s.wait_for_listener()
    s.display = xvfb
    return s


def test_frame_mode(home, server):
    async def go():
        phone, welcome = await approved_phone(server)
        assert {"screen", "screen2"} <= set(welcome["caps"])
        await phone.send({"t": "screen_watch", "on": True})
        assert await phone.raw() == '{"t":"screen_status","available":true,"width":1100,"height":619}'
        frame = await next_binary(phone, 3)
        picture = Jpeg(frame[1:])
        assert (picture.width, picture.height) == (1100, 619)
        for x, y, colour in [(200, 100, YELLOW), (500, 300, YELLOW), (900, 500, BACKGROUND), (200, 450, BACKGROUND)]:
            ok, got = picture.near(x, y, colour)
            assert ok, (x, y, got)

        # A change on the screen shows in the next frames.
        paint(server.display, (0, 0, 959, 539, YELLOW), (960, 540, 1919, 1079, RED))
        deadline = time.monotonic() + 10
        while not picture.near(900, 500, RED)[0]:
            assert time.monotonic() < deadline, "the red box never showed"
            picture = Jpeg((await next_binary(phone, 3))[1:])

        # Watching again re-configures the frame mode and answers with the new size.
        await phone.send({"t": "screen_watch", "on": True, "max_width": 640, "tiles": True})
        status = await phone.recv()
        while status.get("t") != "screen_status":  # a frame may come first
            status = await phone.recv()
        assert status == {"t": "screen_status", "available": True, "width": 640, "height": 360}
        deadline = time.monotonic() + 10
        while Jpeg((await next_binary(phone, 3))[1:]).width != 640:
            assert time.monotonic() < deadline

        await phone.send({"t": "screen_watch", "on": False})
        assert await silent(phone, 2.5), "frames kept coming after the watch ended"
        await phone.close()

    run(go())
    log = home.wait_for_log("screen watch on (1100x619) device=Pixel tiles=false", "screen watch on (640x360) device=Pixel tiles=false", "screen watch off device=Pixel", "screen streaming started", "screen streaming stopped, nobody is watching")
    assert "screen watch on (1100x619) device=Pixel tiles=false" in log
    assert "screen watch on (640x360) device=Pixel tiles=false" in log
    assert "screen watch off device=Pixel" in log
    assert "screen streaming started" in log
    assert "screen streaming stopped, nobody is watching" in log


def test_tile_mode_and_cursor(home, server):
    async def go():
        phone, _ = await approved_phone(server)
        await phone.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 4000})
        assert await phone.raw() == '{"t":"screen_status","available":true,"width":1920,"height":1080}'
        first = await next_binary(phone, 4)
        key, width, height, records = tiles_of(first)
        assert (key, width, height) == (True, 1920, 1080), "the first tile message is a keyframe"
        assert [(c, r) for c, r, _ in records] == [(0, 0)]
        picture = Jpeg(records[0][2])
        assert (picture.width, picture.height) == (1920, 1080)
        assert picture.near(400, 200, YELLOW)[0] and picture.near(1500, 900, BACKGROUND)[0]

        # One box changes: only the tiles under it come, as a delta. x 1000..1100 is column 7 and 8,
        # y 600..700 is row 4 and 5.
        paint(server.display, (0, 0, 959, 539, YELLOW), (1000, 600, 1100, 700, RED))
        while True:
            key, _, _, records = tiles_of(await next_binary(phone, 4))
            if records:
                break
        assert not key
        assert [(c, r) for c, r, _ in records] == [(7, 4), (8, 4), (7, 5), (8, 5)]
        tile = Jpeg(records[0][2])  # x 896..1023, y 512..639: the box's corner at (104, 88)
        assert (tile.width, tile.height) == (128, 128)
        assert tile.near(120, 110, RED)[0] and tile.near(20, 100, BACKGROUND)[0] and tile.near(20, 10, YELLOW)[0]

        # The pointer comes as its own records, normalised to 0..65535.
        pointer_to(server.display, 960, 540)
        deadline = time.monotonic() + 10
        while await next_binary(phone, 5) != bytes([5, 1, 0x00, 0x80, 0x00, 0x80]):
            assert time.monotonic() < deadline, "the pointer record never came"

        # Watching again answers at once and forces a keyframe.
        await phone.send({"t": "screen_watch", "on": True, "tiles": True, "fps": 5})
        status = await phone.recv()
        while status.get("t") != "screen_status":
            status = await phone.recv()
        assert status == {"t": "screen_status", "available": True, "width": 1920, "height": 1080}
        deadline = time.monotonic() + 10
        while not tiles_of(await next_binary(phone, 4))[0]:
            assert time.monotonic() < deadline, "no keyframe after the settings changed"

        await phone.send({"t": "screen_watch", "on": False})
        assert await silent(phone, 2.5), "tiles or pointer records kept coming after the watch ended"
        await phone.close()

    run(go())
    log = home.wait_for_log("screen watch on (1920x1080) device=Pixel tiles=true", "screen watch on (", "cursor streaming started", "cursor streaming stopped, nobody is watching tiles")
    assert "screen watch on (1920x1080) device=Pixel tiles=true" in log
    assert log.count("screen watch on (") == 1, "a repeated tile watch is not logged"
    assert "cursor streaming started" in log
    assert "cursor streaming stopped, nobody is watching tiles" in log


def test_watch_refused_when_the_x_server_is_gone(home, server_factory):
    home.fake("zenity", "exit 0")
    home.recorder("xdg-open")
    s = server_factory("--name", "Desk", extra_env={"DISPLAY": ":1999"}, real=("sh",))
    s.wait_for_listener()

    async def go():
        phone, welcome = await approved_phone(s)
        assert "screen" in welcome["caps"]  # only Wayland takes the capability away
        await phone.send({"t": "screen_watch", "on": True, "tiles": True})
        assert await phone.raw() == ('{"t":"screen_status","available":false,"reason":"connecting to the X server: '
                                     'the connection to the X server broke"}')
        # Nothing is being watched: off has nothing to do and answers nothing.
        await phone.send({"t": "screen_watch", "on": False})
        assert await phone.nothing_for(0.5)
        await phone.send({"t": "ping", "id": 1})
        assert await phone.recv() == {"t": "pong", "id": 1}
        await phone.close()

    run(go())
    home.wait_for_log("screen watch refused: connecting to the X server: the connection to the X server broke")


@pytest.fixture(params=["1920x1080", "3840x2160"])
def screen(request, home, server_factory):
    """A server on an Xvfb of each size with a plain background, and a pen to draw on it."""
    proc, display = start_xvfb(request.param + "x24")
    pen = RootPen(display)
    width, height = map(int, request.param.split("x"))
    pen.fill((0, 0, width, height, 0x102030))
    home.fake("zenity", "exit 0")
    home.recorder("xdg-open")
    s = server_factory("--name", "Desk", extra_env={"DISPLAY": display, "XDG_SESSION_TYPE": "x11"}, real=("sh",))
    s.wait_for_listener()
    s.pen, s.width, s.height = pen, width, height
    yield s
    s.stop()
    pen.close()
    proc.terminate()
    proc.wait()


async def next_tiles(phone, timeout=10):
    """The next tile message, decoded; pointer records and JSON are passed over."""
    return tiles_of(await next_binary(phone, 4, timeout))


async def quiet_tiles(phone, seconds):
    """Waits until no tile message has come for `seconds` (pointer records may)."""
    deadline = time.monotonic() + 20
    last = time.monotonic()
    while time.monotonic() - last < seconds:
        assert time.monotonic() < deadline, "the tile stream never went quiet"
        try:
            m = await phone.raw(seconds - (time.monotonic() - last))
        except asyncio.TimeoutError:
            break
        if isinstance(m, bytes) and m[0] == 4:
            last = time.monotonic()


def test_a_typed_letter_reaches_a_tile_watcher_within_two_rounds(screen):
    fps = 2  # rounds of 500 ms: long next to a round's work, even in a sanitizer build

    async def go():
        phone, _ = await approved_phone(screen)
        await phone.send({"t": "screen_watch", "on": True, "tiles": True, "fps": fps})
        key, width, _, _ = await next_tiles(phone)
        assert key
        scale = screen.width // width
        await quiet_tiles(phone, 1.5)
        # Letters far from each other, each a change of a few dozen pixels in one tile.
        for i, (x, y) in enumerate([(700, 300), (1210, 645), (333, 901)]):
            x, y = x * scale, y * scale
            screen.pen.letter(x, y, 0xF0F0F0 - i)
            drawn = time.monotonic()
            key, _, _, records = await next_tiles(phone)
            took = time.monotonic() - drawn
            assert not key
            assert [(c, r) for c, r, _ in records] == [(x // scale // 128, y // scale // 128)]
            # Two rounds, and a third for a slow machine; the old look at every eighth round took up to eight.
            assert took < 3 / fps, f"the letter at {x},{y} took {took:.2f} s"
        await phone.close()

    run(go())


def test_a_late_joiner_gets_nothing_of_the_stream_before_its_keyframe(screen):
    async def go():
        first, _ = await approved_phone(screen)
        await first.send({"t": "screen_watch", "on": True, "tiles": True, "fps": 30})
        assert (await next_tiles(first))[0]
        stop = asyncio.Event()

        async def keep_changing():  # a small box that changes every few milliseconds: deltas all the time
            i = 0
            while not stop.is_set():
                screen.pen.fill((40 + i % 300, 40, 20, 20, 0x300000 + i * 37 % 0xFFFF))
                i += 1
                await asyncio.sleep(0.005)

        changer = asyncio.create_task(keep_changing())
        try:
            for join in range(5):
                late, _ = await approved_phone(screen, "Late", f"late-{join}")
                await late.send({"t": "screen_watch", "on": True, "tiles": True})
                assert (await late.recv())["t"] == "screen_status"
                key, width, height, records = await next_tiles(late)
                assert key, f"join {join}: a delta came before the keyframe"
                assert (width, height, len(records)) == (1920, 1080, 1)
                await late.close()
        finally:
            stop.set()
            await changer
        await first.close()

    run(go())


def test_every_tile_watcher_hears_of_a_new_size_before_its_keyframe(screen):
    async def go():
        first, _ = await approved_phone(screen)
        await first.send({"t": "screen_watch", "on": True, "tiles": True})
        assert await first.recv() == {"t": "screen_status", "available": True, "width": 1920, "height": 1080}
        assert (await next_tiles(first))[0]
        second, _ = await approved_phone(screen, "Tablet", "dev-2")
        await second.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 960})
        new_size = {"t": "screen_status", "available": True, "width": 960, "height": 540}
        for phone in (first, second):
            announced = False
            deadline = time.monotonic() + 10
            while True:
                assert time.monotonic() < deadline, "no keyframe of the new size"
                m = await phone.raw()
                if isinstance(m, str):
                    announced = announced or json.loads(m) == new_size
                elif m[0] == 4:
                    key, width, height, _ = tiles_of(m)
                    if (width, height) == (960, 540):
                        assert key and announced, "a 960 x 540 keyframe came before its screen_status"
                        break
                    assert (width, height) == (1920, 1080)
        await first.close()
        await second.close()

    run(go())
