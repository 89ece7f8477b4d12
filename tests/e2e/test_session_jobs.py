"""A phone's own slow jobs never stop its session: with its 8 job slots held by a hung sound tool its
pings and input pass at once and further jobs are refused at once; phones beside a hung clipboard
owner share its bounded read; macro shell steps count in the same 8; and a server stopped by Ctrl-C
ends what its shell steps run.

Run with -s for the figures. KESTROWN_CLIP_PHONES (default 4) and KESTROWN_SHELL_SECONDS (default 2)
give the larger cases by hand.
"""
import asyncio
import json
import os
import signal
import time

from desk_client import run
from harness import free_port
from procfs import Peaks, children_of, threads_of
from stall_probe import one_cpu, trusted_entry
from test_shared_load import phone, phone_token

CLIP_PHONES = int(os.environ.get("KESTROWN_CLIP_PHONES", "4"))
SHELL_SECONDS = int(os.environ.get("KESTROWN_SHELL_SECONDS", "2"))
BUSY = "too many requests of this phone are still running"


def serving(home, server_factory, names, *args, **kw):
    """A server on one CPU (one I/O thread) whose config.json trusts `names` already."""
    port = free_port(pair=True)
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    trusted = [trusted_entry(n, phone_token(n)) for n in names]
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": port, "trusted": trusted}))
    s = server_factory(*args, port=port, cpu=one_cpu(), **kw)
    s.wait_for_listener()
    return s


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def gone(pid):
    """No process, or a zombie its new parent has yet to collect."""
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state in ("Z", "X")


async def answers(ws, ids, timeout=30):
    """{id: (seconds from now, message)} for the replies that carry one of `ids`."""
    started, got = time.monotonic(), {}
    while len(got) < len(ids):
        msg = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if msg.get("id") in ids and msg["t"] != "macro_progress":
            got[msg["id"]] = (time.monotonic() - started, msg)
    return got


def test_8_hung_jobs_leave_pings_moves_and_clip_get_answered_at_once(home, server_factory):
    hang = home.path / "hang"
    # Both sound tools hang once the phone is in (its welcome asks for the level too).
    for tool in ("wpctl", "pactl"):
        home.fake(tool, f"[ -e '{hang}' ] && exec sleep 60\nexit 1\n")
    s = serving(home, server_factory, ["presser"], dry_run=False, real=("sh", "which"))
    pid = s.proc.pid

    async def go():
        ws = await phone(s, "presser")
        hang.touch()
        for i in range(1, 9):
            await ws.send(json.dumps({"t": "media", "act": "vol_up", "id": i}))
        wait_until(lambda: len(children_of(pid)) >= 8, 20, "the 8 jobs never all ran")
        sent = time.monotonic()
        for m in ({"t": "ping", "id": 100}, {"t": "move_abs", "x": 10, "y": 10, "id": 101},
                  {"t": "clip_get", "id": 102}, {"t": "media", "act": "vol_up", "id": 103},
                  {"t": "key_text", "text": "a", "id": 104}, {"t": "ping", "id": 105}):
            await ws.send(json.dumps(m))
        got = await answers(ws, {100, 101, 102, 103, 104, 105})
        lag = time.monotonic() - sent
        await ws.close()
        return got, lag

    got, lag = run(go())
    for i, (seconds, msg) in sorted(got.items()):
        print(f"{msg['t']} {msg.get('code', '')} for {i} after {seconds * 1000:.0f} ms")
    assert got[100][1] == {"t": "pong", "id": 100} and got[105][1] == {"t": "pong", "id": 105}
    # The injector's answer, whatever the backend makes of it: it was not held up.
    assert got[101][1]["t"] in ("ack", "nack") and got[101][1].get("code") != "busy", got[101]
    assert got[104][1]["t"] in ("ack", "nack") and got[104][1].get("code") != "busy", got[104]
    for i in (102, 103):
        assert got[i][1] == {"t": "nack", "id": i, "code": "busy", "msg": BUSY}, got[i]
    assert lag <= 0.3, got


