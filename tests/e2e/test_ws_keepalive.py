"""The keep-alive counts the phone's silence, not the server's: a server that could not look for a
while (here stopped outright) asks its phones first and closes only those that then stay silent."""
import asyncio
import json
import signal
import time

from raw_ws import RawWs
from stall_probe import pair_with_pin, token_phone
from ws_client import hello, run, served


def link_state(ws):
    """"closed" once the server closed the link, else "open"; what it sent (its pings) is read
    and never answered."""
    ws.sock.setblocking(False)
    while True:
        try:
            data = ws.sock.recv(65536)
        except BlockingIOError:
            return "open"
        except ConnectionResetError:
            return "closed"
        if not data:
            return "closed"


def test_after_a_freeze_a_phone_is_asked_before_it_is_closed(home, server_factory):
    s = served(server_factory, home)

    async def go():
        token = await pair_with_pin(s, "answers", "Answers")
        silent_token = await pair_with_pin(s, "silent", "Silent", 1)
        # It answers pings (the library does) and sends nothing else.
        answers, _ = await token_phone(s.port, "answers", token)
        # Past its welcome it never reads, so it never answers a ping either.
        silent = RawWs(s.port)
        silent.send(hello(device_id="silent", token=silent_token))
        assert silent.recv_json()["t"] == "welcome"
        time.sleep(3)
        # The server cannot look at its phones for 18 s: longer than the 20 s limit of both
        # phones' silence, counted from their last word.
        s.proc.send_signal(signal.SIGSTOP)
        time.sleep(18)
        s.proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        await asyncio.sleep(12)
        await answers.send(json.dumps({"t": "ping", "id": 1}))
        assert json.loads(await asyncio.wait_for(answers.recv(), 5)) == {"t": "pong", "id": 1}
        # The silent one gets its 20 s from the end of the freeze, and not much more.
        assert link_state(silent) == "open", "\n".join(s.lines[-20:])
        while link_state(silent) == "open":
            assert time.monotonic() - resumed < 30, "the silent phone was never closed"
            await asyncio.sleep(0.2)
        closed_after = time.monotonic() - resumed
        await answers.close()
        return closed_after

    closed_after = run(go())
    assert 19 <= closed_after < 30, closed_after
    s.wait_for_line(r"no word from the phone, closing its link")
