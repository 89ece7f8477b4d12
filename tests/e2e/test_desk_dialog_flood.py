"""Many unknown phones at once: one dialog on the desktop, and no hanging program holds up the server."""
import asyncio
import re
import time

from desk_client import Phone, pin_after, run, unpaired_phone
from page_common import raw_request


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
    s = server_factory(extra_env={"DISPLAY": ":99"}, real=("sh",))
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
        # The dialog is gone: the next phone from another address gets one of its own.
        later = await Phone.connect(s, local="127.0.0.2")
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
        await phone.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": "dev-known",
                          "device_name": "Pixel"})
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


async def dialog_then(s, name, local, timeout=10):
    """A new phone's hello: the message after `approval_pending`, and how long it took."""
    phone = await Phone.connect(s, local)
    await phone.hello(name, f"dev-{name}-{local}")
    assert (await phone.recv())["t"] == "approval_pending"
    t0 = time.monotonic()
    after = await phone.recv(timeout=timeout)
    return phone, after, time.monotonic() - t0


def test_a_hello_flood_from_one_address_leaves_the_owner_the_next_dialog(home, server_factory):
    # Only the owner's phone is allowed; every other dialog is denied after a second.
    s, dialogs = start(home, server_factory, zenity='case "$*" in *Owner*) exit 0;; esac; sleep 1; exit 1')

    async def stranger():
        phone, reply, _ = await dialog_then(s, "Stranger", "127.0.0.2")
        await phone.close()
        return reply

    async def go():
        stop = asyncio.Event()
        flood = []

        async def flooder():
            while not stop.is_set():
                flood.append(asyncio.create_task(stranger()))
                await asyncio.sleep(0.05)

        running = asyncio.create_task(flooder())
        while not flood or not flood[0].done():
            await asyncio.sleep(0.05)
        assert flood[0].result()["reason"] == "denied"
        # The first flood dialog is answered: the owner's phone on another address is asked next.
        owner, reply, _ = await dialog_then(s, "Owner", "127.0.0.1")
        assert reply["t"] == "pair_ok"
        assert (await owner.recv())["t"] == "welcome"
        await owner.close()
        await asyncio.sleep(0.5)  # the flood goes on, each phone straight to the PIN
        stop.set()
        await running
        return [t["t"] for t in await asyncio.gather(*flood[1:])]

    rest = run(go())
    assert len(rest) >= 10 and set(rest) == {"pair_required"}, rest
    assert dialogs.read_text().count("--") == 2
    home.wait_for_log("no dialog for this address for another ")


def test_three_refused_dialogs_pause_them_for_everyone_while_the_pin_works(home, server_factory):
    s, dialogs = start(home, server_factory, zenity="exit 1")

    async def go():
        for n in (2, 3, 4):
            phone, reply, _ = await dialog_then(s, "Stranger", f"127.0.0.{n}")
            assert reply["reason"] == "denied"
            await phone.close()
        phone, reply, took = await dialog_then(s, "Owner", "127.0.0.5")
        assert reply["t"] == "pair_required"
        await phone.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": "dev-owner",
                          "device_name": "Owner"})
        assert (await phone.recv())["t"] == "pair_ok"
        await phone.close()
        return took

    assert run(go()) < 2
    assert dialogs.read_text().count("--") == 3
    s.wait_for_line(r"^  Approval dialogs are paused for \d+ s, until \d\d:\d\d:\d\d: too many were denied")
    home.wait_for_log("approval dialogs paused for 600 s: 3 were denied or went unanswered within 10 minutes; "
                      "the PIN still works", "approval dialogs are paused for another ")
    # The pairing page says so too, while it lasts.
    page = raw_request(s.port + 1, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{s.port + 1}\r\n\r\n".encode()).decode()
    assert re.search(r'<div class="paused">Approval dialogs are paused for another \d+ s: too many were denied or '
                     r'unanswered\. The PIN still works\.</div>', page), page[-3000:]
