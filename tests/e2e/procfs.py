"""What /proc says of a process: its CPU time and its memory figures."""
import os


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
