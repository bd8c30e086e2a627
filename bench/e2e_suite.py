"""The end-to-end tests one at a time (as CTest once ran them, under one lock)
beside the same tests side by side (as it runs them now), in alternation:
prints each side's median wall time, its spread, the ratio and the load
average. Every run must pass.
Run: python3 bench/e2e_suite.py <build folder> [rounds]"""

import os
import statistics
import subprocess
import sys
import time


def run(build, jobs):
    started = time.time()
    done = subprocess.run(["ctest", "-L", "e2e", "-j", str(jobs), "--output-on-failure"], cwd=build,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"ctest -j {jobs} failed:\n{done.stdout[-4000:]}")
    return time.time() - started


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    sides = {"one at a time (-j 1)": 1, f"side by side (-j {os.cpu_count()})": os.cpu_count()}
    times = {name: [] for name in sides}
    loads = []
    for r in range(rounds):
        for name, jobs in sides.items():
            times[name].append(run(build, jobs))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1}: {name}: {times[name][-1]:.0f} s (load {loads[-1]:.1f})", flush=True)
    for name, values in times.items():
        print(f"{name}: median {statistics.median(values):.0f} s, spread {min(values):.0f}-{max(values):.0f} s")
    serial, parallel = (statistics.median(v) for v in times.values())
    print(f"side by side / one at a time: {parallel / serial:.2f}")
    print(f"load average over the runs: {min(loads):.1f}-{max(loads):.1f} (1-minute, {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
