"""Page files that are far larger, or claim far more, than a page, asked of
the page-image scheme in the real program beside an anchor build, under Xvfb:
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_bounds.py \\
        build/quibbet ANCHOR/build/quibbet [ROUNDS] [CASE]

Each case starts both programs afresh (an empty cache), one after the other
(the order alternating from round to round), asks its addresses at once from
the program's own page, and prints the answers' statuses, the seconds until
each address was answered (in the case's order), the CPU time of the
program's main process (every thread) and its peak resident set (VmHWM)
before and after, or that the program is gone; after the rounds, the median
and spread of the seconds to the last answer. With CASE, only the cases
whose title holds it. The cases:
  - a 64 GiB file of nothing (a hole) named .jpg, ?info and ?reduce=8;
  - a 2 GiB one, ?info;
  - a 4000 x 6000 JPEG followed by a 2 GiB hole, ?info and ?reduce=8;
  - a progressive JPEG of 30000 x 30000 (1.8 MB: one scan that fills every
    block), ?reduce=8;
  - 16 JPEGs of some 700 bytes whose headers claim 65500 x 65500, ?reduce=8
    all at once;
  - small files that ask for far more than they hold, ?info and ?reduce=8 of
    each: progressive JPEGs of 2,000 and 20,000 scans (and of the most scans
    decoded, 100, over the most pixels), PNGs of 1 x 170,000,000
    and 600,000 x 200 blank pixels, a PNG with 16 unknown chunks of 2 GiB
    holes, a 1000 x 1500 JPEG whose end marker lies 32 GiB later, a header
    claiming 65500 x 65500 over an 8 GiB hole;
  - a baseline 13000 x 13000 JPEG of some 3 MB that must be turned a quarter,
    ?reduce=1 (the peak resident set is the figure)."""

import io
import os
import shutil
import statistics
import struct
import sys
import time
import zlib

from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
from program import page_image_url as url  # noqa: E402
from test_services import blank_png, claiming, gray_png, many_scans_jpeg, progressive_dc_jpeg  # noqa: E402

FETCH = """
const [urls, done] = arguments;
const start = performance.now();
Promise.all(urls.map((u) => fetch(u).then(async (r) => { await r.arrayBuffer(); return r.status; },
  (e) => String(e)).then((status) => [status, (performance.now() - start) / 1000]))).then(done);
"""


