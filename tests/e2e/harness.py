"""Runs the real kestrown-server binary for end-to-end tests.

Each server gets a temporary HOME, a free port, a thread that collects its standard output,
and a PATH that is one bin folder only: the test's fake programs and links to exactly the
real programs the test names, never the whole of /usr/bin. A machine's own desktop helpers
(zenity, xclip, pactl...) must not stand in for a fake, nor for a program a test means to be
missing. A test names the real programs the server may run:

    server_factory(real=("xclip", "sh"))    # or Server(home, real=...), run(home, ..., real=...)
    home.env(extra, real=("sh",))           # for a test that starts the binary itself
    home.real("sh")                         # links them into home.bin at once

The server looks for its dialog, volume and permission programs through `sh` and for its
clipboard helpers through `which`: a test whose fake zenity or xclip must be found names
those too. A fake script's own commands (sleep, sed...) come from the system.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
from pathlib import Path

# Where the real programs a test names are found; never on the server's PATH itself.
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

BIN = os.environ.get("KESTROWN_BIN", str(Path(__file__).resolve().parents[2] / "build" / "kestrown-server"))
SOURCE = Path(os.environ.get("KESTROWN_SOURCE", Path(__file__).resolve().parents[2]))

# Variables of the caller's desktop that must not leak into a test run.
_SCRUBBED = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME",
             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "KESTROWN_LOG", "NO_COLOR")


def isolated_network():
    """True inside a network namespace other than the machine's own."""
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        names = [line.split(":")[0].strip() for line in Path("/proc/net/dev").read_text().splitlines()[2:]]
        return names == ["lo"]


def free_port(pair=False):
    """A free TCP port; with pair, one whose successor (the pairing page) is free too."""
    while True:
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        if not pair:
            return port
        try:
            with socket.socket() as s:
                s.bind(("0.0.0.0", port + 1))
            return port
        except OSError:
            continue



def port_opens(port, timeout, alive=lambda: True):
    """Whether 127.0.0.1:`port` accepts a TCP connection within `timeout` s, while `alive()` holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False

class Home:
    """A temporary home folder with a bin folder for fake programs."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="kestrown-e2e-"))
        self.path = self.root / "home"
        self.bin = self.root / "bin"
        self.path.mkdir()
        self.bin.mkdir()

    @property
    def config_file(self):
        return self.path / ".config" / "Kestrown" / "config.json"

    @property
    def log_file(self):
        return self.path / ".local" / "state" / "Kestrown" / "kestrown-server.log"

    def log_text(self):
        return self.log_file.read_text() if self.log_file.exists() else ""

    def wait_for_log(self, *texts, timeout=10):
        """The log file's text once it holds every one of `texts`: the server writes it from a queue."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_text()
            if all(t in text for t in texts):
                return text
            if time.monotonic() > deadline:
                missing = [t for t in texts if t not in text]
                raise AssertionError(f"the log never held {missing!r}; it was:\n{text}")
            time.sleep(0.05)

    def fake(self, name, script):
        """Puts an executable shell script called `name` on PATH; the system's tools come after
        the server's PATH in the script's own."""
        p = self.bin / name
        p.write_text('#!/bin/sh\nPATH="$PATH:/usr/bin:/bin"\n' + textwrap.dedent(script))
        p.chmod(0o755)
        return p

    def recorder(self, name, exit_code=0, output=""):
        """A fake program that appends its arguments, one per line, to bin/NAME.calls."""
        calls = self.bin / (name + ".calls")
        self.fake(name, f"""
            for a in "$@"; do printf '%s\\n' "$a"; done >> '{calls}'
            printf '%s\\n' '--' >> '{calls}'
            printf '%s' '{output}'
            exit {exit_code}
        """)
        return calls

    def real(self, *names):
        """Links each named real program into bin, where the server finds it on PATH."""
        for name in names:
            target = system_program(name)
            link = self.bin / name
            if link.is_symlink() and os.readlink(link) == target:
                continue
            if link.exists() or link.is_symlink():
                raise AssertionError(f"{name} is in the test's bin already, as a fake")
            link.symlink_to(target)

    def env(self, extra=None, real=()):
        """The server's environment: PATH holds bin only, with links to the `real` programs."""
        self.real(*real)
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        env["HOME"] = str(self.path)
        env["PATH"] = str(self.bin)
        env["NO_COLOR"] = "1"
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def system_program(name):
    """The full path of a real program of this machine; fails the test when it is missing."""
    found = shutil.which(name, path=SYSTEM_PATH)
    if found is None:
        raise AssertionError(f"the test needs the real {name}, which this machine lacks")
    return found


def with_host_name(host):
    """An argv prefix that runs the rest in a UTS namespace of its own whose host name is `host`."""
    script = f'{system_program("hostname")} "$1" && shift && exec "$@"'
    return [system_program("unshare"), "-u", "/bin/sh", "-c", script, "sh", host]


def run(home, *args, extra_env=None, timeout=20, real=(), stdin=None):
    """Runs a one-shot operation to its end."""
    return subprocess.run([BIN, *args], env=home.env(extra_env, real), capture_output=True, text=True,
                          timeout=timeout, stdin=stdin if stdin is not None else subprocess.DEVNULL)


class Server:
    """A serving kestrown-server; `lines` collects its standard output, unless `read_stdout` is
    False: then nothing reads it (as a terminal held with Ctrl-S) until the test reads `proc.stdout`."""

    def __init__(self, home, *args, port=None, extra_env=None, dry_run=True, real=(), cpu=None,
                 read_stdout=True):
        self.home = home
        self.port = port or free_port(pair=True)
        argv = [BIN, "--serve", "--port", str(self.port)]
        if cpu is not None:  # one CPU: one I/O thread, so a step that blocks it shows everywhere
            argv = [system_program("taskset"), "-c", str(cpu)] + argv
        if dry_run:
            argv.append("--dry-run")
        argv += list(args)
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(argv, env=home.env(extra_env, real), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                     errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True) if read_stdout else None
        if self._reader:
            self._reader.start()
        self._err = []
        threading.Thread(target=lambda: self._err.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stderr(self):
        return "".join(self._err)

    def wait_for_line(self, pattern, timeout=10, start=0):
        """The first stdout line from index `start` on that matches the regex; fails after `timeout`."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and i >= len(self.lines)):
                    raise AssertionError(f"no line matching {pattern!r}; output was:\n" + "\n".join(self.lines)
                                         + "\nstderr:\n" + self.stderr)
                self._cond.wait(min(left, 0.2))

    def wait_for_listener(self, timeout=15):
        """Waits until the WebSocket port accepts TCP connections."""
        if port_opens(self.port, timeout, lambda: self.proc.poll() is None):
            return
        if self.proc.poll() is not None:
            raise AssertionError("server exited early:\n" + "\n".join(self.lines) + "\n" + self.stderr)
        raise AssertionError("the WebSocket port never opened:\n" + "\n".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(2)
