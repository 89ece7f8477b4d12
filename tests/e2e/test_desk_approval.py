"""The approval dialog at the computer, with a fake zenity on PATH, against the real binary."""
import time

from desk_client import Phone, pin_after, run

PROMPT_LINES = ["Pixel wants to control Desk.", "", "Allow it to move the cursor and type here?"]
ZENITY_ARGS = ["--question", "--title=Kestrown", "--ok-label=Allow", "--cancel-label=Deny", "--no-markup",
               "--text"] + PROMPT_LINES + ["--"]


def fake_zenity(home, zenity):
    home.fake("zenity", f"""
        for a in "$@"; do printf '%s\\n' "$a"; done >> '{home.bin / "zenity.calls"}'
        printf '%s\\n' '--' >> '{home.bin / "zenity.calls"}'
        {zenity}
    """)


def start(home, server_factory, zenity=None, display=":99"):
    opener = home.recorder("xdg-open")
    if zenity is not None:
        fake_zenity(home, zenity)
    # Only the fake programs and sh: no real dialog program can be found.
    s = server_factory("--name", "Desk", extra_env={"DISPLAY": display}, real=("sh",))
    s.wait_for_listener()
    return s, opener


async def opening(s, name="\"Pixel\"\n", local=None):
    phone = await Phone.connect(s, local)
    await phone.hello(name)
    assert await phone.raw() == '{"t":"approval_pending","server_name":"Desk"}'
    return phone


def test_allow(home, server_factory):
    s, opener = start(home, server_factory, "exit 0")

    async def go():
        phone = await opening(s)
        ok = await phone.recv(timeout=10)
        assert ok["t"] == "pair_ok"
        assert (await phone.recv())["t"] == "welcome"
        await phone.send({"t": "ping", "id": 1})
        assert await phone.recv() == {"t": "pong", "id": 1}
        await phone.close()

    run(go())
    assert (home.bin / "zenity.calls").read_text().splitlines() == ZENITY_ARGS
    assert not opener.exists()
    home.wait_for_log("approved at the computer")


def test_deny_then_pin(home, server_factory):
    s, opener = start(home, server_factory, "exit 1")

    async def go():
        phone = await opening(s)
        assert await phone.raw(timeout=10) == '{"t":"pair_fail","reason":"denied","attempts_left":5}'
        required = await phone.recv()
        assert required["t"] == "pair_required" and len(required["server_id"]) == 36
        await phone.close()

    run(go())
    assert not opener.exists()
    home.wait_for_log("denied at the computer")


def test_no_dialog_program(home, server_factory):
    s, opener = start(home, server_factory)

    async def go():
        phone = await opening(s)
        t0 = time.monotonic()
        assert (await phone.recv(timeout=10))["t"] == "pair_required"
        assert time.monotonic() - t0 < 10
        await phone.close()

    run(go())
    assert opener.exists()  # the pairing page was opened
    home.wait_for_log("no zenity or kdialog to ask with")


def test_nobody_answers_within_45_seconds(home, server_factory):
    s, opener = start(home, server_factory, "exec /bin/sleep 120")

    async def go():
        phone = await opening(s)
        t0 = time.monotonic()
        assert await phone.nothing_for(40)
        assert (await phone.recv(timeout=15))["t"] == "pair_required"
        assert 44 <= time.monotonic() - t0 < 55
        await phone.close()

    run(go())
    assert opener.exists()
    home.wait_for_log("nobody answered the dialog in 45s; the PIN takes over")


def test_a_denied_address_goes_straight_to_the_pin(home, server_factory):
    s, opener = start(home, server_factory, "exit 1")

    async def go():
        first = await opening(s, local="127.0.0.2")
        assert (await first.recv(timeout=10))["reason"] == "denied"
        assert (await first.recv())["t"] == "pair_required"
        # The next phone from that address is not shown a dialog, and its PIN works.
        again = await opening(s, local="127.0.0.2")
        t0 = time.monotonic()
        assert (await again.recv(timeout=5))["t"] == "pair_required"
        took = time.monotonic() - t0
        await again.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": "dev-2", "device_name": "Pixel"})
        assert (await again.recv())["t"] == "pair_ok"
        # Another address is still asked.
        other = await opening(s, local="127.0.0.3")
        assert (await other.recv(timeout=10))["reason"] == "denied"
        for p in (first, again, other):
            await p.close()
        return took

    assert run(go()) < 2
    assert (home.bin / "zenity.calls").read_text().count("--question") == 2
    assert not opener.exists()  # no page for a phone that was never shown a dialog
    home.wait_for_log("no dialog for this address for another ")


# What zenity does when DISPLAY names no X server: one line on standard error, exit 1 as for Deny.
NO_DISPLAY = "echo '(zenity:4242): Gtk-WARNING **: 12:00:00.000: cannot open display: :299' >&2; exit 1"


def test_a_dialog_that_cannot_reach_the_display_is_no_deny_and_rests_nobody(home, server_factory):
    s, opener = start(home, server_factory, NO_DISPLAY, display=":299")

    async def go():
        # More than the three refusals that would pause dialogs for everyone, one address twice.
        for local in ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.2"):
            phone = await opening(s, local=local)
            assert (await phone.recv(timeout=10))["t"] == "pair_required", local
            await phone.close()
        # A real Deny still counts: three of them pause the dialogs.
        fake_zenity(home, "exit 1")
        for local in ("127.0.0.6", "127.0.0.7", "127.0.0.8"):
            phone = await opening(s, local=local)
            assert await phone.raw(timeout=10) == '{"t":"pair_fail","reason":"denied","attempts_left":5}', local
            assert (await phone.recv())["t"] == "pair_required"
            await phone.close()

    run(go())
    assert (home.bin / "zenity.calls").read_text().count("--question") == 8
    assert opener.exists()  # the pairing page, as for no dialog program
    # The log file is written behind the console: the last line first.
    home.wait_for_log("approval dialogs paused for 600 s: 3 were denied or went unanswered within 10 minutes")
    # The pause is logged before the third phone's "denied", which may still be in the queue.
    deadline = time.monotonic() + 10
    while (log := home.log_text()).count("denied at the computer") < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert log.count("the dialog could not be shown (exit status: 1: cannot open display: :299); falling back to the PIN") == 5
    assert log.count("denied at the computer") == 3
    assert "no dialog for this address" not in log
