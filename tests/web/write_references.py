#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the HTML standard's references as Python carries them, one a line: the name as
written in a page (with its ";" where it has one), a blank, the UTF-8 of the text in hex."""

import html.entities
import sys

with open(sys.argv[1], "w", encoding="ascii") as f:
    for name, text in sorted(html.entities.html5.items()):
        f.write("%s %s\n" % (name, text.encode("utf-8").hex()))