def test_phones_beside_a_hung_clipboard_owner_are_all_answered_within_one_read(home, server_factory):
    names = [f"clip-{i}" for i in range(CLIP_PHONES)]
    # An owner that never answers: every read of xclip hangs until its time limit.
    home.fake("xclip", "exec sleep 60\n")
    s = serving(home, server_factory, names, real=("which",))

    async def one(ws):
        started = time.monotonic()
        await ws.send(json.dumps({"t": "clip_get", "id": 7}))
        while (msg := json.loads(await asyncio.wait_for(ws.recv(), 120)))["t"] != "ack":
            assert msg["t"] in ("clipboard", "focus", "volume"), msg
        return time.monotonic() - started

    async def go():
        phones = [await phone(s, n) for n in names]
        took = await asyncio.gather(*(one(ws) for ws in phones))
        for ws in phones:
            await ws.close()
        return took

    took = run(go())
    print(f"{CLIP_PHONES} phones answered after " + ", ".join(f"{t:.1f}" for t in sorted(took)) + " s")
    assert max(took) <= 15, took


def test_shell_steps_count_in_the_phones_8_jobs(home, server_factory):
    steps = 60
    s = serving(home, server_factory, ["macros"], "--allow-shell", dry_run=False, real=("sleep",))
    pid = s.proc.pid

    async def go():
        ws = await phone(s, "macros")
        idle_threads = threads_of(pid)
        for i in range(steps):
            await ws.send(json.dumps({"t": "macro_run", "id": i, "name": "m",
                                      "steps": [{"k": "shell", "cmd": f"sleep {SHELL_SECONDS}"}]}))
        busiest = Peaks(pid)
        ends, started = {}, time.monotonic()
        while len(ends) < steps:
            busiest.sample()
            try:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 0.05))
            except asyncio.TimeoutError:
                assert time.monotonic() - started < steps * SHELL_SECONDS + 60, ends
                continue
            if msg["t"] in ("ack", "nack"):
                ends[msg["id"]] = msg
        took = time.monotonic() - started
        await ws.close()
        return idle_threads, busiest, ends, took

    idle_threads, busiest, ends, took = run(go())
    print(f"{steps} shell steps of {SHELL_SECONDS} s: threads idle {idle_threads}, at most {busiest.threads}; "
          f"children at most {busiest.children}; all done after {took:.1f} s")
    assert all(m == {"t": "ack", "id": i} for i, m in ends.items()), ends
    assert busiest.children == 8, vars(busiest)
    assert busiest.threads <= idle_threads + 8 + 2, vars(busiest)
    # Eight at a time: the steps ran in rounds, not all at once.
    assert took >= (steps / 8 - 1) * SHELL_SECONDS, took


def test_ctrl_c_ends_the_programs_of_a_running_shell_step(home, server_factory):
    s = serving(home, server_factory, ["macros"], "--allow-shell", dry_run=False, real=("sleep",))
    step, left = home.path / "step.pid", home.path / "left.pid"

    async def go():
        ws = await phone(s, "macros")
        # The step waits for its sleep (or is it, when the shell execs it); another program it
        # started runs on in its group.
        cmd = f"sleep 300 & echo $! > '{left}'; echo $$ > '{step}'; sleep 300"
        await ws.send(json.dumps({"t": "macro_run", "id": 1, "name": "m", "steps": [{"k": "shell", "cmd": cmd}]}))
        wait_until(lambda: step.exists() and left.exists() and step.read_text().strip() and left.read_text().strip(),
                   20, "the step never started")
        shell, background = int(step.read_text()), int(left.read_text())
        programs = [shell, background] + children_of(shell)
        started = time.monotonic()
        s.proc.send_signal(signal.SIGINT)
        wait_until(lambda: all(gone(p) for p in programs) and s.proc.poll() is not None, 10,
                   f"the step's programs outlived the server: {[p for p in programs if not gone(p)]}")
        return programs, time.monotonic() - started

    programs, took = run(go())
    print(f"the server and the step's {len(programs)} programs ended {took:.2f} s after SIGINT")
    assert s.proc.returncode == -signal.SIGINT
    assert took <= 2, took
