"""The console is only one of two outputs: losing it (a closed terminal, `| head -1`) loses nothing else."""
import subprocess
import time

from desk_client import Phone, run
from harness import BIN, free_port


def test_a_reader_gone_from_standard_output_costs_the_console_only(home):
    home.recorder("xdg-open")
    port = free_port(pair=True)
    # As `kestrown-server | head -1`: one line is read, then the reading end is gone.
    proc = subprocess.Popen([BIN, "--serve", "--dry-run", "--port", str(port)], env=home.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdout.readline()
        proc.stdout.close()
        home.wait_for_log(f"listening on 0.0.0.0:{port}")

        class At:
            pass

        server = At()
        server.port = port

        async def go():
            for n in range(3):  # each of them writes console lines
                phone = await Phone.connect(server)
                await phone.hello("Pixel", f"dev-console-{n}")
                assert (await phone.recv())["t"] == "approval_pending"
                assert (await phone.recv(timeout=15))["t"] == "pair_required"
                await phone.close()

        run(go())
        home.wait_for_log("no answer at the computer; PIN it is device=Pixel")
        time.sleep(0.5)
        assert proc.poll() is None, f"the server died with status {proc.returncode}"
    finally:
        proc.kill()
        proc.wait()
