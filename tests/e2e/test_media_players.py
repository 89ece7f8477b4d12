"""Media commands of a phone reach MPRIS players on a private session bus, also beside a hung player."""
import subprocess
import time

import pytest

from desk_client import paired_phone, run
from harness import SOURCE
from private_bus import PrivateBus

PLAYER = SOURCE / "tests" / "linux" / "clip_mpris_player.py"


@pytest.fixture
def session_bus(home):
    bus = PrivateBus(home.root)
    address = bus.address
    players = []

    def player(name, status, calls, hang=""):
        p = subprocess.Popen(["/usr/bin/python3", str(PLAYER), name, status, str(calls), hang],
                             env={"DBUS_SESSION_BUS_ADDRESS": address, "PATH": "/usr/bin:/bin"},
                             stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        players.append(p)

    yield address, player
    for p in players:
        p.kill()
        p.wait()
    bus.stop()


def test_a_hung_player_does_not_hold_the_command(home, server_factory, session_bus):
    address, player = session_bus
    calls = home.root / "calls"
    player("stuck", "Playing", calls, hang="all")
    player("fine", "Paused", calls)
    home.recorder("xdg-open")
    s = server_factory(dry_run=False, extra_env={"DBUS_SESSION_BUS_ADDRESS": address})
    s.wait_for_listener()

    async def go():
        phone, _, _ = await paired_phone(s)
        start = time.monotonic()
        await phone.send({"t": "media", "act": "next", "id": 1})
        reply = await phone.recv(timeout=30)
        took = time.monotonic() - start
        await phone.close()
        return reply, took

    reply, took = run(go())
    assert reply == {"t": "ack", "id": 1}
    # Well inside D-Bus's default wait of 25 s, which a hung player used to cost.
    assert took < 12
    assert calls.read_text() == "fine Next\n"
    home.wait_for_log("media: org.mpris.MediaPlayer2.stuck did not answer within 2 s, skipped",
                      "media: Next sent to org.mpris.MediaPlayer2.fine")
