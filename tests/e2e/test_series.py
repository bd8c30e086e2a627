"""End-to-end test of the series bible on the real program with the tiny test
models: a series folder of volumes with PDFs (one with a byte-order mark and
CR LF breaks, one already annotated, one with a locked PDF), searched, a
roster name ticked, and the batch source annotation run while an editor
window, opened from a search hit, saves the script the batch is reading.
Run: python3 test_series.py <quibbet binary>
With QUIBBET_E2E_SHOTS set to a folder, screenshots of the window are kept there."""

import json
import os
import subprocess
import sys
import time
import urllib.parse

import cairo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import ProgramTest, main, menu  # noqa: E402
from webdriver import CTRL, END, dialog_keys  # noqa: E402
import desktop  # noqa: E402

SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")
PASSWORD = "open sesame"
VOL3_PAGES = 300

# The tiny detector sees a black cell of its 20 x 20 grid as a text region;
# the tiny OCR model reads a black crop as the same short text. Two black
# cells, top right and lower left, are two text regions in reading order.
VOL1 = "# 1\n- 1\n\tOsric: Hello there.\n\tAmy: Hi.\n"
VOL2 = "# 1\n- 1\n\tOsric: Again.\n@ mata\n"
VOL3 = "# 1\n- 1\n\tWren: Quiet here.\n\tOsric: Still quiet.\n"
VOL10 = "# 1\n- 1\n\tAmy: Later.\n\tOsric: Much later.\n"


def two_region_pdf(path, pages=1):
    side = 400.0
    cell = side / 20
    surface = cairo.PDFSurface(path, side, side)
    c = cairo.Context(surface)
    for _ in range(pages):
        c.set_source_rgb(1, 1, 1)
        c.paint()
        c.set_source_rgb(0, 0, 0)
        for row, col in [(2, 15), (8, 4)]:
            c.rectangle(col * cell, row * cell, cell, cell)
            c.fill()
        c.show_page()
    surface.finish()


