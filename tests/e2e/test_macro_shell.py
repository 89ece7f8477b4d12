"""Macro shell steps run for real (--allow-shell, no --dry-run): output of any size and background jobs."""
import asyncio
import time

import pytest

from desk_client import paired_phone, run

# A background job waits for the test's "go" file (at most 20 s), so the step is known to have
# been answered while the job still held the shell's output streams.
WAIT_FOR_GO = "i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done"


def start(home, server_factory):
    home.recorder("xdg-open")
    # The steps' own commands: the shell finds them on the server's PATH.
    s = server_factory("--allow-shell", dry_run=False, real=("seq", "touch", "head", "tr", "sleep"))
    s.wait_for_listener()
    return s


async def run_macro(phone, cmd, mid, timeout=60):
    """The final ack or nack of a one-step shell macro."""
    await phone.send({"t": "macro_run", "id": mid, "name": "m", "steps": [{"k": "shell", "cmd": cmd}]})
    deadline = time.monotonic() + timeout
    while True:
        msg = await phone.recv(timeout=max(0.1, deadline - time.monotonic()))
        if msg["t"] in ("ack", "nack") and msg.get("id") == mid:
            return msg


def wait_for_file(path, timeout=20):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.05)


@pytest.mark.parametrize("cmd, reply", [
    # 22.9 MB on standard output, then a command that must still run.
    ("seq 1 3000000; touch after", {"t": "ack"}),
    ("head -c 20000000 /dev/zero", {"t": "ack"}),
    # 20 MB on standard error of a failing command: only its start is told.
    ("head -c 20000000 /dev/zero | tr '\\0' e >&2; exit 1",
     {"t": "nack", "code": "macro_step_shell", "msg": "step 1 (shell): exit 1: " + "e" * 200}),
    ("printf '  warn: first\\n' >&2; head -c 20000000 /dev/zero | tr '\\0' x >&2; exit 4",
     {"t": "nack", "code": "macro_step_shell", "msg": "step 1 (shell): exit 4: warn: first\n" + "x" * 188}),
])
def test_output_of_any_size(home, server_factory, cmd, reply):
    s = start(home, server_factory)

    async def go():
        phone, _, _ = await paired_phone(s)
        got = await run_macro(phone, cmd, 1)
        await phone.close()
        return got

    assert run(go()) == dict(reply, id=1)
    if "touch after" in cmd:
        assert (home.path / "after").exists()


@pytest.mark.parametrize("job", ["echo late; touch f", "echo warn >&2; touch f", "echo a; echo b >&2; touch f"])
def test_background_jobs_outlive_the_shell(home, server_factory, job):
    s = start(home, server_factory)

    async def go():
        phone, _, _ = await paired_phone(s)
        got = await run_macro(phone, f"({WAIT_FOR_GO}; {job}) &", 1)
        assert got == {"t": "ack", "id": 1}
        assert not (home.path / "f").exists()
        (home.path / "go").touch()
        await asyncio.get_running_loop().run_in_executor(None, wait_for_file, home.path / "f")
        # The server goes on serving.
        await phone.send({"t": "ping", "id": 2})
        assert await phone.recv() == {"t": "pong", "id": 2}
        await phone.close()

    run(go())


def test_a_failing_step_with_a_background_writer(home, server_factory):
    s = start(home, server_factory)

    async def go():
        phone, _, _ = await paired_phone(s)
        got = await run_macro(phone, f"({WAIT_FOR_GO}; echo later >&2; touch f) & echo now >&2; exit 3", 1)
        (home.path / "go").touch()
        await asyncio.get_running_loop().run_in_executor(None, wait_for_file, home.path / "f")
        await phone.close()
        return got

    assert run(go()) == {"t": "nack", "id": 1, "code": "macro_step_shell", "msg": "step 1 (shell): exit 3: now"}
