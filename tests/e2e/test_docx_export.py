"""The DOCX export as a user would see it: each publisher layout of a fixture
script is exported from the real program (the document window's Export
action, its save dialog answered), converted to PDF by LibreOffice and read
back with pdftotext -bbox, so the text and the tab columns are checked on the
page. Run: python3 test_docx_export.py <quibbet binary> <soffice>
With QUIBBET_E2E_SHOTS set to a folder, the rendered pages are kept there as PNG."""

import html
import math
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
from program import menu, open_script, plain_environment, start_program, stop_program  # noqa: E402

SOFFICE = None
SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "export-layouts.quibbet")
FORMATS = ["viz", "kodansha", "yen-press", "seven-seas", "one-peace"]
CREDIT = "Ann Lee"
PT = 1 / 20  # points per twentieth of a point
TOLERANCE = 1.5  # points
# Word's default tab stops, where the document's settings name none.
DEFAULT_TAB_INTERVAL = 720  # twentieths of a point
SMALL_MARK = "小さめ"  # "small": One Peace's mark for smaller type

WORD = re.compile(
    r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="[\d.]+">(.*?)</word>')
PARAGRAPH = re.compile(r"<w:p[ >].*?</w:p>|<w:p/>", re.S)
PIECE = re.compile(r"<w:t(?: [^>]*)?>(.*?)</w:t>|(<w:tab/>)|<w:br/>", re.S)
TAB_INTERVAL = re.compile(r'<w:defaultTabStop w:val="(\d+)"')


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
    """The text of each paragraph of the document: a TAB for each tab, a line
    break for each break."""
    with zipfile.ZipFile(path) as archive:
        xml = archive.read("word/document.xml").decode("utf-8")
    body = xml[xml.index("<w:body>"):]

    def text(m):
        return html.unescape(m.group(1)) if m.group(1) is not None else "\t" if m.group(2) else "\n"

    return ["".join(text(m) for m in PIECE.finditer(p)) for p in PARAGRAPH.findall(body)]


def default_tab_interval(path):
    """The distance between the document's default tab stops, in points."""
    with zipfile.ZipFile(path) as archive:
        settings = archive.read("word/settings.xml").decode("utf-8") if "word/settings.xml" in archive.namelist() else ""
    found = TAB_INTERVAL.search(settings)
    return int(found.group(1) if found else DEFAULT_TAB_INTERVAL) * PT


class DocxExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quibbet-docx-")
        # The program writes only below its home folder.
        out = os.path.join(cls.tmp, "home", "out")
        os.makedirs(out)
        cls.export_from_program(out)
        cls.layouts = {f: docx_paragraphs(os.path.join(out, f + ".docx")) for f in FORMATS}
        cls.tab_intervals = {f: default_tab_interval(os.path.join(out, f + ".docx")) for f in FORMATS}
        # A profile folder of this run's own, so concurrent runs never share one.
        profile = "file://" + os.path.join(cls.tmp, "profile")
        docs = [os.path.join(out, f + ".docx") for f in FORMATS]
        subprocess.run([SOFFICE, "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                        "--outdir", out] + docs, check=True, capture_output=True, timeout=240,
                       env=plain_environment())
        cls.lines = {f: read_lines(os.path.join(out, f + ".pdf")) for f in FORMATS}
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            for f in FORMATS:
                subprocess.run(["pdftoppm", "-png", "-r", "60", os.path.join(out, f + ".pdf"),
                                os.path.join(SHOTS, "docx-" + f)], check=False)

    @classmethod
    def export_from_program(cls, out):
        """Opens the fixture in a document window and exports it in every layout,
        answering each save dialog with the layout's file in `out`; then once
        more, answered with a name that has a dot in it and no extension."""
        home = os.path.join(cls.tmp, "home")
        script = os.path.join(home, "export-layouts.quibbet")
        shutil.copyfile(FIXTURE, script)
        driver, s = start_program(home)
        try:
            # The credit comes from the preferences, read afresh at each export.
            s.execute("localStorage.setItem('quibbet.pref.export.translatorCredit', arguments[0])", CREDIT)
            open_script(s, script)

            def export(fmt, answer, written):
                """Exports in the layout, answering its save dialog with `answer`;
                whether `written` is then there."""
                menu(s, "export-" + fmt)
                dialog = s.wait_for_dialog()[-1]
                assert dialog["kind"] == "save", dialog
                assert dialog["filters"] == [{"name": "Word Document", "extensions": ["docx"]}], dialog
                s.answer_dialog(path=answer)
                deadline = time.time() + 30
                while time.time() < deadline and not (os.path.exists(written) and not s.shown_dialogs()):
                    time.sleep(0.2)
                return os.path.exists(written)

            for fmt in FORMATS:
                target = os.path.join(out, fmt + ".docx")
                assert export(fmt, target, target), f"{fmt}: nothing written"
            # A typed name with a dot in it, in a folder of its own.
            named = os.path.join(home, "named")
            os.makedirs(named)
            export("viz", os.path.join(named, "Saga Vol. 1 TL"), os.path.join(named, "Saga Vol. 1 TL.docx"))
            cls.named = sorted(os.listdir(named))
            # The script itself was only read.
            with open(FIXTURE, "rb") as a, open(script, "rb") as b:
                assert a.read() == b.read()
        finally:
            stop_program(driver, s)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_name_typed_with_a_dot_in_it_gets_the_extension(self):
        self.assertEqual(self.named, ["Saga Vol. 1 TL.docx"])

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

    def check_tab_to_the_next_default_stop(self, fmt, before, after):
        """`after` follows `before` on its line, at the first default tab stop
        past the end of `before` as rendered (whatever the font made of it).
        An end within the tolerance of a stop may go to that stop or the next."""
        _, _, words = self.lines[fmt][self.line_of(fmt, before)]
        i = next(i for i, w in enumerate(words) if w[2] == before)
        self.assertEqual([w[2] for w in words[i + 1:i + 2]], [after], f"{fmt}: the word after {before!r}")
        end, start = words[i][1], words[i + 1][0]
        m, interval = self.margin(fmt), self.tab_intervals[fmt]
        self.near(start, m + round((start - m) / interval) * interval, f"{fmt} {after!r} on a default tab stop")
        first_stop = m + (math.floor((end - m) / interval) + 1) * interval
        self.assertTrue(end < start and start - interval <= end + TOLERANCE,
                        f"{fmt} {after!r}: at {start:.1f}pt, expected the first default stop past {before!r}, "
                        f"which ends at {end:.1f}pt: {first_stop:.1f}pt")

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
        with self.subTest("one-peace SFX"):
            self.check_tab_to_the_next_default_stop("one-peace", "SFX", "BAM")
        with self.subTest("one-peace small mark in the document"):
            self.assertEqual([p for p in self.layouts["one-peace"] if "psst" in p], [SMALL_MARK + "\tpsst"])
        with self.subTest("one-peace small mark on the page"):
            self.check_tab_to_the_next_default_stop("one-peace", SMALL_MARK, "psst")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program.BINARY, SOFFICE = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
