"""PIN pairing with a guesser on the network: the guesser slows itself, not the person at the computer."""
import asyncio
import socket
import time

from desk_client import Phone, banners, pin_after, run, unpaired_phone

WRONG = "99999"  # never a four-digit PIN


def start(home, server_factory):
    home.recorder("xdg-open")
    s = server_factory()
    s.wait_for_listener()
    return s


async def from_address(server, address, device_id):
    """An unpaired phone past its opening, connecting from `address` (any of 127/8 on lo)."""
    phone = await Phone.connect(server, local=address)
    await phone.hello("Guesser", device_id)
    assert (await phone.recv())["t"] == "approval_pending"
    assert (await phone.recv(timeout=15))["t"] == "pair_required"
    return phone


async def guess(phone, pin=WRONG):
    await phone.send({"t": "pair_request", "pin": pin, "device_id": "g", "device_name": "Guesser"})
    return await phone.raw()


LOCKED = '{"t":"pair_fail","reason":"locked_out","attempts_left":0}'


def test_a_guesser_is_cooled_down_while_another_address_pairs(home, server_factory):
    s = start(home, server_factory)

    async def go():
        pin_after(s, 0)  # the start-up banner is in, so that `banners` counts it
        guesser = await from_address(s, "127.0.0.2", "g-1")
        for left in (4, 3, 2, 1):
            assert await guess(guesser) == f'{{"t":"pair_fail","reason":"wrong_pin","attempts_left":{left}}}'
        before = banners(s)
        assert await guess(guesser) == LOCKED
        await guesser.close()
        # The lock-out replaced the PIN; the banner that shows the new one comes after the reply.
        shown = await asyncio.to_thread(pin_after, s, before)
        # The guesser, back at once with the PIN now shown, is refused without a check...
        again = await from_address(s, "127.0.0.2", "g-2")
        assert await guess(again, shown) == LOCKED
        await again.close()
        # ...while the person at the computer pairs with it.
        user = await unpaired_phone(s, device_id="dev-user")
        await user.send({"t": "pair_request", "pin": shown, "device_id": "dev-user", "device_name": "Pixel"})
        assert (await user.recv())["t"] == "pair_ok"
        await user.close()

    run(go())
    home.wait_for_log("pair requests refused for 30 s after repeated wrong PINs peer=127.0.0.2")


def test_a_burst_of_parallel_guesses_gets_only_its_five_checks(home, server_factory):
    s = start(home, server_factory)

    async def go():
        # As many as one address may hold open before their welcome.
        phones = await asyncio.gather(*[from_address(s, "127.0.0.3", f"b-{i}") for i in range(8)])
        replies = await asyncio.gather(*[guess(p) for p in phones])
        for p in phones:
            await p.close()
        return replies

    replies = run(go())
    assert sum('"wrong_pin"' in r for r in replies) == 4, replies
    assert sum(r == LOCKED for r in replies) == 4


def test_twenty_checks_a_minute_pause_pin_pairing_and_the_banner_and_page_say_so(home, server_factory):
    s = start(home, server_factory)

    async def go():
        for n in range(4):  # four guessers of five tries each use up the minute
            g = await from_address(s, f"127.0.0.{10 + n}", f"p-{n}")
            for _ in range(4):
                assert '"wrong_pin"' in await guess(g)
            assert await guess(g) == LOCKED
            await g.close()
        # The PIN that the start-up banner and the four lock-outs' banners left.
        pin = await asyncio.to_thread(pin_after, s, 4)
        user = await unpaired_phone(s, device_id="dev-user")
        await user.send({"t": "pair_request", "pin": pin, "device_id": "dev-user", "device_name": "Pixel"})
        assert await user.raw() == LOCKED
        await user.close()

    run(go())
    s.wait_for_line(r"^  PIN pairing is paused for \d+ s, until \d\d:\d\d:\d\d: too many PINs were tried")
    home.wait_for_log("PIN pairing paused for")
    with socket.create_connection(("127.0.0.1", s.port + 1), timeout=5) as c:
        c.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{s.port + 1}\r\n\r\n".encode())
        page = b""
        while chunk := c.recv(65536):
            page += chunk
    assert b"PIN pairing is paused for another " in page


def test_while_pin_pairing_is_paused_a_paired_phone_and_an_approved_one_still_get_in(home, server_factory):
    home.recorder("xdg-open")
    # The person at the computer allows the owner's new phone; no dialog can be shown for the others.
    home.fake("zenity", 'case "$*" in *Owner*) exit 0;; esac; exit 5')
    s = server_factory(extra_env={"DISPLAY": ":99"}, real=("sh",))
    s.wait_for_listener()

    async def go():
        phone = await unpaired_phone(s, device_id="dev-paired")
        await phone.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": "dev-paired", "device_name": "P"})
        token = (await phone.recv())["token"]
        await phone.close()
        for n in range(4):
            g = await from_address(s, f"127.0.0.{10 + n}", f"p-{n}")
            for _ in range(5):
                await guess(g)
            await g.close()
        late = await from_address(s, "127.0.0.20", "late")
        # After the start-up banner, the pairing's and the four lock-outs': the right PIN, and paused
        # it is not even checked.
        assert await guess(late, await asyncio.to_thread(pin_after, s, 5)) == LOCKED
        await late.close()
        paired = await Phone.connect(s)
        await paired.hello("P", "dev-paired", token=token)
        assert (await paired.recv())["t"] == "welcome"
        await paired.close()
        owner = await Phone.connect(s)
        await owner.hello("Owner", "dev-owner")
        assert [(await owner.recv(timeout=10))["t"] for _ in range(3)] == ["approval_pending", "pair_ok", "welcome"]
        await owner.close()

    run(go())
    home.wait_for_log("PIN pairing paused for 60 s")


def test_the_pairing_page_opens_once_however_many_unknown_phones_arrive(home, server_factory):
    calls = home.recorder("xdg-open")
    s = server_factory(extra_env={"DISPLAY": ":99"})
    s.wait_for_listener()

    async def go():
        phones = await asyncio.gather(*[from_address(s, f"127.0.0.{20 + i % 3}", f"u-{i}") for i in range(12)])
        for p in phones:
            await p.close()

    run(go())
    # Every phone has had its pair_required, so every choice to open is made; the opener runs behind.
    deadline = time.monotonic() + 10
    while not (calls.exists() and calls.read_text().endswith("--\n")):
        assert time.monotonic() < deadline, "the page was never opened"
        time.sleep(0.05)
    assert calls.read_text().splitlines() == [f"http://127.0.0.1:{s.port + 1}/", "--"]
