# A small MPRIS player for tests: owns org.mpris.MediaPlayer2.<name>, reports
# the given PlaybackStatus ("none" for a player whose status cannot be read)
# and appends each Player method called to the log file.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name, status, log = sys.argv[1:4]
PLAYER = "org.mpris.MediaPlayer2.Player"


class Player(dbus.service.Object):
    def record(self, method):
        with open(log, "a") as f:
            f.write(f"{name} {method}\n")

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.record("PlayPause")

    @dbus.service.method(PLAYER)
    def Next(self):
        self.record("Next")

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.record("Previous")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == PLAYER and prop == "PlaybackStatus" and status != "none":
            return dbus.String(status)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")


bus = dbus.SessionBus()
Player(bus, "/org/mpris/MediaPlayer2")
owned = dbus.service.BusName("org.mpris.MediaPlayer2." + name, bus)
print("ready", flush=True)
GLib.MainLoop().run()
