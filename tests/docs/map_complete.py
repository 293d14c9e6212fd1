#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when the map of the code (docs/architecture.md) leaves out a file or folder.

The map is the first fenced block of the file: a tree indented two spaces a level, each line
naming one or more entries (separated by single spaces) before its description (after two or
more). A folder ends in "/", "name.*" stands for a header and its source, and a name without
extension for every file of that stem. Lines indented 20 columns or more go on a description.
Every folder and file of src/, tools/, bench/, scripts/ and packaging/ must be named (build
files aside), and every folder of tests/.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
text = open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8").read()
block = re.search(r"^```\n(.*?)^```", text, re.M | re.S).group(1)

named = set()
folders = []  # (indent, path) of the folders the current line sits in
for line in block.splitlines():
    indent = len(line) - len(line.lstrip(" "))
    if not line.strip() or indent >= 20:
        continue
    while folders and folders[-1][0] >= indent:
        folders.pop()
    parent = folders[-1][1] if folders else ""
    names = re.split(r"\s{2,}", line.strip())[0].split(" ")
    for name in names:
        named.add(parent + name)
    if len(names) == 1 and names[0].endswith("/"):
        folders.append((indent, parent + names[0]))


def is_named(path, is_folder):
    if is_folder:
        return path + "/" in named
    folder, name = os.path.split(path)
    stem = name.split(".")[0]
    prefix = folder + "/" if folder else ""
    return any(candidate in named for candidate in (path, prefix + stem, prefix + stem + ".*"))


missing = []
for top, files_too in (("src", True), ("tools", True), ("bench", True), ("scripts", True),
                       ("packaging", True), ("tests", False)):
    if not os.path.isdir(os.path.join(root, top)):
        continue
    if not is_named(top, True):
        missing.append(top + "/")
    for folder, subfolders, files in os.walk(os.path.join(root, top)):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(("__", ".")))
        relative = os.path.relpath(folder, root)
        for d in subfolders:
            if not is_named(os.path.join(relative, d), True):
                missing.append(os.path.join(relative, d) + "/")
        if files_too:
            for f in sorted(files):
                if f != "CMakeLists.txt" and not is_named(os.path.join(relative, f), False):
                    missing.append(os.path.join(relative, f))

if missing:
    print("docs/architecture.md: the map leaves out:\n  " + "\n  ".join(missing))
    sys.exit(1)
print(f"docs/architecture.md names every file and folder ({len(named)} entries)")
