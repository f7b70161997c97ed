#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A notification service for tests: owns org.freedesktop.Notifications on the session bus
and appends every notification it is sent to a file, one JSON object a line."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def plain(value):
    """A hint's value as JSON holds it: numbers as numbers, the rest as text."""
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64,
                          dbus.UInt64, dbus.Boolean)):
        return int(value)
    return str(value)


class Notifications(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.last_id = 0

    def record(self, entry):
        self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.log.flush()

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        notification_id = int(replaces_id) or self.last_id + 1
        self.last_id = max(self.last_id, notification_id)
        self.record({"id": notification_id, "app": str(app_name), "icon": str(app_icon),
                     "title": str(summary), "body": str(body),
                     "hints": {str(key): plain(value) for key, value in hints.items()}})
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.record({"closed": int(notification_id)})
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("kiroru-test-notifications", "kiroru", "1", "1.2")

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    with open(sys.argv[1], "a", encoding="utf-8") as log:
        service = Notifications(bus, log)
        name = dbus.service.BusName(NAME, bus, do_not_queue=True)
        loop = GLib.MainLoop()
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
        loop.run()
        del name, service


if __name__ == "__main__":
    main()
