"""Page turns in the real program's source pane, beside an anchor build, run
under Xvfb (the pages are made once by bench/make_turn_pages.py):
    /usr/bin/python3 bench/make_turn_pages.py PAGES
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_turns.py \\
        build/quibbet ANCHOR/build/quibbet PAGES [ROUNDS]

A volume of 200 scanned pages of 4000 x 6000 (JPEG) with its sidecar (every
page read: one text box with its reading), and a 3.7 MB script whose first
200 pages pair with them. Each run starts the program in a fresh home (an
empty cache), opens the script and the source pane, then:
  A. turns forward from page 1 to page 100 with the Next page button
     ("next page, not seen before");
  B. jumps to 20 pages of 101..200 never shown, 5 apart, by putting the
     caret on their script line ("jump to a page not seen before");
  C. goes to page 60 and turns back 20 pages with the Previous page button
     ("back to a seen page, Previous page"), then jumps back to 20 pages of
     A by the caret ("jump back to a seen page");
  D. goes to page 1 and turns through all 200 pages.
A turn is timed in the page from the click (or the caret's move) to the
animation frame after the page's image is decoded: the shown page's own
image, complete and decoded; the time to the page label's change (the pane
on the new page, its image not yet there) is printed beside it. Memory is the resident set of every process of
the program (the program and the web view's processes, all its
descendants), at start (page 1 drawn, then 3 s idle), after 40 turns and at
the end (over 300 turns, every page shown); CPU is that of all of them,
threads included. The two builds run in alternation, a fresh program each
run; the load average is printed with every run."""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
PAGE_COUNT = 200
PAGE_SIZE = (4000, 6000)
DWELL = 0.3  # seconds on a page between turns, as a reader would at the least

# The editor's view, as the editor library keeps it on its content element.
EDITOR_VIEW = "const editorView = () => { const c = document.querySelector('.cm-content'); return (c.cmTile || c.cmView).view; };"

TURN = EDITOR_VIEW + """
const [how, arg, n, done] = arguments;
const file = encodeURIComponent('page-' + String(n).padStart(4, '0') + '.jpg');
const start = performance.now();
if (how === 'next') document.querySelector('button[aria-label="Next page"]').click();
else if (how === 'previous') document.querySelector('button[aria-label="Previous page"]').click();
else editorView().dispatch({ selection: { anchor: arg } });
let turned = null;
const drawn = () => [...document.querySelectorAll('[data-testid=page-stage] img')].find(
  (img) => img.alt === 'Page ' + n && img.getAttribute('src').includes(file) && img.complete && img.naturalWidth > 0);
const check = () => {
  if (turned === null && document.querySelector('[data-testid=source-page-label]').textContent.startsWith(n + ' /'))
    turned = performance.now() - start;
  const img = drawn();
  if (!img) return requestAnimationFrame(check);
  img.decode().catch(() => {}).then(() => requestAnimationFrame(() => done([turned, performance.now() - start])));
};
check();
"""


def write_volume(folder, pages):
    """The script, its sidecar and the pages (a link to the shared folder);
    answers the script's path and the caret offset of each page's text line."""
    os.makedirs(folder)
    os.symlink(pages, os.path.join(folder, "Volume Page Images"))
    lines, offsets, at = [], [], 0

    def add(line):
        nonlocal at
        lines.append(line)
        at += len(line) + 1

    for n in range(1, PAGE_COUNT + 1):
        add(f"# Page {n}")
        add("\t-")
        offsets.append(at + 2)
        add(f"\t\tTL: Where were you last night, on page {n}?")
        add(f"\t\t@ reading {n}")
    # More script after the volume's pages, to the size of a long volume's.
    n = PAGE_COUNT
    while at < 3_700_000:
        n += 1
        add(f"# Page {n}")
        for panel in range(1, 15):
            add("\t-")
            add("\t\tAmy: Where were you last night, and why is the door still open?")
            add("\t\tBen/Whisper: I was out. *Don't* tell anyone.")
            add("\t\t* KRAK (krak)")
    script = os.path.join(folder, "Volume.quibbet")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    w, h = PAGE_SIZE
    project = {"version": 1, "pages": [], "origin": "TL", "pairingOverrides": []}
    for n in range(1, PAGE_COUNT + 1):
        project["pages"].append({
            "id": f"page-{n:08d}-0000-4000-8000-000000000000",
            "image": f"Volume Page Images/page-{n:04d}.jpg",
            "width": w, "height": h, "spread": False,
            "detect": {"threshold": 0.6, "checkpoint": "bench", "at": "2025-01-01T00:00:00.000Z"},
            "panels": [],
            "texts": [{"id": f"text-{n:08d}-0000-4000-8000-000000000000", "rect": [400, 500, 1400, 1300],
                       "source": "detected", "score": 0.9, "ocrText": f"reading {n}"}],
            "sfx": [],
            "order": {"panels": [], "texts": [f"text-{n:08d}-0000-4000-8000-000000000000"]},
            "manualOrder": {"panels": False, "texts": False},
        })
    with open(os.path.join(folder, "Volume.quibbet-project"), "w") as f:
        json.dump(project, f, indent=2)
        f.write("\n")
    return script, offsets


