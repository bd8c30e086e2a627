"""The capture server's own thread while uploads wait for a worker, in the
real program (run under Xvfb), one build beside another:
    xvfb-run -a python3 bench/capture_memory_wait.py build/quibbet [other/quibbet] [--uploads 24] [--rounds 3]
For every build in turn (the order swapped each round), a fresh program
opens the camera import dialog; then uploads of a 48-megapixel photo of
some 36 MB, each to be turned a quarter (a worker is busy with one for
seconds), come holding the token through the loopback address, a new one as soon as one is answered:
nine at a time, so that four finished uploads waiting for the four busy
workers and one being received fill the body memory (four of the largest
uploads) and nothing can be cut for the one held back, and, as a
yardstick, four at a time, so that it never fills. Meanwhile a phone loads
the capture page and uploads a small photo every 3 s. Printed per case and
build, as median [min-max] over the rounds: the CPU time of the server's
own thread (the one that receives, found by its wait in poll among the
threads the capture server started) while the uploads lasted and its share
of a core, its poll calls and how many of them had a zero timeout (counted
by `perf stat` when it can), how long the uploads took, the phone's worst
page and upload times; then, per build, the share of a core the thread
took beside the receiving itself (its median CPU time nine at a time less
that four at a time, over the median time nine at a time); uploads and
phone rounds that failed, or were not saved under their answered number
(turned, for the large photo), are counted; the load average is printed
with each run."""

import argparse
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
from capture_attacks import attack_address, phone  # noqa: E402
from capture_crowds import spread  # noqa: E402

WIDTH, HEIGHT = 8000, 6000
CASES = [("nine at a time", 9), ("four at a time", 4)]


def tasks(pid):
    return {int(t) for t in os.listdir(f"/proc/{pid}/task")}


def thread_cpu(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_thread(pid, started):
    """Of the threads that came with the capture server, the one waiting in
    poll (it is started before the four workers, which wait on a condition)."""
    for tid in sorted(started):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                if "poll" in f.read():
                    return tid
        except OSError:
            continue
    return min(started) if started else None


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


def count_polls(tid):
    """`perf stat` counting the thread's poll calls, all and those with a
    zero timeout; nothing when perf cannot."""
    if not shutil.which("perf"):
        return None
    out = os.path.join(program.fresh_home("quibbet-bench-perf-"), "polls.csv")
    try:
        counter = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-e", "syscalls:sys_enter_poll", "-e",
                                    "syscalls:sys_enter_poll", "--filter", "timeout_msecs == 0", "-t", str(tid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    return counter, out


def polls_counted(counting):
    """(poll calls, those with a zero timeout), or None."""
    if counting is None:
        return None
    counter, out = counting
    counter.send_signal(signal.SIGINT)
    counter.wait()
    try:
        with open(out) as f:
            counts = [int(line.split(",")[0]) for line in f if "sys_enter_poll" in line]
    except (OSError, ValueError):
        counts = []
    finally:
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)
    return tuple(counts) if len(counts) == 2 else None


def upload(host, port, path, photo):
    """(status, body), or (None, the error) when no answer came."""
    conn = http.client.HTTPConnection(host, port, timeout=600)
    try:
        conn.request("POST", path + "/photo", body=photo,
                     headers={"Content-Type": "image/jpeg", "X-Quibbet-Rotate": "90"})
        reply = conn.getresponse()
        return reply.status, reply.read().decode()
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)
    finally:
        conn.close()


