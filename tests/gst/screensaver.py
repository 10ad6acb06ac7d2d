#!/usr/bin/env python3
"""A stand-in for the session's screen saver, org.freedesktop.ScreenSaver on
the session bus of DBUS_SESSION_BUS_ADDRESS: prints each Inhibit and UnInhibit
call it gets, one line each, so that the window tests can wait for them."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.ScreenSaver"


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.next_cookie = 1

    @dbus.service.method(NAME, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        cookie = self.next_cookie
        self.next_cookie += 1
        print(f"inhibit {application} {cookie}", flush=True)
        return cookie

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        print(f"uninhibit {cookie}", flush=True)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    service = ScreenSaver(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    sys.exit(main())
