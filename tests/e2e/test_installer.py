"""--install, --uninstall, the running-copy note and --grant-uinput with fake privileged programs."""
import os
import subprocess

import pytest

from harness import BIN, run, system_program

RULE = ('# Kestrown: let the logged-in user create a virtual input device.\n'
        'KERNEL=="uinput", MODE="0660", GROUP="input", OPTIONS+="static_node=uinput"\n')


def test_install_copies_writes_autostart_and_hints_at_the_permission_step(home):
    r = run(home, "--install")
    dest = home.path / ".local" / "bin" / "kestrown-server"
    assert r.returncode == 0, r.stderr
    # No /dev/uinput on this machine, so the hint follows.
    assert r.stdout == (f"Installed to {dest}. It will start with your session.\n\n"
                        "One thing left: this user cannot create input devices yet, so the \n"
                        "cursor will not move. Run:\n\n"
                        f"  {dest} --grant-uinput\n\n")
    assert dest.read_bytes() == open(BIN, "rb").read()
    assert oct(dest.stat().st_mode & 0o777) == "0o755"
    entry = (home.path / ".config" / "autostart" / "kestrown-server.desktop").read_text()
    assert entry == ("[Desktop Entry]\nType=Application\nName=Kestrown Server\n"
                     "Comment=Lets a paired phone act as this computer's trackpad and keyboard\n"
                     f'Exec="{dest}" --serve\nTerminal=false\nX-GNOME-Autostart-enabled=true\n')

    # The installed copy knows itself: no note, and installing again leaves the file alone.
    before = dest.stat().st_mtime_ns
    entry_file = home.path / ".config" / "autostart" / "kestrown-server.desktop"
    entry_file.write_text("stale")
    again = subprocess.run([str(dest), "--install"], env=home.env(), capture_output=True, text=True)
    assert again.returncode == 0, again.stderr
    assert dest.stat().st_mtime_ns == before
    assert entry_file.read_text() == entry
    assert "running from this copy" not in subprocess.run(
        [str(dest), "--devices"], env=home.env(), capture_output=True, text=True).stdout


@pytest.mark.parametrize("xtest", [True, False])
def test_install_under_x11_says_what_input_will_go_through(home, xtest):
    from test_doctor import start_xvfb
    proc, display = start_xvfb(*([] if xtest else ["-extension", "XTEST"]))
    try:
        r = run(home, "--install", extra_env={"DISPLAY": display})
    finally:
        proc.kill()
        proc.wait()
    dest = home.path / ".local" / "bin" / "kestrown-server"
    assert r.returncode == 0, r.stderr
    if xtest:
        assert r.stdout == (f"Installed to {dest}. It will start with your session.\n\n"
                            "Input goes through XTest on this X server, so the cursor will move.\n"
                            "Optional: a virtual device in the kernel instead, which also works under\n"
                            "Wayland. It adds you to the 'input' group, which can read every keyboard:\n\n"
                            f"  {dest} --grant-uinput\n\n")
    else:
        assert "One thing left: this user cannot create input devices yet" in r.stdout


def test_install_without_a_writable_bin_folder_names_it(home):
    (home.path / ".local").mkdir()
    (home.path / ".local" / "bin").write_text("a file where the folder belongs")
    r = run(home, "--install")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: creating {home.path}/.local/bin\n\nCaused by:\n    ")


def test_uninstall_says_only_what_there_was_and_succeeds_twice(home):
    run(home, "--install")
    dest = home.path / ".local" / "bin" / "kestrown-server"
    entry = home.path / ".config" / "autostart" / "kestrown-server.desktop"
    # This machine has no permission step's files in /etc, so nothing is said to be left there.
    assert not os.path.exists("/etc/udev/rules.d/70-kestrown-uinput.rules")
    r = run(home, "--uninstall")
    assert (r.returncode, r.stdout) == (0, f"Kestrown removed: {entry}, {dest}.\n")
    r = run(home, "--uninstall")
    assert (r.returncode, r.stdout) == (0, "Nothing to remove: Kestrown is not installed for this user.\n")
    assert not (home.path / ".local" / "bin" / "kestrown-server").exists()
    assert not (home.path / ".config" / "autostart" / "kestrown-server.desktop").exists()


