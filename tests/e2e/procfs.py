"""What /proc says of a process: its CPU time and its memory figures."""
import os
import time


def cpu_seconds(pid):
    """User and system CPU of `pid` (or of "pid/task/tid"), in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    """A figure of /proc/PID/status in KiB, such as "VmHWM" (peak resident) or "VmRSS"."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


def open_sockets(pid):
    """How many sockets `pid` holds open."""
    count = 0
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{n}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


def wait_for_sockets(pid, n, timeout=10):
    """Waits until `pid` holds at least `n` sockets open."""
    deadline = time.monotonic() + timeout
    while open_sockets(pid) < n:
        assert time.monotonic() < deadline, f"{pid} holds only {open_sockets(pid)} sockets, not {n}"
        time.sleep(0.05)
