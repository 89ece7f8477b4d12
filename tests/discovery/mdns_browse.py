"""A real mDNS client for the responder tests: browses one service type with
python3-zeroconf and prints one JSON line per event on standard output.

usage: mdns_browse.py TYPE SECONDS [--until-removed] [--ipv6]
"""
import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def txt_keys(raw):
    keys, i = [], 0
    while i < len(raw):
        n = raw[i]
        entry = raw[i + 1:i + 1 + n].decode("utf-8", "replace")
        keys.append(entry)
        i += 1 + n
    return keys


def main():
    service_type, seconds = sys.argv[1], float(sys.argv[2])
    until_removed = "--until-removed" in sys.argv
    version = IPVersion.All if "--ipv6" in sys.argv else IPVersion.V4Only
    zc = Zeroconf(ip_version=version)
    done = threading.Event()
    lock = threading.Lock()

    def say(obj):
        with lock:
            print(json.dumps(obj), flush=True)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = ServiceInfo(service_type, name)
            if not info.request(zeroconf, 3000):
                say({"event": "unresolved", "name": name})
                return
            say({"event": "added", "name": name, "server": info.server, "port": info.port,
                 "txt": txt_keys(info.text), "addresses": info.parsed_addresses()})
            if not until_removed:
                done.set()
        elif state_change is ServiceStateChange.Removed:
            say({"event": "removed", "name": name})
            done.set()

    ServiceBrowser(zc, service_type, handlers=[on_change])
    if not done.wait(seconds):
        say({"event": "timeout"})
    time.sleep(0.2)
    zc.close()


if __name__ == "__main__":
    main()
