"""config.json end to end: where it lies, the defaults of a new file, the migration from the
earlier product's folder, damaged files, and the temporary sibling every save goes through."""
import json
import os
import re
import subprocess

import pytest

import harness
from harness import BIN, run

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

PHONES = [
    {"device_id": "A1B2-phone", "name": "Ana's iPhone", "token_hash": "ab" * 32, "added_unix": 1700000000},
    {"device_id": "C3D4-phone", "name": "Work phone", "token_hash": "cd" * 32, "added_unix": 1700000100},
]


def with_host_name(home, host, *args, extra_env=None):
    """Runs the binary in a UTS namespace of its own whose host name is `host`."""
    return subprocess.run([*harness.with_host_name(host), BIN, *args],
                          env=home.env(extra_env), capture_output=True, text=True, timeout=20,
                          stdin=subprocess.DEVNULL)


def pretty(server_id, name, port, trusted):
    """The file's form as written: two-space indent, "[]" for no phones, no final line break."""
    if not trusted:
        devices = "[]"
    else:
        entries = []
        for d in trusted:
            entries.append("    {\n"
                           f'      "device_id": {json.dumps(d["device_id"], ensure_ascii=False)},\n'
                           f'      "name": {json.dumps(d["name"], ensure_ascii=False)},\n'
                           f'      "token_hash": {json.dumps(d["token_hash"])},\n'
                           f'      "added_unix": {d["added_unix"]}\n'
                           "    }")
        devices = "[\n" + ",\n".join(entries) + "\n  ]"
    return ("{\n"
            f'  "server_id": {json.dumps(server_id, ensure_ascii=False)},\n'
            f'  "name": {json.dumps(name, ensure_ascii=False)},\n'
            f'  "port": {port},\n'
            f'  "trusted": {devices}\n'
            "}")


def legacy_file(home):
    return home.path / ".config" / "Tovalink" / "config.json"


def write_legacy(home, content):
    p = legacy_file(home)
    p.parent.mkdir(parents=True)
    if isinstance(content, bytes):
        p.write_bytes(content)
    else:
        p.write_text(content)
    return p


def test_new_file_has_fresh_defaults_and_the_trimmed_host_name(home):
    r = with_host_name(home, "studio.local.local", "--devices", "--serve")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No phone is paired with this computer.\n", "")
    text = home.config_file.read_text()
    data = json.loads(text)
    assert UUID4.match(data["server_id"]), data
    assert text == pretty(data["server_id"], "studio", 1978, [])
    # Loaded again, not made again: the id stays.
    assert with_host_name(home, "other", "--devices", "--serve").returncode == 0
    assert home.config_file.read_text() == text
    assert not legacy_file(home).parent.exists()


@pytest.mark.parametrize("host, name", [("studio.LOCAL", "studio.LOCAL"), ("box.local.lan", "box.local.lan"),
                                        ("local", "local"),
                                        # 64 bytes, the Linux maximum, is used whole.
                                        ("h" * 64, "h" * 64), ("a" * 58 + ".local", "a" * 58)])
def test_host_name_suffix_is_case_sensitive_and_only_trailing(home, host, name):
    assert with_host_name(home, host, "--devices", "--serve").returncode == 0
    assert json.loads(home.config_file.read_text())["name"] == name


def test_two_new_files_get_different_server_ids(home, tmp_path):
    ids = set()
    for i in range(2):
        p = tmp_path / f"c{i}.json"
        assert run(home, "--devices", "--config", str(p)).returncode == 0
        ids.add(json.loads(p.read_text())["server_id"])
    assert len(ids) == 2