def one_run(binary, uploads, at_a_time, large, small):
    """One program, one case: a dict of figures."""
    program.BINARY = binary
    home = program.fresh_home("quibbet-bench-memory-")
    try:
        script = os.path.join(home, "vol1.quibbet")
        open(script, "w").close()
        driver, s = program.start_program(home)
        try:
            with open(os.path.join(home, "pid")) as f:
                pid = int(f.read())
            before = tasks(pid)
            url = program.open_camera_import(s, script)
            if url is None:
                sys.exit("this machine has no LAN address for the capture server")
            time.sleep(0.5)
            tid = server_thread(pid, tasks(pid) - before)
            parsed = urllib.parse.urlparse(url)
            # The uploads and the phone reach the server through the loopback
            # address, never through the machine's network address.
            (host, port), path = attack_address(parsed.port), parsed.path
            load = os.getloadavg()[0]

            done = threading.Event()
            rounds = []

            def phone_loop():
                while not done.is_set():
                    began = time.monotonic()
                    try:
                        rounds.append(phone(host, port, path, small, timeout=120))
                    except Exception as e:  # noqa: BLE001 - counted as a failed round
                        rounds.append(e)
                    done.wait(max(0.0, began + 3.0 - time.monotonic()))

            counting = count_polls(tid)
            cpu, started = thread_cpu(pid, tid), time.monotonic()
            phoning = threading.Thread(target=phone_loop)
            phoning.start()
            with concurrent.futures.ThreadPoolExecutor(max_workers=at_a_time or uploads) as pool:
                answers = list(pool.map(lambda _: upload(host, port, path, large), range(uploads)))
            took = time.monotonic() - started
            cpu = thread_cpu(pid, tid) - cpu
            polls = polls_counted(counting)
            done.set()
            phoning.join()
        finally:
            program.stop_program(driver, s)
        folder = os.path.join(home, "vol1 Page Images")

        def saved(body, want):
            name = os.path.join(folder, f"page-{json.loads(body)['seq']:04d}.jpg")
            if not os.path.exists(name):
                return False
            with open(name, "rb") as f:
                return want(f.read())

        failed = sum(1 for status, _ in answers if status != 200)
        unsaved = sum(1 for status, body in answers
                      if status == 200 and not saved(body, lambda d: jpeg_size(d) == (HEIGHT, WIDTH)))
        ok_rounds = [r for r in rounds if not isinstance(r, Exception)]
        phone_failed = len(rounds) - sum(1 for r in ok_rounds if r[2] == 200)
        phone_unsaved = sum(1 for r in ok_rounds if r[2] == 200 and not saved(r[3], lambda d: d == small))
        return dict(cpu=cpu, share=100 * cpu / took, took=took, polls=polls, failed=failed, unsaved=unsaved, uploads=uploads,
                    phone_rounds=len(rounds), phone_failed=phone_failed, phone_unsaved=phone_unsaved,
                    page=max((r[0] for r in ok_rounds), default=float("inf")),
                    phone_upload=max((r[1] for r in ok_rounds), default=float("inf")), load=load)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--uploads", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    home = program.fresh_home("quibbet-bench-photo-")
    large_path, small_path = os.path.join(home, "large.jpg"), os.path.join(home, "small.jpg")
    subprocess.run(["convert", "-size", f"{WIDTH}x{HEIGHT}", "gradient:#204060-#e0c080", "-attenuate", "0.5",
                    "+noise", "Gaussian", "-quality", "93", large_path], check=True)
    subprocess.run(["convert", "-size", "560x560", "xc:gray", "+noise", "Random", "-quality", "92", small_path],
                   check=True)
    with open(large_path, "rb") as f:
        large = f.read()
    with open(small_path, "rb") as f:
        small = f.read()
    shutil.rmtree(home)
    print(f"{args.uploads} uploads of a {len(large) / 1e6:.1f} MB photo of {WIDTH}x{HEIGHT}, turned; a phone's "
          f"{len(small)} byte photo every 3 s meanwhile; {args.rounds} rounds; {os.cpu_count()} cores", flush=True)
    figures = {}  # (case, binary) -> [run figures]
    for r in range(args.rounds):
        for name, at_a_time in CASES:
            for b in binaries if r % 2 == 0 else list(reversed(binaries)):
                f = one_run(b, args.uploads, at_a_time, large, small)
                figures.setdefault((name, b), []).append(f)
                polls = f"{f['polls'][0]} polls ({f['polls'][1]} with no timeout)" if f["polls"] else "polls n/a"
                print(f"round {r + 1}, {name}, {b}: server thread {f['cpu']:.2f} s, {f['share']:.1f} % of a "
                      f"core over {f['took']:.1f} s, {polls}; uploads failed {f['failed']}, unsaved {f['unsaved']}; phone worst page "
                      f"{f['page']:.2f} s, upload {f['phone_upload']:.2f} s, failed {f['phone_failed']}/"
                      f"{f['phone_rounds']}, unsaved {f['phone_unsaved']}; load {f['load']:.1f}", flush=True)
    print()
    for name, _ in CASES:
        for b in binaries:
            runs = figures[(name, b)]
            print(f"{name} | {b}")
            print(f"  server thread  {spread([f['cpu'] for f in runs], ' s', 2)} CPU, "
                  f"{spread([f['share'] for f in runs], ' % of a core')}")
            if all(f["polls"] for f in runs):
                print(f"  poll calls     {spread([f['polls'][0] for f in runs], '', 0)}, with no timeout "
                      f"{spread([f['polls'][1] for f in runs], '', 0)}")
            print(f"  uploads took   {spread([f['took'] for f in runs], ' s')}; failed "
                  f"{sum(f['failed'] for f in runs)}, unsaved {sum(f['unsaved'] for f in runs)} "
                  f"of {sum(f['uploads'] for f in runs)}")
            print(f"  phone worst page {spread([f['page'] for f in runs], ' s', 2)}, upload "
                  f"{spread([f['phone_upload'] for f in runs], ' s', 2)}; failed rounds "
                  f"{sum(f['phone_failed'] for f in runs)}/{sum(f['phone_rounds'] for f in runs)}, unsaved "
                  f"{sum(f['phone_unsaved'] for f in runs)}")
            print(f"  load average   {spread([f['load'] for f in runs])}")
    for b in binaries:
        full, never = figures[(CASES[0][0], b)], figures[(CASES[1][0], b)]
        beside = statistics.median(f["cpu"] for f in full) - statistics.median(f["cpu"] for f in never)
        print(f"beside the receiving itself | {b}: "
              f"{100 * beside / statistics.median(f['took'] for f in full):.1f} % of a core")


if __name__ == "__main__":
    main()
