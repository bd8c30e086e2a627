"""Renders the program's icon, drawn once as an SVG, into the PNG sizes of
the bundle: render_icons.py <icon.svg> <output folder>. Uses GdkPixbuf's
SVG loader (librsvg), which GTK already brings."""

import os
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

# File name and edge in pixels; "@2x" is the same icon at twice the density.
SIZES = [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]


def main(svg, folder):
    os.makedirs(folder, exist_ok=True)
    for name, edge in SIZES:
        pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(svg, edge, edge)
        target = os.path.join(folder, name)
        pixbuf.savev(target + ".part", "png", [], [])
        os.replace(target + ".part", target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: render_icons.py <icon.svg> <output folder>")
    main(sys.argv[1], sys.argv[2])
