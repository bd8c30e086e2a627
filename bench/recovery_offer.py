"""The start of the real program after a crash that left a sound journal
beside one whose title is of a few mebibytes, beside an anchor build:

    xvfb-run -a python3 bench/recovery_offer.py build/quibbet <anchor quibbet> [--rounds 5] [--mib 1 4]

Each round starts both programs in turn (which one goes first alternates),
each in a fresh home with the two journals planted: the sound one, of an
unsaved script, and a newer one with the long title. It times from the
launch to the question about the sound journal, answering "Discard" to any
question about another journal on the way (the dialog laying out such a
question holds the main loop), and notes the CPU time of the program's
process tree by then (every thread of the program and of its web
processes). Prints each side's median, spread and the questions asked, and
the load average."""

import argparse
import json
import os
import shutil
import statistics
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
from program import fresh_home, start_program, stop_program  # noqa: E402

SOUND = "Restore unsaved changes to \u201csound.quibbet\u201d?"


def plant(recovery, doc_id, path, title, updated_at):
    os.makedirs(os.path.join(recovery, doc_id))
    with open(os.path.join(recovery, doc_id, "journal.json"), "w", encoding="utf-8") as f:
        json.dump({"docId": doc_id, "path": path, "title": title, "updatedAt": updated_at, "contents": "Amy: work"},
                  f, separators=(",", ":"))


def run(binary, mib):
    program.BINARY = os.path.abspath(binary)
    home = fresh_home(prefix="quibbet-bench-")
    recovery = os.path.join(home, ".local", "share", "app.quibbet.quibbet", "recovery")
    plant(recovery, "sound", os.path.join(home, "sound.quibbet"), "sound.quibbet", 1)
    plant(recovery, "long", os.path.join(home, "long.quibbet"), "t" * (mib << 20), 2)
    started = time.monotonic()
    driver, session = start_program(home)
    asked = []
    try:
        while True:
            dialogs = session.wait_for_dialog(timeout=600)
            message = dialogs[-1]["message"]
            asked.append("sound" if message == SOUND else f"another ({len(message) >> 20} MiB)")
            if message == SOUND:
                break
            session.answer_dialog(button="Discard")
        seconds = time.monotonic() - started
        with open(os.path.join(home, "pid")) as f:
            cpu = program.tree_cpu_seconds(int(f.read()))
        session.answer_dialog(button="Discard")
    finally:
        stop_program(driver, session)
        shutil.rmtree(home, ignore_errors=True)
    return seconds, cpu, asked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("candidate")
    parser.add_argument("anchor")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, nargs="+", default=[1, 4])
    args = parser.parse_args()
    sides = {"this build": args.candidate, "anchor": args.anchor}
    loads = [os.getloadavg()[0]]
    for mib in args.mib:
        figures = {name: {"seconds": [], "cpu": [], "asked": set()} for name in sides}
        for round_ in range(args.rounds):
            order = list(sides) if round_ % 2 == 0 else list(reversed(sides))
            for name in order:
                seconds, cpu, asked = run(sides[name], mib)
                figures[name]["seconds"].append(seconds)
                figures[name]["cpu"].append(cpu)
                figures[name]["asked"].add(" then ".join(asked))
                loads.append(os.getloadavg()[0])
        print(f"a journal with a title of {mib} MiB beside a sound one, {args.rounds} rounds:")
        for name, f in figures.items():
            s, c = f["seconds"], f["cpu"]
            print(f"  {name}: launch to the sound journal's question median {statistics.median(s):.2f} s "
                  f"(spread {min(s):.2f}-{max(s):.2f} s), CPU of the process tree median {statistics.median(c):.2f} s "
                  f"({min(c):.2f}-{max(c):.2f} s); asked: {'; '.join(sorted(f['asked']))}", flush=True)
    print(f"load average (1-minute) over the runs: {min(loads):.1f}-{max(loads):.1f}, {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
