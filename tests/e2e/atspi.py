#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Drives the program's windows through the accessibility bus, as a screen reader would:
by window title and by a control's accessible name, never by coordinates.

  atspi.py wait TITLE SECONDS      a window whose title holds TITLE is on screen (0: now)
  atspi.py press TITLE BUTTON      presses the button named BUTTON
  atspi.py focus TITLE NAME        gives the keyboard focus to the control named NAME
  atspi.py text TITLE NAME         prints the text of the control named NAME
  atspi.py write TITLE NAME TEXT   puts TEXT into the editable control named NAME
Exits 1 when the window or the control is not there."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def window(title):
    """A window on screen whose title holds title; a hidden one stays on the bus."""
    for app in children(Atspi.get_desktop(0)):
        for win in children(app):
            if title in (win.get_name() or "") and win.get_state_set().contains(Atspi.StateType.SHOWING):
                return win
    return None


def control(node, name):
    """The first control below node whose accessible name is name (a label's colon aside)."""
    if (node.get_name() or "").rstrip("：:") == name.rstrip("：:") and node.get_role() != Atspi.Role.LABEL:
        return node
    for child in children(node):
        found = control(child, name)
        if found is not None:
            return found
    return None


def main():
    command, title = sys.argv[1], sys.argv[2]
    if command == "wait":
        deadline = time.monotonic() + float(sys.argv[3])
        while window(title) is None:
            if time.monotonic() >= deadline:
                print(f"atspi: no window titled {title}", file=sys.stderr)
                return 1
            time.sleep(0.2)
        return 0
    win = window(title)
    target = control(win, sys.argv[3]) if win is not None else None
    if target is None:
        print(f"atspi: no {sys.argv[3]} in a window titled {title}", file=sys.stderr)
        return 1
    if command == "press":
        return 0 if target.do_action(0) else 1
    if command == "focus":
        return 0 if target.grab_focus() else 1
    if command == "text":
        print(target.get_text(0, -1))
        return 0
    if command == "write":
        return 0 if target.set_text_contents(sys.argv[4]) else 1
    print(f"atspi: unknown command {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
