"""Names from phones and from config.json reach the terminal with their control characters escaped."""
import json
import re
import subprocess

import pytest

from desk_client import paired_phone, run as run_async
from harness import BIN, run

# A title-setting escape, a screen clear, a carriage return and a forged extra line.
EVIL = "Pixel\x1b]0;owned\x07\x1b[2J\rroot\nUnpaired everything."
SHOWN = "Pixel\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\rroot\\nUnpaired everything."


def write_config(home, name="Desk", trusted=()):
    home.config_file.parent.mkdir(parents=True, exist_ok=True)
    home.config_file.write_text(json.dumps({"server_id": "sid", "name": name, "port": 1978, "trusted": list(trusted)}))


def phone(device_id, name):
    return {"device_id": device_id, "name": name, "token_hash": "a" * 64, "added_unix": 1}


def raw(text):
    """Any control character left is a fault; line breaks only between lines."""
    return [c for c in text.replace("\n", "") if ord(c) < 0x20 or ord(c) == 0x7f]


@pytest.mark.parametrize("name, trusted, argv, expected", [
    ("Desk", [phone("id-1", EVIL)], ["--devices"],
     f"Paired with Desk:\n  {SHOWN}   (id-1)\n\nUnpair one with:  kestrown-server --forget \"<name>\"\n"),
    (EVIL, [phone("id\r\n1", "Ana")], ["--devices"],
     f"Paired with {SHOWN}:\n  Ana   (id\\r\\n1)\n\nUnpair one with:  kestrown-server --forget \"<name>\"\n"),
    ("Desk", [phone("id-1", EVIL)], ["--forget", "id-1"], f"Unpaired {SHOWN}.\n"),
    ("Desk", [], ["--forget", "\x1b[2J"], "No phone called \\u{1b}[2J is paired. Try --devices.\n"),
])
def test_one_shot_output_is_escaped(home, name, trusted, argv, expected):
    write_config(home, name, trusted)
    r = run(home, "--serve", *argv)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected
    assert raw(r.stdout) == []


@pytest.mark.parametrize("value, shown", [("x11\x1b[2J\r", "x11\\u{1b}[2J\\r"), (b"caf\xe9", "(unset)"),
                                          ("wayland", "wayland")])
def test_doctor_escapes_or_drops_what_is_not_text(home, value, shown):
    env_b = {k.encode(): v.encode() for k, v in home.env().items()}
    env_b[b"XDG_SESSION_TYPE"] = value if isinstance(value, bytes) else value.encode()
    r = subprocess.run([BIN, "--doctor"], env=env_b, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    assert f"  session type      {shown}\n".encode() in r.stdout
    assert not any(b < 0x20 and b != 0x0a for b in r.stdout)


def test_a_phone_named_with_escapes_pairs_and_is_listed_escaped(home, server_factory):
    home.recorder("xdg-open")
    write_config(home, name="Desk\x1b]0;t\x07")
    s = server_factory()
    s.wait_for_listener()
    # The console is written from a queue: the banner may reach the pipe after the listener is up.
    s.wait_for_line(re.escape("  Desk\\u{1b}]0;t\\u{7}, ws://"))

    async def go():
        phone, ok, _ = await paired_phone(s, name=EVIL, device_id="dev\x1b1")
        await phone.close()

    run_async(go())
    home.wait_for_log("paired device=")
    s.stop()
    assert raw("\n".join(s.lines)) == []
    r = run(home, "--serve", "--devices")
    assert r.stdout.splitlines()[1] == f"  {SHOWN}   (dev\\u{{1b}}1)"
    assert raw(r.stdout) == []
