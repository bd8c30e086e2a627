"""Many pages asked of the page-image scheme at once, in the real program
beside an anchor build, under Xvfb:
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_queue.py \\
        build/quibbet ANCHOR/build/quibbet [ROUNDS] [CASES, e.g. AD]

Each case starts the program afresh (an empty cache) for each build, the
two in alternation over the rounds, and asks from the program's own page.
The pages are made once into a temporary folder: a progressive JPEG of
12000 x 12000 (14 MB; its decoder keeps the whole image's coefficients,
so only one copy of it fits the decoding memory at a time), linked under
as many names as a case asks, and a baseline JPEG of 1000 x 1500. The
cases:
  A. the 20 large pages at ?reduce=8 at once, then the small page's ?info
     and ?reduce=8 (each timed from when it is asked);
  B. the same 20, dropped by the page after 300 ms (their fetches aborted),
     then the small page; and the CPU the program spends from the asking
     until it is idle again;
  C. 40 pages at once whose decoding takes long for their size (progressive
     JPEGs of 4096 x 4096 in 896 scans, 40 KB each), then a 5-byte file read
     through platform:fs.readTextFile and the small page;
  D. ?info and four ?reduce=8 at once of a page that cannot be made (a
     4000 x 6000 JPEG without its end marker followed by a 4 GiB hole,
     which its decoder reads through before it fails), and the CPU until
     the program is idle again;
  E. the same with a 6000 x 6000 PNG of noise cut short (108 MB, every
     byte of it read before the decode fails).
CPU is that of every process of the program (all its threads counted)."""

import io
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

import numpy as np
from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import program  # noqa: E402
from program import page_image_url as url  # noqa: E402


def large_progressive(path):
    size = 12000
    x = np.linspace(0, 255, size, dtype=np.float32)
    grain = np.random.default_rng(1).integers(0, 24, size=(size, size), dtype=np.uint8)
    r = (x[None, :] * 0.6 + x[:, None] * 0.4).astype(np.uint8) + grain
    g = np.broadcast_to((x[None, :] * 0.3 + x[:, None] * 0.7).astype(np.uint8), (size, size))
    b = (np.add.outer(x, x) % 256).astype(np.uint8)
    Image.fromarray(np.dstack([r, g, b])).save(path, quality=90, progressive=True)


def small_page(path):
    x = np.linspace(0, 255, 1000, dtype=np.float32)
    y = np.linspace(0, 255, 1500, dtype=np.float32)
    gray = (x[None, :] * 0.5 + y[:, None] * 0.5).astype(np.uint8)
    Image.fromarray(np.dstack([gray, gray, 255 - gray])).save(path, quality=90)