def test_migration_keeps_identity_and_phones_once(home):
    legacy_text = json.dumps({"server_id": "legacy-id-not-a-uuid", "name": "Old name", "port": 2001,
                              "trusted": PHONES, "extra": [1, {"x": None}]})
    legacy = write_legacy(home, legacy_text)
    before = legacy.stat()

    r = run(home, "--devices", "--serve")
    assert r.returncode == 0, r.stderr
    info = [line for line in r.stdout.splitlines() if "migrated config from" in line]
    assert len(info) == 1
    assert re.search(r"INFO .*kestrown_server::config: migrated config from " + re.escape(str(legacy))
                     + r" devices=2$", info[0]), info[0]
    home.wait_for_log("migrated config from")
    assert r.stdout.endswith("Paired with Old name:\n"
                             "  Ana's iPhone   (A1B2-phone)\n"
                             "  Work phone   (C3D4-phone)\n"
                             "\n"
                             'Unpair one with:  kestrown-server --forget "<name>"\n')

    assert home.config_file.read_text() == pretty("legacy-id-not-a-uuid", "Old name", 2001, PHONES)
    assert legacy.read_text() == legacy_text
    assert legacy.stat().st_mtime_ns == before.st_mtime_ns

    again = run(home, "--devices", "--serve")
    assert again.returncode == 0
    assert "migrated" not in again.stdout


def test_migration_writes_the_new_file_in_its_own_form(home):
    write_legacy(home, '["sid", "caf\\u00e9 \\"quoted\\"\\n", 1978, [["d", "n", "h", 0]]]')
    assert run(home, "--devices", "--serve").returncode == 0
    assert home.config_file.read_text() == pretty(
        "sid", 'café "quoted"\n', 1978, [{"device_id": "d", "name": "n", "token_hash": "h", "added_unix": 0}])
    assert '"caf\u00e9 \\"quoted\\"\\n"' in home.config_file.read_text()


@pytest.mark.parametrize("legacy_content", [b'{"server_id": "x", "name": ', b"", b'{"server_id":"x","name":"y","trusted":[]}',
                                            b'{"server_id": "x", "name": "caf\xe9", "port": 1, "trusted": []}'])
def test_unusable_legacy_file_is_ignored_silently(home, legacy_content):
    legacy = write_legacy(home, legacy_content)
    r = run(home, "--devices", "--serve")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No phone is paired with this computer.\n", "")
    data = json.loads(home.config_file.read_text())
    assert UUID4.match(data["server_id"]) and data["trusted"] == []
    assert legacy.read_bytes() == legacy_content


def test_explicit_config_in_a_missing_folder_gets_defaults_and_no_migration(home):
    write_legacy(home, json.dumps({"server_id": "legacy", "name": "Old", "port": 1978, "trusted": PHONES}))
    target = home.root / "made" / "for" / "me" / "settings.conf"
    r = run(home, "--devices", "--serve", "--config", str(target))
    assert (r.returncode, r.stdout) == (0, "No phone is paired with this computer.\n"), r.stderr
    data = json.loads(target.read_text())
    assert UUID4.match(data["server_id"]) and data["trusted"] == []
    assert not home.config_file.exists()
    assert not (target.parent / "settings.json.tmp").exists()