def fake_root_programs(home):
    """Fake sudo/pkexec that run the script with /etc moved under the test folder, and fake
    modprobe/udevadm/usermod that record their arguments."""
    root = home.root / "root"
    (root / "etc" / "udev" / "rules.d").mkdir(parents=True)
    (root / "etc" / "modules-load.d").mkdir(parents=True)
    for tool in ("modprobe", "udevadm", "usermod"):
        home.recorder(tool)
    runner = f"""
        script=$(printf '%s' "$3" | sed 's#/etc/#{root}/etc/#g')
        printf '%s' "$3" > '{home.bin}/script.txt'
        exec sh -c "$script"
    """
    home.fake("sudo", runner)
    return root


def test_grant_uinput_runs_the_script_through_sudo_without_a_display(home):
    root = fake_root_programs(home)
    pkexec_calls = home.recorder("pkexec", exit_code=0)
    user = "ann o'neil;$(touch pwned)"
    r = run(home, "--grant-uinput", extra_env={"USER": user})
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Kestrown needs permission to create a virtual mouse and keyboard.\n"
                        "This writes one udev rule, loads the uinput module now and at every boot, "
                        "and adds you to the 'input' group:\n\n"
                        "  /etc/udev/rules.d/70-kestrown-uinput.rules\n"
                        "  modprobe uinput\n"
                        "  /etc/modules-load.d/kestrown-uinput.conf\n"
                        f"  usermod -a -G input {user}\n\n"
                        "\nDone. Log out and back in, group membership only applies to new sessions.\n")
    rule = (root / "etc" / "udev" / "rules.d" / "70-kestrown-uinput.rules").read_bytes()
    assert rule == RULE.encode() and len(rule) == 142
    assert (root / "etc" / "modules-load.d" / "kestrown-uinput.conf").read_text() == "uinput\n"
    assert (home.bin / "usermod.calls").read_text() == f"-a\n-G\ninput\n{user}\n--\n"
    assert (home.bin / "udevadm.calls").read_text() == (
        "control\n--reload-rules\n--\ntrigger\n--subsystem-match=misc\n--action=add\n--\n")
    assert not pkexec_calls.exists()
    assert not (home.path / "pwned").exists()


def test_grant_uinput_declined_in_polkit_does_not_fall_back_to_sudo(home):
    home.recorder("pkexec", exit_code=126)
    sudo_calls = home.recorder("sudo")
    r = run(home, "--grant-uinput", extra_env={"USER": "ann", "DISPLAY": ":99"}, real=("sh",))  # sh finds pkexec
    assert r.returncode == 1
    assert r.stderr == "Error: the permission step did not complete\n"
    assert not sudo_calls.exists()


def test_grant_uinput_after_a_failing_pkexec_tries_sudo(home):
    pkexec = home.recorder("pkexec", exit_code=3)
    sudo = home.recorder("sudo", exit_code=1)
    r = run(home, "--grant-uinput", extra_env={"USER": "ann", "WAYLAND_DISPLAY": "wayland-0"}, real=("sh",))
    assert r.returncode == 1
    assert "pkexec could not run the step (exit status: 3); trying sudo" in r.stdout
    assert pkexec.read_text().splitlines()[:2] == ["/bin/sh", "-c"]
    assert sudo.read_text().splitlines()[:2] == ["sh", "-c"]


def test_grant_uinput_without_a_user_name(home):
    r = run(home, "--grant-uinput", extra_env={"USER": None, "LOGNAME": None})
    assert (r.returncode, r.stderr) == (1, "Error: cannot tell which user to grant this to\n")


def test_grant_uinput_when_sudo_cannot_start(home):
    # PATH holds only sh: neither sudo nor pkexec exist.
    r = run(home, "--grant-uinput", extra_env={"USER": "ann"}, real=("sh",))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: running the permission step with sudo\n\nCaused by:\n    No such file")


