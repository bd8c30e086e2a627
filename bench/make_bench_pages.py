#!/usr/bin/python3
"""Writes the benchmark's pages into the folder given: a 1654 x 2339 JPEG and
a 2480 x 3508 PNG, with text-like strokes on white (deterministic)."""
import os
import sys

import numpy as np
from PIL import Image


def page(width, height, seed):
    rng = np.random.default_rng(seed)
    pixels = np.full((height, width, 3), 250, np.uint8)
    for _ in range(4000):
        x, y = rng.integers(0, width - 40), rng.integers(0, height - 12)
        w, h = rng.integers(4, 40), rng.integers(2, 12)
        pixels[y:y + h, x:x + w] = rng.integers(0, 120)
    return Image.fromarray(pixels, "RGB")


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
page(1654, 2339, 1).save(os.path.join(out, "page-a4-150.jpg"), quality=90)
page(2480, 3508, 2).save(os.path.join(out, "page-a4-300.png"))
