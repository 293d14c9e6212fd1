#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A GTK 3 window holding one empty text field, the place a user drops an emoticon into. It
# prints the field's text on a line of its own whenever it changes.
# Usage: drop_target.py <title> <x> <y>
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

title, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title=title)
window.set_default_size(480, 60)
window.move(x, y)
entry = Gtk.Entry()
entry.connect("changed", lambda e: print(e.get_text(), flush=True))
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
