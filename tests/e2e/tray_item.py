#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints what the desktop reads of each StatusNotifier item registered on the session bus:
one line per item, its Title, IconName and the sizes of its IconPixmap."""
import dbus

ITEM = "org.kde.StatusNotifierItem"


def main():
    bus = dbus.SessionBus()
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                        dbus_interface=dbus.PROPERTIES_IFACE)
    for item in items:
        service, _, path = str(item).partition("/")
        props = bus.get_object(service, "/" + path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        sizes = ",".join(f"{int(w)}x{int(h)}" for w, h, _ in props.get("IconPixmap", []))
        print(f"Title={props.get('Title', '')} IconName={props.get('IconName', '')} IconPixmap={sizes}")


if __name__ == "__main__":
    main()
