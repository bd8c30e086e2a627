"""End-to-end tests of the desktop services on the real program: calls
refused by scope and by frame, the native dialogs (answered through the
test-only hook and from the keyboard), the app theme, the page-image scheme,
navigation and windows. Run: python3 test_services.py <path to the quibbet binary>"""

import base64
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import page_image_url as page_url  # noqa: E402
from program import Program, ProgramTest, SharedProgramTest, main, resident_bytes  # noqa: E402
from webdriver import dialog_keys  # noqa: E402


class PageServer:
    """Serves fixed pages on a loopback port; notes the paths asked for."""

    def __init__(self, port=0, routes=None):
        routes = routes or {}
        asked = self.asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                if self.path == "/endless":
                    self.send_response(200)
                    self.end_headers()
                    block = b"x" * 65536
                    try:
                        while True:
                            self.wfile.write(block)
                    except OSError:
                        return
                if self.path == "/slow":
                    time.sleep(3)
                status, headers, body = routes.get(self.path, (404, {}, b"missing"))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def serve_on(port, routes, wait=60):
    """A PageServer on `port`, once it is free (another run of these tests may
    hold it a while); None if it stays taken."""
    deadline = time.time() + wait
    while True:
        try:
            return PageServer(port, routes)
        except OSError:
            if time.time() > deadline:
                return None
            time.sleep(0.5)