def read_only(path):
    """Makes `path` read-only even for root: a read-only bind mount in a mount namespace of its own,
    which the returned argv prefix enters (empty when a plain chmod already keeps us out)."""
    if os.geteuid() != 0:
        path.chmod(0o555)
        return []
    mount = system_program("mount")
    return [system_program("unshare"), "-m", "/bin/sh", "-c",
            f"{mount} --bind '{path}' '{path}' && {mount} -o remount,ro,bind '{path}' && exec \"$@\"", "sh"]


def stale_new_in_a_read_only_folder(bin_dir):
    bin_dir.mkdir(parents=True)
    (bin_dir / "kestrown-server.new").write_text("stale")
    return read_only(bin_dir)


def folder_at_new(bin_dir):
    (bin_dir / "kestrown-server.new" / "inside").mkdir(parents=True)
    (bin_dir / "kestrown-server.new" / "inside" / "file").write_text("x")
    return []


def folder_at_dest(bin_dir):
    (bin_dir / "kestrown-server" / "inside").mkdir(parents=True)
    return []


@pytest.mark.parametrize("setup", [folder_at_new, stale_new_in_a_read_only_folder, folder_at_dest])
def test_install_failures_are_the_copying_error_never_a_crash(home, setup):
    bin_dir = home.path / ".local" / "bin"
    prefix = setup(bin_dir)
    r = subprocess.run([*prefix, BIN, "--install"], env=home.env(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"Error: copying to {bin_dir}/kestrown-server\n\nCaused by:\n    "), r.stderr
    assert r.stderr.count("\n") == 4, r.stderr
    assert r.stdout == ""
    assert not (home.path / ".config" / "autostart").exists()


def unquote_exec(value):
    """The Exec value's arguments, read back by the Desktop Entry rules: string escapes first, then quoting."""
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[value[i + 1]]
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, arg, quoted, i = [], None, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\":
                assert unescaped[i + 1] in '"`$\\', unescaped
                arg += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                arg += c
        elif c == " ":
            if arg is not None:
                args.append(arg)
            arg = None
        elif c == '"':
            quoted, arg = True, arg or ""
        else:
            assert c not in '"`$\\', unescaped  # reserved characters only inside quotes
            arg = (arg or "") + c
        i += 1
    if arg is not None:
        args.append(arg)
    assert all("%" not in a.replace("%%", "") for a in args), args  # no field code left
    return [a.replace("%%", "%") for a in args]


@pytest.mark.parametrize("home_name", ["John Smith", 'odd %f "q" $HOME `x` back\\slash', "plain"])
def test_autostart_exec_is_quoted_for_any_home(home, home_name):
    odd_home = home.root / home_name
    odd_home.mkdir()
    r = run(home, "--install", extra_env={"HOME": str(odd_home)})
    assert r.returncode == 0, r.stderr
    dest = odd_home / ".local" / "bin" / "kestrown-server"
    entry = odd_home / ".config" / "autostart" / "kestrown-server.desktop"
    check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, ""), check.stdout + entry.read_text()
    exec_line = next(l for l in entry.read_text().splitlines() if l.startswith("Exec="))
    assert unquote_exec(exec_line[len("Exec="):]) == [str(dest), "--serve"]


@pytest.mark.parametrize("suffix", ["/./", "/", "//", "/./././"])
def test_installed_copy_knows_itself_under_an_unnormalised_home(home, suffix):
    assert run(home, "--install").returncode == 0
    dest = home.path / ".local" / "bin" / "kestrown-server"
    env = home.env({"HOME": str(home.path) + suffix})
    r = subprocess.run([str(dest), "--devices"], env=env, capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert "running from this copy" not in r.stdout


@pytest.mark.parametrize("user, logname, granted", [(b"caf\xe9", b"ann", "ann"), (b"", b"ann", ""),
                                                     (b"bob", b"ann", "bob")])
def test_grant_uinput_takes_logname_when_user_is_not_text(home, user, logname, granted):
    fake_root_programs(home)
    env = {k.encode(): v.encode() for k, v in home.env().items()}
    env.update({b"USER": user, b"LOGNAME": logname})
    r = subprocess.run([BIN, "--grant-uinput"], env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert (home.bin / "usermod.calls").read_text() == f"-a\n-G\ninput\n{granted}\n--\n"
