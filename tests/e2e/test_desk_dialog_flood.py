"""Many unknown phones at once: one dialog on the desktop, and no hanging program holds up the server."""
import asyncio
import time

from desk_client import Phone, last_pin, run, unpaired_phone


def start(home, server_factory, zenity=None, opener=None):
    calls = home.bin / "zenity.calls"
    if zenity is not None:
        home.fake("zenity", f"""
            printf '%s\\n' '--' >> '{calls}'
            {zenity}
        """)
    if opener is None:
        home.recorder("xdg-open")
    else:
        home.fake("xdg-open", opener)
    (home.bin / "sh").symlink_to("/bin/sh")
    (home.bin / "sleep").symlink_to("/bin/sleep")
    s = server_factory(extra_env={"DISPLAY": ":99"}, system_path=False)
    s.wait_for_listener()
    return s, calls


def test_a_phone_arriving_while_a_dialog_is_up_takes_the_pin_road_without_a_second_dialog(home, server_factory):
    s, dialogs = start(home, server_factory, zenity="sleep 4; exit 1")

    async def go():
        first = await Phone.connect(s)
        await first.hello("First", "dev-first")
        assert (await first.recv())["t"] == "approval_pending"
        deadline = time.monotonic() + 10
        while not dialogs.exists() and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        # While that dialog is up, others are asked for the PIN at once.
        others = []
        for n in range(5):
            phone = await Phone.connect(s)
            await phone.hello("Other", f"dev-other-{n}")
            assert (await phone.recv())["t"] == "approval_pending"
            assert (await phone.recv(timeout=3))["t"] == "pair_required"
            others.append(phone)
        assert (await first.recv(timeout=10))["reason"] == "denied"
        assert (await first.recv())["t"] == "pair_required"
        # The dialog is gone: the next phone gets one of its own.
        later = await Phone.connect(s)
        await later.hello("Later", "dev-later")
        assert (await later.recv())["t"] == "approval_pending"
        assert (await later.recv(timeout=10))["reason"] == "denied"
        for p in [first, later, *others]:
            await p.close()

    run(go())
    assert dialogs.read_text().count("--") == 2
    assert not (home.bin / "xdg-open.calls").exists()  # nobody left the dialog unanswered
    home.wait_for_log("a dialog for another phone is up; PIN it is device=Other")


def test_openers_that_hang_do_not_hold_up_a_known_phone(home, server_factory):
    s, _ = start(home, server_factory, opener="exec /bin/sleep 60")

    async def go():
        phone = await unpaired_phone(s, device_id="dev-known")
        await phone.send({"t": "pair_request", "pin": last_pin(s), "device_id": "dev-known", "device_name": "Pixel"})
        token = (await phone.recv())["token"]
        await phone.close()
        # Eight unknown phones while the opener hangs, then the known phone again.
        strangers = await asyncio.gather(*[unpaired_phone(s, device_id=f"dev-{n}") for n in range(8)])
        t0 = time.monotonic()
        known = await Phone.connect(s)
        await known.hello("Pixel", "dev-known", token=token)
        assert (await known.recv(timeout=10))["t"] == "welcome"
        took = time.monotonic() - t0
        for p in [known, *strangers]:
            await p.close()
        return took

    assert run(go()) < 5
