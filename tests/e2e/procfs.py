"""What /proc says of a process (its CPU time, memory figures, descriptors, threads and children) and of
the kernel's TCP connections."""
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


def holds_open(pid, path):
    """True when `pid` has a descriptor open on the file `path`."""
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{n}") == str(path):
                return True
        except OSError:
            pass  # closed meanwhile
    return False


# The kernel's names of the TCP states in /proc/net/tcp.
TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2", 6: "TIME_WAIT",
              7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING"}


def tcp_state(local, remote):
    """The state of the IPv4 TCP connection from `local` to `remote`, (address, port) pairs, as the
    kernel holds it ("ESTABLISHED", "CLOSE_WAIT" once the peer's FIN is in, ...); None when it holds
    none (a connection whose reset came in is gone)."""
    def hexed(address, port):
        return f"{int.from_bytes(bytes(map(int, address.split('.'))), 'little'):08X}:{port:04X}"

    want = [hexed(*local), hexed(*remote)]
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1:3] == want:
                return TCP_STATES[int(fields[3], 16)]
    return None


def children_of(pid):
    """The processes whose parent is `pid`."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            kids.append(int(entry))
    return kids


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Peaks:
    """The most threads and the most children of `pid` seen by `sample`, each kept apart: the
    children may peak when the threads do not."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = self.children = 0

    def sample(self):
        """The figures now, (threads, children), after counting them in."""
        now = (threads_of(self.pid), len(children_of(self.pid)))
        self.threads, self.children = max(self.threads, now[0]), max(self.children, now[1])
        return now
