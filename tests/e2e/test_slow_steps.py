"""One phone's slow step holds up nobody else: the server on one CPU (one I/O thread) goes on
answering another phone, welcoming a new one and serving the pairing page; the slow phone's own
clipboard step runs beside its session, so its ping behind the step is answered at once."""
import asyncio
import base64
import json
import subprocess
import sys
import time

import pytest

from desk_client import run
from stall_probe import measure, one_cpu, pair_with_pin, probe_tokens, request_then_ping, token_phone
from test_clipboard import display, png  # noqa: F401 (display is a fixture)

# A stand-in for xclip that serves $HOME/clip (text) and $HOME/clip.png, after sleeping as
# $HOME/slow says for the call's target: lines such as "TARGETS 2", "UTF8_STRING 60",
# "image/png 60", "write 2". A call the server gives up on (after 5 s) is killed.
XCLIP = r"""
key=write target=
prev=
for a in "$@"; do [ "$prev" = -t ] && target=$a; prev=$a; done
case "$*" in *-o*) key=$target;; esac
file="$HOME/clip"
[ "$target" = image/png ] && file="$HOME/clip.png"
delay=$(awk -v k="$key" '$1 == k {print $2}' "$HOME/slow" 2>/dev/null)
[ -n "$delay" ] && sleep "$delay"
case "$key" in
  TARGETS) echo UTF8_STRING; [ -f "$HOME/clip.png" ] && echo image/png; exit 0;;
  write) [ -f "$HOME/taken-back" ] && exec cat >/dev/null; exec cat > "$file";;
  *) [ -f "$file" ] && exec cat "$file"; exit 1;;
esac
"""

SMALL_PNG = png(8, 8, False)
NO_TEXT = {"t": "clipboard", "concealed": False}


def text(t):
    return {"t": "clipboard", "text": t, "concealed": False}


def ack(i):
    return {"t": "ack", "id": i}


async def slow_phone(server):
    """A paired phone of its own for the slow step, past its welcome: the pairing after the probes'."""
    token = await pair_with_pin(server, "slow-phone", "Slow", 2)
    ws, _ = await token_phone(server.port, "slow-phone", token)
    return ws


async def measure_request(server, tokens, phone, request):
    """The figures while `phone` asks `request`; their outcome, the replies to it. Its ping sent
    right behind is not held up by the step."""
    figures = await measure(server, lambda: request_then_ping(phone, request, answered=True), tokens)
    assert figures.outcome.ponged, figures.outcome
    assert figures.outcome.pong_after <= 0.3, figures.outcome
    figures.outcome = figures.outcome.messages
    return figures


def pinned_server(server_factory, home, extra_env=None):
    home.fake("xclip", XCLIP)
    s = server_factory(cpu=one_cpu(), extra_env={"KESTROWN_LOG": "debug", **(extra_env or {})}, real=("which",))
    s.wait_for_listener()
    return s


# (name, what $HOME/slow says, files on the clipboard, the request, its replies, at least this many seconds)
STEPS = [
    ("clip_get, each helper call 2 s", "TARGETS 2\nUTF8_STRING 2\nimage/png 2\n", {"clip": b"before"},
     {"t": "clip_get", "id": 1}, [text("before"), ack(1)], 6),
    # One read's bound, not two: after the text's targets timed out, the image's fail at once. The
    # read may be the watcher's, begun up to one round (700 ms) before.
    ("clip_get, the owner never answers", "TARGETS 60\nimage/png 60\n", {"clip": b"before"},
     {"t": "clip_get", "id": 2}, [NO_TEXT, ack(2)], 4),
    ("clip_get, a big image to scale down", "", {"clip.png": None},
     {"t": "clip_get", "id": 3}, None, 0),
    ("clip_set, the writer takes 2 s, each read back 1 s", "write 2\nTARGETS 1\nUTF8_STRING 1\n", {},
     {"t": "clip_set", "text": "from the phone", "id": 4}, [ack(4)], 4),
    ("clip_set, the clipboard takes it back", "TARGETS 0.2\n", {"taken-back": b""},
     {"t": "clip_set", "text": "lost", "id": 5},
     [{"t": "nack", "id": 5, "code": "clipboard", "msg": "the clipboard did not serve the new content within 1000 ms"}],
     1),
    ("clip_set_image, the writer takes 3 s", "write 3\n", {},
     {"t": "clip_set_image", "png_base64": base64.b64encode(SMALL_PNG).decode(), "id": 6}, [ack(6)], 3),
]


