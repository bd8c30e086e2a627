"""The phone under each crowd attack on the capture server, in the real
program (run under Xvfb), one build beside another:
    xvfb-run -a python3 bench/capture_crowds.py build/quibbet [other/quibbet] [--seconds 30] [--rounds 3]
For every attack of tests/e2e/capture_attacks.py (`crowds`) and every build,
a fresh program opens the camera import dialog; the attackers start, and
once their openings are out a phone loads the capture page and uploads a
230 KB photo every 3 s for the given seconds; then the window is closed
while the attackers still run. The builds take turns, the order swapped
each round. Printed per attack and build, as median [min-max] over the
rounds: the phone's worst page and upload times, the program's CPU seconds
(all its threads) during the attack with the attackers' bytes it took in
per CPU second, how much its standard error grew, and how long it took to
end once its window closed; failed phone rounds and uploads not saved under
their answered number are counted; the load average is printed with each
run."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
from capture_attacks import Attackers, attack_address, crowds, phone_rounds  # noqa: E402


def one_run(binary, attack_index, seconds, photo):
    """One program, one attack: a dict of figures."""
    program.BINARY = binary
    home = program.fresh_home("quibbet-bench-capture-")
    try:
        script = os.path.join(home, "vol1.quibbet")
        open(script, "w").close()
        driver, s = program.start_program(home)
        try:
            url = program.open_camera_import(s, script)
            if url is None:
                sys.exit("this machine has no LAN address for the capture server")
            parsed = urllib.parse.urlparse(url)
            name, attack = crowds(parsed.path)[attack_index]
            with open(os.path.join(home, "pid")) as f:
                pid = int(f.read())
            log = os.path.join(home, "program.log")
            load = os.getloadavg()[0]
            attackers = Attackers(attack_address(parsed.port), **attack)
            attackers.start()
            try:
                attackers.established.wait(60)
                cpu, log_size, taken = program.cpu_seconds(pid), os.path.getsize(log), attackers.bytes_sent
                rounds = phone_rounds(parsed.hostname, parsed.port, parsed.path, photo, seconds, timeout=60)
                cpu = program.cpu_seconds(pid) - cpu
                log_grew = os.path.getsize(log) - log_size
                taken = attackers.bytes_sent - taken
                closing = time.monotonic()
                s.close_window()
                while program.process_alive(pid) and time.monotonic() - closing < 60:
                    time.sleep(0.05)
                closed_in = time.monotonic() - closing if not program.process_alive(pid) else float("inf")
            finally:
                attackers.stop()
        finally:
            program.stop_program(driver, s)
        pages = [r[0] for r in rounds if not isinstance(r, Exception)]
        uploads = [r[1] for r in rounds if not isinstance(r, Exception)]
        failed = sum(1 for r in rounds if isinstance(r, Exception) or r[2] != 200)
        folder = os.path.join(home, "vol1 Page Images")
        unsaved = 0
        for r in rounds:
            if isinstance(r, Exception) or r[2] != 200:
                continue
            saved = os.path.join(folder, f"page-{json.loads(r[3])['seq']:04d}.jpg")
            if not os.path.exists(saved) or open(saved, "rb").read() != photo:
                unsaved += 1
        return dict(name=name, page=max(pages, default=float("inf")), upload=max(uploads, default=float("inf")),
                    rounds=len(rounds), failed=failed, unsaved=unsaved, cpu=cpu, log=log_grew, closed=closed_in,
                    load=load, taken_per_cpu=taken / 1e6 / max(cpu, 0.01))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def spread(values, unit="", digits=1):
    values = sorted(values)
    f = f"{{:.{digits}f}}"
    return f"{f.format(statistics.median(values))}{unit} [{f.format(values[0])}-{f.format(values[-1])}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", type=int, nargs="*", help="attack numbers (from 0) to run")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    home = program.fresh_home("quibbet-bench-photo-")
    photo_path = os.path.join(home, "photo.jpg")
    subprocess.run(["convert", "-size", "560x560", "xc:gray", "+noise", "Random", "-quality", "92", photo_path],
                   check=True)
    with open(photo_path, "rb") as f:
        photo = f.read()
    shutil.rmtree(home)
    print(f"photo {len(photo)} bytes; phone every 3 s for {args.seconds:.0f} s per run; {args.rounds} rounds; "
          f"{os.cpu_count()} cores", flush=True)
    indices = args.only if args.only is not None else range(len(crowds("/c/x")))
    figures = {}  # (attack, binary) -> [run figures]
    for r in range(args.rounds):
        for a in indices:
            order = binaries if r % 2 == 0 else list(reversed(binaries))
            for b in order:
                f = one_run(b, a, args.seconds, photo)
                figures.setdefault((a, b), []).append(f)
                print(f"round {r + 1}, {f['name']}, {b}: page {f['page']:.2f} s, upload {f['upload']:.2f} s, "
                      f"failed {f['failed']}/{f['rounds']}, unsaved {f['unsaved']}, cpu {f['cpu']:.1f} s, "
                      f"attackers' bytes taken in {f['taken_per_cpu']:.0f} MB per CPU s, "
                      f"stderr +{f['log']} B, closed in {f['closed']:.2f} s, load {f['load']:.1f}", flush=True)
    print()
    for a in indices:
        for b in binaries:
            runs = figures[(a, b)]
            print(f"{runs[0]['name']} | {b}")
            print(f"  worst page   {spread([f['page'] for f in runs], ' s', 2)}")
            print(f"  worst upload {spread([f['upload'] for f in runs], ' s', 2)}")
            print(f"  failed rounds {sum(f['failed'] for f in runs)}/{sum(f['rounds'] for f in runs)}, "
                  f"unsaved {sum(f['unsaved'] for f in runs)}")
            print(f"  program CPU  {spread([f['cpu'] for f in runs], ' s')} "
                  f"(the attackers' bytes taken in: {spread([f['taken_per_cpu'] for f in runs], ' MB', 0)} per CPU s); "
                  f"stderr growth {spread([f['log'] / 1024 for f in runs], ' KiB')}; "
                  f"closed in {spread([f['closed'] for f in runs], ' s', 2)}")
            print(f"  load average {spread([f['load'] for f in runs])}")


if __name__ == "__main__":
    main()
