#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Chooses an entry of a program's tray menu as the desktop's tray does: through the
StatusNotifier item the program registered and the menu it exports over D-Bus.

  tray_menu.py PID LABEL    clicks the entry labelled LABEL (its access key written with &)
                            in the menu of the item of process PID
Exits 1 when there is no such item or entry."""
import sys

import dbus

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def entries(layout):
    """Every entry below a layout node, as (id, label) pairs."""
    ident, props, children = layout
    yield int(ident), str(props.get("label", ""))
    for child in children:
        yield from entries(child)


def main():
    pid, label = sys.argv[1], sys.argv[2].replace("&", "_")
    bus = dbus.SessionBus()
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                        dbus_interface=dbus.PROPERTIES_IFACE)
    for item in items:
        service, _, path = str(item).partition("/")
        owner = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        if str(owner.GetConnectionUnixProcessID(service, dbus_interface="org.freedesktop.DBus")) != pid:
            continue
        menu_path = bus.get_object(service, "/" + path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(service, menu_path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        for ident, text in entries(layout):
            if text == label:
                menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
                return 0
    print(f"tray_menu: no entry {label} in a tray menu of process {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
