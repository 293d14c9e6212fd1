#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# What a screen reader finds of the running picker on the AT-SPI bus: the tree, roles, names,
# states and actions, the events that tell of a selection and of a copy, and the help window.
# Presses go through AT-SPI only. Usage: accessibility.py TAG_OF_KISS [LISTENING_FILE]
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

KISS_TAG = sys.argv[1]
events = []


def fail(message):
    sys.exit("FAIL: " + message)


def wait_for(what, condition, seconds=20):
    """Waits for a condition, handling AT-SPI events meanwhile."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while GLib.MainContext.default().iteration(False):
            pass
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def states(accessible):
    return {pyatspi.stateToString(s) for s in accessible.getState().getStates()}


def actions(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def press(accessible):
    names = actions(accessible)
    if "Press" not in names:
        fail(f"'{accessible.name}' offers no press, only {names}")
    accessible.queryAction().doAction(names.index("Press"))


def descendants(accessible):
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        yield child
        yield from descendants(child)


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "velquin":
            return app
    return None


def window(app, role, name):
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        if child is not None and child.getRoleName() == role and child.name == name:
            return child
    return None


def clipboard():
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                            text=True, check=False)
    return result.stdout


def record(event):
    try:
        events.append((event.type, event.detail1, event.source.getRoleName(), event.source.name))
    except GLib.Error:
        pass  # from an object already gone, such as the closing help window's


pyatspi.Registry.registerEventListener(record, "object:state-changed:showing",
                                       "object:state-changed:selected",
                                       "object:state-changed:focused")
# The program learns of the listeners when it joins the bus: it starts only after this.
if len(sys.argv) > 2:
    open(sys.argv[2], "w").close()

app = wait_for("the program on the accessibility bus", application)
picker = wait_for("the picker window", lambda: window(app, "frame", "Norlap - Velquin"))
everything = list(descendants(picker))


def the(role, name):
    found = [a for a in everything if a.getRoleName() == role and a.name == name]
    if len(found) != 1:
        fail(f"{len(found)} objects with role {role} named '{name}'")
    return found[0]


# No list: the hidden list of file names must not show. One table, the grid, named, telling its
# keys, six rows of ten cells named by caption alone.
if any(a.getRoleName() == "list" for a in everything):
    fail("a list shows in the window; the hidden list of file names must not")
grid = [a for a in everything if a.getRoleName() == "table"]
if len(grid) != 1:
    fail(f"{len(grid)} tables in the window")
grid = grid[0]
if grid.name != "Emoticon" or "F1" not in grid.description:
    fail(f"the grid is '{grid.name}' / '{grid.description}'")
table = grid.queryTable()
if (table.nRows, table.nColumns) != (6, 10):
    fail(f"the grid has {table.nRows} rows and {table.nColumns} columns")
cells = [grid.getChildAtIndex(i) for i in range(grid.childCount)]
if len(cells) != 51:
    fail(f"the grid has {len(cells)} children")
for index, caption in [(0, "Angelo"), (18, "C'è mancato poco"), (29, "Gongolarsi"),
                       (31, "Bacio"), (50, "Si")]:
    cell = cells[index]
    if (cell.name, cell.description) != (caption, ""):
        fail(f"cell {index} is '{cell.name}' / '{cell.description}'")
    row, column = table.getRowAtIndex(index), table.getColumnAtIndex(index)
    if (row, column) != divmod(index, 10) or table.getAccessibleAt(row, column).name != caption:
        fail(f"cell {index} is at row {row}, column {column}")
if "focused" not in states(grid):
    fail(f"the grid does not have the focus at start: {sorted(states(grid))}")
for index, cell in enumerate(cells):
    if cell.getRoleName() != "table cell":
        fail(f"cell {index} has the role {cell.getRoleName()}")
    if not {"focusable", "selectable", "enabled"} <= states(cell) or "selected" in states(cell):
        fail(f"cell {index} has the states {sorted(states(cell))}")
    if "Press" not in actions(cell):
        fail(f"cell {index} offers {actions(cell)}")
# Nothing of the hidden list: no file name as a name, no toggles anywhere.
file_names = {"Angel", "Fiew", "jingle", "Kiss", "Yes"}
for accessible in everything:
    if accessible.name in file_names:
        fail(f"'{accessible.name}' ({accessible.getRoleName()}) reaches the screen reader")
    if "Toggle" in actions(accessible):
        fail(f"'{accessible.name}' ({accessible.getRoleName()}) offers a toggle")

tick = the("push button", "Copia il BBCode della Gif")
help_button = the("push button", "Che cosa devo fare ??")
pane = the("image", "Anteprima")
notice = the("notification", "COPIATO !")
if "enabled" in states(tick) or "enabled" not in states(help_button):
    fail(f"before a selection: tick {sorted(states(tick))}, help {sorted(states(help_button))}")
if "Press" not in actions(help_button):
    fail(f"the help button offers {actions(help_button)}")
if "showing" in states(notice):
    fail("the notice shows before any copy")

# Pressing a cell selects it as a click does.
press(cells[31])
wait_for("cell 31 to be selected", lambda: "selected" in states(cells[31]))
wait_for("the tick to be enabled", lambda: "enabled" in states(tick))
wait_for("the selection event", lambda: ("object:state-changed:selected", 1, "table cell",
                                         "Bacio") in events)
description = pane.description
if description != "Bacio" and not description.startswith("Impossibile caricare l'anteprima."):
    fail(f"the preview pane is described as '{description}'")
if sum("selected" in states(cell) for cell in cells) != 1:
    fail("more than one cell is selected")
press(cells[0])
wait_for("cell 0 to take the selection", lambda: "selected" not in states(cells[31])
         and "selected" in states(cells[0]))
press(cells[31])
wait_for("cell 31 to be selected again", lambda: "selected" in states(cells[31]))

# Pressing the tick copies and the notice is announced, again on a second copy while it shows.
ANNOUNCED = ("object:state-changed:showing", 1, "notification", "COPIATO !")
press(tick)
wait_for("the tag on the clipboard", lambda: clipboard() == KISS_TAG)
wait_for("the notice's announcement", lambda: ANNOUNCED in events)
press(tick)
wait_for("the second announcement", lambda: events.count(ANNOUNCED) == 2)

# A preview that fails is announced as it shows, and the focus stays where it was.
press(cells[50])
wait_for("the failed preview's announcement",
         lambda: ("object:state-changed:showing", 1, "notification",
                  "Impossibile caricare l'anteprima. Errore HTTP 404") in events)
if any(e[0] == "object:state-changed:focused" and e[2] == "notification" for e in events):
    fail("the failed preview's announcement took the focus")
if not pane.description.startswith("Impossibile caricare l'anteprima."):
    fail(f"the preview pane is described as '{pane.description}'")
# A preview that loads is not announced.
press(cells[31])
wait_for("the preview to load", lambda: pane.description == "Bacio")
if sum(e[1] == 1 and e[2] == "notification" and e[3].startswith("Impossibile")
       for e in events) != 1:
    fail("a preview that loads is announced as failed")

# The help window: its texts in order, and a button that closes it.
press(help_button)
helper = wait_for("the help window", lambda: window(app, "dialog", "Velquin - Come Funziona ?"))
texts = [a.name for a in descendants(helper) if a.getRoleName() == "label"]
expected = ["A COSA SERVE", "Velquin è un piccolo", "COME SI USA", "Usarlo è davvero",
            "Fatto questo", "che trovate in basso"]
if len(texts) != len(expected) or not all(t.startswith(e) for t, e in zip(texts, expected)):
    fail(f"the help window reads {texts}")
press([a for a in descendants(helper) if a.getRoleName() == "push button"][0])
wait_for("the help window to close",
         lambda: window(app, "dialog", "Velquin - Come Funziona ?") is None)
# Back in the picker, the grid has the focus again and the selected cell is the last focused.
FOCUSED = ("object:state-changed:focused", 1, "table cell", "Bacio")
wait_for("the selected cell to take the focus back",
         lambda: [e for e in events if e[0] == "object:state-changed:focused" and e[1] == 1][-1:]
         == [FOCUSED])
print("PASS: roles, names, states and actions on AT-SPI; a pressed cell selects, the pressed tick "
      "copies and is announced, a failed preview is announced; the help window reads in order "
      "and closes, and the focus goes back to the selected cell")