def write(path, text, bom=False, crlf=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if crlf:
        text = text.replace("\n", "\r\n")
    with open(path, "wb") as f:
        f.write((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class SeriesWindowTest(ProgramTest):
    models = True
    home_prefix = "quibbet-e2e-series-"

    def prepare_home(self):
        self.saga = os.path.join(self.home, "Saga")
        self.series_file = os.path.join(self.saga, "series.quibbet-series")
        write(self.series_file, json.dumps({"version": 1, "name": "Saga", "terms": [],
                                            "completions": {"origins": [], "styles": []}}))
        self.vol1 = os.path.join(self.saga, "Vol 1", "vol 1.quibbet")
        self.vol2 = os.path.join(self.saga, "Vol 2", "vol 2.quibbet")
        self.vol3 = os.path.join(self.saga, "Vol 3", "vol 3.quibbet")
        self.vol10 = os.path.join(self.saga, "Vol 10", "vol 10.quibbet")
        write(self.vol1, VOL1, bom=True, crlf=True)
        write(self.vol2, VOL2)
        write(self.vol3, VOL3)
        write(self.vol10, VOL10)
        two_region_pdf(os.path.join(self.saga, "Vol 1", "vol 1.pdf"))
        two_region_pdf(os.path.join(self.saga, "Vol 2", "vol 2.pdf"))
        # Long enough that an editor window can open and save the script while
        # the batch is still reading its pages.
        two_region_pdf(os.path.join(self.saga, "Vol 3", "vol 3.pdf"), pages=VOL3_PAGES)
        plain = os.path.join(self.home, "plain.pdf")
        two_region_pdf(plain)
        subprocess.run(["qpdf", "--encrypt", PASSWORD, "owner secret", "256", "--", plain,
                        os.path.join(self.saga, "Vol 10", "vol 10.pdf")], check=True)

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.s.screenshot(os.path.join(SHOTS, name + ".png"))

    def texts(self, css):
        return self.s.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css)

    def search(self, text):
        self.s.execute("""
            const input = document.querySelector('input[aria-label="Search query"]');
            input.focus();
            input.select();
        """)
        self.s.send_keys('input[aria-label="Search query"]', text)

    def open_series_window(self):
        s = self.s
        url = "quibbet://localhost/index.html?series=" + urllib.parse.quote(self.series_file, safe="")
        s.call("POST", "/url", {"url": url})
        s.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-testid=volume-count]')")
        s.wait_for("return document.querySelector('[data-testid=volume-count]').textContent.startsWith('4 volumes · indexed ')")

    def test_an_invalid_series_file_is_shown_once_not_in_a_loop(self):
        s = self.s
        self.open_series_window()
        desktop.focus("main")
        # The refresh that coming to the front starts has ended.
        s.wait_for("return document.querySelector('.series-file-error') === null && !!document.querySelector('.roster li')")
        time.sleep(1)
        write(self.series_file, "{ not json")
        s.click("header button")
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["title"], "Couldn't refresh the series.")
        # Closed from the keyboard; the focus goes back to the window, as a
        # window manager gives it back, and that focus refreshes again: the
        # failure already shown for this file is not shown again.
        dialog_keys("Couldn't refresh the series.", "Return")
        desktop.focus("main")
        time.sleep(2)
        self.assertEqual(s.shown_dialogs(), [])
        s.wait_for("return document.querySelector('.series-file-error')?.textContent.startsWith('The series file is invalid: ')")
        self.shot("series-invalid-file")
        # The window stays usable: the search still finds the volumes' lines.
        self.search("Hello")
        s.wait_for("return document.querySelector('[data-testid=hit-count]')?.textContent === '1 hit'")
        # Mended, the next refresh reads it and the line goes.
        write(self.series_file, json.dumps({"version": 1, "name": "Saga Mended", "terms": [],
                                            "completions": {"origins": [], "styles": []}}))
        s.click("header button")
        s.wait_for("return document.querySelector('h1').textContent === 'Saga Mended'")
        self.assertFalse(s.execute("return !!document.querySelector('.series-file-error')"))
        self.assertEqual(s.shown_dialogs(), [])

    def test_search_open_roster_and_batch(self):
        s = self.s
        self.open_series_window()
        self.assertEqual(s.execute("return document.querySelector('h1').textContent"), "Saga")
        series_window = s.current_window()

        # The byte-order mark and CR LF breaks of volume 1 change nothing in
        # the corpus: its page counts and no "===" junk becomes a speaker.
        self.assertEqual(self.texts(".roster li .name"), ["Osric", "Amy", "Wren"])
        self.search("Hello")
        s.wait_for("return document.querySelector('[data-testid=hit-count]')?.textContent === '1 hit'")
        self.assertEqual(self.texts(".hit .where"), ["vol 1 · 1:1:1 · Osric"])
        self.search("Quiet")
        s.wait_for("return document.querySelector('.hit .where')?.textContent === 'vol 3 · 1:1:1 · Wren'")
        self.shot("series-search")

        # Ticking a roster name writes it into the series file.
        s.execute("""
            const item = [...document.querySelectorAll('.roster li')].find((li) => li.querySelector('.name').textContent === 'Amy');
            item.querySelector('input[type=checkbox]').click();
        """)
        deadline = time.time() + 10
        while time.time() < deadline:
            completions = json.loads(read_bytes(self.series_file))["completions"]
            if completions["origins"] == ["Amy"]:
                break
            time.sleep(0.1)
        self.assertEqual(completions, {"origins": ["Amy"], "styles": []})

        # The batch over the three volumes without source lines; the wrong
        # password is tried first, then the right one.
        self.assertEqual(self.texts(".retrofit > p")[0], "3 of 4 volumes have no @ source lines.")
        s.execute("[...document.querySelectorAll('.retrofit button')].find((b) => b.textContent === 'Annotate 3 volumes…').click()")
        s.wait_for("return !!document.querySelector('.retrofit textarea')")
        s.send_keys(".retrofit textarea", "wrong\ue007" + PASSWORD)
        self.assertEqual(s.execute("return document.querySelector('.retrofit textarea').value"), "wrong\n" + PASSWORD)
        s.execute("[...document.querySelectorAll('.retrofit button')].find((b) => b.textContent === 'Start').click()")

        # While the batch reads volume 3's pages, an editor window opens that
        # script from the search hit and saves an edit.
        s.wait_for("return document.querySelector('.retrofit .progress')?.textContent.startsWith('Annotating vol 3 (2/3) — ')",
                   timeout=60)
        s.click(".hit")
        deadline = time.time() + 20
        while len(s.window_handles()) < 2 and time.time() < deadline:
            time.sleep(0.1)
        editor_window = next(h for h in s.window_handles() if h != series_window)
        s.switch_to_window(editor_window)
        s.wait_for("return document.querySelector('[data-testid=document-title]')?.textContent === 'vol 3.quibbet'")
        # A new line at the end (Ctrl+End), the name past its completion list.
        s.execute("document.querySelector('.cm-content').focus()")
        s.press(CTRL, END)
        s.send_keys(".cm-content", "\n")
        s.type_name_then("Wren", ": Typed while the batch ran.")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'vol 3.quibbet \u2022'")

        menu(s, "file-save")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'vol 3.quibbet'")
        s.switch_to_window(series_window)
        self.assertTrue(s.execute("return !!document.querySelector('.retrofit .progress')"), "the batch ended before the save")
        s.wait_for("return !!document.querySelector('[data-testid=batch-summary]')", timeout=120)
        self.shot("series-batch")
        summary = s.execute("return document.querySelector('[data-testid=batch-summary]').textContent")
        self.assertEqual(summary, "Annotated 2 volumes (4 source lines); 1 failed.", self.texts(".retrofit .failures li"))
        self.assertEqual(self.texts(".retrofit .failures li"),
                         ['vol 3: "vol 3.quibbet" changed while it was being annotated and was left as it is.'])

        # Source lines under each text line, the file's BOM and CR LF kept; sidecars beside the scripts.
        vol1 = read_bytes(self.vol1)
        self.assertTrue(vol1.startswith(b"\xef\xbb\xbf"))
        body = vol1[3:].decode("utf-8")
        self.assertEqual(body.count("\n"), body.count("\r\n"))
        lines = body.split("\r\n")
        self.assertTrue(lines[3].startswith("\t@ ") and lines[5].startswith("\t@ "), lines)
        self.assertEqual([lines[2], lines[4]], ["\tOsric: Hello there.", "\tAmy: Hi."])
        vol10 = read_bytes(self.vol10).decode("utf-8").split("\n")
        self.assertEqual(sum(1 for line in vol10 if line.startswith("\t@ ")), 2, vol10)
        for volume in (self.vol1, self.vol10):
            sidecar = volume[: -len(".quibbet")] + ".quibbet-project"
            with open(sidecar, encoding="utf-8") as f:
                project = json.load(f)
            self.assertEqual(len(project["pages"]), 1)
            self.assertEqual(len(project["pages"][0]["texts"]), 2)
        # The already annotated volume was not touched, the held one kept the editor's save.
        self.assertEqual(read_bytes(self.vol2).decode("utf-8"), VOL2)
        self.assertFalse(os.path.exists(os.path.join(self.saga, "Vol 2", "vol 2.quibbet-project")))
        vol3 = read_bytes(self.vol3).decode("utf-8")
        self.assertTrue(vol3.startswith(VOL3.rstrip("\n")), vol3)
        self.assertIn("Wren: Typed while the batch ran.", vol3)
        self.assertNotIn("@", vol3)
        # The editor window finds the series above its script: the ticked name
        # is offered for completion once primed, though the script never names it.
        s.switch_to_window(editor_window)
        menu(s, "edit-prime-completions")
        s.send_keys(".cm-content", "\ue007Am")
        # Priming reads the series file first: a list opened before the names
        # arrived lacks them, so ask again (Ctrl+Space) until they are in.
        deadline = time.time() + 60
        while not s.completion_offers("Amy"):
            self.assertLess(time.time(), deadline, "the primed name Amy was never offered")
            time.sleep(0.5)
            if not s.completion_offers("Amy"):
                s.press(CTRL, " ")
        s.switch_to_window(series_window)

        # The refresh after the batch sees the new source lines: nothing is left to annotate.
        s.wait_for("return document.querySelector('.retrofit > p')?.textContent === '1 of 4 volumes have no @ source lines.'")


if __name__ == "__main__":
    main(verbosity=2)