def test_relative_config_path_is_taken_from_the_working_directory(home):
    r = subprocess.run([BIN, "--devices", "--config", "sub/cfg"], env=home.env(), cwd=home.root,
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert (home.root / "sub" / "cfg").exists()


def test_relative_config_home_is_ignored(home):
    r = run(home, "--devices", extra_env={"XDG_CONFIG_HOME": "rel/conf"})
    assert r.returncode == 0, r.stderr
    assert home.config_file.exists()
    assert not (home.path / "rel").exists()


def test_absolute_config_home_is_used(home):
    conf = home.root / "conf"
    assert run(home, "--devices", extra_env={"XDG_CONFIG_HOME": str(conf)}).returncode == 0
    assert (conf / "Kestrown" / "config.json").exists()
    assert not home.config_file.exists()


@pytest.mark.parametrize("content, cause", [
    ("", r"EOF while parsing|end of input|EOF"),
    (json.dumps({"server_id": "x", "name": "y", "trusted": []}), r"port"),
    ('{"server_id": "x", "name": "y", "port": 1, "port": 2, "trusted": []}', r"duplicate.*port"),
    ('["x", "y", 1978]', r"struct Config with 4 elements"),
    ('"just text"', r"struct Config"),
    ('{"server_id": "x", "name": "y", "port": 1, "trusted": [{"device_id": "d"}]}', r"name"),
])
def test_invalid_file_fails_with_parsing_and_is_kept(home, content, cause):
    home.config_file.parent.mkdir(parents=True)
    home.config_file.write_text(content)
    r = run(home, "--devices", "--serve")
    assert r.returncode == 1
    assert r.stdout == ""
    head = f"Error: parsing {home.config_file}\n\nCaused by:\n    "
    assert r.stderr.startswith(head), r.stderr
    assert re.search(cause, r.stderr[len(head):]), r.stderr
    assert home.config_file.read_text() == content


# The name and the port as config.json holds them: a name must show something, as --name's must;
# a port is a number from 1 to 65535, and 0 (the system would pick the ports while the banner,
# the page and mDNS said 0) is refused in the same words as any other.
@pytest.mark.parametrize("name, port, cause", [
    ("", 1978, 'name: "" has no visible character'),
    ("\u200b", 1978, 'name: "\\u{200b}" has no visible character'),
    (" \t", 1978, 'name: " \\t" has no visible character'),
    ("Desk", 0, "invalid value: integer `0`, expected a port from 1 to 65535"),
    ("Desk", 70000, "invalid value: integer `70000`, expected a port from 1 to 65535"),
    ("Desk", -5, "invalid value: integer `-5`, expected a port from 1 to 65535"),
    ("Desk", "1978", 'invalid type: string "1978", expected a port from 1 to 65535'),
    ("Desk", 19.5, "invalid value: floating point `19.5`, expected a port from 1 to 65535"),
])
def test_names_and_ports_are_refused_naming_the_file_and_the_field(home, name, port, cause):
    content = json.dumps({"server_id": "x", "name": name, "port": port, "trusted": []})
    # The reader points at the end of the value it refuses.
    field = "name" if cause.startswith("name") else "port"
    value = json.dumps(name if field == "name" else port)
    cause += f" at line 1 column {content.index(value, content.index(field)) + len(value)}"
    home.config_file.parent.mkdir(parents=True)
    home.config_file.write_text(content)
    r = run(home, "--devices", "--serve")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error: parsing {home.config_file}\n\nCaused by:\n    {cause}\n"
    assert home.config_file.read_text() == content


@pytest.mark.parametrize("name", ["Desk", "\u200bDesk", "caf\u00e9 \u2603"])
def test_a_name_with_something_to_see_is_taken(home, name):
    home.config_file.parent.mkdir(parents=True)
    home.config_file.write_text(json.dumps({"server_id": "x", "name": name, "port": 65535, "trusted": []}))
    r = run(home, "--devices", "--serve")
    assert r.returncode == 0, r.stderr


def test_folder_in_place_of_the_file_fails_with_reading(home):
    home.config_file.mkdir(parents=True)
    r = run(home, "--devices")
    assert r.returncode == 1
    assert r.stderr == f"Error: reading {home.config_file}\n\nCaused by:\n    Is a directory (os error 21)\n"


def test_non_utf8_file_fails_with_reading_and_is_kept(home):
    home.config_file.parent.mkdir(parents=True)
    content = b'{"server_id": "x", "name": "caf\xe9", "port": 1978, "trusted": []}'
    home.config_file.write_bytes(content)
    r = run(home, "--devices")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: reading {home.config_file}\n\nCaused by:\n    "), r.stderr
    assert "UTF-8" in r.stderr
    assert home.config_file.read_bytes() == content


def test_extra_keys_load_and_vanish_at_the_next_save(home, tmp_path):
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({"trusted": PHONES, "port": 1978, "comment": {"deep": [1, 2]},
                               "name": "Desk", "server_id": "s"}))
    r = run(home, "--forget", "Work phone", "--config", str(cfg))
    assert r.returncode == 0, r.stderr
    assert cfg.read_text() == pretty("s", "Desk", 1978, PHONES[:1])


@pytest.mark.parametrize("name, tmp_name", [("settings.conf", "settings.json.tmp"), ("cfg", "cfg.json.tmp"),
                                            ("config.json", "config.json.tmp")])
