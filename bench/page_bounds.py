"""Page files that are far larger, or claim far more, than a page, asked of
the page-image scheme in the real program beside an anchor build, under Xvfb:
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_bounds.py \\
        build/quibbet ANCHOR/build/quibbet

Each case starts both programs afresh (an empty cache), one after the other,
asks its addresses at once from the program's own page, and prints the
answers' statuses, the time until the last one and the peak resident set of
the program's main process (VmHWM) before and after, or that the program is
gone. The cases:
  - a 64 GiB file of nothing (a hole) named .jpg, ?info and ?reduce=8;
  - a 2 GiB one, ?info;
  - a 4000 x 6000 JPEG followed by a 2 GiB hole, ?info and ?reduce=8;
  - a progressive JPEG of 30000 x 30000 (1.8 MB: one scan that fills every
    block), ?reduce=8;
  - 16 JPEGs of some 700 bytes whose headers claim 65500 x 65500, ?reduce=8
    all at once."""

import io
import os
import shutil
import sys
import time
import urllib.parse

from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import program  # noqa: E402
from test_services import progressive_dc_jpeg  # noqa: E402

FETCH = """
const [urls, done] = arguments;
Promise.all(urls.map((u) => fetch(u).then(async (r) => { await r.arrayBuffer(); return r.status; },
  (e) => String(e)))).then(done);
"""


def peak_mb(pid):
    """The most resident memory the process has had, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
    except (OSError, StopIteration):
        return None


def url(path, query):
    return "quibbet-asset://localhost/" + urllib.parse.quote(path, safe="") + query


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


def claiming(data, width, height):
    """The same JPEG with a frame header that claims another size."""
    data = bytearray(data)
    for i in range(2, len(data) - 8):
        if data[i] == 0xFF and data[i + 1] in (0xC0, 0xC1, 0xC2):
            data[i + 5:i + 7] = height.to_bytes(2, "big")
            data[i + 7:i + 9] = width.to_bytes(2, "big")
            return bytes(data)
    raise ValueError("no frame header")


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


CASES = [
    ("a 64 GiB hole, ?info and ?reduce=8", hole_64g),
    ("a 2 GiB hole, ?info", hole_2g),
    ("a 4000 x 6000 JPEG and a 2 GiB hole, both", page_and_hole),
    ("a progressive 30000 x 30000 of 1.8 MB, ?reduce=8", progressive),
    ("16 headers claiming 65500 x 65500 at once", claims),
]


def run(binary, make):
    program.BINARY = binary
    home = program.fresh_home(prefix="quibbet-bench-bounds-")
    driver = session = None
    try:
        driver, session = program.start_program(home)
        with open(os.path.join(home, "pid")) as f:
            pid = int(f.read())
        session.call("POST", "/timeouts", {"script": 300_000})
        urls = make(home)
        before = peak_mb(pid)
        start = time.monotonic()
        try:
            statuses = sorted(set(map(str, session.execute_async(FETCH, urls))))
        except Exception as e:  # the program went away under the request
            statuses = [type(e).__name__]
        seconds = time.monotonic() - start
        time.sleep(0.5)
        return statuses, seconds, before, peak_mb(pid)
    finally:
        if session:
            try:
                program.stop_program(driver, session)
            except Exception:
                driver.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    sides = {"anchor": os.path.abspath(sys.argv[2]), "this build": os.path.abspath(sys.argv[1])}
    print("statuses, seconds to the last answer, peak resident set of the main process (MB) before -> after")
    for title, make in CASES:
        print(title)
        for name, binary in sides.items():
            statuses, seconds, before, after = run(binary, make)
            shown = f"{after:.0f}" if after is not None else "program gone"
            print(f"  {name:10s} {'/'.join(statuses):22s} {seconds:6.1f} s  {before:5.0f} -> {shown}", flush=True)
    print(f"load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
