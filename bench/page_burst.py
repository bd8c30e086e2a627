"""A burst of page copies after the page-image threads sat idle, in the real
program beside an anchor build, under Xvfb:
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_burst.py \\
        build/quibbet ANCHOR/build/quibbet [ROUNDS]

The pages are scanned-looking pages of 4000 x 6000 (JPEG), made once into a
temporary folder as bench/make_turn_pages.py makes them, each different.
Each run starts the program afresh (an empty cache), waits until it is idle
and asks from the program's own page, each at ?reduce=2:
  - one page (the page-image work makes its first thread), then 3 s idle;
  - four other pages one after another, each alone ("one copy alone": the
    median of the four), then 3 s idle;
  - the same four pages under other names (so made anew) at once ("the
    burst"), timed to the last answer;
  - then one of them again alone, and the four again at once: answered from
    the program's cache, these time an answer's way to the page without
    its making.
Printed for each build: the copy alone, the burst, the burst against the
copy alone (the goal: within 1.6x), the four answers of the burst, the
answers from the cache, and the CPU the program spends on the four copies
alone and on the burst (every process of the program, all threads
counted). The two builds run in alternation, a
fresh program each run; the load average is printed with every run."""

import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import program  # noqa: E402
from make_turn_pages import page  # noqa: E402
from program import page_image_url as url  # noqa: E402

PAGES = 5  # the first, and the four alone and then at once
IDLE = 3.0  # seconds the threads sit idle before the copy alone and before the burst

# Asks the addresses at once; answers each one's status and time in ms, in
# the order asked.
ASK = """
const [urls, done] = arguments;
const start = performance.now();
Promise.all(urls.map((u) => fetch(u, {cache: 'no-store'}).then(async (r) => {
  await r.arrayBuffer();
  return [r.status, performance.now() - start];
}))).then(done);
"""


def make_pages(folder):
    paths = []
    for n in range(1, PAGES + 1):
        path = os.path.join(folder, f"page-{n:04d}.jpg")
        if not os.path.exists(path):
            page(1000 + n).save(path + ".part", "JPEG", quality=90)
            os.replace(path + ".part", path)
        paths.append(path)
    return paths


def wait_idle(pid):
    """Until the program spends under 50 ms of CPU in a second, at most a minute."""
    for _ in range(60):
        before = program.tree_cpu_seconds(pid)
        time.sleep(1)
        if program.tree_cpu_seconds(pid) - before < 0.05:
            return


def ask(session, paths):
    return session.call("POST", "/execute/async", {"script": ASK, "args": [[url(p, "?reduce=2") for p in paths]]},
                        timeout=300)


def run(binary, pages):
    program.BINARY = binary
    home = program.fresh_home(prefix="quibbet-bench-burst-")
    driver = session = None
    try:
        driver, session = program.start_program(home)
        with open(os.path.join(home, "pid")) as f:
            pid = int(f.read())
        session.call("POST", "/timeouts", {"script": 300_000})
        linked = {}
        for way in ("alone", "burst"):
            linked[way] = []
            for path in pages:
                linked[way].append(os.path.join(home, f"{way}-{os.path.basename(path)}"))
                os.link(path, linked[way][-1])
        wait_idle(pid)
        first = ask(session, linked["alone"][:1])
        time.sleep(IDLE)
        cpu = program.tree_cpu_seconds(pid)
        alone = [ask(session, [path])[0] for path in linked["alone"][1:]]
        alone_cpu = program.tree_cpu_seconds(pid) - cpu
        time.sleep(IDLE)
        cpu = program.tree_cpu_seconds(pid)
        burst = ask(session, linked["burst"][1:])
        burst_cpu = program.tree_cpu_seconds(pid) - cpu
        kept_alone = ask(session, linked["burst"][1:2])
        kept_burst = ask(session, linked["burst"][1:])
        statuses = {s for s, _ in first + alone + burst + kept_alone + kept_burst}
        return {"alone": statistics.median(t for _, t in alone), "alones": [t for _, t in alone],
                "burst": max(t for _, t in burst), "answers": sorted(t for _, t in burst),
                "kept_alone": kept_alone[0][1], "kept_burst": max(t for _, t in kept_burst),
                "alone_cpu": alone_cpu, "burst_cpu": burst_cpu, "statuses": sorted(statuses)}
    finally:
        if session:
            try:
                program.stop_program(driver, session)
            except Exception:
                driver.stop()
        shutil.rmtree(home, ignore_errors=True)


def figure(xs, digits=0):
    return f"median {statistics.median(xs):7.{digits}f}  {min(xs):.{digits}f}..{max(xs):.{digits}f}"


def main():
    sides = {"anchor": os.path.abspath(sys.argv[2]), "this build": os.path.abspath(sys.argv[1])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    folder = os.path.join(tempfile.gettempdir(), "quibbet-bench-burst-pages")
    os.makedirs(folder, exist_ok=True)
    pages = make_pages(folder)
    results = {name: [] for name in sides}
    loads = []
    for r in range(rounds):
        for name in (list(sides) if r % 2 == 0 else list(reversed(sides))):
            loads.append(os.getloadavg()[0])
            out = run(sides[name], pages)
            results[name].append(out)
            print(f"round {r + 1} {name:10s} load {loads[-1]:4.1f}: alone {out['alone']:4.0f} ms "
                  f"({', '.join(f'{t:.0f}' for t in out['alones'])}), burst "
                  f"{out['burst']:5.0f} ms ({out['burst'] / out['alone']:.2f}x; answers "
                  f"{', '.join(f'{t:.0f}' for t in out['answers'])}), from the cache {out['kept_alone']:.0f} alone, "
                  f"{out['kept_burst']:.0f} the four, CPU s four alone {out['alone_cpu']:.2f} "
                  f"burst {out['burst_cpu']:.2f}, statuses {out['statuses']}", flush=True)
    print(f"\nover {rounds} rounds (median, min..max); four pages' ?reduce=2 at once after {IDLE:.0f} s idle:")
    for name, runs in results.items():
        ratios = [o["burst"] / o["alone"] for o in runs]
        print(f"  {name:10s} one copy alone ms {figure([o['alone'] for o in runs])}")
        print(f"  {name:10s} the burst ms      {figure([o['burst'] for o in runs])}")
        print(f"  {name:10s} burst / alone     {figure(ratios, 2)}; within 1.6x in "
              f"{sum(x <= 1.6 for x in ratios)} of {len(ratios)}")
        print(f"  {name:10s} from the cache ms one alone {figure([o['kept_alone'] for o in runs])}; "
              f"the four at once {figure([o['kept_burst'] for o in runs])}")
        print(f"  {name:10s} CPU s four alone {figure([o['alone_cpu'] for o in runs], 2)}; "
              f"burst {figure([o['burst_cpu'] for o in runs], 2)}")
    print(f"load average {min(loads):.1f}..{max(loads):.1f} over the runs, {os.getloadavg()[0]:.1f} now; "
          f"{os.cpu_count()} processors")


if __name__ == "__main__":
    main()