def test_saves_go_through_the_json_tmp_sibling(home, tmp_path, name, tmp_name):
    target = tmp_path / name
    # Something the save cannot write over stands at the temporary name: the save must fail there.
    (tmp_path / tmp_name).mkdir()
    r = run(home, "--devices", "--config", str(target))
    assert r.returncode == 1
    assert r.stderr == f"Error: writing {target}\n\nCaused by:\n    Is a directory (os error 21)\n"
    assert not target.exists()
    (tmp_path / tmp_name).rmdir()
    assert run(home, "--devices", "--config", str(target)).returncode == 0
    assert target.exists() and not (tmp_path / tmp_name).exists()


def test_a_folder_that_cannot_be_made_is_named(home, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = run(home, "--devices", "--config", str(blocker / "cfg.json"))
    assert r.returncode == 1
    assert r.stderr == f"Error: creating the folder {blocker}\n\nCaused by:\n    Not a directory (os error 20)\n"


@pytest.mark.parametrize("make, cause", [
    (lambda p: p.symlink_to("/dev/zero"), "not a regular file"),
    (lambda p: os.mkfifo(p), "not a regular file"),
    (lambda p: p.write_text(" " * (1 << 20) + "{}"), "larger than 1048576 bytes"),
])
def test_only_a_small_regular_file_is_read(home, make, cause):
    home.config_file.parent.mkdir(parents=True)
    make(home.config_file)
    r = run(home, "--devices", "--serve", timeout=10)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error: reading {home.config_file}\n\nCaused by:\n    {cause}\n"


def test_a_file_of_exactly_one_mib_is_read(home):
    home.config_file.parent.mkdir(parents=True)
    text = json.dumps({"server_id": "s", "name": "Desk", "port": 1978, "trusted": []})
    home.config_file.write_text(text + " " * ((1 << 20) - len(text)))
    r = run(home, "--devices", "--serve")
    assert (r.returncode, r.stdout) == (0, "No phone is paired with this computer.\n")


def test_a_planted_tmp_symlink_is_replaced_not_written_through(home, tmp_path):
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({"server_id": "s", "name": "Desk", "port": 1978, "trusted": PHONES}))
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    (tmp_path / "config.json.tmp").symlink_to(victim)
    r = run(home, "--serve", "--config", str(cfg), "--forget", "Work phone")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Unpaired Work phone.\n", "")
    assert victim.read_text() == "keep me"
    assert cfg.read_text() == pretty("s", "Desk", 1978, PHONES[:1])
    assert not (tmp_path / "config.json.tmp").exists()


# A dotfile manager keeps config.json as a link: saves go into the file it names, through a temporary
# file beside that one, and the link stays a link; the lock stays beside the link.
def test_a_linked_config_is_saved_into_the_file_it_names(home, tmp_path):
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir()
    real = dotfiles / "kestrown.json"
    real.write_text(json.dumps({"server_id": "s", "name": "Desk", "port": 1978, "trusted": PHONES}))
    home.config_file.parent.mkdir(parents=True)
    home.config_file.symlink_to(os.path.relpath(real, home.config_file.parent))
    r = run(home, "--serve", "--forget", "Work phone")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Unpaired Work phone.\n", "")
    assert home.config_file.is_symlink()
    assert real.read_text() == pretty("s", "Desk", 1978, PHONES[:1])
    assert sorted(os.listdir(dotfiles)) == ["kestrown.json"]
    assert sorted(os.listdir(home.config_file.parent)) == ["config.json", "config.json.lock"]


# A link that names no file: start-up stops with the path, and nothing is written, so the computer
# does not get a new server id behind the dotfile manager's back.
@pytest.mark.parametrize("args", [["--devices", "--serve"], ["--serve", "--dry-run"]])
def test_a_dangling_link_stops_start_up_and_writes_nothing(home, tmp_path, args):
    target = tmp_path / "gone" / "kestrown.json"
    home.config_file.parent.mkdir(parents=True)
    home.config_file.symlink_to(target)
    r = run(home, *args, timeout=15)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"Error: reading {home.config_file}\n\nCaused by:\n    it is a symbolic link to "
                        f"{os.path.realpath(tmp_path)}/gone/kestrown.json, which does not exist\n")
    assert os.listdir(home.config_file.parent) == ["config.json"] and not target.parent.exists()


