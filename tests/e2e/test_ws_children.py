"""Programs the server starts hold none of its descriptors: not its ports, not the phones' connections."""
import os
import signal
import time

from desk_client import Phone, run
from harness import Server


def lingering_opener(home):
    """A browser opener that leaves a child behind (as a browser would) and notes that child's pid."""
    pid_file = home.bin / "lingering.pid"
    home.fake("xdg-open", f"""
        /bin/sleep 60 &
        echo $! > '{pid_file}'
    """)
    return pid_file


def wait_for_pid(pid_file, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pid_file.exists() and pid_file.read_text().strip():
            return int(pid_file.read_text())
        time.sleep(0.05)
    raise AssertionError("the opener never ran")


def settled_descriptors(pid, timeout=5):
    """The child's open descriptors once they stop changing: its shell may still be tidying up
    descriptors of its own in the first moments."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        now = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
        if now == last:
            return now
        last = now
        time.sleep(0.2)
    return last


async def unknown_phone(s):
    phone = await Phone.connect(s)
    await phone.hello("Pixel", "dev-children")
    assert (await phone.recv())["t"] == "approval_pending"
    assert (await phone.recv(timeout=15))["t"] == "pair_required"
    return phone


def test_a_child_holds_only_its_standard_streams_and_a_restart_binds_both_ports(home):
    pid_file = lingering_opener(home)
    env = {"DISPLAY": ":98"}
    first = Server(home, extra_env=env, real=("sh",))  # no dialog program: the page opens at once
    child = None
    try:
        first.wait_for_listener()

        async def go():
            phone = await unknown_phone(first)  # its connection is open while the opener runs
            child_pid = wait_for_pid(pid_file)
            fds = settled_descriptors(child_pid)
            await phone.close()
            return child_pid, fds

        child, fds = run(go())
        assert fds == [0, 1, 2], [os.readlink(f"/proc/{child}/fd/{n}") for n in fds]

        # The old server dies without a word; its grandchild lives on.
        first.proc.send_signal(signal.SIGKILL)
        first.stop()
        assert os.path.exists(f"/proc/{child}")
        second = Server(home, port=first.port, extra_env=env, real=("sh",))
        try:
            second.wait_for_listener()
            home.wait_for_log(f"listening on 0.0.0.0:{first.port}", f"pairing page on http://127.0.0.1:{first.port + 1}/")
            assert "Address already in use" not in home.log_text()

            async def served():
                phone = await Phone.connect(second)
                await phone.hello("Pixel", "dev-children-2")
                assert (await phone.recv())["t"] == "approval_pending"
                await phone.close()

            run(served())
        finally:
            second.stop()
    finally:
        first.stop()
        if child:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
