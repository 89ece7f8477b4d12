"""Requests of a paired phone and the welcome, against the real binary."""
import json

import pytest

from desk_client import banners, paired_phone, pin_after, run, unpaired_phone

CAPS = ["input", "media", "power", "focus", "macros", "apps", "clipboard"]


def start(home, server_factory, *args, extra_env=None, **kw):
    home.recorder("xdg-open")
    s = server_factory(*args, extra_env=extra_env, **kw)
    s.wait_for_listener()
    return s


@pytest.mark.parametrize("env, args, desktop, caps", [
    ({"XDG_CURRENT_DESKTOP": "ubuntu:GNOME"}, [], ',"desktop":"gnome"', CAPS + ["screen", "screen2"]),
    ({"XDG_CURRENT_DESKTOP": "KDE", "WAYLAND_DISPLAY": "wayland-9"}, ["--allow-shell"], ',"desktop":"kde"',
     CAPS + ["macro_shell"]),
    ({"XDG_CURRENT_DESKTOP": "sway", "WAYLAND_DISPLAY": ""}, [], "", CAPS),
    ({}, ["--allow-shell"], "", CAPS + ["screen", "screen2", "macro_shell"]),
])
def test_welcome_bytes(home, server_factory, env, args, desktop, caps):
    s = start(home, server_factory, "--name", "Desk \"one\"", *args, extra_env=env)

    async def raw_welcome():
        phone = await unpaired_phone(s)
        await phone.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": "dev-1", "device_name": "Pixel"})
        assert (await phone.recv())["t"] == "pair_ok"
        raw = await phone.raw()
        await phone.close()
        return raw

    raw = run(raw_welcome())
    server_id = json.loads(home.config_file.read_text())["server_id"]
    want = ('{"t":"welcome","server_id":"%s","server_name":"Desk \\"one\\"","os":"linux"%s,"ver":"0.1.0",'
            '"focused_app":null,"volume":50,"caps":%s,"mac":null}'
            % (server_id, desktop, json.dumps(caps, separators=(",", ":"))))
    assert raw == want


def test_input_and_dry_run_actions(home, server_factory):
    s = start(home, server_factory)

    async def go():
        pin = pin_after(s, 0)
        before = banners(s)
        phone, _, _ = await paired_phone(s, pin=pin)
        # Input: an id gets an ack, no id gets nothing.
        await phone.send({"t": "click", "btn": "l", "id": 1})
        assert await phone.raw() == '{"t":"ack","id":1}'
        await phone.send({"t": "click", "btn": "r"})
        await phone.send({"t": "button", "btn": "l", "dir": "down"})
        await phone.send({"t": "key_text", "text": "", "id": 2})
        assert await phone.recv() == {"t": "ack", "id": 2}
        await phone.send({"t": "key_combo", "mods": ["nonsense"], "key": "nokey", "id": 3})
        assert await phone.recv() == {"t": "ack", "id": 3}  # the counting backend takes anything
        await phone.send({"t": "move_abs", "x": 1e300, "y": -1e300, "id": 4})
        assert await phone.recv() == {"t": "ack", "id": 4}
        # A second hello and a pair_request are ignored.
        await phone.hello()
        await phone.send({"t": "pair_request", "pin": "0000", "device_id": "d", "device_name": "n"})
        await phone.send({"t": "ping", "id": 5})
        assert await phone.recv() == {"t": "pong", "id": 5}

        # Dry-run volume: ack (with an id) then volume, clamped to 0..100.
        steps = [({"act": "vol_up"}, 56), ({"act": "vol_set", "value": 97}, 97), ({"act": "vol_up"}, 100),
                 ({"act": "vol_set", "value": 3}, 3), ({"act": "vol_down"}, 0), ({"act": "vol_set", "value": 250}, 100),
                 ({"act": "vol_set", "value": -5}, 0), ({"act": "vol_set", "value": 40}, 40), ({"act": "vol_set"}, 40)]
        for i, (fields, level) in enumerate(steps):
            await phone.send({"t": "media", "id": 100 + i, **fields})
            assert await phone.raw() == '{"t":"ack","id":%d}' % (100 + i)
            assert await phone.raw() == '{"t":"volume","value":%d}' % level
        await phone.send({"t": "media", "act": "vol_up"})
        assert await phone.recv() == {"t": "volume", "value": 46}
        # Other media acts and every power act are only logged in dry-run mode.
        await phone.send({"t": "media", "act": "next", "id": 20})
        assert await phone.recv() == {"t": "ack", "id": 20}
        for i, act in enumerate(["shutdown", "logoff", "", "x" * 5000]):
            await phone.send({"t": "power", "act": act, "id": 30 + i})
            assert await phone.recv() == {"t": "ack", "id": 30 + i}
        await phone.send({"t": "power", "act": "restart"})
        await phone.send({"t": "apps_list", "id": 40})
        assert await phone.raw() == '{"t":"apps","apps":[]}'
        assert await phone.raw() == '{"t":"ack","id":40}'
        await phone.send({"t": "clip_set_image", "png_base64": "iVBOR-w0", "id": 41})
        assert await phone.raw() == '{"t":"nack","id":41,"code":"clipboard_image","msg":"invalid base64"}'
        await phone.send({"t": "clip_watch", "on": True, "id": 42})
        assert await phone.recv() == {"t": "ack", "id": 42}
        await phone.close()

        # The next welcome reports the simulated level.
        again = await unpaired_phone(s, device_id="dev-2")
        await again.send({"t": "pair_request", "pin": pin_after(s, before), "device_id": "dev-2",
                          "device_name": "Two"})
        assert (await again.recv())["t"] == "pair_ok"
        assert (await again.recv())["volume"] == 46
        await again.close()

    run(go())
    log = home.wait_for_log("dry-run: power action suppressed act=shutdown", "dry-run: power action suppressed act=restart", "dry-run: media action suppressed act=next", "clipboard subscription device=Pixel watching=true")
    assert "dry-run: power action suppressed act=shutdown" in log
    assert "dry-run: power action suppressed act=restart" in log
    assert "dry-run: media action suppressed act=next" in log
    assert "clipboard subscription device=Pixel watching=true" in log


def test_screen_watch_refused_under_wayland(home, server_factory):
    s = start(home, server_factory, extra_env={"WAYLAND_DISPLAY": "wayland-0"})

    async def go():
        phone, _, _ = await paired_phone(s)
        await phone.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 100})
        assert await phone.raw() == (
            '{"t":"screen_status","available":false,"reason":"this desktop runs Wayland, and Wayland does not let '
            'applications read the screen the way X11 does, screen view is not available here yet"}')
        # Off while not watching: no reply.
        await phone.send({"t": "screen_watch", "on": False})
        assert await phone.nothing_for(0.5)
        await phone.close()

    run(go())
