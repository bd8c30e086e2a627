#!/usr/bin/python3
"""Writes the benchmark's pages into the folder given (deterministic): an A4
page at 150 dpi as a JPEG and at 300 dpi as a PNG, with text-like strokes on
white, and two 4000 x 6000 scans of a manga page (paper grain, screentone,
ink strokes), one gray (a one-component JPEG) and one in colour."""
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


def scan(width, height, seed):
    rng = np.random.default_rng(seed)
    paper = 236 + rng.normal(0, 4, (height, width))
    yy, xx = np.mgrid[0:height, 0:width]
    tone = ((xx % 8 < 3) & (yy % 8 < 3)) & ((yy // 1500 + xx // 2000) % 2 == 0)
    paper[tone] -= 120
    for _ in range(3000):
        x, y = rng.integers(0, width - 200), rng.integers(0, height - 60)
        w, h = rng.integers(6, 200), rng.integers(3, 60)
        paper[y:y + h, x:x + w] = rng.integers(10, 60)
    return np.clip(paper, 0, 255).astype(np.uint8)


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
page(1654, 2339, 1).save(os.path.join(out, "page-a4-150.jpg"), quality=90)
page(2480, 3508, 2).save(os.path.join(out, "page-a4-300.png"))
gray = scan(4000, 6000, 3)
Image.fromarray(gray, "L").save(os.path.join(out, "scan-gray-4000x6000.jpg"), quality=90)
tint = np.stack([gray, (gray * 0.96).astype(np.uint8), (gray * 0.88).astype(np.uint8)], axis=2)
Image.fromarray(tint, "RGB").save(os.path.join(out, "scan-colour-4000x6000.jpg"), quality=90)