def many_scans(size=4096):
    """A gray progressive JPEG of size x size whose every coefficient comes
    in 14 scans (a first one and 13 refinements), 896 scans in all, each of
    nothing but zeros: a few bytes a scan, every block visited by each."""
    blocks = (size // 8) ** 2
    out = bytearray(b"\xFF\xD8")
    out += b"\xFF\xDB\x00\x43\x00" + bytes([1] * 64)
    out += b"\xFF\xC2\x00\x0B\x08" + struct.pack(">HH", size, size) + b"\x01\x01\x11\x00"
    # DC: one code "0", a difference of 0. AC: one code "0", a run of
    # 2^14 + 14 bits of blocks to the end of band (EOB14).
    out += b"\xFF\xC4\x00\x14\x00" + bytes([1] + [0] * 15) + b"\x00"
    out += b"\xFF\xC4\x00\x14\x10" + bytes([1] + [0] * 15) + b"\xE0"

    def scan(ss, se, ah, al, data):
        return b"\xFF\xDA\x00\x08\x01\x01\x00" + bytes([ss, se, ah << 4 | al]) + data

    def bits(values):
        """Bits (value, width) packed MSB first, padded with ones, 0xFF stuffed."""
        acc, n, data = 0, 0, bytearray()
        for value, width in values:
            acc = acc << width | value
            n += width
            while n >= 8:
                n -= 8
                byte = acc >> n & 0xFF
                data.append(byte)
                if byte == 0xFF:
                    data.append(0)
        if n:
            byte = (acc << (8 - n) | (1 << (8 - n)) - 1) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)
        return bytes(data)

    # The blocks in even runs of 2^14 to 2^15 - 1.
    count = -(-blocks // 32767)
    assert blocks >= 16384 * count
    runs = []
    for i in range(count):
        runs += [(0, 1), (blocks * (i + 1) // count - blocks * i // count - 16384, 14)]
    out += scan(0, 0, 0, 13, bits([(0, 1)] * blocks))
    for ah in range(13, 0, -1):
        out += scan(0, 0, ah, ah - 1, bytes(blocks // 8))
    for k in range(1, 64):
        out += scan(k, k, 0, 13, bits(runs))
        for ah in range(13, 0, -1):
            out += scan(k, k, ah, ah - 1, bits(runs))
    return bytes(out + b"\xFF\xD9")


def page_and_hole(path):
    """A 4000 x 6000 JPEG without its end marker, then a hole up to 4 GiB."""
    data = io.BytesIO()
    Image.new("RGB", (4000, 6000), (90, 120, 200)).save(data, "JPEG", quality=90)
    with open(path, "wb") as f:
        f.write(data.getvalue()[:-2])
        f.truncate(4 << 30)


def cut_noise_png(path):
    noise = np.random.default_rng(2).integers(0, 256, size=(6000, 6000, 3), dtype=np.uint8)
    data = io.BytesIO()
    Image.fromarray(noise).save(data, "PNG", compress_level=1)
    with open(path, "wb") as f:
        f.write(data.getbuffer()[: len(data.getbuffer()) * 9 // 10])


FIXTURES = {"large.jpg": large_progressive, "small.jpg": small_page, "open-end.jpg": page_and_hole,
            "cut.png": cut_noise_png}


def make_fixtures(folder):
    for name, make in FIXTURES.items():
        if not os.path.exists(os.path.join(folder, name)):
            make(os.path.join(folder, name))
    with open(os.path.join(folder, "scans.jpg"), "wb") as f:
        f.write(many_scans())


def links(folder, home, name, count):
    paths = []
    for i in range(count):
        path = os.path.join(home, f"{i}-{name}")
        os.link(os.path.join(folder, name), path)
        paths.append(path)
    return paths


# Asks `urls` at once (dropping them after `drop_ms` when given), then after
# `wait_ms` reads the 5-byte file `read` when given and the small page: its
# ?info, then its ?reduce=8. Answers the times in ms.
ASK = """
const [urls, small, read, dropMs, waitMs, done] = arguments;
const stop = new AbortController();
for (const u of urls) fetch(u, {signal: stop.signal}).then((r) => r.arrayBuffer()).catch(() => {});
if (dropMs !== null) setTimeout(() => stop.abort(), dropMs);
setTimeout(async () => {
  const out = {};
  if (read !== null) {
    const t = performance.now();
    const text = await window.__quibbet.invoke('platform:fs.readTextFile', {path: read});
    out.read = [text, performance.now() - t];
  }
  let t = performance.now();
  const info = await fetch(small + '?info');
  await info.arrayBuffer();
  out.info = [info.status, performance.now() - t];
  t = performance.now();
  const copy = await fetch(small + '?reduce=8');
  await copy.arrayBuffer();
  out.copy = [copy.status, performance.now() - t];
  done(out);
}, waitMs);
"""


def ask(session, script, *args):
    """Runs the page's script, however long its answer takes."""
    return session.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=900)


def run(binary, fixtures, case):
    program.BINARY = binary
    home = program.fresh_home(prefix="quibbet-bench-queue-")
    driver = session = None
    try:
        driver, session = program.start_program(home)
        with open(os.path.join(home, "pid")) as f:
            pid = int(f.read())
        session.call("POST", "/timeouts", {"script": 600_000})
        small = links(fixtures, home, "small.jpg", 1)[0]
        read_path = os.path.join(home, "five.txt")
        with open(read_path, "w") as f:
            f.write("five!")
        start = program.tree_cpu_seconds(pid)
        if case == "A":
            urls = [url(p, "?reduce=8") for p in links(fixtures, home, "large.jpg", 20)]
            out = ask(session, ASK, urls, url(small), None, None, 100)
        elif case == "B":
            urls = [url(p, "?reduce=8") for p in links(fixtures, home, "large.jpg", 20)]
            out = ask(session, ASK, urls, url(small), None, 300, 350)
            out["cpu"] = program.idle_cpu(pid, start, program.tree_cpu_seconds)
        elif case == "C":
            urls = [url(p, "?reduce=8") for p in links(fixtures, home, "scans.jpg", 40)]
            out = ask(session, ASK, urls, url(small), read_path, None, 100)
        else:
            page = links(fixtures, home, "open-end.jpg" if case == "D" else "cut.png", 1)[0]
            t = time.monotonic()
            statuses = ask(
                session,
                """const [urls, done] = arguments;
                Promise.all(urls.map((u) => fetch(u).then(async (r) => { await r.arrayBuffer(); return r.status; })))
                  .then(done);""",
                [url(page, "?info")] + [url(page, "?reduce=8")] * 4)
            out = {"statuses": statuses, "seconds": time.monotonic() - t,
                   "cpu": program.idle_cpu(pid, start, program.tree_cpu_seconds)}
        return out
    finally:
        if session:
            try:
                program.stop_program(driver, session)
            except Exception:
                driver.stop()
        shutil.rmtree(home, ignore_errors=True)


CASES = {
    "A": "20 progressive 12000 x 12000 pages at once, then a 1000 x 1500 page",
    "B": "the 20 dropped after 300 ms, then the 1000 x 1500 page",
    "C": "40 pages of 896 scans at once, then a 5-byte file read and the 1000 x 1500 page",
    "D": "?info and four ?reduce=8 of a 4000 x 6000 page followed by a 4 GiB hole",
    "E": "?info and four ?reduce=8 of a 6000 x 6000 PNG of noise cut short",
}


def main():
    sides = {"anchor": os.path.abspath(sys.argv[2]), "this build": os.path.abspath(sys.argv[1])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cases = {case: title for case, title in CASES.items() if len(sys.argv) <= 4 or case in sys.argv[4]}
    fixtures = os.path.join(tempfile.gettempdir(), "quibbet-bench-queue-pages")
    os.makedirs(fixtures, exist_ok=True)
    make_fixtures(fixtures)
    results = {(case, name): [] for case in cases for name in sides}
    loads = []
    for r in range(rounds):
        for case in cases:
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for name in order:
                loads.append(os.getloadavg()[0])
                out = run(sides[name], fixtures, case)
                results[(case, name)].append(out)
                print(f"round {r + 1} {case} {name:10s} load {loads[-1]:.1f}: {out}", flush=True)

    def figure(xs, digits=0):
        return f"median {statistics.median(xs):8.{digits}f}  {min(xs):.{digits}f}..{max(xs):.{digits}f}"

    print(f"\nover {rounds} rounds (median, min..max):")
    for case, title in cases.items():
        print(f"{case}. {title}")
        for name in sides:
            runs = results[(case, name)]
            lines = []
            if case not in "DE":
                if "read" in runs[0]:
                    lines.append(f"file read ms {figure([o['read'][1] for o in runs])} "
                                 f"(texts {sorted({o['read'][0] for o in runs})})")
                lines.append(f"small ?info ms {figure([o['info'][1] for o in runs])} "
                             f"(statuses {sorted({o['info'][0] for o in runs})})")
                lines.append(f"small ?reduce=8 ms {figure([o['copy'][1] for o in runs])} "
                             f"(statuses {sorted({o['copy'][0] for o in runs})})")
            else:
                lines.append(f"seconds to the last answer {figure([o['seconds'] for o in runs], 1)}; statuses "
                             f"{sorted({s for o in runs for s in o['statuses']})}")
            if "cpu" in runs[0]:
                lines.append(f"CPU s {figure([o['cpu'] for o in runs], 1)}")
            for line in lines:
                print(f"  {name:10s} {line}")
    print(f"load average {min(loads):.1f}..{max(loads):.1f} over the runs, {os.getloadavg()[0]:.1f} now")


if __name__ == "__main__":
    main()