def in_own_mounts(home, setup, *args):
    """Runs the binary in a mount namespace of its own after `setup` (sh, with $C the config folder);
    then lists that folder into $HOME/after, since the namespace's mounts go with it."""
    # The script's own tools come from the system; the server keeps the PATH its test gives it.
    script = ('server_path=$PATH; PATH=/usr/sbin:/usr/bin:/sbin:/bin\n' + setup +
              '\nPATH=$server_path "$@" && rc=0 || rc=$?\nls -A "$C" > "$HOME/after" 2>/dev/null || true\n'
              'cmp -s "$C/config.json" "$HOME/before" && echo same >> "$HOME/after" || true\nexit $rc')
    env = home.env({"C": str(home.config_file.parent)})
    return subprocess.run(["/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-eu", "-c", script, "sh",
                           BIN, *args], env=env, capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)


# Each file error names what was being done and to which path, and a failed save leaves no
# temporary file. Root ignores mode bits, so read-only means a read-only mount here.
STAGE = 'mkdir -p "$C" && cp "$HOME/before" "$C/config.json"'
@pytest.mark.parametrize("setup, args, error, left", [
    # ~/.config read-only on a first start: the folder cannot be made.
    ('mkdir -p "$HOME/.config" && mount -t tmpfs -o ro tmpfs "$HOME/.config"', ["--devices", "--serve"],
     "creating the folder {C}\n\nCaused by:\n    Read-only file system (os error 30)", None),
    # The folder read-only with a config.json in it: the save cannot take its lock.
    (STAGE + ' && touch "$C/config.json.lock" && mount --bind "$C" "$C" && mount -o remount,bind,ro "$C"',
     ["--serve", "--forget", "Work phone"],
     "locking {C}/config.json.lock\n\nCaused by:\n    Read-only file system (os error 30)",
     "config.json config.json.lock same"),
    # A full disk: the write fails, and its temporary file goes.
    ('mkdir -p "$C" && mount -t tmpfs -o size=64k tmpfs "$C" && cp "$HOME/before" "$C/config.json" && '
     '(dd if=/dev/zero of="$C/fill" bs=4k 2>/dev/null || true)',
     ["--serve", "--forget", "Work phone"],
     "writing {C}/config.json\n\nCaused by:\n    No space left on device (os error 28)",
     "config.json config.json.lock fill same"),
])
def test_file_errors_name_the_operation_and_the_path(home, setup, args, error, left):
    (home.path / "before").write_text(json.dumps({"server_id": "s", "name": "Desk", "port": 1978, "trusted": PHONES}))
    r = in_own_mounts(home, setup, *args)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr == "Error: " + error.format(C=home.config_file.parent) + "\n"
    if left is not None:
        assert sorted((home.path / "after").read_text().split()) == sorted(left.split())


# The same as a user for whom ~/.config is read-only by its mode (root would ignore the mode bits).
def test_a_config_folder_the_user_cannot_write_is_named(home):
    drop = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    if subprocess.run(drop + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no second user here (a user namespace that maps only this one)")
    conf = home.path / ".config"
    conf.mkdir(mode=0o555)
    conf.chmod(0o555)
    home.path.chmod(0o755)
    r = subprocess.run(drop + [BIN, "--devices", "--serve"],
                       env=home.env(), capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL,
                       cwd="/")
    # Nor can the log folder be made in that home: the console says so, once.
    assert r.returncode == 1
    assert r.stdout.endswith(f" WARN kestrown_server::logging: cannot make the log folder {home.path}/.local/state/"
                             "Kestrown: Permission denied (os error 13); logging to the console only\n")
    assert r.stdout.count("\n") == 1
    assert r.stderr == (f"Error: creating the folder {conf}/Kestrown\n\nCaused by:\n"
                        "    Permission denied (os error 13)\n")
