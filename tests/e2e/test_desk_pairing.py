"""PIN pairing and what a phone may do before it: the real binary and a real WebSocket client."""
import asyncio
import time

from desk_client import Phone, banners, paired_phone, pin_after, run, unpaired_phone


def start(home, server_factory, *args, **kw):
    home.recorder("xdg-open")  # the pairing page opener, never a real browser
    s = server_factory(*args, **kw)
    s.wait_for_listener()
    return s


def test_before_pairing_only_ping_and_pair_request(home, server_factory):
    s = start(home, server_factory)

    async def go():
        phone = await unpaired_phone(s)
        await phone.send({"t": "ping", "id": 7})
        assert await phone.raw() == '{"t":"pong","id":7}'
        for msg in ({"t": "clip_get", "id": 1}, {"t": "click", "btn": "l", "id": 2}, {"t": "hello", "proto": 1,
                    "device_id": "x", "device_name": "y"}, {"t": "power", "act": "shutdown", "id": 3},
                    {"t": "macro_run", "id": 4, "steps": [{"k": "shell", "cmd": "touch /tmp/x"}]}):
            await phone.send(msg)
            assert await phone.raw() == '{"t":"error","code":"unauthorized","msg":"pair first"}', msg
        # Binary pointer records are dropped without a reply before pairing.
        await phone.ws.send(bytes([1, 5, 0, 5, 0]))
        await phone.send({"t": "ping", "id": 8})
        assert await phone.recv() == {"t": "pong", "id": 8}
        await phone.close()

    run(go())
    assert "dry-run: power action suppressed" not in home.log_text()


def test_pin_pairs_and_the_banner_shows_the_next_pin(home, server_factory):
    s = start(home, server_factory, "--name", "Desk")

    async def go():
        pin = pin_after(s, 0)
        before = banners(s)
        phone, ok, welcome = await paired_phone(s, name="Pixel 8", pin=pin)
        assert len(ok["token"]) > 16
        assert welcome["server_name"] == "Desk"
        pin_after(s, before)  # a new banner with the next PIN
        # The phone is authenticated now: requests are served.
        await phone.send({"t": "click", "btn": "l", "id": 5})
        assert await phone.recv() == {"t": "ack", "id": 5}
        await phone.close()
        # The token pairs the next connection at once.
        again = await Phone.connect(s)
        await again.hello("Pixel 8", "dev-1", token=ok["token"])
        assert (await again.recv())["t"] == "welcome"
        await again.close()

    run(go())
    home.wait_for_log("paired device=Pixel 8")
    assert '"name": "Pixel 8"' in home.config_file.read_text()


def test_wrong_pins_lock_out_then_cool_down(home, server_factory):
    s = start(home, server_factory)
    pin = pin_after(s, 0)
    wrong = "0000" if pin != "0000" else "1111"

    async def go():
        phone = await unpaired_phone(s)
        for left in (4, 3, 2, 1):
            await phone.send({"t": "pair_request", "pin": wrong, "device_id": "dev-1", "device_name": "Pixel"})
            assert await phone.raw() == '{"t":"pair_fail","reason":"wrong_pin","attempts_left":%d}' % left
        before = banners(s)
        await phone.send({"t": "pair_request", "pin": wrong, "device_id": "dev-1", "device_name": "Pixel"})
        assert await phone.raw() == '{"t":"pair_fail","reason":"locked_out","attempts_left":0}'
        assert await phone.closed()
        locked_at = time.monotonic()
        new_pin = pin_after(s, before)

        # During the cool-down even the new PIN is refused, and the try is not counted.
        phone = await unpaired_phone(s)
        await phone.send({"t": "pair_request", "pin": new_pin, "device_id": "dev-1", "device_name": "Pixel"})
        assert await phone.raw() == '{"t":"pair_fail","reason":"locked_out","attempts_left":0}'
        assert await phone.closed()
        assert banners(s) == before + 1  # the PIN was not replaced again

        # After it the new PIN pairs.
        phone = await unpaired_phone(s)
        await asyncio.sleep(max(0.0, 31 - (time.monotonic() - locked_at)))
        await phone.send({"t": "pair_request", "pin": new_pin, "device_id": "dev-1", "device_name": "Pixel"})
        assert (await phone.recv())["t"] == "pair_ok"
        assert (await phone.recv())["t"] == "welcome"
        await phone.close()

    run(go())
    log = home.wait_for_log("pairing locked out; PIN rotated", "pair requests refused for 30 s")
    assert log.count("pairing locked out; PIN rotated") == 1
    assert log.count("pair requests refused for 30 s") == 1



def test_a_pairing_whose_save_fails_prints_the_new_pin(home, server_factory):
    s = start(home, server_factory)
    (home.config_file.parent / "config.json.tmp").mkdir()  # every save fails from here on
    pin = pin_after(s, 0)

    async def go():
        phone = await unpaired_phone(s)
        await phone.send({"t": "pair_request", "pin": pin, "device_id": "dev-1", "device_name": "Pixel"})
        assert await phone.recv() == {"t": "error", "code": "persist", "msg": "could not save pairing"}
        await phone.close()

    run(go())
    # The PIN was used up all the same: a new banner shows the one that works now.
    pin_after(s, 1)
