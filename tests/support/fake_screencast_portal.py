#!/usr/bin/env python3
"""A recording stand-in for the desktop portal's ScreenCast interface on the
session bus: each call is answered as the portal answers, with a Response
signal on the request object whose path the caller derived from its
handle_token, and written as one JSON line to the record file. Start names
one stream (the node given) and a restore token; OpenPipeWireRemote hands
over a socket connected to the PipeWire daemon given, else /dev/null."""

import argparse
import json
import os
import socket

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.ScreenCast"


def plain(value):
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int, dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Byte)):
        return int(value)
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.sessions = 0
        self.starts = 0
        self.requests = []

    def record(self, method, sender, arguments):
        with open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "sender": str(sender), "args": plain(arguments)}) + "\n")

    def answer(self, sender, options, results):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        self.requests.append(request)
        GLib.timeout_add(20, lambda: request.Response(dbus.UInt32(0), results) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("CreateSession", sender, [options])
        self.sessions += 1
        session = "/org/freedesktop/portal/desktop/session/%s/s%d" % (sender[1:].replace(".", "_"), self.sessions)
        return self.answer(sender, options, dbus.Dictionary({"session_handle": session}, signature="sv"))

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.record("SelectSources", sender, [session, options])
        return self.answer(sender, options, dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.record("Start", sender, [session, parent, options])
        self.starts += 1
        stream = dbus.Struct((dbus.UInt32(self.args.node), dbus.Dictionary({"source_type": dbus.UInt32(1)},
                                                                            signature="sv")), signature="ua{sv}")
        results = dbus.Dictionary({"streams": dbus.Array([stream], signature="(ua{sv})"),
                                   "restore_token": "restore-%d" % self.starts}, signature="sv")
        return self.answer(sender, options, results)

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h", sender_keyword="sender")
    def OpenPipeWireRemote(self, session, options, sender=None):
        self.record("OpenPipeWireRemote", sender, [session, options])
        if self.args.pipewire_socket:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.args.pipewire_socket)
            fd = s.detach()
        else:
            fd = os.open("/dev/null", os.O_RDWR)
        out = dbus.types.UnixFd(fd)
        os.close(fd)
        return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--node", type=int, default=42)
    p.add_argument("--pipewire-socket", default="")
    args = p.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Portal(bus, args)
    owned = dbus.service.BusName(NAME, bus)  # noqa: F841 (held while the loop runs)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