class ScopeTest(SharedProgramTest):
    """A page's calls outside its scopes are refused with a text naming them."""

    def test_file_system_scope(self):
        fd, secret = tempfile.mkstemp(prefix="quibbet-e2e-outside-", suffix=".txt")
        with os.fdopen(fd, "w") as f:
            f.write("outside")
        try:
            for path in [secret, "/etc/passwd", self.home + "/../" + os.path.basename(secret)]:
                with self.subTest(path=path):
                    self.assertEqual(self.s.invoke("platform:fs.readTextFile", {"path": path}),
                                     ["err", "forbidden path: " + path])
            status, _ = self.s.invoke("platform:fs.writeTextFile", {"path": secret, "text": "changed"})
            self.assertEqual(status, "err")
            with open(secret) as f:
                self.assertEqual(f.read(), "outside")
        finally:
            os.remove(secret)

    def test_removals_and_new_folders_stay_in_home(self):
        # A link below home that leads out of it, absolute or relative: what
        # lies behind it is neither removed nor added to.
        outside = tempfile.mkdtemp(prefix="quibbet-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside)
        os.makedirs(os.path.join(outside, "tree", "deeper"))
        for name in ("secret.txt", os.path.join("tree", "deeper", "kept.txt")):
            with open(os.path.join(outside, name), "w") as f:
                f.write("outside")
        links = os.path.join(self.home, "links")
        os.makedirs(os.path.join(links, "sub"))
        os.symlink(outside, os.path.join(links, "out"))
        os.symlink("../../..", os.path.join(links, "sub", "up"))
        relative = os.path.join(links, "sub", "up", os.path.relpath(outside, os.path.dirname(self.home)))
        self.addCleanup(shutil.rmtree, links)

        def tree():
            return sorted(os.path.relpath(os.path.join(top, name), outside)
                          for top, folders, files in os.walk(outside) for name in folders + files)

        before = tree()
        for out in (os.path.join(links, "out"), relative):
            for name, args in [("platform:fs.remove", {"path": out + "/secret.txt"}),
                               ("platform:fs.remove", {"path": out + "/tree", "recursive": True}),
                               ("platform:fs.mkdir", {"path": out + "/new"}),
                               ("platform:fs.mkdir", {"path": out + "/new/deeper", "recursive": True})]:
                with self.subTest(name=name, **args):
                    self.assertEqual(self.s.invoke(name, args), ["err", "forbidden path: " + args["path"]])
                    self.assertEqual(tree(), before)

        # A link that flips between a folder in home and one outside as fast
        # as it can never carries a removal or a new folder out.
        rounds = 300
        inside = os.path.join(links, "inside")
        os.makedirs(inside)
        for i in range(rounds):
            for folder in (inside, outside):
                with open(os.path.join(folder, f"victim-{i}"), "w") as f:
                    f.write("x")
        flip = os.path.join(links, "flip")
        os.symlink(inside, flip)
        running = True

        def flipper():
            out = True
            while running:
                os.symlink(outside if out else inside, flip + ".next")
                os.replace(flip + ".next", flip)
                out = not out

        thread = threading.Thread(target=flipper)
        thread.start()
        try:
            answers = self.s.execute_async("""
                const [flip, rounds, done] = arguments;
                (async () => {
                  const seen = new Set();
                  for (let i = 0; i < rounds; i++) {
                    for (const [name, args] of [['platform:fs.remove', { path: `${flip}/victim-${i}` }],
                                                ['platform:fs.mkdir', { path: `${flip}/new-${i}` }],
                                                ['platform:fs.mkdir', { path: `${flip}/all-${i}/x`, recursive: true }]])
                      await window.__quibbet.invoke(name, args).then(() => seen.add('ok'),
                                                                     (e) => seen.add(String(e).split(':')[0]));
                  }
                  done([...seen].sort());
                })();
                """, flip, rounds)
        finally:
            running = False
            thread.join()
        self.assertIn("forbidden path", answers)  # the link was seen outside too
        self.assertEqual(sorted(os.listdir(outside)),
                         sorted(["secret.txt", "tree"] + [f"victim-{i}" for i in range(rounds)]))

    def test_long_files_arrive_exactly(self):
        # Answers of 64 KiB and more reach the page by another way than short
        # ones: every byte value, and text with BOM, CRLF, CJK, astral
        # characters, escapes and a NUL, must come back exactly.
        data = bytes(range(256)) * 400
        text = "\ufeff" + "ルフィ「海賊王に、おれはなる！」\r\némoji 😀𝄞 \\ \" \t\u2028\n" * 3000
        with_nul = "a\0b\n" * 20000
        paths = {}
        for name, content in (("bytes.bin", data), ("text.txt", text.encode()), ("nul.txt", with_nul.encode())):
            paths[name] = os.path.join(self.home, name)
            with open(paths[name], "wb") as f:
                f.write(content)
        status, answer = self.s.invoke("platform:fs.readFile", {"path": paths["bytes.bin"]})
        self.assertEqual((status, base64.b64decode(answer)), ("ok", data))
        # The page's own decoder gives the same bytes.
        self.assertEqual(self.s.execute_async("""
            const [path, done] = arguments;
            window.__quibbet.invoke('platform:fs.readFile', { path }).then((answer) => {
              const bytes = Uint8Array.fromBase64 ? Uint8Array.fromBase64(answer) : null;
              done(bytes && bytes.length === 102400 && bytes.every((b, i) => b === i % 256));
            }, (error) => done(String(error)));
            """, paths["bytes.bin"]), True)
        self.assertEqual(self.s.invoke("platform:fs.readTextFile", {"path": paths["text.txt"]}), ["ok", text])
        status, answer = self.s.invoke("platform:fs.readFile", {"path": paths["text.txt"]})
        self.assertEqual((status, base64.b64decode(answer)), ("ok", text.encode()))
        self.assertEqual(self.s.invoke("platform:fs.readTextFile", {"path": paths["nul.txt"]}), ["ok", with_nul])

    def test_file_system_inside_home(self):
        folder = os.path.join(self.home, ".local", "share", "quibbet-e2e", "a", "b")
        self.assertEqual(self.s.invoke("platform:fs.mkdir", {"path": folder, "recursive": True}), ["ok", None])
        data = bytes(range(256))
        path = os.path.join(folder, "bytes.bin")
        self.assertEqual(self.s.invoke("platform:fs.writeFile",
                                       {"path": path, "data": base64.b64encode(data).decode()}), ["ok", None])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        status, text = self.s.invoke("platform:fs.readFile", {"path": path})
        self.assertEqual((status, base64.b64decode(text)), ("ok", data))
        os.symlink(folder, os.path.join(self.home, "linked"))
        self.assertEqual(self.s.invoke("platform:fs.exists", {"path": os.path.join(self.home, "linked", "bytes.bin")}),
                         ["ok", True])
        status, entries = self.s.invoke("platform:fs.readDir", {"path": self.home})
        self.assertEqual(status, "ok")
        linked = next(e for e in entries if e["name"] == "linked")
        self.assertEqual(linked, {"name": "linked", "isDirectory": False, "isFile": False, "isSymlink": True})
        # Removing the link leaves what it points at.
        self.assertEqual(self.s.invoke("platform:fs.remove", {"path": os.path.join(self.home, "linked"),
                                                               "recursive": True}), ["ok", None])
        self.assertTrue(os.path.exists(path))

    def test_http_scope(self):
        for url in ["http://127.0.0.1:8808/", "http://127.0.0.1:8807@example.com/", "https://127.0.0.1:8807/",
                    "http://127.0.0.1/", "http://[::1]:8807/"]:
            with self.subTest(url=url):
                self.assertEqual(self.s.invoke("platform:http.request", {"url": url}),
                                 ["err", "url not allowed by the scope: " + url])

    def test_http_request_and_redirects(self):
        # The scope allows this one port only.
        server = serve_on(8807, {
            "/hello": (200, {"X-Answer": "42"}, "héllo".encode()),
            "/in": (302, {"Location": "/hello"}, b""),
            "/out": (302, {"Location": "http://127.0.0.1:8808/"}, b""),
        })
        if server is None:
            self.skipTest("port 8807 is taken on this machine")
        try:
            status, answer = self.s.invoke("platform:http.request", {"url": "http://127.0.0.1:8807/in"})
            self.assertEqual(status, "ok")
            self.assertEqual((answer["status"], answer["body"], answer["headers"]["x-answer"]), (200, "héllo", "42"))
            self.assertEqual(self.s.invoke("platform:http.request", {"url": "http://localhost:8807/out"}),
                             ["err", "url not allowed by the scope: http://127.0.0.1:8808/"])
            key = self.s.start_invoke("platform:http.request",
                                      {"url": "http://127.0.0.1:8807/slow", "requestId": "slow-1"})
            self.s.wait_for("return true;")
            self.assertEqual(self.s.invoke("platform:http.cancel", {"requestId": "slow-1"}), ["ok", None])
            self.assertEqual(self.s.result_of(key, timeout=2), ["err", "the request was cancelled"])
        finally:
            server.stop()

    def test_an_endless_reply_fails_and_its_memory_is_given_back(self):
        server = serve_on(8807, {"/small": (200, {}, b"ok")})
        if server is None:
            self.skipTest("port 8807 is taken on this machine")
        try:
            before = self.program.resident_bytes()
            key = self.s.start_invoke("platform:http.request", {"url": "http://127.0.0.1:8807/endless"})
            self.assertEqual(self.s.result_of(key, timeout=60),
                             ["err", "the request failed: the reply is larger than 16 MiB"])
            self.assertLess(self.program.resident_bytes() - before, 64 * 1024 * 1024)
            status, answer = self.s.invoke("platform:http.request", {"url": "http://127.0.0.1:8807/small"})
            self.assertEqual((status, answer["body"]), ("ok", "ok"))
        finally:
            server.stop()

    def test_page_image_scheme(self):
        image = os.path.join(self.home, "page 1.png")
        with open(image, "wb") as f:
            f.write(b"\x89PNG-not-really")
        page = os.path.join(self.home, "page 2.jpg")
        subprocess.run(["convert", "-size", "40x30", "xc:red", page], check=True)
        # Stored 40 x 20 with an eXIf chunk saying "turned a quarter clockwise".
        turned = os.path.join(self.home, "turned.png")
        subprocess.run(["convert", "-size", "40x20", "xc:blue", turned], check=True)
        with open(turned, "rb") as f:
            data = f.read()
        tiff = b"MM\x00*" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack(">I", 0)
        exif = struct.pack(">I", len(tiff)) + b"eXIf" + tiff + struct.pack(">I", zlib.crc32(b"eXIf" + tiff))
        with open(turned, "wb") as f:
            f.write(data[:33] + exif + data[33:])
        fd, outside = tempfile.mkstemp(prefix="quibbet-e2e-image-", suffix=".png")
        os.close(fd)
        shutil.copy(page, outside)
        try:
            # [path, query, status, content type, body (text answers)]
            cases = [
                [image, "", 200, "image/png", "\ufffdPNG-not-really"],
                [os.path.join(self.home, "missing.png"), "", 404, None, ""],
                [outside, "", 403, None, ""],
                [self.home + "/../x.png", "", 403, None, ""],
                # The page as the screen shows it: its size and version, and
                # a copy at a quarter; the scope rules hold for these too.
                [page, "?info", 200, "application/json", None],
                [page, "?reduce=4&v=1", 200, "image/jpeg", None],
                [page, "?reduce=3", 400, None, ""],
                [image, "?info", 415, None, ""],
                [image, "?reduce=2", 415, None, ""],
                [os.path.join(self.home, "missing.png"), "?reduce=2", 404, None, ""],
                [outside, "?info", 403, None, ""],
                [outside, "?reduce=2", 403, None, ""],
                [self.home + "/../" + os.path.basename(self.home) + "/../x.jpg", "?reduce=2", 403, None, ""],
                # At its own size: the file itself, or turned upright when it must be.
                [page, "?reduce=1&v=1", 200, "image/jpeg", "40x30"],
                [turned, "?reduce=1&v=1", 200, "image/jpeg", "20x40"],
                [turned, "?reduce=2&v=1", 200, "image/jpeg", "10x20"],
                [image, "?reduce=1", 415, None, ""],
            ]
            answers = self.s.execute_async(
                """
                const [cases, done] = [arguments[0], arguments[1]];
                Promise.all(cases.map(([path, query, status]) =>
                  fetch('quibbet-asset://localhost/' + encodeURIComponent(path) + query).then(async (r) => {
                    const type = r.status === 200 ? r.headers.get('content-type') : null;
                    const body = type === 'image/jpeg'
                      ? await createImageBitmap(await r.blob()).then((b) => b.width + 'x' + b.height)
                      : await r.text();
                    return [r.status, type, body, r.headers.get('cache-control')];
                  }, (e) => [String(e), null, ''])))
                  .then(done);
                """,
                cases,
            )
            for (path, query, status, kind, body), (got_status, got_kind, got_body, kept) in zip(cases, answers):
                with self.subTest(path=path, query=query):
                    self.assertEqual((got_status, got_kind), (status, kind))
                    if body is not None:
                        self.assertEqual(got_body, body)
                    # No picture of a page stays in the web view once no element shows it.
                    if status == 200 and "reduce=" in query:
                        self.assertEqual(kept, "no-store")
            self.assertEqual(json.loads(answers[4][2])["width"], 40)
            self.assertEqual(json.loads(answers[4][2])["height"], 30)
            self.assertEqual(answers[5][2], "10x8")
        finally:
            os.remove(outside)

    def test_page_image_scheme_within_bounds(self):
        # A 64 GiB file of nothing (stored as a hole), a progressive JPEG of
        # 1.8 MB whose one scan fills every block of 30000 x 30000 (its
        # decoder would keep 1.8 GB of coefficients, even for a copy at
        # 1/8), and a page transparent all over, shown on the white paper.
        huge = os.path.join(self.home, "huge.jpg")
        with open(huge, "wb") as f:
            f.truncate(64 << 30)
        progressive = os.path.join(self.home, "progressive.jpg")
        with open(progressive, "wb") as f:
            f.write(progressive_dc_jpeg(30000, 30000))
        clear = os.path.join(self.home, "clear.png")
        subprocess.run(["convert", "-size", "40x30", "xc:none", "PNG32:" + clear], check=True)
        page = os.path.join(self.home, "page.jpg")
        subprocess.run(["convert", "-size", "40x30", "xc:red", page], check=True)
        cases = [
            [huge, "?info", 415],
            [huge, "?reduce=8", 415],
            [progressive, "?info", 200],
            [progressive, "?reduce=8", 415],
            [clear, "?reduce=2", 200],
            [page, "?reduce=4", 200],  # the program is still there
        ]
        peak = self.program.peak_resident_bytes()
        answers = self.s.execute_async(
            """
            const [cases, done] = [arguments[0], arguments[1]];
            const pixel = async (blob) => {
              const bitmap = await createImageBitmap(blob);
              const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
              const context = canvas.getContext('2d');
              context.drawImage(bitmap, 0, 0);
              return [...context.getImageData(10, 10, 1, 1).data];
            };
            (async () => {
              const out = [];
              for (const [path, query] of cases) {
                const r = await fetch('quibbet-asset://localhost/' + encodeURIComponent(path) + query)
                  .catch((e) => null);
                out.push(r === null ? ['failed', null]
                  : [r.status, r.status !== 200 ? null
                     : query === '?info' ? await r.json() : await pixel(await r.blob())]);
              }
              done(out);
            })();
            """,
            cases,
        )
        for (path, query, status), (got, body) in zip(cases, answers):
            with self.subTest(path=os.path.basename(path), query=query):
                self.assertEqual(got, status)
        self.assertEqual(answers[2][1]["width"], 30000)
        self.assertGreaterEqual(min(answers[4][1]), 250)  # white, through the copy's JPEG
        self.assertLess(self.program.peak_resident_bytes() - peak, 256 * 1024 * 1024)
        for path in (huge, progressive, clear, page):
            os.remove(path)


def progressive_dc_jpeg(width, height):
    """A progressive gray JPEG of one scan that gives every block its DC
    coefficient (all of them 0, a 0 bit each)."""
    out = bytearray(b"\xFF\xD8")
    out += b"\xFF\xDB\x00\x43\x00" + bytes([1] * 64)
    out += b"\xFF\xC2\x00\x0B\x08" + height.to_bytes(2, "big") + width.to_bytes(2, "big") + b"\x01\x01\x11\x00"
    out += b"\xFF\xC4\x00\x14\x00" + bytes([1] + [0] * 15) + b"\x00"
    out += b"\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00"
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out += bytes(blocks // 8)
    if blocks % 8:
        out.append((1 << (8 - blocks % 8)) - 1)
    out += b"\xFF\xD9"
    return bytes(out)


def sparse(path, pieces):
    """A file of (offset, bytes) pieces over holes, up to the end of the last."""
    with open(path, "wb") as f:
        for at, data in pieces:
            f.seek(at)
            f.write(data)
    return path


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def gray_png(width, height, compressed_rows):
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + png_chunk(b"IDAT", compressed_rows) + png_chunk(b"IEND", b""))


def blank_png(width, height):
    """A gray PNG of blank rows, deflated a batch of rows at a time."""
    z = zlib.compressobj(9)
    line = bytes(width + 1)
    per = max(1, (1 << 22) // len(line))
    parts, left = [], height
    while left:
        n = min(per, left)
        parts.append(z.compress(line * n))
        left -= n
    return gray_png(width, height, b"".join(parts) + z.flush())


def many_scans_jpeg(width, height, scans):
    """A gray progressive JPEG: a scan of DC coefficients (a bit a block),
    then first scans of all AC coefficients, each a few runs of 32767 empty
    blocks, sent again and again (a band whose scans are done may start
    over)."""
    out = bytearray(b"\xFF\xD8\xFF\xDB\x00\x43\x00" + bytes([1] * 64))
    out += b"\xFF\xC2\x00\x0B\x08" + height.to_bytes(2, "big") + width.to_bytes(2, "big") + b"\x01\x01\x11\x00"
    # DC table: the code "0" for a difference of 0; AC table: the code "0" for a run of 2^14 + 14 bits.
    out += b"\xFF\xC4\x00\x14\x00" + bytes([1] + [0] * 15) + b"\x00"
    out += b"\xFF\xC4\x00\x14\x10" + bytes([1] + [0] * 15) + b"\xE0"
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out += b"\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00" + bytes(blocks // 8)
    if blocks % 8:
        out.append((1 << (8 - blocks % 8)) - 1)
    bits = "0" + "1" * 14
    bits *= -(-blocks // 32767)
    bits += "1" * (-len(bits) % 8)
    runs = int(bits, 2).to_bytes(len(bits) // 8, "big").replace(b"\xFF", b"\xFF\x00")
    out += (b"\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00" + runs) * (scans - 1)
    return bytes(out + b"\xFF\xD9")


def pil_jpeg(size, colour=(120, 90, 200), **options):
    from PIL import Image
    import io
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, "JPEG", quality=90, **options)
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


def hostile_page_files(folder):
    """Small files that ask for far more than they hold, each with the
    answers of ?info and ?reduce=8: [path, info status, copy status]."""
    gib = 1 << 30
    page = pil_jpeg((1000, 1500))
    claim = claiming(pil_jpeg((16, 16)), 65500, 65500)
    scan = claim.index(b"\xFF\xDA")
    small_png = gray_png(64, 48, zlib.compress(bytes(65) * 48))
    chunks, at = [(0, small_png[:33])], 33
    for _ in range(16):
        chunks.append((at, struct.pack(">I", 0x7FFFFFFF) + b"quIb"))
        at += 12 + 0x7FFFFFFF
    chunks.append((at, small_png[33:]))
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    return [
        [sparse(path("scans.jpg"), [(0, many_scans_jpeg(6000, 6000, 2000))]), 200, 415],
        [sparse(path("tall.png"), [(0, blank_png(1, 170_000_000))]), 200, 415],
        [sparse(path("wide.png"), [(0, blank_png(600_000, 200))]), 200, 415],
        [sparse(path("chunks.png"), chunks), 200, 200],
        [sparse(path("far-end.jpg"), [(0, page[:-2]), (32 * gib, b"\xFF\xD9")]), 200, 200],
        [sparse(path("claim.jpg"), [(0, claim[:scan + 14]), (8 * gib, b"\xFF\xD9")]), 200, 415],
    ]


class HostilePageFileTest(ProgramTest):
    """Small page files that ask for far more than they hold, and a page too
    large to turn twice, each asked of a program of its own."""

    def fetch_each(self, cases):
        """Each address asked in turn from the program's page: [status, seconds]."""
        self.s.call("POST", "/timeouts", {"script": 600_000})
        return self.s.execute_async("""
            const [urls, done] = arguments;
            (async () => {
              const out = [];
              for (const url of urls) {
                const start = performance.now();
                const status = await fetch(url).then(async (r) => { await r.arrayBuffer(); return r.status; },
                                                     (e) => String(e));
                out.push([status, (performance.now() - start) / 1000]);
              }
              done(out);
            })();
        """, cases)

    def test_small_files_are_answered_from_what_the_picture_needs(self):
        cases = hostile_page_files(self.home)
        urls = [page_url(path, query) for path, _, _ in cases for query in ("?info", "?reduce=8")]
        answers = self.fetch_each(urls)
        for i, (path, info, copy) in enumerate(cases):
            for query, status, (got, seconds) in zip(("?info", "?reduce=8"), (info, copy), answers[2 * i:2 * i + 2]):
                with self.subTest(file=os.path.basename(path), query=query):
                    self.assertEqual(got, status)
                    # Within a few seconds (generous for a loaded machine; the files held a worker for minutes).
                    self.assertLess(seconds, 15)

    def test_a_page_that_must_be_turned_keeps_to_the_memory_limit(self):
        # A 13000 x 13000 baseline JPEG of some 3 MB whose EXIF says to turn
        # it a quarter clockwise, asked at its own size: its pixels take
        # 507 MB, which the turn must not hold twice.
        from PIL import Image
        page = os.path.join(self.home, "turned.jpg")
        ramp = Image.linear_gradient("L").resize((13000, 13000))
        picture = Image.merge("RGB", (ramp, ramp.transpose(Image.Transpose.ROTATE_90), ramp))
        exif = Image.Exif()
        exif[0x0112] = 6
        picture.save(page, "JPEG", quality=75, exif=exif.tobytes())
        del picture, ramp
        [(status, _)] = self.fetch_each([page_url(page, "?reduce=1")])
        self.assertEqual(status, 200)
        self.assertLess(resident_bytes(os.path.join(self.home, "pid"), "VmHWM"), 800 * 1024 * 1024)


class BridgeTextTest(SharedProgramTest):
    """Texts reach the file exactly as the page held them, whether they cross
    inside the call's JSON or, when large, beside it."""

    # Every character JSON escapes, the ones some JSON readers trip over, and
    # characters of one to four UTF-8 bytes.
    UNIT = ("".join(chr(c) for c in range(0x20)) + '"\\/\x7f\x80\xff\u2028\u2029\ufeff\ufffd'
            "Ämy’s 漢字 😀\U0010ffff")
    LATIN1 = "".join(chr(c) for c in range(256))
    LARGE = 1 << 16

    def cases(self):
        def sized(unit, n):
            return (unit * (n // len(unit) + 1))[:n]
        return {
            "small": self.UNIT,
            "one below large": sized(self.UNIT, self.LARGE - 1),
            "large": sized(self.UNIT, self.LARGE),
            "large, NUL at both ends": "\0" + sized(self.UNIT, 300_000) + "\0",
            "large, ends in a surrogate pair": sized(self.UNIT, 200_000) + "😀",
            "large, Latin-1 only": sized(self.LATIN1, 300_000),
        }

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_texts_are_written_byte_for_byte(self):
        for name, text in self.cases().items():
            with self.subTest(case=name):
                path = os.path.join(self.home, "atomic.txt")
                self.assertEqual(self.s.invoke("write_file_atomic", {"path": path, "contents": text}), ["ok", None])
                self.assertEqual(self.read(path), text.encode("utf-8"))
                path = os.path.join(self.home, "service.txt")
                self.assertEqual(self.s.invoke("platform:fs.writeTextFile", {"path": path, "text": text}),
                                 ["ok", None])
                self.assertEqual(self.read(path), text.encode("utf-8"))

    def test_a_journal_with_lone_surrogates_is_written_as_built(self):
        # The journal's JSON escapes lone surrogates; the page's text is
        # written exactly, however the bridge carries it: whole, or in parts
        # (split only where no surrogate pair is cut).
        for size in [10, 300_000]:
            for in_parts in [False, True]:
                with self.subTest(size=size, in_parts=in_parts):
                    path = os.path.join(self.home, f"journal-{size}.json")
                    status, sent = self.s.execute_async(
                        """
                        const [path, unit, size, inParts, done] = arguments;
                        const piece = '\\ud800' + unit + '\\udfff\\udc00\\ud83d';
                        const body = piece.repeat(Math.ceil(size / piece.length)).slice(0, size);
                        const contents = JSON.stringify({docId: 'x', path: null, title: 'Untitled', updatedAt: 1,
                                                         contents: body + '\\ud83d'});
                        const cut = (at) => /[\\ud800-\\udbff]/.test(contents[at - 1]) ? at + 1 : at;
                        const [a, b] = [cut(contents.length >> 2), cut(contents.length >> 1)];
                        const arg = inParts ? new window.__quibbet.Text(
                          [contents.slice(0, a), contents.slice(a, b), '', contents.slice(b)]) : contents;
                        window.__quibbet.invoke('write_file_atomic', {path, contents: arg}).then(
                          () => done(['ok', contents]), (e) => done(['err', e]));
                        """,
                        path, self.UNIT, size, in_parts,
                    )
                    self.assertEqual(status, "ok", sent)
                    self.assertEqual(self.read(path), sent.encode("utf-8"))
                    self.assertTrue(self.read(path).endswith(b'\\ud83d"}'))

    def test_lone_surrogates_are_written_as_replacement_characters(self):
        # A lone half of a pair has no UTF-8 form: it is written as U+FFFD,
        # as the page's UTF-8 encoder writes it, and the rest exactly; by a
        # command and by a service, in a short text and in a large one.
        for name, key in [("write_file_atomic", "contents"), ("platform:fs.writeTextFile", "text")]:
            for size in [10, 300_000]:
                for lone in ["\ud800", "\udfff", "\udfff\ud800"]:
                    with self.subTest(name=name, size=size, lone=ascii(lone)):
                        path = os.path.join(self.home, "lone.txt")
                        body = (self.UNIT * (size // len(self.UNIT) + 1))[:size]
                        text = lone + body + lone
                        self.assertEqual(self.s.invoke(name, {"path": path, key: text}), ["ok", None])
                        written = ("\ufffd" * len(lone) + body + "\ufffd" * len(lone)).encode("utf-8")
                        self.assertEqual(self.read(path), written)
                        os.remove(path)

    def test_large_texts_keep_the_scopes(self):
        outside = tempfile.mkdtemp(prefix="quibbet-e2e-outside-")
        self.addCleanup(os.rmdir, outside)
        secret = os.path.join(outside, "large.txt")
        self.assertEqual(self.s.invoke("platform:fs.writeTextFile", {"path": secret, "text": "x" * 300_000}),
                         ["err", "forbidden path: " + secret])
        self.assertFalse(os.path.exists(secret))


FRAME_SCRIPT = """
<script>
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quibbet;
const report = (what) => parent.postMessage({frame: KIND, what}, '*');
if (!port) { report('no handler'); } else {
  // A whole call, a piece of a large text with a guessed key, and a call
  // naming that text.
  Promise.all([
    port.postMessage(JSON.stringify({name: 'write_file_atomic', args: {path: TARGET, contents: 'owned'}})),
    port.postMessage({key: 'guessed', text: 1, index: 0, piece: 'owned'.repeat(20000)}),
    port.postMessage(JSON.stringify({name: 'write_file_atomic', args: {path: TARGET},
                                     texts: {contents: {id: 1, pieces: 1}}})),
  ]).then((replies) => report(replies), (e) => report(['error ' + e]));
}
</script>
"""


class FrameTest(unittest.TestCase):
    """No frame inside an app page may call a command: frames are forbidden
    by the pages' content policy, and a frame that loads anyway (a sandboxed
    srcdoc, or any kind with the policy lifted for the test) is refused by
    the bridge."""

    KINDS = ["http", "data", "blob", "srcdoc"]

    def insert_frames(self, session, home, server_port):
        session.execute(
            """
            window.__frameReports = [];
            window.__violations = [];
            // Only the frames' messages: the page posts some to itself (a
            // setImmediate stand-in in its own bundle).
            window.addEventListener('message', (e) => { if (e.source !== window) window.__frameReports.push(e.data); });
            document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
            """
        )
        for kind in self.KINDS:
            target = os.path.join(home, f"written-by-{kind}.txt")
            script = FRAME_SCRIPT.replace("KIND", repr(kind)).replace("TARGET", repr(target))
            session.execute(
                """
                const [kind, html, port] = arguments;
                const frame = document.createElement('iframe');
                if (kind === 'http') frame.src = `http://127.0.0.1:${port}/frame-${kind}`;
                if (kind === 'data') frame.src = 'data:text/html,' + encodeURIComponent(html);
                if (kind === 'blob') frame.src = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
                if (kind === 'srcdoc') { frame.sandbox = 'allow-scripts'; frame.srcdoc = html; }
                document.body.appendChild(frame);
                """,
                kind, script, server_port,
            )

    def frame_pages(self, home):
        routes = {}
        for kind in self.KINDS:
            target = os.path.join(home, f"written-by-{kind}.txt")
            routes[f"/frame-{kind}"] = (200, {"Content-Type": "text/html"},
                                        FRAME_SCRIPT.replace("KIND", repr(kind)).replace("TARGET", repr(target)).encode())
        return routes

    def check(self, extra_env, expect_loaded):
        program = Program(extra_env)
        server = PageServer(0, self.frame_pages(program.home))
        try:
            s = program.session
            self.insert_frames(s, program.home, server.port)
            reports = s.wait_for(
                f"return window.__frameReports.length >= {len(expect_loaded)} && window.__frameReports;")
            time.sleep(1.5)  # a frame that should not load has had its chance
            reports = s.execute("return window.__frameReports;")
            self.assertEqual(sorted(r["frame"] for r in reports), sorted(expect_loaded))
            for report in reports:
                self.assertEqual(len(report["what"]), 3, report)
                for reply in report["what"]:
                    self.assertIn("accepted only from the app's own top-level page", reply, report)
            for kind in self.KINDS:
                self.assertFalse(os.path.exists(os.path.join(program.home, f"written-by-{kind}.txt")), kind)
            # The app's own page still calls commands.
            self.assertEqual(s.invoke("write_file_atomic", {"path": os.path.join(program.home, "own.txt"),
                                                            "contents": "mine"}), ["ok", None])
            return s.execute("return window.__violations;"), server.asked
        finally:
            server.stop()
            program.stop()

    def test_frames_are_forbidden_and_refused(self):
        violations, asked = self.check({}, ["srcdoc"])
        self.assertIn("frame-src", violations)
        self.assertEqual(asked, [])

    def test_every_kind_of_frame_is_refused_by_the_bridge(self):
        self.check({"QUIBBET_TEST_ALLOW_FRAMES": "1"}, self.KINDS)


class DialogTest(SharedProgramTest):
    def test_message_dialog_answers_the_label(self):
        buttons = ["Save", "Don't Save", "_Cancel"]
        key = self.s.start_invoke("platform:dialog.message", {
            "title": "Unsaved Changes", "message": "Save the changes?", "kind": "warning", "buttons": buttons})
        shown = self.s.wait_for_dialog()
        self.assertEqual(shown[-1]["buttons"], buttons)
        self.s.answer_dialog(button="_Cancel")
        self.assertEqual(self.s.result_of(key), ["ok", "_Cancel"])
        key = self.s.start_invoke("platform:dialog.message", {"title": "T", "message": "M", "buttons": ["OK"]})
        self.s.wait_for_dialog()
        self.s.answer_dialog()
        self.assertEqual(self.s.result_of(key), ["ok", None])

    def test_message_dialog_from_the_keyboard(self):
        key = self.s.start_invoke("platform:dialog.message", {
            "title": "Keyboard Question", "message": "Which?", "buttons": ["First", "Second", "Third"]})
        self.s.wait_for_dialog()
        dialog_keys("Keyboard Question", "Return")
        self.assertEqual(self.s.result_of(key), ["ok", "First"])
        key = self.s.start_invoke("platform:dialog.message", {
            "title": "Keyboard Question", "message": "Which?", "buttons": ["First", "Second", "Third"]})
        self.s.wait_for_dialog()
        dialog_keys("Keyboard Question", "Escape")
        self.assertEqual(self.s.result_of(key), ["ok", None])

    def test_save_dialog_from_the_keyboard_adds_the_extension(self):
        folder = os.path.join(self.home, "scripts")
        os.makedirs(folder, exist_ok=True)
        key = self.s.start_invoke("platform:dialog.save", {
            "title": "Save Script", "defaultPath": os.path.join(folder, "Untitled.quibbet"),
            "filters": [{"name": "Quibbet Script", "extensions": ["quibbet", "txt"]}]})
        self.s.wait_for_dialog()
        dialog_keys("Save Script", "ctrl+a", "BackSpace")
        dialog_keys("Save Script", "Return", text="chapter")
        self.assertEqual(self.s.result_of(key), ["ok", os.path.join(folder, "chapter.quibbet")])

    def test_save_dialog_asks_before_replacing(self):
        existing = os.path.join(self.home, "Vol 1.quibbet")
        with open(existing, "w") as f:
            f.write("kept")
        key = self.s.start_invoke("platform:dialog.save", {
            "filters": [{"name": "Quibbet Script", "extensions": ["quibbet"]}]})
        self.s.wait_for_dialog()
        self.s.answer_dialog(path=os.path.join(self.home, "Vol 1"))
        question = self.s.wait_for_dialog(2)[-1]
        self.assertEqual(question["buttons"], ["Cancel", "Replace"])
        self.s.answer_dialog(button="Cancel")
        # Still choosing: another name goes through without a question.
        self.assertEqual([d["kind"] for d in self.s.wait_for_dialog()], ["save"])
        self.s.answer_dialog(path=os.path.join(self.home, "Vol 1"))
        self.s.wait_for_dialog(2)
        self.s.answer_dialog(button="Replace")
        self.assertEqual(self.s.result_of(key), ["ok", existing])

    def test_open_dialog_cancelled(self):
        key = self.s.start_invoke("platform:dialog.open", {"filters": [{"name": "PDF", "extensions": ["pdf"]}]})
        self.assertEqual(self.s.wait_for_dialog()[-1]["kind"], "open")
        self.s.answer_dialog()
        self.assertEqual(self.s.result_of(key), ["ok", None])


class ThemeAndWindowTest(SharedProgramTest):
    # The desktop's GTK theme is a dark one.
    env = {"GTK_THEME": "Adwaita:dark"}

    def dark(self):
        return self.s.execute("return matchMedia('(prefers-color-scheme: dark)').matches;")

    def wait_dark(self, value):
        self.s.wait_for(f"return matchMedia('(prefers-color-scheme: dark)').matches === {str(value).lower()};", 10)

    def test_light_on_a_dark_desktop_and_back(self):
        self.assertTrue(self.dark())
        self.assertEqual(self.s.invoke("platform:app.setTheme", {"theme": "light"}), ["ok", None])
        self.wait_dark(False)
        self.assertEqual(self.s.invoke("platform:app.setTheme", {"theme": "dark"}), ["ok", None])
        self.wait_dark(True)
        self.s.invoke("platform:app.setTheme", {"theme": "light"})
        self.wait_dark(False)
        self.assertEqual(self.s.invoke("platform:app.setTheme", {"theme": None}), ["ok", None])
        self.wait_dark(True)

    def test_light_on_a_dark_theme_from_the_settings_file(self):
        program = Program(files={".config/gtk-3.0/settings.ini": "[Settings]\ngtk-theme-name=Adwaita-dark\n"})
        try:
            s = program.session
            query = "return matchMedia('(prefers-color-scheme: dark)').matches === %s;"
            s.wait_for(query % "true", 10)
            s.invoke("platform:app.setTheme", {"theme": "light"})
            s.wait_for(query % "false", 10)
            s.invoke("platform:app.setTheme", {"theme": None})
            s.wait_for(query % "true", 10)
        finally:
            program.stop()

    def test_navigation_stays_on_the_app_pages(self):
        url = self.s.url()
        for target in ["http://127.0.0.1:9/", "file:///etc/passwd", "about:blank"]:
            with self.subTest(target=target):
                self.s.execute("window.__marker = 1; location.href = arguments[0];", target)
                time.sleep(0.5)
                self.assertEqual(self.s.execute("return window.__marker;"), 1)
                self.assertEqual(self.s.url(), url)

    def test_windows(self):
        self.assertEqual(self.s.invoke("platform:window.label"), ["ok", "main"])
        made = self.s.invoke("platform:window.create", {
            "label": "quibbet-1-0", "url": "index.html", "title": "Quibbet", "width": 600, "height": 400,
            "x": 40, "y": 50})
        self.assertEqual(made, ["ok", None])
        self.assertEqual(self.s.invoke("platform:window.exists", {"label": "quibbet-1-0"}), ["ok", True])
        self.assertEqual(self.s.invoke("platform:window.create", {
            "label": "quibbet-1-0", "url": "index.html", "title": "Quibbet", "width": 600, "height": 400}),
            ["err", "a window labelled quibbet-1-0 already exists"])
        self.assertEqual(self.s.invoke("platform:window.scaleFactor"), ["ok", 1])
        status, position = self.s.invoke("platform:window.outerPosition")
        self.assertEqual((status, sorted(position)), ("ok", ["x", "y"]))
        self.s.execute("window.__focus = []; window.__quibbet.listen('window-focus-changed', "
                       "(e) => window.__focus.push(e.payload.focused));")
        self.s.invoke("platform:window.focus", {"label": "quibbet-1-0"})
        self.s.invoke("platform:window.focus")
        self.s.wait_for("return window.__focus.includes(false) && window.__focus.at(-1) === true;")


class PermissionSetTest(unittest.TestCase):
    """The window's label decides which services its page may call."""

    def setUp(self):
        self.program = Program()
        self.s = self.program.session

    def tearDown(self):
        self.program.stop()

    def open_and_switch(self, label, url):
        before = set(self.s.window_handles())
        self.assertEqual(self.s.invoke("platform:window.create", {
            "label": label, "url": url, "title": label, "width": 600, "height": 340}), ["ok", None])
        handle = None
        deadline = time.time() + 10
        while not handle:
            new = set(self.s.window_handles()) - before
            handle = next(iter(new), None)
            if time.time() > deadline:
                self.fail(f"the window {label} did not appear")
            time.sleep(0.1)
        self.s.switch_to_window(handle)

    def test_settings_window_sets_the_theme_but_has_no_file_system(self):
        self.open_and_switch("settings", "index.html?settings")
        self.assertEqual(self.s.invoke("platform:window.label"), ["ok", "settings"])
        self.assertEqual(self.s.invoke("platform:app.setTheme", {"theme": "dark"}), ["ok", None])
        for name, args in [("platform:fs.exists", {"path": self.program.home}),
                           ("platform:dialog.open", {}),
                           ("platform:http.request", {"url": "http://127.0.0.1:8807/"}),
                           ("platform:window.setTitle", {"title": "x"}),
                           ("platform:fs.writeTextFile", {"path": os.path.join(self.program.home, "large.txt"),
                                                          "text": "x" * 300_000})]:
            with self.subTest(name=name):
                self.assertEqual(self.s.invoke(name, args), ["err", f'{name} not allowed in the window "settings"'])

    def test_unlisted_window_calls_commands_but_no_service(self):
        self.open_and_switch("help", "index.html")
        self.assertEqual(self.s.invoke("platform:path.appDataDir"),
                         ["err", 'platform:path.appDataDir not allowed in the window "help"'])
        self.assertEqual(self.s.invoke("document_register", {"path": None}), ["ok", None])


if __name__ == "__main__":
    main(verbosity=2)
