#!/usr/bin/env python3
"""Drives an application through the accessibility tree (AT-SPI), as GNOME's
own applications are tested: one command a run.

    atspi.py APP tree            each object as "role 'name'", one a line
    atspi.py APP press NAME [WINDOW]
                                 the first action of the button called NAME
                                 (in the window called WINDOW)
    atspi.py APP value NAME      the current value of the slider called NAME
    atspi.py APP set NAME VALUE  sets that value

Exits 1, saying why, when the application or the object is not there."""
import sys

import pyatspi


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def find(app, name, roles):
    for node in walk(app):
        if node.name == name and node.getRoleName() in roles:
            return node
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app = application(argv[1])
    if app is None:
        print(f"no application {argv[1]}", file=sys.stderr)
        return 1
    command = argv[2]
    if command == "tree":
        for node in walk(app):
            print(f"{node.getRoleName()} '{node.name}'")
        return 0
    if command == "press":
        top = app
        if len(argv) > 4:
            top = find(app, argv[4], ("frame", "dialog", "file chooser"))
            if top is None:
                print(f"no window {argv[4]}", file=sys.stderr)
                return 1
        node = find(top, argv[3], ("push button", "toggle button"))
        if node is None:
            print(f"no button {argv[3]}", file=sys.stderr)
            return 1
        node.queryAction().doAction(0)
        return 0
    if command in ("value", "set"):
        node = find(app, argv[3], ("slider",))
        if node is None:
            print(f"no slider {argv[3]}", file=sys.stderr)
            return 1
        value = node.queryValue()
        if command == "set":
            value.currentValue = float(argv[4])
        else:
            print(value.currentValue)
        return 0
    print(f"unknown command {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
