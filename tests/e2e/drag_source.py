#!/usr/bin/python3
"""A window that drags files, for the drop tests: `drag_source.py X Y PATH...` shows a
200 x 100 window at (X, Y) whose whole area drags the given paths as a URI list, and
prints "ready" once it is on screen and "dragging" once a drag has begun."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    window = Gtk.Window(title="drag source")
    window.set_default_size(200, 100)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(
        [GLib.filename_to_uri(p, None) for p in paths]))
    box.connect("drag-begin", lambda *_: print("dragging", flush=True))
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    # On screen once the X server has mapped the window.
    window.connect("map-event", lambda *_: print("ready", flush=True))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