def peak_mb(pid):
    """The most resident memory the process has had, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
    except (OSError, StopIteration):
        return None


def sparse(path, data, size=0):
    """`data`, then a hole up to `size` bytes."""
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(max(size, len(data)))
    return path


def jpeg(size, progressive=False, seed=0):
    out = io.BytesIO()
    Image.new("RGB", size, (seed * 13 % 256, 90, 200)).save(out, "JPEG", quality=90, progressive=progressive)
    return out.getvalue()


def hole_64g(home):
    path = sparse(os.path.join(home, "hole.jpg"), b"", 64 << 30)
    return [url(path, "?info"), url(path, "?reduce=8")]


def hole_2g(home):
    return [url(sparse(os.path.join(home, "hole.jpg"), b"", 2 << 30), "?info")]


def page_and_hole(home):
    path = sparse(os.path.join(home, "page.jpg"), jpeg((4000, 6000)), 2 << 30)
    return [url(path, "?info"), url(path, "?reduce=8")]


def progressive(home):
    path = sparse(os.path.join(home, "progressive.jpg"), progressive_dc_jpeg(30000, 30000))
    return [url(path, "?reduce=8")]


def claims(home):
    paths = [sparse(os.path.join(home, f"claim-{i}.jpg"), claiming(jpeg((16, 16 + i), seed=i), 65500, 65500))
             for i in range(16)]
    return [url(path, "?reduce=8") for path in paths]


def both(path):
    return [url(path, "?info"), url(path, "?reduce=8")]


def scans(count, side=6000):
    return lambda home: both(sparse(os.path.join(home, "scans.jpg"), many_scans_jpeg(side, side, count)))


def blank(width, height):
    return lambda home: both(sparse(os.path.join(home, "blank.png"), blank_png(width, height)))


def unknown_chunks(home):
    png = gray_png(64, 48, zlib.compress(bytes(65) * 48))
    path = os.path.join(home, "chunks.png")
    with open(path, "wb") as f:
        f.write(png[:33])
        for _ in range(16):
            f.write(struct.pack(">I", 0x7FFFFFFF) + b"quIb")
            f.seek(0x7FFFFFFF + 4, 1)
        f.write(png[33:])
    return both(path)


def far_end(home):
    path = sparse(os.path.join(home, "far-end.jpg"), jpeg((1000, 1500))[:-2], 32 << 30)
    with open(path, "ab") as f:
        f.write(b"\xFF\xD9")
    return both(path)


def claim_over_hole(home):
    data = claiming(jpeg((16, 16)), 65500, 65500)
    path = sparse(os.path.join(home, "claim.jpg"), data[:data.index(b"\xFF\xDA") + 14], 8 << 30)
    with open(path, "ab") as f:
        f.write(b"\xFF\xD9")
    return both(path)


def turned(home):
    ramp = Image.linear_gradient("L").resize((13000, 13000))
    exif = Image.Exif()
    exif[0x0112] = 6
    path = os.path.join(home, "turned.jpg")
    Image.merge("RGB", (ramp, ramp.transpose(Image.Transpose.ROTATE_90), ramp)).save(
        path, "JPEG", quality=75, exif=exif.tobytes())
    return [url(path, "?reduce=1")]


CASES = [
    ("a 64 GiB hole, ?info and ?reduce=8", hole_64g),
    ("a 2 GiB hole, ?info", hole_2g),
    ("a 4000 x 6000 JPEG and a 2 GiB hole, both", page_and_hole),
    ("a progressive 30000 x 30000 of 1.8 MB, ?reduce=8", progressive),
    ("16 headers claiming 65500 x 65500 at once", claims),
    ("a progressive JPEG of 2,000 scans, both", scans(2000)),
    ("a progressive JPEG of 20,000 scans, both", scans(20000)),
    ("the most decoded: a gray progressive 13000 x 13000 JPEG of 100 scans, both", scans(100, 13000)),
    ("a PNG of 1 x 170,000,000, both", blank(1, 170_000_000)),
    ("a PNG of 600,000 x 200, both", blank(600_000, 200)),
    ("a PNG with 16 unknown chunks of 2 GiB holes, both", unknown_chunks),
    ("a 1000 x 1500 JPEG whose end marker lies 32 GiB later, both", far_end),
    ("a header claiming 65500 x 65500 over an 8 GiB hole, both", claim_over_hole),
    ("a 13000 x 13000 JPEG turned a quarter, ?reduce=1", turned),
]


def run(binary, make):
    program.BINARY = binary
    home = program.fresh_home(prefix="quibbet-bench-bounds-")
    driver = session = None
    try:
        driver, session = program.start_program(home)
        with open(os.path.join(home, "pid")) as f:
            pid = int(f.read())
        session.call("POST", "/timeouts", {"script": 900_000})
        urls = make(home)
        before, cpu = peak_mb(pid), program.cpu_seconds(pid)
        start = time.monotonic()
        try:
            answers = session.execute_async(FETCH, urls)
        except Exception as e:  # the program went away under the request
            answers = [[type(e).__name__, time.monotonic() - start]]
        time.sleep(0.5)
        after = program.cpu_seconds(pid)
        return answers, None if after is None else after - cpu, before, peak_mb(pid)
    finally:
        if session:
            try:
                program.stop_program(driver, session)
            except Exception:
                driver.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    sides = [("anchor", os.path.abspath(sys.argv[2])), ("this build", os.path.abspath(sys.argv[1]))]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    only = sys.argv[4] if len(sys.argv) > 4 else ""
    print("statuses, seconds until each answer, CPU seconds of the main process, "
          "its peak resident set (MB) before -> after")
    for title, make in CASES:
        if only not in title:
            continue
        print(title)
        last = {name: [] for name, _ in sides}
        for r in range(rounds):
            for name, binary in sides if r % 2 == 0 else sides[::-1]:
                answers, cpu, before, after = run(binary, make)
                statuses = "/".join(str(status) for status, _ in answers)
                seconds = " ".join(f"{t:.1f}" for _, t in answers)
                shown = f"{after:.0f}" if after is not None else "program gone"
                cpu_shown = f"{cpu:.1f}" if cpu is not None else "-"
                print(f"  {name:10s} {statuses:16s} {seconds:>12s} s  cpu {cpu_shown:>6s} s  {before:5.0f} -> {shown}"
                      f"  (load {os.getloadavg()[0]:.1f})", flush=True)
                last[name].append(max(t for _, t in answers))
        if rounds > 1:
            for name, times in last.items():
                print(f"  {name:10s} last answer: median {statistics.median(times):.1f} s, "
                      f"spread {min(times):.1f} to {max(times):.1f} s")
    print(f"load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
