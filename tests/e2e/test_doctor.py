"""--doctor against a real X server, and without any display."""
import os
import re
import subprocess
import time

import pytest

from harness import run


def start_xvfb(*extra):
    for n in range(140, 200):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                                 *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["xdpyinfo", "-display", f":{n}"], capture_output=True).returncode == 0:
                return proc, f":{n}"
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        proc.kill()
        proc.wait()
    pytest.skip("no X server could be started")


@pytest.fixture
def xvfb():
    proc, display = start_xvfb()
    yield display
    proc.kill()
    proc.wait()


HEADER = ("Kestrown, what this computer can do\n\n"
          "  session type      {session}\n"
          "  desktop           {desktop}\n"
          "  WAYLAND_DISPLAY   no\n"
          "  DISPLAY           {display}\n"
          "  /dev/uinput       missing (the uinput module is not loaded)\n\n"
          "  trying the input backends, best first:\n\n")


def report_part(stdout):
    """The report without the log lines the backend choice writes to the same output."""
    return "".join(line for line in stdout.splitlines(keepends=True) if not re.match(r"^\d{4}-\d\d-\d\dT", line))


def test_console_login_without_any_backend(home):
    r = run(home, "--doctor")
    assert r.returncode == 0
    out = report_part(r.stdout)
    assert out.startswith(HEADER.format(session="(unset)", desktop="(unset)", display="no"))
    assert "  RESULT: no backend could be opened.\n\n  " in out
    assert out.endswith("\n\n  Try:  kestrown-server --grant-uinput\n")
    assert "running from this copy" not in out


# An X display without XTEST (or one that cannot be reached) and no /dev/uinput here: no kernel
# road to offer on restart, so none is offered.
@pytest.mark.parametrize("xtest", [False, None])
def test_no_kernel_road_is_offered_without_dev_uinput(home, xtest):
    if os.path.exists("/dev/uinput"):
        pytest.skip("this machine has /dev/uinput")
    proc, display = start_xvfb("-extension", "XTEST") if xtest is False else (None, ":299")
    try:
        r = run(home, "--doctor", extra_env={"DISPLAY": display}, timeout=60)
    finally:
        if proc:
            proc.kill()
            proc.wait()
    assert r.returncode == 0, r.stderr
    out = report_part(r.stdout)
    assert "  RESULT: no backend could be opened.\n\n  this desktop refused or never answered: " in out
    assert "kernel road" not in out


def test_xtest_moves_the_pointer_and_brings_it_back(home, xvfb):
    subprocess.run(["xdotool", "mousemove", "400", "300"], env={"DISPLAY": xvfb}, check=True)
    r = run(home, "--doctor", extra_env={"DISPLAY": xvfb, "XDG_SESSION_TYPE": "x11", "XDG_CURRENT_DESKTOP": "XFCE"})
    assert r.returncode == 0, r.stderr
    out = report_part(r.stdout)
    assert out.startswith(HEADER.format(session="x11", desktop="XFCE", display="yes"))
    assert "  opened: " in out
    assert "  moving the pointer 120 px right and back...\n\n" in out
    assert out.endswith("  RESULT: input works, the pointer moved, and came back.\n"
                        "  (400, 300) \u2192 (400, 300) during the probe.\n"
                        "  If the cursor still does not move from the phone, the problem is\n"
                        "  between the phone and this computer, not here.\n")
