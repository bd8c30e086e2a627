"""End-to-end tests of the source pane: the real program with the tiny test
models under Xvfb, driven by WebKitWebDriver.
Run: python3 test_source_pane.py <quibbet binary>
With QUIBBET_E2E_SHOTS set to a folder, screenshots are kept there."""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import ProgramTest, answer_when_shown, main, open_script, page_image_url, testid  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ENCRYPTED_PDF = os.path.join(HERE, "..", "pdf", "fixtures", "encrypted.pdf")
SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")

PANE = "document.querySelector('[data-testid=source-pane]')"


def with_orientation(data, value):
    """JPEG bytes with an EXIF block that holds only the orientation tag."""
    tiff = b"MM\x00*" + struct.pack(">I", 8) + struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    return data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:]


def make_page(path, label, orientation=None):
    """A page with a few balloons of text, as ImageMagick draws it."""
    args = ["convert", "-size", "800x1200", "xc:white", "-stroke", "black", "-strokewidth", "4", "-fill", "none",
            "-draw", "rectangle 20,20 780,580", "-draw", "rectangle 20,600 780,1180",
            "-fill", "white", "-draw", "ellipse 560,160 110,90 0,360", "-draw", "ellipse 220,820 120,100 0,360",
            "-stroke", "none", "-fill", "black", "-pointsize", "40",
            "-draw", f"text 500,170 '{label}'", "-draw", "text 160,830 'OK'"]
    subprocess.run(args + [path], check=True)
    if orientation:
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(with_orientation(data, orientation))


