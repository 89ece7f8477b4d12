"""Saves that race: command-line edits of config.json while a serving server pairs phones."""
import json
import socket
import subprocess

from desk_client import pin_after, run as run_async, unpaired_phone
from harness import BIN, free_port


def phone(device_id):
    return {"device_id": device_id, "name": device_id, "token_hash": "a" * 64, "added_unix": 1}


async def pair(server, device_id, pairings):
    """Pairs a new phone as the server's pairing number `pairings` (0 for its first), with the PIN of
    the banner that the pairing before it printed (the start-up banner's for the first)."""
    pin = pin_after(server, pairings)
    p = await unpaired_phone(server, device_id, device_id)
    await p.send({"t": "pair_request", "pin": pin, "device_id": device_id, "device_name": device_id})
    assert (await p.recv())["t"] == "pair_ok"
    await p.close()


def test_forgets_racing_pairings_keep_exactly_the_expected_phones(home, server_factory):
    seeds = [f"seed-{i}" for i in range(25)]
    forgotten, kept = seeds[:20], seeds[20:]
    home.config_file.parent.mkdir(parents=True)
    port = free_port(pair=True)
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": port,
                                            "trusted": [phone(d) for d in seeds]}))
    # The pairing page's port is taken (bound, not listening): the page cannot start, so every
    # --forget finds no server to ask and edits the file itself while the server runs.
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", port + 1))
    try:
        home.recorder("xdg-open")
        server = server_factory(port=port)
        server.wait_for_listener()
        pin_after(server, 0)
        edits = [subprocess.Popen([BIN, "--serve", "--forget", d], env=home.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True) for d in forgotten]

        async def pairings():
            for i in range(3):
                await pair(server, f"new-{i}", i)

        run_async(pairings())
        results = [(p.wait(60), *p.communicate()) for p in edits]
        # One more pairing after every edit: a server saving its own stale list would bring them all back.
        run_async(pair(server, "new-last", 3))
    finally:
        blocker.close()
    for d, (status, out, err) in zip(forgotten, results):
        assert (status, out, err) == (0, f"Unpaired {d}.\n", ""), d
    stored = json.loads(home.config_file.read_text())
    assert sorted(d["device_id"] for d in stored["trusted"]) == sorted(kept + ["new-0", "new-1", "new-2", "new-last"])
    assert (stored["server_id"], stored["name"], stored["port"]) == ("sid", "Desk", port)


def test_twenty_processes_saving_at_once_lose_nothing(home, tmp_path):
    cfg = tmp_path / "config.json"
    seeds = [f"seed-{i}" for i in range(30)]
    cfg.write_text(json.dumps({"server_id": "sid", "name": "Desk", "port": free_port(),
                               "trusted": [phone(d) for d in seeds]}))
    edits = [subprocess.Popen([BIN, "--serve", "--config", str(cfg), "--forget", d], env=home.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
             for d in seeds[:20]]
    for d, p in zip(seeds[:20], edits):
        out, err = p.communicate(timeout=60)
        assert (p.returncode, out, err) == (0, f"Unpaired {d}.\n", ""), d
    stored = json.loads(cfg.read_text())
    assert [d["device_id"] for d in stored["trusted"]] == seeds[20:]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json", "config.json.lock"]
