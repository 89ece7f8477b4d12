"""Runs a command inside a network namespace that a test made, with mounts and
a host name of its own, so that daemons such as avahi-daemon (whose pid file
and sockets live at fixed paths) can run once per namespace, side by side.

usage: mdns_jail.py NETNS [--hostname NAME] [--tmpfs DIR]... [--bind SRC:DST]... -- COMMAND...

NETNS is a name under /run/netns. Nothing is run when entering it fails.
"""
import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWNET = 0x40000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

libc = ctypes.CDLL(None, use_errno=True)


def check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        sys.exit(f"mdns_jail: {what}: {os.strerror(err)}")


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags,
                     data.encode() if data else None), f"mounting {target}")


def main(argv):
    if "--" not in argv or len(argv) < 1:
        sys.exit(__doc__)
    split = argv.index("--")
    opts, command = argv[:split], argv[split + 1:]
    if not opts or not command:
        sys.exit(__doc__)
    netns, opts = opts[0], opts[1:]
    hostname, tmpfs, binds = None, [], []
    while opts:
        flag, value, opts = opts[0], opts[1] if len(opts) > 1 else None, opts[2:]
        if value is None:
            sys.exit(__doc__)
        if flag == "--hostname":
            hostname = value
        elif flag == "--tmpfs":
            tmpfs.append(value)
        elif flag == "--bind":
            src, _, dst = value.partition(":")
            binds.append((src, dst))
        else:
            sys.exit(__doc__)

    fd = os.open(os.path.join("/run/netns", netns), os.O_RDONLY)
    check(libc.setns(fd, CLONE_NEWNET), f"entering network namespace {netns}")
    os.close(fd)
    if tmpfs or binds:
        check(libc.unshare(CLONE_NEWNS), "making a mount namespace")
        mount("none", "/", None, MS_REC | MS_PRIVATE)
        for d in tmpfs:
            mount("tmpfs", d, "tmpfs", 0, "mode=0755")
        for src, dst in binds:
            os.makedirs(dst, exist_ok=True)
            mount(src, dst, None, MS_BIND)
    if hostname:
        check(libc.unshare(CLONE_NEWUTS), "making a UTS namespace")
        name = hostname.encode()
        check(libc.sethostname(name, len(name)), "setting the host name")
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