@pytest.mark.parametrize("name,slow,files,request_,replies,at_least", STEPS, ids=[s[0] for s in STEPS])
def test_a_slow_clipboard_step_holds_up_only_its_own_phone(home, server_factory, name, slow, files, request_,
                                                           replies, at_least):
    s = pinned_server(server_factory, home)
    big = None
    for file, data in files.items():
        if data is None:
            big = data = png(3000, 2000, True)
        (home.path / file).write_bytes(data)

    async def go():
        tokens = await probe_tokens(s)
        phone = await slow_phone(s)
        (home.path / "slow").write_text(slow)
        figures = await measure_request(s, tokens, phone, request_)
        await phone.close()
        return figures

    figures = run(go())
    print(name, figures)
    if replies is not None:
        assert figures.outcome == replies, figures.outcome
    else:
        # The phone gets the image scaled down to 1400 px wide.
        assert [m["t"] for m in figures.outcome] == ["clipboard", "ack"]
        scaled = base64.b64decode(figures.outcome[0]["png_base64"])
        assert scaled[:8] == big[:8] and int.from_bytes(scaled[16:20], "big") == 1400
    assert figures.step >= at_least, figures
    figures.assert_unhindered()
    if request_["t"] == "clip_set_image":
        home.wait_for_log(f"image placed on the clipboard bytes={len(SMALL_PNG)}")


# A selection owner that never answers: it takes the CLIPBOARD and then only reads its events.
HUNG_OWNER = r"""
import sys
from Xlib import X, Xatom, display
d = display.Display(sys.argv[1])
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
w.set_selection_owner(d.intern_atom("CLIPBOARD"), X.CurrentTime)
d.sync()
print("owner", flush=True)
while True:
    d.next_event()
"""


def test_a_hung_clipboard_owner_holds_up_only_the_phone_that_asks(home, server_factory, display):
    owner = subprocess.Popen([sys.executable, "-c", HUNG_OWNER, display], stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().strip() == "owner"
        s = server_factory(cpu=one_cpu(), extra_env={"DISPLAY": display}, real=("which", "xclip"))
        s.wait_for_listener()

        async def go():
            tokens = await probe_tokens(s)
            phone = await slow_phone(s)
            figures = await measure_request(s, tokens, phone, {"t": "clip_get", "id": 1})
            await phone.close()
            return figures

        figures = run(go())
        print(figures)
        # The targets are given up after 5 s, and the image's are not asked for again so soon.
        # The phone shares the read under way (the watcher's, at any point of it), or asks
        # during the pause after one timed out and is answered at once.
        assert figures.outcome == [NO_TEXT, ack(1)]
        assert figures.step <= 6.5, figures
        figures.assert_unhindered()
    finally:
        owner.kill()
        owner.wait()


def test_a_phone_idle_for_25_s_outlives_a_10_s_step_of_another(home, server_factory):
    s = pinned_server(server_factory, home)
    (home.path / "clip").write_bytes(b"before")

    async def go():
        tokens = await probe_tokens(s)
        phone = await slow_phone(s)
        # It sends nothing of its own; it only answers the server's pings.
        idle_token = await pair_with_pin(s, "idle-phone", "Idle", 3)
        idle, _ = await token_phone(s.port, "idle-phone", idle_token)
        idle_from = time.monotonic()
        await asyncio.sleep(6)
        # The targets come after 4.5 s (perhaps sooner, the watcher's read being shared) and the
        # text read is given up at 5 s; the image's targets then fail at once.
        (home.path / "slow").write_text("TARGETS 4.5\nUTF8_STRING 60\nimage/png 60\n")
        figures = await measure_request(s, tokens, phone, {"t": "clip_get", "id": 1})
        # Past the keep-alive's looks that the step covered.
        await asyncio.sleep(11)
        idle_for = time.monotonic() - idle_from
        await idle.send(json.dumps({"t": "ping", "id": 2}))
        assert json.loads(await asyncio.wait_for(idle.recv(), 5)) == {"t": "pong", "id": 2}
        await idle.close()
        await phone.close()
        return figures, idle_for

    figures, idle_for = run(go())
    print(figures, f"idle {idle_for:.1f} s")
    assert figures.outcome == [NO_TEXT, ack(1)]
    assert figures.step >= 8, figures
    assert idle_for >= 25
    figures.assert_unhindered()
    assert "no word from the phone" not in home.log_text()
