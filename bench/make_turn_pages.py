#!/usr/bin/python3
"""Writes the page-turn benchmark's volume into the folder given: COUNT
(default 200) scanned-looking manga pages of 4000 x 6000 pixels as colour
JPEGs ("page-0001.jpg" ...): panel borders, screentone, balloons, strokes and
a little scan grain, each page different and the same on every run.
    /usr/bin/python3 bench/make_turn_pages.py FOLDER [COUNT]
A page already there is kept."""
import os
import sys

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 4000, 6000


def page(seed):
    rng = np.random.default_rng(seed)
    pixels = np.full((HEIGHT, WIDTH), 246, np.int16)
    # Panels: rows of one or two panels with a gutter.
    y = 150
    panels = []
    while y < HEIGHT - 600:
        h = int(rng.integers(900, 1700))
        h = min(h, HEIGHT - 150 - y)
        split = int(rng.integers(1400, 2600)) if rng.random() < 0.6 else None
        for x0, x1 in ((150, split - 40), (split + 40, WIDTH - 150)) if split else ((150, WIDTH - 150),):
            panels.append((x0, y, x1, y + h))
        y += h + 80
    for x0, y0, x1, y1 in panels:
        if rng.random() < 0.5:
            # Screentone: a dot grid of a random pitch and darkness.
            pitch = int(rng.integers(8, 16))
            tone = np.full((y1 - y0, x1 - x0), 246, np.int16)
            tone[::pitch, ::pitch] = int(rng.integers(60, 160))
            tone[1::pitch, ::pitch] = tone[::pitch, ::pitch][: tone[1::pitch].shape[0]]
            pixels[y0:y1, x0:x1] = tone
        for _ in range(int(rng.integers(150, 400))):
            # Ink strokes: short lines and blots.
            w, h = int(rng.integers(3, 120)), int(rng.integers(3, 40))
            if rng.random() < 0.5:
                w, h = h, w
            x, y = int(rng.integers(x0, max(x0 + 1, x1 - w))), int(rng.integers(y0, max(y0 + 1, y1 - h)))
            pixels[y:y + h, x:x + w] = int(rng.integers(10, 90))
        for _ in range(int(rng.integers(1, 3))):
            # A balloon: a white box with a border and lines of "text".
            bw, bh = int(rng.integers(400, 800)), int(rng.integers(300, 600))
            bx = int(rng.integers(x0 + 20, max(x0 + 21, x1 - bw - 20)))
            by = int(rng.integers(y0 + 20, max(y0 + 21, y1 - bh - 20)))
            pixels[by:by + bh, bx:bx + bw] = 20
            pixels[by + 8:by + bh - 8, bx + 8:bx + bw - 8] = 250
            for line in range(by + 60, by + bh - 80, 70):
                x = bx + 60
                while x < bx + bw - 100:
                    cw = int(rng.integers(30, 50))
                    pixels[line:line + 40, x:x + cw] = 30
                    x += cw + int(rng.integers(10, 40))
        pixels[y0:y0 + 10, x0:x1] = 0
        pixels[y1 - 10:y1, x0:x1] = 0
        pixels[y0:y1, x0:x0 + 10] = 0
        pixels[y0:y1, x1 - 10:x1] = 0
    pixels += rng.integers(-5, 6, size=pixels.shape, dtype=np.int16)
    gray = np.clip(pixels, 0, 255).astype(np.uint8)
    # A faint paper tint, so the pages are colour JPEGs as scanners write them.
    rgb = np.stack([gray, gray, np.clip(gray.astype(np.int16) - 6, 0, 255).astype(np.uint8)], axis=2)
    return Image.fromarray(rgb, "RGB")


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    os.makedirs(out, exist_ok=True)
    for n in range(1, count + 1):
        path = os.path.join(out, f"page-{n:04d}.jpg")
        if os.path.exists(path):
            continue
        page(n).save(path + ".part", "JPEG", quality=90)
        os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
