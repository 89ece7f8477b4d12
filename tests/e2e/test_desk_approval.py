"""The approval dialog at the computer, with a fake zenity on PATH, against the real binary."""
import os
import time

import pytest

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


def wait_for(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.05)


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
    wait_for(opener)  # the pairing page was opened, behind the phone's back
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
    wait_for(opener)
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
    wait_for(opener)  # the pairing page, as for no dialog program
    # The log file is written behind the console: the last line first.
    home.wait_for_log("approval dialogs paused for 600 s: 3 were denied or went unanswered within 10 minutes")
    # The pause is logged before the third phone's "denied", which may still be in the queue.
    deadline = time.monotonic() + 10
    while (log := home.log_text()).count("denied at the computer") < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert log.count("the dialog could not be shown (exit status: 1: cannot open display: :299); falling back to the PIN") == 5
    assert log.count("denied at the computer") == 3
    assert "no dialog for this address" not in log


class TerminalServer:
    """The server with a pseudo-terminal as its controlling terminal and its three streams, as
    when someone starts it by hand; `text()` is everything that reached that terminal."""

    def __init__(self, home, extra_env):
        import fcntl
        import pty
        import subprocess
        import termios
        import threading

        from harness import BIN, free_port

        self.port = free_port(pair=True)
        master, slave = pty.openpty()
        self._master = master
        self._out = b""
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            [BIN, "--serve", "--port", str(self.port), "--dry-run", "--name", "Desk"],
            env=home.env(extra_env, real=("sh",)), stdin=slave, stdout=slave, stderr=slave,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:  # EIO once the last holder of the terminal is gone
                return
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    def text(self):
        with self._lock:
            return self._out.decode(errors="replace")

    def wait_for_listener(self):
        from harness import port_opens

        if not port_opens(self.port, 15):
            raise AssertionError("the WebSocket port never opened:\n" + self.text())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self._master)


def text_browser_opener(home):
    """An opener that acts as a text browser does: it writes to /dev/tty and to its standard
    output, reads its standard input, and stays a while; it notes what it could reach."""
    notes = home.bin / "opener.notes"
    home.fake("xdg-open", f"""
        if (printf 'BROWSER-ON-TTY\\n' > /dev/tty) 2>/dev/null; then echo tty >> '{notes}'; else echo no-tty >> '{notes}'; fi
        readlink /proc/self/fd/0 >> '{notes}'
        if read -r line; then echo "read: $line" >> '{notes}'; else echo eof >> '{notes}'; fi
        echo BROWSER-ON-STDOUT
        echo BROWSER-ON-STDERR >&2
        sleep 3
        echo done >> '{notes}'
    """)
    return notes


@pytest.mark.parametrize("display", [":99", None])
def test_the_servers_own_opener_never_takes_its_terminal_nor_holds_up_the_phone(home, display):
    notes = text_browser_opener(home)
    s = TerminalServer(home, {"DISPLAY": display})
    try:
        s.wait_for_listener()

        async def go():
            phone = await opening(s)
            t0 = time.monotonic()
            assert (await phone.recv(timeout=10))["t"] == "pair_required"
            took = time.monotonic() - t0
            await phone.close()
            return took

        assert run(go()) < 1
        if display:
            deadline = time.monotonic() + 15
            while not (notes.exists() and "done" in notes.read_text()) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert notes.read_text().splitlines() == ["no-tty", "/dev/null", "eof", "done"]
        else:
            home.wait_for_log("no graphical session to show the pairing page in; the PIN is above")
            assert not notes.exists()
        # The banner is the terminal's, and nothing of the opener is on it.
        terminal = s.text()
        assert "Pairing PIN:" in terminal
        assert "BROWSER" not in terminal
    finally:
        s.stop()
