#!/usr/bin/python3
"""Pillow doing what the page loader does for detection: open, gray, 640 x 640."""
import sys
import time

from PIL import Image

path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    start = time.perf_counter()
    Image.open(path).convert("L").resize((640, 640), Image.BILINEAR)
    times.append(time.perf_counter() - start)
times.sort()
print(f"{times[len(times) // 2] * 1000:.2f}")
