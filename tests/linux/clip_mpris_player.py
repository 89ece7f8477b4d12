# A small MPRIS player for tests: owns org.mpris.MediaPlayer2.<name>, reports
# the given PlaybackStatus ("none" for a player whose status cannot be read)
# and appends each Player method called to the log file.
# An optional fourth argument makes it hang: "status" never answers the
# PlaybackStatus read, "methods" never answers PlayPause, Next and Previous
# (still logging them), "all" both.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name, status, log = sys.argv[1:4]
hang = sys.argv[4] if len(sys.argv) > 4 else ""
PLAYER = "org.mpris.MediaPlayer2.Player"


class Player(dbus.service.Object):
    def record(self, method, reply):
        with open(log, "a") as f:
            f.write(f"{name} {method}\n")
        if hang not in ("methods", "all"):
            reply()

    @dbus.service.method(PLAYER, async_callbacks=("reply", "error"))
    def PlayPause(self, reply, error):
        self.record("PlayPause", reply)

    @dbus.service.method(PLAYER, async_callbacks=("reply", "error"))
    def Next(self, reply, error):
        self.record("Next", reply)

    @dbus.service.method(PLAYER, async_callbacks=("reply", "error"))
    def Previous(self, reply, error):
        self.record("Previous", reply)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, prop, reply, error):
        if hang in ("status", "all"):
            return
        if interface == PLAYER and prop == "PlaybackStatus" and status != "none":
            reply(dbus.String(status))
            return
        error(dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty"))


bus = dbus.SessionBus()
Player(bus, "/org/mpris/MediaPlayer2")
owned = dbus.service.BusName("org.mpris.MediaPlayer2." + name, bus)
print("ready", flush=True)
GLib.MainLoop().run()