def resident_mb(pid):
    total = 0
    for p in program.descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def run(binary, pages, seed):
    program.BINARY = binary
    home = program.fresh_home(prefix="quibbet-bench-turns-")
    result = {"load": [os.getloadavg()[0]]}
    driver = session = None
    try:
        script, offsets = write_volume(os.path.join(home, "vol"), pages)
        driver, session = program.start_program(home)
        with open(os.path.join(home, "pid")) as f:
            pid = int(f.read())
        session.call("POST", "/timeouts", {"script": 120_000})
        session.execute("location.search = '?path=' + encodeURIComponent(arguments[0])", script)
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('.cm-content')"
                         " && document.querySelector('[data-testid=document-title]')?.textContent === 'Volume.quibbet'",
                         timeout=120)
        session.wait_for(EDITOR_VIEW + " return !!editorView()")
        # The pane opens by itself with the project's first page.
        session.wait_for("return document.querySelector('[data-testid=source-page-label]')?.textContent === '1 / 200'",
                         timeout=120)
        session.wait_for("const img = document.querySelector('[data-testid=page-stage] img');"
                         " return !!img && img.complete && img.naturalWidth > 0", timeout=120)
        time.sleep(3)
        result["start"] = resident_mb(pid)
        cpu0 = program.tree_cpu_seconds(pid)
        turns = 0
        shown = {1}

        def turn(kind, n, how, arg=None):
            nonlocal turns
            turned, ms = session.call("POST", "/execute/async", {"script": TURN, "args": [how, arg, n]}, timeout=130)
            if kind:
                result.setdefault(kind, []).append(ms)
                result.setdefault(kind + " (turned)", []).append(turned)
            turns += 1
            shown.add(n)
            if turns == 40:
                result["after 40"] = resident_mb(pid)
            time.sleep(DWELL)

        for n in range(2, 101):                                    # A
            turn("next page, not seen before", n, "next")
        rng = random.Random(seed)
        unseen = list(range(103, PAGE_COUNT + 1, 5))
        rng.shuffle(unseen)
        for n in unseen:                                           # B
            turn("jump to a page not seen before", n, "caret", offsets[n - 1])
        turn(None, 60, "caret", offsets[59])                       # C
        for n in range(59, 39, -1):
            turn("back to a seen page, Previous page", n, "previous")
        for n in rng.sample(range(2, 100), 20):
            turn("jump back to a seen page", n, "caret", offsets[n - 1])
        turn(None, 1, "caret", offsets[0])                         # D
        for n in range(2, PAGE_COUNT + 1):
            turn("next page, not seen before" if n not in shown else None, n, "next")
        time.sleep(3)
        result["end"] = resident_mb(pid)
        result["turns"] = turns
        result["cpu per turn"] = (program.tree_cpu_seconds(pid) - cpu0) / turns
    finally:
        if session:
            program.stop_program(driver, session)
        shutil.rmtree(home, ignore_errors=True)
    result["load"].append(os.getloadavg()[0])
    return result


def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, round(0.95 * (len(xs) - 1)))]


def main():
    ours, anchor, pages = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "make_turn_pages.py"), pages, str(PAGE_COUNT)],
                   check=True)
    sides = {"anchor": anchor, "this build": ours}
    runs = {name: [] for name in sides}
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in order:
            result = run(sides[name], pages, seed=r)
            runs[name].append(result)
            print(f"round {r + 1}, {name}: load average {result['load'][0]:.1f} at the start, "
                  f"{result['load'][1]:.1f} at the end; memory {result['start']:.0f} MB at start, "
                  f"{result['after 40']:.0f} MB after 40 turns, {result['end']:.0f} MB after "
                  f"{result['turns']} turns; CPU {result['cpu per turn'] * 1000:.0f} ms a turn", flush=True)
    goals = {"next page, not seen before": "p95 < 150 ms", "jump to a page not seen before": "p95 < 150 ms",
             "back to a seen page, Previous page": "p95 < 50 ms", "jump back to a seen page": "p95 < 50 ms"}
    print(f"\npage turns over {rounds} rounds (ms; median, p95, min..max; spread = p95 of each round):")
    for kind, goal in goals.items():
        for name in sides:
            xs = [x for result in runs[name] for x in result.get(kind, [])]
            per_round = ", ".join(f"{p95(result[kind]):.0f}" for result in runs[name])
            turned = [x for result in runs[name] for x in result.get(kind + " (turned)", [])]
            print(f"  {kind:34s} {name:10s} median {statistics.median(xs):6.0f}  p95 {p95(xs):6.0f}  "
                  f"{min(xs):.0f}..{max(xs):.0f}  (p95 by round: {per_round})  goal {goal}; "
                  f"of which to the page label: median {statistics.median(turned):.0f}, p95 {p95(turned):.0f}")
    print("\nmemory of every process of the program (MB; median over rounds, min..max):")
    for key, goal in (("start", "< 600"), ("after 40", ""), ("end", "<= start + 150")):
        for name in sides:
            xs = [result[key] for result in runs[name]]
            print(f"  {key:10s} {name:10s} {statistics.median(xs):6.0f}  {min(xs):.0f}..{max(xs):.0f}  {goal}")
    for name in sides:
        growth = [result["end"] - result["start"] for result in runs[name]]
        print(f"  growth     {name:10s} {statistics.median(growth):6.0f}  {min(growth):.0f}..{max(growth):.0f}")
    print(f"\nload average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
