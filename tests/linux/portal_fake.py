# A stand-in for the desktop's RemoteDesktop portal on a private session bus.
# Usage: portal_fake.py CALLS_LOG [key=value ...]
#   create=, select=, start=   the answer to that request: a response code (0, 1, 2, ...),
#                              "early" (code 0, sent before the method's reply),
#                              "silent" (no Response at all), "garbled" (a Response holding only
#                              a text) or "hangup" (stops the bus daemon)
#   handle=path|text|none|number|bad   the "session_handle" that CreateSession returns
#   grant=TEXT                 Start returns "restore_token" TEXT-1, TEXT-2, ... (one per Start)
#   interface=none             serve the object without the RemoteDesktop interface
#   fail_key=N                 NotifyKeyboardKeycode fails when key N is pressed
#   bus_pid=N                  the bus daemon, for "hangup"
# Every method call is appended to CALLS_LOG as one line, option values with their D-Bus types.
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
log_path = sys.argv[1]
opts = dict(a.split("=", 1) for a in sys.argv[2:])
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "/org/freedesktop/portal/desktop/session/test/kestrown"
TYPES = {dbus.String: "s", dbus.ObjectPath: "o", dbus.UInt32: "u", dbus.Int32: "i", dbus.Double: "d",
         dbus.Boolean: "b", dbus.Int64: "x", dbus.UInt64: "t", dbus.Byte: "y", dbus.Int16: "n",
         dbus.UInt16: "q"}
grants = 0


def typed(value):
    return f"{TYPES.get(type(value), type(value).__name__)}:{value}"


def record(*words):
    with open(log_path, "a") as f:
        f.write(" ".join(words) + "\n")


def options_text(options):
    return " ".join(f"{k}={typed(options[k])}" for k in sorted(options))


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class GarbledRequest(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="s")
    def Response(self, text):
        pass


def answer(stage, sender, options, results, reply):
    sender_part = sender.lstrip(":").replace(".", "_")
    path = f"/org/freedesktop/portal/desktop/request/{sender_part}/{options.get('handle_token', 'none')}"
    mode = opts.get(stage, "0")
    request = (GarbledRequest if mode == "garbled" else Request)(bus, path)
    if mode == "early":
        request.Response(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"))
    reply(dbus.ObjectPath(path))
    if mode == "garbled":
        request.Response("no code here")
    elif mode == "hangup":
        GLib.timeout_add(200, lambda: os.kill(int(opts["bus_pid"]), signal.SIGTERM))
    elif mode.isdigit():
        request.Response(dbus.UInt32(int(mode)), dbus.Dictionary(results, signature="sv"))


def session_results():
    handle = opts.get("handle", "path")
    value = {"path": dbus.ObjectPath(SESSION), "text": dbus.String(SESSION), "number": dbus.UInt32(5),
             "bad": dbus.String("not a path")}.get(handle)
    return {} if value is None else {"session_handle": value}


def start_results():
    global grants
    results = {"devices": dbus.UInt32(3)}
    if "grant" in opts:
        grants += 1
        results["restore_token"] = dbus.String(f"{opts['grant']}-{grants}")
    return results


def notify(method, session, options, a, b):
    words = [method]
    if session != SESSION:
        words.append(f"session={session}")
    if options:
        words.append(options_text(options))
    record(*words, typed(a), typed(b))


class Portal(dbus.service.Object):
    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender, reply, error):
        record("CreateSession", options_text(options))
        answer("create", sender, options, session_results(), reply)

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def SelectDevices(self, session, options, sender, reply, error):
        record("SelectDevices", session, options_text(options))
        answer("select", sender, options, {}, reply)

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Start(self, session, parent, options, sender, reply, error):
        record("Start", session, repr(str(parent)), options_text(options))
        answer("start", sender, options, start_results(), reply)

    @dbus.service.method(REMOTE, in_signature="oa{sv}dd")
    def NotifyPointerMotion(self, session, options, dx, dy):
        notify("NotifyPointerMotion", session, options, dx, dy)

    @dbus.service.method(REMOTE, in_signature="oa{sv}ui")
    def NotifyPointerAxisDiscrete(self, session, options, axis, steps):
        notify("NotifyPointerAxisDiscrete", session, options, axis, steps)
        if steps == 0:
            raise dbus.exceptions.DBusException("Invalid axis steps value",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu")
    def NotifyPointerButton(self, session, options, button, state):
        notify("NotifyPointerButton", session, options, button, state)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        notify("NotifyKeyboardKeycode", session, options, keycode, state)
        if str(keycode) == opts.get("fail_key") and state == 1:
            raise dbus.exceptions.DBusException("the key was not accepted",
                                                name="org.freedesktop.DBus.Error.Failed")


# A portal object without RemoteDesktop, refusing its calls in the words of a GDBus service.
class Settings(dbus.service.Object):
    def _message_cb(self, connection, message):
        if message.get_interface() == REMOTE:
            connection.send_message(dbus.lowlevel.ErrorMessage(
                message, "org.freedesktop.DBus.Error.UnknownMethod",
                f"No such interface \u201c{REMOTE}\u201d on object at path {message.get_path()}"))
            return
        super()._message_cb(connection, message)

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        return dbus.String("")


bus = dbus.SessionBus()
(Settings if opts.get("interface") == "none" else Portal)(bus, "/org/freedesktop/portal/desktop")
owned = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()