def write_png(path, width, height, colour_at, orientation=None):
    """An RGB PNG of colour_at(x, y) for each pixel; with an orientation, an
    eXIf chunk saying so before the image data."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"".join(bytes(colour_at(x, y)) for x in range(width)) for y in range(height))
    exif = b""
    if orientation:
        tiff = b"MM\x00*" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
        exif = chunk(b"eXIf", tiff)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + exif
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def write_jpeg(path, width, height, colour_at, orientations=()):
    """A JPEG of colour_at(x, y) with an EXIF block for each orientation, in
    order; None gives a block without one."""
    from PIL import Image
    import io
    picture = Image.new("RGB", (width, height))
    picture.putdata([colour_at(x, y) for y in range(height) for x in range(width)])
    out = io.BytesIO()
    picture.save(out, "JPEG", quality=95)
    data = out.getvalue()
    empty = b"Exif\x00\x00MM\x00*" + struct.pack(">IHI", 8, 0, 0)
    for orientation in reversed(orientations):
        data = (with_orientation(data, orientation) if orientation
                else data[:2] + b"\xff\xe1" + struct.pack(">H", len(empty) + 2) + empty + data[2:])
    with open(path, "wb") as f:
        f.write(data)


RED, BLUE, GREEN, MAGENTA = (220, 30, 30), (30, 30, 220), (30, 180, 30), (200, 30, 200)


def write_uncopied_jpeg(path):
    """A progressive JPEG of 800 x 1200, red above blue, whose first scan
    comes twice: the back end reads its size but makes no copy of it (it
    takes the codec's warning for a failure), while the web view draws it."""
    from PIL import Image
    import io
    picture = Image.new("RGB", (800, 1200), BLUE)
    picture.paste(RED, (0, 0, 800, 600))
    out = io.BytesIO()
    picture.save(out, "JPEG", quality=90, progressive=True)
    data = out.getvalue()
    start = data.index(b"\xFF\xDA")
    end = start + 2
    while not (data[end] == 0xFF and data[end + 1] not in (0x00, *range(0xD0, 0xD8))):
        end += 1
    with open(path, "wb") as f:
        f.write(data[:end] + data[start:end] + data[end:])


def read_pages(folder, name, images):
    """An empty script in the folder whose sidecar holds the images as pages
    read already, with nothing found (nothing is drawn over them); answers
    the script's path."""
    read = {"detect": {"threshold": 0.6, "checkpoint": "e2e", "at": "2025-01-01T00:00:00.000Z"},
            "panels": [], "texts": [], "sfx": []}
    project = {"version": 1, "origin": "TL",
               "pages": [{"id": f"page-{i}", "image": image, **read} for i, image in enumerate(images)]}
    script = os.path.join(folder, name + ".quibbet")
    with open(script, "w") as f:
        f.write("")
    with open(os.path.join(folder, name + ".quibbet-project"), "w") as f:
        json.dump(project, f)
    return script


def near(colours, expected):
    return all(abs(a - b) <= 40 for got, want in zip(colours, expected) for a, b in zip(got, want))


class SourcePaneTest(ProgramTest):
    models = True
    home_prefix = "quibbet-e2e-pane-"

    def prepare_home(self):
        self.vol = os.path.join(self.home, "vol")
        os.makedirs(os.path.join(self.vol, "scans"))
        for name in ("vol1", "vol2", "vol3"):
            with open(os.path.join(self.vol, name + ".quibbet"), "w") as f:
                f.write("")
        make_page(os.path.join(self.vol, "scans", "p10.png"), "B")
        make_page(os.path.join(self.vol, "scans", "p2.jpg"), "A", orientation=6)

    def shot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        self.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)

    def open_script(self, name, theme="light"):
        open_script(self.s, os.path.join(self.vol, name + ".quibbet"), theme)
        self.s.click("button[aria-label='Toggle source pane']")
        self.s.wait_for(f"return !!{testid('source-empty')}")

    def load_in_window(self, path):
        """Opens the script at `path` in this window, as a window started with
        it does, and returns once the new page has replaced the old one (a
        call still running in the old page would be cut off by its unload)."""
        s = self.s
        s.execute("window.__leaving = true; location.search = '?path=' + encodeURIComponent(arguments[0])", path)
        deadline = time.time() + 30
        while True:
            try:
                if s.execute("return !window.__leaving && document.readyState === 'complete' && !!window.__quibbet"):
                    return
            except WebDriverError:
                pass  # the old page is going
            if time.time() > deadline:
                raise WebDriverError(f"timed out loading {path}")
            time.sleep(0.1)

    def click_text(self, text):
        self.s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith(arguments[0])).click()", text)

    def test_image_folder_sweep_layout_and_links(self):
        s = self.s
        self.open_script("vol1")
        self.shot("pane-01-empty")
        self.click_text("Open Image Folder…")
        dialogs = s.wait_for_dialog()
        self.assertEqual(dialogs[-1]["title"], "Choose a folder of page images (.png or .jpg).")
        s.answer_dialog(path=os.path.join(self.vol, "scans"))
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
        # The shown page is read first, then the other, one at a time, until the progress ends.
        s.wait_for(f"return !!{testid('generate-script')}", timeout=120)
        self.assertEqual(s.execute(f"return {testid('detect-error')}?.textContent ?? null"), None)
        self.assertEqual(s.execute(f"return {testid('source-health')}.className.includes('connected')"), True)
        # The sidecar follows a second later, with the images relative to it.
        # A write may have come before the last page was read: wait for the one after it.
        sidecar = os.path.join(self.vol, "vol1.quibbet-project")
        deadline = time.time() + 10
        project = None
        while time.time() < deadline:
            try:
                with open(sidecar) as f:
                    project = json.load(f)
            except (OSError, ValueError):
                project = None
            if project and all("detect" in p for p in project["pages"]):
                break
            time.sleep(0.1)
        self.assertIsNotNone(project)
        self.assertEqual([p["image"] for p in project["pages"]], ["scans/p2.jpg", "scans/p10.png"])
        self.assertTrue(all("detect" in p for p in project["pages"]))
        # The JPEG's orientation is what detection saw: turned upright, 1200 wide.
        self.assertEqual((project["pages"][0]["width"], project["pages"][0]["height"]), (1200, 800))
        # Draw a text box by hand where the detector found none, so the page has one to pair.
        s.wait_for(f"return !!{testid('page-stage')}")
        s.drag("[data-testid=box-overlay]", 60, 40)
        s.wait_for("return document.querySelectorAll('.texts .text').length > 0")
        s.wait_for(f"return !{testid('reading-pages')}", timeout=60)
        self.shot("pane-02-boxes-light")
        s.click("[data-testid=generate-script]")
        try:
            s.wait_for("return document.querySelector('.cm-content').textContent.startsWith('## Page 1')")
        except Exception:
            print(s.shown_dialogs(), s.execute("return document.querySelector('.cm-content').textContent"))
            raise
        text = s.execute("return [...document.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n')")
        # The upright first page is wider than high: a spread.
        self.assertTrue(text.startswith("## Page 1\n\t-\n\t\tTL: \n\t\t@ "), text)
        # Type a translation on the first text line and put the caret there: its box is linked.
        line = s.execute("""
            const lines = [...document.querySelectorAll('.cm-line')];
            const line = lines.find((l) => l.textContent.trim() === 'TL:');
            document.querySelector('.cm-content').focus();
            const selection = getSelection();
            selection.selectAllChildren(line);
            selection.collapseToEnd();
            return lines.indexOf(line);
        """)
        # The editor takes the caret from the page's selection in its own time.
        s.wait_for("return [...document.querySelectorAll('.cm-line')]"
                   f".findIndex((l) => l.classList.contains('cm-activeLine')) === {line}")
        s.execute("document.execCommand('insertText', false, 'Hello *there*, friend!')")
        s.wait_for("return !!document.querySelector('.text.linked')")
        s.click("[data-testid=preview-text]")
        s.click("[data-testid=loupe-toggle]")
        s.wait_for(f"return !!{testid('preview-layer')}")
        s.wait_for(f"return !!{testid('connector')}")
        self.shot("pane-03-preview-loupe-light")
        # The page, the loupe's page and the previews are dimmed in the dark theme only;
        # the previews fall back on the sans-serif stack after the lettering face.
        dimmed = """return ['.stage > img', '.loupe-page img', '.lettering']
            .map((css) => document.querySelector(css)).map((e) => e && getComputedStyle(e).filter)"""
        self.assertEqual(s.execute(dimmed), ["none"] * 3)
        self.assertEqual(s.execute("return getComputedStyle(document.querySelector('.lettering')).fontFamily"),
                         '"Quibbet Lettering", ui-sans-serif, system-ui, sans-serif')
        s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        self.assertEqual(s.execute(dimmed), ["brightness(0.88)"] * 3)
        self.shot("pane-03-preview-loupe-dark")

    def test_pdf_with_password(self):
        s = self.s
        self.open_script("vol2", theme="dark")
        self.click_text("Open PDF…")
        answer_when_shown(s, path=os.path.abspath(ENCRYPTED_PDF))
        try:
            s.wait_for("return !!document.querySelector('input[aria-label=\"PDF password\"]')")
        except Exception:
            print(s.shown_dialogs())
            raise
        s.send_keys("input[aria-label='PDF password']", "wrong")
        s.click("button[type=submit]")
        s.wait_for("return document.body.textContent.includes('Incorrect password. Try again.')")
        self.assertEqual(s.execute("return document.querySelector('input[aria-label=\"PDF password\"]').value"), "")
        self.shot("pane-04-password-dark")
        s.send_keys("input[aria-label='PDF password']", "open sesame")
        s.click("button[type=submit]")
        s.wait_for(f"return /^1 \\/ \\d+$/.test({testid('source-page-label')}?.textContent ?? '')", timeout=60)
        folder = os.path.join(self.vol, "vol2 Page Images")
        self.assertTrue(any(n.startswith("page-") for n in os.listdir(folder)))
        s.wait_for(f"return !!{testid('generate-script')}", timeout=120)
        self.shot("pane-05-pdf-dark")

    def test_sidecar_images_outside_home_show_nothing(self):
        s = self.s
        outside = tempfile.mkdtemp(prefix="quibbet-outside-", dir="/tmp")
        try:
            make_page(os.path.join(outside, "p1.png"), "X")
            pages = [os.path.join(outside, "p1.png"), "../../../tmp/p1.png"]
            project = {"version": 1, "pages": [{"id": f"page-{i}", "image": image} for i, image in enumerate(pages)], "origin": "TL"}
            with open(os.path.join(self.vol, "vol4.quibbet"), "w") as f:
                f.write("")
            with open(os.path.join(self.vol, "vol4.quibbet-project"), "w") as f:
                json.dump(project, f)
            path = os.path.join(self.vol, "vol4.quibbet")
            self.load_in_window(path)
            s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
            # The page-image scheme refuses both: the images load nothing.
            blank = """
                const done = arguments[0];
                const check = () => {
                  const img = document.querySelector('.source-pane img');
                  img?.complete ? done(img.naturalWidth) : setTimeout(check, 50);
                };
                check();
            """
            self.assertEqual(s.execute_async(blank), 0)
            s.click("button[aria-label='Next page']")
            s.wait_for(f"return {testid('source-page-label')}?.textContent === '2 / 2'")
            self.assertEqual(s.execute_async(blank), 0)
            self.assertTrue(s.execute("return !!document.querySelector('.cm-content')"))
        finally:
            shutil.rmtree(outside, ignore_errors=True)

    def shown(self, n, other_than=None):
        """The stage's image of page n once drawn: its address and natural size."""
        return self.s.wait_for(f"""
            const img = [...document.querySelectorAll('[data-testid=page-stage] img')].find((i) => i.alt === 'Page {n}');
            return img && img.complete && img.naturalWidth > 0 && img.getAttribute('src') !== {json.dumps(other_than)}
              ? [img.getAttribute('src'), img.naturalWidth, img.naturalHeight] : null;
        """)

    def quarters(self, css="[data-testid=page-stage]"):
        """The colours at the middle of an element's four quarters (the stage's unless told): top left, top right,
        bottom left, bottom right."""
        from PIL import Image
        import io
        s = self.s
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        box = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height, devicePixelRatio];", css)
        picture = Image.open(io.BytesIO(base64.b64decode(s.call("GET", "/screenshot")))).convert("RGB")
        left, top, w, h, scale = box
        return [picture.getpixel((round((left + x * w / 4) * scale), round((top + y * h / 4) * scale)))
                for y in (1, 3) for x in (1, 3)]

    def test_small_pages_show_upright_and_as_their_files_now_are(self):
        s = self.s
        folder = os.path.join(self.home, "small")
        os.makedirs(folder)
        # Stored 60 x 40, red left and blue right, to be turned a quarter
        # clockwise: upright it is 40 x 60, red above blue. A browser draws
        # a PNG's eXIf unturned.
        write_png(os.path.join(folder, "turned.png"), 60, 40, lambda x, y: RED if x < 30 else BLUE, orientation=6)
        write_png(os.path.join(folder, "plain.png"), 40, 60, lambda x, y: GREEN)
        self.load_in_window(read_pages(folder, "small", ["turned.png", "plain.png"]))
        shown, quarters = self.shown, self.quarters

        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
        src, width, height = shown(1)
        self.assertIn("reduce=1", src)
        self.assertEqual((width, height), (40, 60))
        self.shot("pane-08-small-turned")
        colours = quarters()
        self.assertTrue(near(colours, [RED, RED, BLUE, BLUE]), colours)

        s.click("button[aria-label='Next page']")
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '2 / 2'")
        before, _, _ = shown(2)
        colours = quarters()
        self.assertTrue(near(colours, [GREEN] * 4), colours)
        # The file rewritten with another picture: shown when the page is shown again.
        write_png(os.path.join(folder, "plain.png"), 40, 60, lambda x, y: MAGENTA)
        s.click("button[aria-label='Previous page']")
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
        s.click("button[aria-label='Next page']")
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '2 / 2'")
        after, _, _ = shown(2, other_than=before)
        self.assertNotEqual(after, before)
        colours = quarters()
        self.assertTrue(near(colours, [MAGENTA] * 4), colours)

    def test_a_page_shows_one_orientation_at_every_size(self):
        s = self.s
        folder = os.path.join(self.home, "turns")
        os.makedirs(folder)
        # Stored red left and blue right, small (shown at its own size) and
        # large (shown reduced). With two EXIF blocks, the first without an
        # orientation and the second saying 6, upright as the back end reads
        # it; with the one ordinary 6, turned a quarter clockwise: red above.
        names = []
        for name, orientations in (("twice", (None, 6)), ("once", (6,))):
            for size, (width, height) in (("small", (60, 40)), ("large", (1200, 800))):
                names.append(f"{name}-{size}.jpg")
                write_jpeg(os.path.join(folder, names[-1]), width, height,
                           lambda x, y, w=width: RED if x < w // 2 else BLUE, orientations)
        self.load_in_window(read_pages(folder, "turns", names))
        expected = [("reduce=1", (60, 40), [RED, BLUE, RED, BLUE]), (None, (1200, 800), [RED, BLUE, RED, BLUE]),
                    ("reduce=1", (40, 60), [RED, RED, BLUE, BLUE]), (None, (800, 1200), [RED, RED, BLUE, BLUE])]
        for n, (query, size, colours) in enumerate(expected, start=1):
            with self.subTest(page=names[n - 1]):
                if n > 1:
                    s.click("button[aria-label='Next page']")
                s.wait_for(f"return {testid('source-page-label')}?.textContent === '{n} / 4'")
                src = self.shown(n)[0]
                self.assertIn(query or "reduce=", src)
                if query is None:
                    self.assertNotIn("reduce=1&", src)
                stage = s.execute(f"const r = {testid('page-stage')}.getBoundingClientRect(); return [r.width, r.height];")
                self.assertAlmostEqual(stage[0] / stage[1], size[0] / size[1], delta=0.05)
                got = self.quarters()
                self.assertTrue(near(got, colours), got)

    def watch_for_broken_images(self):
        """From now on, notes every image put into the page already broken, or
        failing once it is there; answered by broken_images()."""
        self.s.execute("""
            window.__broken = [];
            const note = (img) => window.__broken.push(img.alt + ' ' + img.getAttribute('src'));
            const watch = (img) => {
              if (img.complete && img.getAttribute('src') && !(img.naturalWidth > 0)) note(img);
              else img.addEventListener('error', () => note(img), { once: true });
            };
            new MutationObserver((changes) => {
              for (const change of changes)
                for (const node of change.addedNodes)
                  if (node instanceof HTMLImageElement) watch(node);
                  else if (node instanceof Element) node.querySelectorAll('img').forEach(watch);
            }).observe(document.body, { childList: true, subtree: true });
        """)

    def broken_images(self):
        return self.s.execute("return window.__broken")

    def test_a_page_whose_copy_fails_shows_its_file_and_never_a_broken_picture(self):
        s = self.s
        folder = os.path.join(self.home, "cut")
        os.makedirs(folder)
        write_uncopied_jpeg(os.path.join(folder, "cut.jpg"))
        write_png(os.path.join(folder, "plain.png"), 40, 60, lambda x, y: GREEN)
        self.load_in_window(read_pages(folder, "cut", ["cut.jpg", "plain.png"]))
        self.watch_for_broken_images()
        file_itself = page_image_url(os.path.join(folder, "cut.jpg"))
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
        self.assertEqual(self.shown(1)[0], file_itself)
        # Away and back, twice: the copy that failed is never drawn in its place.
        for _ in range(2):
            s.click("button[aria-label='Next page']")
            s.wait_for(f"return {testid('source-page-label')}?.textContent === '2 / 2'")
            self.shown(2)
            s.click("button[aria-label='Previous page']")
            s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
            self.assertEqual(self.shown(1)[0], file_itself)
        colours = self.quarters()
        self.assertTrue(near(colours, [RED, RED, BLUE, BLUE]), colours)
        self.shot("pane-09-copy-failed")
        self.assertEqual(self.broken_images(), [])

    def test_an_image_folder_outside_home_is_refused_in_a_dialog(self):
        s = self.s
        outside = tempfile.mkdtemp(prefix="quibbet-outside-", dir="/tmp")
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        make_page(os.path.join(outside, "p1.png"), "X")
        self.open_script("vol1")
        self.click_text("Open Image Folder…")
        s.wait_for_dialog()
        s.answer_dialog(path=outside)
        dialog = s.wait_for_dialog()[-1]
        self.assertEqual((dialog["kind"], dialog["title"]), ("message", "No page images found."))
        self.assertEqual(dialog["message"], outside + " is outside the folders Quibbet may read (your home folder and the folders in it).")
        s.answer_dialog(button="OK")
        self.assertTrue(s.execute(f"return !!{testid('source-empty')}"))

    def test_pages_in_both_older_folders_move_beside_the_script(self):
        s = self.s
        # The program's cache and data folders in the home the harness gives it.
        older = [os.path.join(self.home, ".cache", "app.quibbet.quibbet", "pdf-pages", "old", "p1.png"),
                 os.path.join(self.home, ".local", "share", "app.quibbet.quibbet", "camera-imports", "p2.png")]
        for i, image in enumerate(older):
            os.makedirs(os.path.dirname(image), exist_ok=True)
            make_page(image, str(i))
        project = {"version": 1, "pages": [{"id": f"page-{i}", "image": image} for i, image in enumerate(older)], "origin": "TL"}
        with open(os.path.join(self.vol, "vol5.quibbet"), "w") as f:
            f.write("")
        sidecar = os.path.join(self.vol, "vol5.quibbet-project")
        with open(sidecar, "w") as f:
            json.dump(project, f)
        self.load_in_window(os.path.join(self.vol, "vol5.quibbet"))
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 2'")
        # The moved pages are written to the sidecar a second later, relative to it.
        deadline = time.time() + 30
        while True:
            with open(sidecar) as f:
                images = [p["image"] for p in json.load(f)["pages"]]
            if images != older or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(images, ["vol5 Page Images/page-0001.png", "vol5 Page Images/page-0002.png"])
        # The older files stay where they were.
        self.assertTrue(all(os.path.exists(image) for image in older))

    def test_a_page_of_too_many_boxes_is_refused_and_its_sidecar_kept(self):
        s = self.s
        texts = [{"id": f"text-{i}", "rect": [i % 700, i % 1100, i % 700 + 40, i % 1100 + 30], "source": "detected"}
                 for i in range(100000)]
        project = {"version": 1, "pages": [{"id": "page-1", "image": "scans/p10.png", "texts": texts}], "origin": "TL"}
        sidecar = os.path.join(self.vol, "vol6.quibbet-project")
        with open(sidecar, "w") as f:
            json.dump(project, f)
        with open(sidecar, "rb") as f:
            before = f.read()
        with open(os.path.join(self.vol, "vol6.quibbet"), "w") as f:
            f.write("# 1\n- 1\n")
        self.load_in_window(os.path.join(self.vol, "vol6.quibbet"))
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["title"], "Couldn't read the project file.")
        self.assertEqual(dialog["message"],
                         f"couldn't read {sidecar}: page 0 holds 100000 boxes and labels; a page may hold at most 1000."
                         ' A copy of it will be kept as "vol6.quibbet-project.unreadable" before the pages are saved again.')
        s.answer_dialog(button="OK")
        # The window answers at once and the script is there; the sidecar is as it was.
        self.assertEqual(s.execute("return document.querySelector('[data-testid=document-title]').textContent"), "vol6.quibbet")
        time.sleep(2)
        with open(sidecar, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_box_drawn_on_a_full_page_is_refused_on_the_status_line(self):
        s = self.s
        # A read page of 1000 small text boxes in rows along its top: as many items as
        # a page may hold, its middle free.
        texts = [{"id": f"text-{i}", "rect": [(i % 100) * 8, (i // 100) * 8, (i % 100) * 8 + 6, (i // 100) * 8 + 6],
                  "source": "detected", "ocrText": "x"} for i in range(1000)]
        page = {"id": "page-1", "image": "scans/p10.png", "width": 800, "height": 1200,
                "detect": {"threshold": 0.5, "checkpoint": "test", "at": "2026-01-01T00:00:00.000Z"}, "texts": texts}
        with open(os.path.join(self.vol, "vol7.quibbet-project"), "w") as f:
            json.dump({"version": 1, "pages": [page], "origin": "TL"}, f)
        with open(os.path.join(self.vol, "vol7.quibbet"), "w") as f:
            f.write("# 1\n- 1\n")
        self.load_in_window(os.path.join(self.vol, "vol7.quibbet"))
        s.wait_for("return document.querySelectorAll('.texts .text').length === 1000")
        s.drag("[data-testid=box-overlay]", 60, 40)
        s.wait_for(f"return !!{testid('detect-error')}")
        self.assertEqual(s.execute(f"return {testid('detect-error')}.textContent"),
                         "Page 1 already holds 1000 boxes and labels, the most a page may hold, so the new box was not added.")
        self.assertEqual(s.execute("return document.querySelectorAll('.texts .text').length"), 1000)
        self.shot("pane-08-full-page-light")
        s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        self.shot("pane-08-full-page-dark")

    def test_camera_import_with_a_loopback_upload(self):
        s = self.s
        self.open_script("vol3")
        self.click_text("Camera Import…")
        s.wait_for("return document.body.textContent.includes('Waiting for the first page…')"
                   " || !!document.querySelector('[data-testid=camera-dialog] .error')")
        error = s.execute("return document.querySelector('[data-testid=camera-dialog] .error')?.textContent ?? null")
        if error is not None:
            # A machine without a LAN address: the dialog says so and offers Try again.
            self.shot("pane-06-camera-error")
            self.assertTrue(s.execute("return [...document.querySelectorAll('[data-testid=camera-dialog] button')].map((b) => b.textContent).join()") == "Close,Try again")
            return
        self.shot("pane-06-camera-qr-light")
        s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        self.shot("pane-06-camera-qr-dark")
        s.execute("document.documentElement.setAttribute('data-theme', 'light')")
        url = s.execute("return document.querySelector('[data-testid=camera-dialog] .url').textContent")
        self.assertEqual(s.execute("return getComputedStyle(document.querySelector('[data-testid=camera-dialog] .url')).fontFamily"),
                         "ui-monospace, SFMono-Regular, Menlo, monospace")
        label = s.execute("return document.querySelector('[data-testid=camera-dialog] svg').getAttribute('aria-label')")
        self.assertEqual(label, "QR code for " + url)
        photo = os.path.join(self.home, "photo.jpg")
        make_page(photo, "C")
        with open(photo, "rb") as f:
            body = f.read()
        parsed = urllib.parse.urlparse(url)
        loopback = f"http://127.0.0.1:{parsed.port}{parsed.path}/photo"
        try:
            request = urllib.request.Request(url + "/photo", data=body, method="POST", headers={"X-Quibbet-Rotate": "0"})
            reply = json.load(urllib.request.urlopen(request, timeout=20))
        except OSError:
            request = urllib.request.Request(loopback, data=body, method="POST", headers={"X-Quibbet-Rotate": "0"})
            reply = json.load(urllib.request.urlopen(request, timeout=20))
        self.assertEqual(reply["seq"], 1)
        s.wait_for(f"return {testid('camera-count')}?.textContent.trim() === '1 page received'")
        s.wait_for(f"return {testid('source-page-label')}?.textContent === '1 / 1'")
        # The preview is the page as the pane shows it: the back end's copy, drawn as it is.
        preview = s.wait_for("""
            const img = document.querySelector('[data-testid=camera-dialog] .strip img');
            return img && img.complete && img.naturalWidth > 0 ? [img.getAttribute('src'), img.classList.contains('upright')] : null;
        """)
        self.assertIn("?reduce=", preview[0])
        self.assertTrue(preview[1])
        # A photo the back end makes no copy of: its preview is the file itself, drawn.
        cut = os.path.join(self.home, "cut.jpg")
        write_uncopied_jpeg(cut)
        with open(cut, "rb") as f:
            body = f.read()
        request = urllib.request.Request(request.full_url, data=body, method="POST", headers={"X-Quibbet-Rotate": "0"})
        self.assertEqual(json.load(urllib.request.urlopen(request, timeout=20))["seq"], 2)
        preview = s.wait_for("""
            const img = document.querySelector('[data-testid=camera-dialog] .strip img[alt="Page 2"]');
            return img && img.complete && img.naturalWidth > 0 ? [img.getAttribute('src'), img.classList.contains('upright')] : null;
        """)
        self.assertNotIn("?reduce=", preview[0])
        self.assertFalse(preview[1])
        colours = self.quarters('[data-testid=camera-dialog] .strip img[alt="Page 2"]')
        self.assertTrue(near(colours, [RED, RED, BLUE, BLUE]), colours)
        self.shot("pane-07-camera-received-light")
        s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        self.shot("pane-07-camera-received-dark")
        s.execute("document.documentElement.setAttribute('data-theme', 'light')")
        s.click("[data-testid=camera-dialog] button.primary")
        s.wait_for(f"return !{testid('camera-dialog')}")


if __name__ == "__main__":
    main()
