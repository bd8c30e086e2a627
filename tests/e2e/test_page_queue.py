"""Many page images asked at once of the page-image scheme in the real
program: a small page does not wait behind large ones, requests the page
drops cost little, the program's other services are not held up, a copy
dropped and asked again at once is made, a copy that cannot be made is
tried once, and the cache's folder keeps the user's files. The pages are
made here: progressive JPEGs whose one scan gives every block its DC (small
files whose decoders keep the coefficients of a whole large page), a small
baseline JPEG, JPEGs of noise at a scan's size and a PNG of noise cut
short."""

import io
import os
import shutil
import time
import unittest

import numpy as np
from PIL import Image

import program
from program import SharedProgramTest, cpu_seconds, idle_cpu, page_image_url as url
from test_services import progressive_dc_jpeg


def small_jpeg(path, seed=0):
    Image.new("RGB", (600, 900), (seed * 40 % 256, 120, 200)).save(path, quality=90)
    return path


# Asks `urls` at once (dropped after `dropMs` when not null), then after
# 100 ms the small page's ?info and ?reduce=8, and reads `read` through the
# file service when not null. Answers each one's status (or "dropped") and
# the order in which the answers came.
ASK = """
const [urls, small, read, dropMs, done] = arguments;
const stop = new AbortController();
const order = [];
const all = urls.map((u, i) => fetch(u, {signal: stop.signal})
  .then(async (r) => { await r.arrayBuffer(); order.push('page ' + i); return r.status; }, () => 'dropped'));
if (dropMs !== null) setTimeout(() => stop.abort(), dropMs);
setTimeout(async () => {
  const out = {};
  if (read !== null) {
    const text = await window.__quibbet.invoke('platform:fs.readTextFile', {path: read});
    order.push('read');
    out.read = text;
  }
  const info = await fetch(small + '?info');
  await info.arrayBuffer();
  const copy = await fetch(small + '?reduce=8');
  await copy.arrayBuffer();
  order.push('small');
  out.small = [info.status, copy.status];
  out.pages = await Promise.all(all);
  out.order = order;
  done(out);
}, dropMs === null ? 100 : dropMs + 50);
"""


# Fetches `first`, lets go of it after `dropMs` (the fetch aborted) and at
# once asks `second`, by a fetch or an image element: in the same tick,
# after a resolved promise or after a zero timeout. Answers what the second
# request got (its status, or "error" for an image that did not load, and
# the picture's width) and the status of a fetch of `second` asked after it.
DROP_AND_ASK_AGAIN = """
const [first, second, kind, when, dropMs, done] = arguments;
const ask = (u) => kind === 'fetch'
  ? fetch(u).then(async (r) => {
      const body = await r.blob();
      return {status: r.status, width: r.ok ? (await createImageBitmap(body)).width : 0};
    })
  : new Promise((resolve) => {
      const img = new Image();
      img.crossOrigin = 'anonymous';
      img.onload = () => resolve({status: 200, width: img.naturalWidth});
      img.onerror = () => resolve({status: 'error', width: 0});
      img.src = u;
    });
const stop = new AbortController();
fetch(first, {signal: stop.signal}).then((r) => r.arrayBuffer()).catch(() => {});
setTimeout(async () => {
  stop.abort();
  const again = when === 'tick' ? ask(second)
    : when === 'promise' ? Promise.resolve().then(() => ask(second))
    : new Promise((r) => setTimeout(r, 0)).then(() => ask(second));
  const got = await again;
  const next = await fetch(second).then(async (r) => { await r.arrayBuffer(); return r.status; });
  done({got, next});
}, dropMs);
"""


