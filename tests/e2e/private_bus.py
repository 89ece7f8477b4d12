"""A private D-Bus bus for one test, configured by the test: it activates only the services of the
test's own folder, never the machine's (a desktop's portal would answer in place of a fake)."""
import subprocess
from pathlib import Path

from harness import system_program

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """dbus-daemon with its config, its path socket (reachable from any network namespace) and its
    service folder `services` (empty unless the test puts a .service file there) in `folder`.
    `kind` is "session" or "system": what the bus calls itself; the config is the same."""

    def __init__(self, folder, kind="session"):
        folder = Path(folder)
        self.services = folder / f"{kind}-bus-services"
        self.services.mkdir(parents=True, exist_ok=True)
        self.socket = folder / f"{kind}-bus"
        config = folder / f"{kind}-bus.conf"
        config.write_text(CONFIG.format(kind=kind, socket=self.socket, services=self.services))
        self.proc = subprocess.Popen([system_program("dbus-daemon"), f"--config-file={config}", "--nofork",
                                      "--print-address=1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise AssertionError("the private bus did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
