#!/usr/bin/python3
"""OpenCV doing its comparable page work (grayscale decode, INTER_AREA resize
to 640 x 640), one run per line read from standard input, each answered
with its wall and CPU time in milliseconds (the CPU time of every thread of
this process, OpenCV's own pool included): the caller alternates these runs
with its own. Needs Debian's python3-opencv (apt-get install -y
python3-opencv); it is for this benchmark only."""
import sys
import time

import cv2

path = sys.argv[1]
for _ in sys.stdin:
    start, cpu_start = time.perf_counter(), time.process_time()
    gray = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    cv2.resize(gray, (640, 640), interpolation=cv2.INTER_AREA)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    print(f"{wall * 1000:.4f} {cpu * 1000:.4f}", flush=True)