class PageQueueTest(SharedProgramTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.home, "pid")) as f:
            cls.pid = int(f.read())
        cls.s.call("POST", "/timeouts", {"script": 300_000})

    def pages(self, name, count, make):
        folder = os.path.join(self.home, name)
        os.makedirs(folder)
        paths = []
        for i in range(count):
            paths.append(os.path.join(folder, f"{i}.jpg"))
            with open(paths[-1], "wb") as f:
                f.write(make(i))
        return paths

    def test_a_small_page_does_not_wait_behind_large_ones(self):
        # 288 MB of coefficients each: one at a time fits the decoding memory.
        large = self.pages("large", 10, lambda i: progressive_dc_jpeg(12000, 12000 + i))
        small = small_jpeg(os.path.join(self.home, "small.jpg"))
        out = self.s.execute_async(ASK, [url(p, "?reduce=8") for p in large], url(small), None, None)
        self.assertEqual(out["small"], [200, 200])
        self.assertEqual(out["pages"], [200] * 10)
        # Its copy fits beside the one being made: it comes before most.
        self.assertLess(out["order"].index("small"), 5, out["order"])

    def test_requests_the_page_drops_cost_little(self):
        large = self.pages("dropped", 13, lambda i: progressive_dc_jpeg(12000, 12100 + i))
        small = small_jpeg(os.path.join(self.home, "after.jpg"), 1)
        start = cpu_seconds(self.pid)
        self.assertEqual(self.s.execute_async(
            "const [u, done] = arguments; fetch(u).then(async (r) => { await r.arrayBuffer(); done(r.status); });",
            url(large[12], "?reduce=8")), 200)
        one = idle_cpu(self.pid, start)
        start = cpu_seconds(self.pid)
        out = self.s.execute_async(ASK, [url(p, "?reduce=8") for p in large[:12]], url(small), None, 300)
        self.assertEqual(out["small"], [200, 200])
        self.assertEqual(out["pages"], ["dropped"] * 12)
        # What was under way when they were dropped, not the twelve.
        self.assertLess(idle_cpu(self.pid, start), 4 * one + 1)

    def test_page_work_does_not_hold_up_file_reads(self):
        # 128 MB of coefficients each: a few at a time.
        large = self.pages("many", 40, lambda i: progressive_dc_jpeg(8000, 8000 + i))
        small = small_jpeg(os.path.join(self.home, "beside.jpg"), 2)
        five = os.path.join(self.home, "five.txt")
        with open(five, "w") as f:
            f.write("five!")
        out = self.s.execute_async(ASK, [url(p, "?reduce=8") for p in large], url(small), five, None)
        self.assertEqual(out["read"], "five!")
        self.assertEqual(out["small"], [200, 200])
        self.assertEqual(out["pages"], [200] * 40)
        self.assertLess(out["order"].index("read"), 20, out["order"])
        self.assertLess(out["order"].index("small"), 20, out["order"])

    def dense_page(self, name, seed):
        """A scan's size of noise: its copy reads the file until it ends."""
        path = os.path.join(self.home, name)
        noise = np.random.default_rng(seed).integers(0, 256, size=(9933, 7016), dtype=np.uint8)
        Image.fromarray(noise).save(path, quality=90)
        return path

    def test_a_copy_dropped_and_asked_again_at_once_is_made(self):
        fetch_one = """const [u, done] = arguments; const start = performance.now();
            fetch(u).then(async (r) => { await r.arrayBuffer(); done([r.status, performance.now() - start]); });"""
        # How long one copy takes here.
        timing = self.dense_page("timing.jpg", 99)
        status, ms = self.s.execute_async(fetch_one, url(timing, "?reduce=2"))
        self.assertEqual(status, 200)
        os.remove(timing)
        ways = [(kind, when, fresh) for kind in ("fetch", "img") for when in ("tick", "promise", "timeout")
                for fresh in (False, True)]
        failed = []
        for i, (kind, when, fresh) in enumerate(ways):
            page = self.dense_page(f"dense-{i}.jpg", i)
            asked = url(page, "?reduce=2&v=a")
            out = self.s.execute_async(DROP_AND_ASK_AGAIN, asked, asked[:-1] + ("b" if fresh else "a"), kind, when,
                                       ms / 3)
            if out != {"got": {"status": 200, "width": 3508}, "next": 200}:
                failed.append((kind, when, "fresh v=" if fresh else "same v=", out))
            os.remove(page)
        self.assertFalse(failed, f"{len(failed)} of {len(ways)} pages not answered with their copy "
                         f"(one copy takes {ms:.0f} ms)")

    def test_a_copy_that_cannot_be_made_is_tried_once(self):
        # Noise cut short: every byte there is read before the decode fails.
        noise = np.random.default_rng(3).integers(0, 256, size=(3000, 3000, 3), dtype=np.uint8)
        data = io.BytesIO()
        Image.fromarray(noise).save(data, "PNG", compress_level=1)
        data = data.getvalue()[: len(data.getvalue()) * 9 // 10]
        alone, page = self.pages("cut", 2, lambda i: data)
        fetch_all = """const [urls, done] = arguments;
            Promise.all(urls.map((u) => fetch(u).then(async (r) => { await r.arrayBuffer(); return r.status; })))
              .then(done);"""
        start = cpu_seconds(self.pid)
        self.assertEqual(self.s.execute_async(fetch_all, [url(alone, "?reduce=8")]), [415])
        one = idle_cpu(self.pid, start)
        start = cpu_seconds(self.pid)
        statuses = self.s.execute_async(fetch_all, [url(page, "?info")] + [url(page, "?reduce=8")] * 4)
        self.assertEqual(statuses, [200, 415, 415, 415, 415])
        # Asked again later, while the file stays as it is: told at once.
        self.assertEqual(self.s.execute_async(fetch_all, [url(page, "?reduce=8")]), [415])
        self.assertLess(idle_cpu(self.pid, start), 2 * one + 0.3)


class CacheFolderTest(unittest.TestCase):
    def test_a_cache_folder_that_is_a_link_loses_none_of_the_users_files(self):
        home = program.fresh_home()
        driver = session = None
        try:
            # The cache's folder a link to a folder of the user's, holding
            # files named as the cache names its copies and temporary files.
            scans = os.path.join(home, "Scans")
            os.makedirs(scans)
            names = ["0123456789abcdef-2.page", "fedcba9876543210-8.page", ".new-0123456789abcdef-3",
                     ".new-0011223344556677-0", "page-0001.jpg"]
            for name in names:
                with open(os.path.join(scans, name), "w") as f:
                    f.write("the user's " + name)
            cache = os.path.join(home, ".cache", "app.quibbet.quibbet")
            os.makedirs(cache)
            os.symlink(scans, os.path.join(cache, "page-views"))
            page = small_jpeg(os.path.join(home, "page.jpg"))
            driver, session = program.start_program(home)
            status = session.execute_async(
                """const [u, done] = arguments;
                fetch(u).then(async (r) => { await r.arrayBuffer(); done(r.status); });""", url(page, "?reduce=8"))
            self.assertEqual(status, 200)
            time.sleep(1)
            program.stop_program(driver, session)
            driver = session = None
            self.assertEqual(sorted(os.listdir(scans)), sorted(names))
            for name in names:
                with open(os.path.join(scans, name)) as f:
                    self.assertEqual(f.read(), "the user's " + name)
        finally:
            if session:
                program.stop_program(driver, session)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    program.main()
