"""The DOCX export as a user would see it: each publisher layout of a fixture
script is exported from the real program (the document window's Export
action, its save dialog answered), converted to PDF by LibreOffice and read
back with pdftotext -bbox, so the text and the tab columns are checked on the
page. Run: python3 test_docx_export.py <quibbet binary> <soffice>
With QUIBBET_E2E_SHOTS set to a folder, the rendered pages are kept there as PNG."""

import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import menu, open_script, start_program, stop_program  # noqa: E402

SOFFICE = None
SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "export-layouts.quibbet")
FORMATS = ["viz", "kodansha", "yen-press", "seven-seas", "one-peace"]
CREDIT = "Ann Lee"
PT = 1 / 20  # points per twentieth of a point
TOLERANCE = 1.5  # points

WORD = re.compile(
    r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="[\d.]+">(.*?)</word>')
PARAGRAPH = re.compile(r"<w:p[ >].*?</w:p>|<w:p/>", re.S)
PIECE = re.compile(r"<w:t(?: [^>]*)?>(.*?)</w:t>|<w:tab/>|<w:br/>", re.S)


def read_lines(pdf):
    """The words of each visual line, in reading order: [(page, y, [(xMin, xMax, text)])]."""
    out = subprocess.run(["pdftotext", "-bbox", pdf, "-"], check=True, capture_output=True, text=True).stdout
    lines = {}
    for page_number, page in enumerate(out.split("<page ")[1:]):
        for x_min, y_min, x_max, text in WORD.findall(page):
            key = (page_number, round(float(y_min), 1))
            lines.setdefault(key, []).append((float(x_min), float(x_max), html.unescape(text)))
    return [(page, y, sorted(words)) for (page, y), words in sorted(lines.items())]


def docx_paragraphs(path):
    """The text of each paragraph of the document, tabs and breaks as spaces."""
    with zipfile.ZipFile(path) as archive:
        xml = archive.read("word/document.xml").decode("utf-8")
    body = xml[xml.index("<w:body>"):]
    return ["".join(html.unescape(m.group(1)) if m.group(1) is not None else " " for m in PIECE.finditer(p))
            for p in PARAGRAPH.findall(body)]


class DocxExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quibbet-docx-")
        # The program writes only below its home folder.
        out = os.path.join(cls.tmp, "home", "out")
        os.makedirs(out)
        cls.export_from_program(out)
        cls.layouts = {f: docx_paragraphs(os.path.join(out, f + ".docx")) for f in FORMATS}
        # A profile folder of this run's own, so concurrent runs never share one.
        profile = "file://" + os.path.join(cls.tmp, "profile")
        docs = [os.path.join(out, f + ".docx") for f in FORMATS]
        subprocess.run([SOFFICE, "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                        "--outdir", out] + docs, check=True, capture_output=True, timeout=240)
        cls.lines = {f: read_lines(os.path.join(out, f + ".pdf")) for f in FORMATS}
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            for f in FORMATS:
                subprocess.run(["pdftoppm", "-png", "-r", "60", os.path.join(out, f + ".pdf"),
                                os.path.join(SHOTS, "docx-" + f)], check=False)

    @classmethod
    def export_from_program(cls, out):
        """Opens the fixture in a document window and exports it in every layout,
        answering each save dialog with the layout's file in `out`."""
        home = os.path.join(cls.tmp, "home")
        script = os.path.join(home, "export-layouts.quibbet")
        shutil.copyfile(FIXTURE, script)
        driver, s = start_program(home)
        try:
            # The credit comes from the preferences, read afresh at each export.
            s.execute("localStorage.setItem('quibbet.pref.export.translatorCredit', arguments[0])", CREDIT)
            open_script(s, script)
            for fmt in FORMATS:
                menu(s, "export-" + fmt)
                dialog = s.wait_for_dialog()[-1]
                assert dialog["kind"] == "save", dialog
                assert dialog["filters"] == [{"name": "Word Document", "extensions": ["docx"]}], dialog
                target = os.path.join(out, fmt + ".docx")
                s.answer_dialog(path=target)
                deadline = time.time() + 30
                while time.time() < deadline and not (os.path.exists(target) and not s.shown_dialogs()):
                    time.sleep(0.2)
                assert os.path.exists(target), f"{fmt}: nothing written"
            # The script itself was only read.
            with open(FIXTURE, "rb") as a, open(script, "rb") as b:
                assert a.read() == b.read()
        finally:
            stop_program(driver, s)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def near(self, actual, expected, what):
        self.assertLess(abs(actual - expected), TOLERANCE, f"{what}: at {actual:.1f}pt, expected {expected:.1f}pt")

    def margin(self, fmt):
        return min(words[0][0] for _, _, words in self.lines[fmt])

    def line_of(self, fmt, text):
        """The index of the first line holding the word."""
        for i, (_, _, words) in enumerate(self.lines[fmt]):
            if any(w[2] == text for w in words):
                return i
        self.fail(f"{fmt}: no word {text!r} on the pages")

    def word(self, fmt, text):
        _, _, words = self.lines[fmt][self.line_of(fmt, text)]
        return next(w for w in words if w[2] == text)

    def test_text_of_every_layout(self):
        for fmt in FORMATS:
            with self.subTest(fmt):
                shown = [w[2] for _, _, words in self.lines[fmt] for w in words]
                expected = [w for paragraph in self.layouts[fmt] for w in paragraph.split()]
                self.assertGreater(len(expected), 20)
                self.assertEqual(shown, expected)
                self.assertEqual(shown[:3], ["Translated", "by", "Ann"])
                # The vertical tab of the script is dropped, the words around it kept.
                self.assertIn("tabbetween", shown)

    def check_columns(self, fmt, label_edge, label_is_right, text_column):
        """Attributions stand at their tab stop; text and every wrapped or
        continued line stand at the text column."""
        m = self.margin(fmt)
        for label in ["Ann:", "SFX:" if fmt == "viz" else "FX:", "Bob/Shout:", "Sign:", "Ann/Narration:", "Cy/Small:",
                      "Vee:"]:
            x_min, x_max, _ = self.word(fmt, label)
            self.near(x_max if label_is_right else x_min, m + label_edge, f"{fmt} {label}")
        for text in ["Hi", "Bye.", "BAM", "Wait!", "NO", "STAFF", "Later", "Much", "psst", "tabbetween"]:
            self.near(self.word(fmt, text)[0], m + text_column, f"{fmt} {text}")
        wrapped = self.lines[fmt][self.line_of(fmt, "Wait!") + 1:self.line_of(fmt, "NO")]
        self.assertGreater(len(wrapped), 0, f"{fmt}: the long line does not wrap")
        for _, _, words in wrapped:
            self.near(words[0][0], m + text_column, f"{fmt} wrapped line {words[0][2]!r}")
        # The verbatim line break and the block's second line start lines of their own.
        self.assertEqual(self.line_of(fmt, "STAFF"), self.line_of(fmt, "NO") + 1)
        self.assertEqual(self.line_of(fmt, "Much"), self.line_of(fmt, "Later") + 1)

    def test_viz_columns(self):
        self.check_columns("viz", 2880 * PT, True, 3180 * PT)
        m = self.margin("viz")
        for number, text in [("1", "Hi"), ("2", "Wait!")]:
            first = self.lines["viz"][self.line_of("viz", text)][2][0]
            self.assertEqual(first[2], number)
            self.near(first[0], m, f"viz panel number {number}")

    def test_kodansha_columns(self):
        self.check_columns("kodansha", 1440 * PT, False, 3600 * PT)
        self.near(self.word("kodansha", ".2")[0], self.margin("kodansha"), "kodansha panel .2")

    def test_layouts_without_columns_start_every_line_at_the_margin(self):
        for fmt in ["yen-press", "seven-seas", "one-peace"]:
            with self.subTest(fmt):
                m = self.margin(fmt)
                starts = [words[0] for _, _, words in self.lines[fmt]]
                self.assertEqual([w[2] for w in starts if abs(w[0] - m) >= TOLERANCE], [])
        # One Peace's TAB after "SFX" and after the small mark goes to the next default stop.
        sfx, bam = self.word("one-peace", "SFX"), self.word("one-peace", "BAM")
        self.assertEqual(self.line_of("one-peace", "SFX"), self.line_of("one-peace", "BAM"))
        self.assertGreater(bam[0], sfx[1])
        self.near(self.word("one-peace", "psst")[0], bam[0], "one-peace text after the small mark")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program.BINARY, SOFFICE = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
