"""A second network namespace joined to the test's own by a veth pair, for peers on a real link."""
import contextlib
import os
import subprocess

import pytest


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


@contextlib.contextmanager
def veth_peer(ours_addr, theirs_addr):
    """Yields (nsenter prefix for the other namespace, our link's name); skips where veth cannot be made."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "300"])
    ns = ["nsenter", "-t", str(holder.pid), "-n"]
    ours, theirs = f"kwa{os.getpid() % 100000}", f"kwb{os.getpid() % 100000}"
    try:
        sh("ip", "link", "add", ours, "type", "veth", "peer", "name", theirs)
        sh("ip", "link", "set", theirs, "netns", str(holder.pid))
        sh("ip", "addr", "add", ours_addr, "dev", ours)
        sh("ip", "link", "set", ours, "up")
        sh(*ns, "ip", "addr", "add", theirs_addr, "dev", theirs)
        sh(*ns, "ip", "link", "set", theirs, "up")
        sh(*ns, "ip", "link", "set", "lo", "up")
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        holder.kill()
        holder.wait()
        subprocess.run(["ip", "link", "del", ours], capture_output=True)
        pytest.skip(f"cannot make a test namespace here: {e}")
    try:
        yield ns, ours
    finally:
        holder.kill()
        holder.wait()
        subprocess.run(["ip", "link", "del", ours], capture_output=True)
