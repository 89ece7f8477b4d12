"""What a phone can make the server write: cut names, bounded lines, floods summarised."""
import json
import time

from desk_client import Phone, paired_phone, pin_after, run, unpaired_phone


def start(home, server_factory):
    home.recorder("xdg-open")
    s = server_factory()
    s.wait_for_listener()
    return s


def test_a_long_name_and_id_are_cut_in_the_log_and_in_the_trust_store(home, server_factory):
    s = start(home, server_factory)
    # Both within the 64 KiB that a message may hold before the welcome.
    name = "N" * 30000
    device_id = "I" * 30000

    async def go():
        phone = await unpaired_phone(s, name=name, device_id=device_id)
        await phone.send({"t": "pair_request", "pin": pin_after(s, 0), "device_id": device_id, "device_name": name})
        ok = await phone.recv()
        assert ok["t"] == "pair_ok", ok
        assert (await phone.recv())["t"] == "welcome"
        await phone.close()
        # The stored entry is cut, and the long id still finds it.
        again = await Phone.connect(s)
        await again.hello(name, device_id, token=ok["token"])
        assert (await again.recv())["t"] == "welcome"
        await again.close()

    run(go())
    cut = "N" * 127 + "\u2026"
    log = home.wait_for_log(f"no answer at the computer; PIN it is device={cut}\n", f"paired device={cut}\n",
                            f"authenticated with token device={cut}\n")
    assert "N" * 129 not in log
    assert max(len(line.encode()) for line in log.splitlines(keepends=True)) <= 4096
    trusted = json.loads(home.config_file.read_text())["trusted"]
    assert [(t["name"], t["device_id"]) for t in trusted] == [(cut, "I" * 127 + "\u2026")]


def test_a_flood_of_one_request_is_summarised(home, server_factory):
    s = start(home, server_factory)

    async def go():
        phone, _, _ = await paired_phone(s)
        for i in range(400):
            await phone.send({"t": "media", "act": "play", "id": i})
        for _ in range(400):
            assert (await phone.recv(timeout=10))["t"] == "ack"
        await phone.close()

    run(go())

    def counts():
        log = home.log_text()
        held = sum(int(line.split("\u2026 ")[1].split(" ")[0]) for line in log.splitlines()
                   if "more like this: dry-run: media action suppressed" in line)
        return log.count("dry-run: media action suppressed act=play"), held

    # Every request is either written or counted in a summary, once its second is over.
    deadline = time.monotonic() + 15
    while sum(counts()) < 400 and time.monotonic() < deadline:
        time.sleep(0.1)
    written, held = counts()
    assert written + held == 400, (written, held)
    assert 20 <= written < 400 and held > 0, (written, held)
