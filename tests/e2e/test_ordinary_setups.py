"""End-to-end tests of setups that translators really have, on the real
program under Xvfb: the program's data folder outside home, home reached
through a link or by its real path, and names that are not UTF-8, as unzip
leaves those of a zip made on Japanese Windows (Shift-JIS bytes).
Run: python3 test_ordinary_setups.py <quibbet binary>"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import (  # noqa: E402
    EDITOR_READY, TITLE, ProgramTest, editor_text, kill_program, main, menu, open_script, page_image_url,
    start_program, stop_program, testid, type_text)
from test_source_pane import make_page  # noqa: E402

APP = "app.quibbet.quibbet"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=False).stdout.strip()


def typed_and_saved(s, script, typed):
    """Types at the caret (the start of an opened script), saves, and answers
    the script's text on disk once it begins with what was typed."""
    type_text(s, typed)
    menu(s, "file-save")
    deadline = time.time() + 10
    while True:
        with open(script, encoding="utf-8") as f:
            text = f.read()
        if text.startswith(typed) or time.time() > deadline:
            return text
        time.sleep(0.2)


def shift_jis(name):
    """The name as a zip made on Japanese Windows holds it, as this process
    names such a file: each byte that is no part of a UTF-8 character as a
    lone surrogate (the convention the program's pages use too)."""
    return os.fsdecode(name.encode("cp932"))


class ProgramsFoldersTest(unittest.TestCase):
    """Each test lays out its own disks and homes in a scratch folder."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="quibbet-e2e-setups-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.running = []

    def tearDown(self):
        for driver, session, pidfile in self.running:
            kill_program(pidfile)
            stop_program(driver, session)

    def start(self, home, env):
        pidfile = f"pid-{len(self.running)}"
        driver, session = start_program(home, pidfile=pidfile, env=env)
        self.running.append((driver, session, os.path.join(home, pidfile)))
        session.wait_for(EDITOR_READY)
        return session, os.path.join(home, pidfile)

    def linked_home(self):
        """Home moved to another disk, a link left where HOME names it:
        answers (HOME, home's real path)."""
        real = os.path.join(self.top, "disk", "home", "me")
        os.makedirs(real)
        home = os.path.join(self.top, "home-me")
        os.symlink(real, home)
        return home, real

    def journal_with(self, recovery, contents, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for path in glob.glob(os.path.join(recovery, "*", "journal.json")):
                try:
                    with open(path, encoding="utf-8") as f:
                        if json.load(f).get("contents") == contents:
                            return path
                except (OSError, ValueError):
                    pass
            time.sleep(0.2)
        self.fail(f"no journal in {recovery} holds {contents!r}")

    def survives_a_kill(self, home, env, data):
        """Typed text is journalled in the data folder within a few seconds,
        offered after a kill at the next start, and restored."""
        s, pidfile = self.start(home, env)
        typed = "Amy: kept wherever the data folder lies"
        typed_at = time.time()
        type_text(s, typed)
        journal = self.journal_with(os.path.join(data, APP, "recovery"), typed, timeout=5)
        self.assertLess(time.time() - typed_at, 5)
        self.assertEqual(s.shown_dialogs(), [], "nothing went wrong to tell of")
        kill_program(pidfile)
        time.sleep(0.5)
        again, _ = self.start(home, env)
        started = time.time()
        [dialog] = again.wait_for_dialog(timeout=10)
        self.assertLess(time.time() - started, 10)
        self.assertEqual(dialog["message"], "Restore unsaved changes to an untitled document?")
        again.answer_dialog(button="Restore")
        again.wait_for(f"{TITLE} === 'Untitled \u2022'")
        self.assertEqual(editor_text(again), typed)
        # The journal offered is let go once its text is in the window's own.
        deadline = time.time() + 10
        while os.path.exists(journal) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(journal))

    def test_recovery_with_the_data_folder_outside_home(self):
        home = os.path.join(self.top, "home")
        os.makedirs(home)
        data = os.path.join(self.top, "scratch", "data")
        self.survives_a_kill(home, {"XDG_DATA_HOME": data}, data)
        # What the page asks outside home and that folder stays refused.
        s, _ = self.start(home, {"XDG_DATA_HOME": data})
        beside = os.path.join(self.top, "scratch", "other")
        self.assertEqual(s.invoke("platform:fs.mkdir", {"path": beside, "recursive": True}),
                         ["err", "forbidden path: " + beside])
        self.assertFalse(os.path.exists(beside))

    def test_recovery_with_home_a_link_and_the_data_folder_by_its_real_path(self):
        home, real = self.linked_home()
        data = os.path.join(real, ".local", "share")
        self.survives_a_kill(home, {"XDG_DATA_HOME": data}, data)

    def test_a_script_in_home_opens_by_its_real_path(self):
        home, real = self.linked_home()
        script = os.path.join(real, "scripts", "vol1.quibbet")
        os.makedirs(os.path.dirname(script))
        with open(script, "w", encoding="utf-8") as f:
            f.write("# 1\nAmy: by the real path")
        make_page(os.path.join(real, "scripts", "p1.png"), "A")
        outside = os.path.join(self.top, "outside")
        os.makedirs(outside)
        make_page(os.path.join(outside, "p1.png"), "X")
        os.symlink(outside, os.path.join(real, "out"))
        s, _ = self.start(home, {})
        # Chosen in the open dialog as a file manager that resolves links would name it.
        menu(s, "file-open")
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["kind"], "open")
        s.answer_dialog(path=script)
        s.wait_for(f"{TITLE} === 'vol1.quibbet'")
        self.assertEqual(editor_text(s), "# 1\nAmy: by the real path")
        self.assertEqual(s.shown_dialogs(), [])
        # And saved back there.
        self.assertEqual(typed_and_saved(s, script, "Ben: saved\n"), "Ben: saved\n# 1\nAmy: by the real path")
        # A page image by the real path is shown; one whose real place lies
        # outside home is not, by either spelling.
        fetch = ("const done = arguments[arguments.length - 1];"
                 "fetch(arguments[0]).then((r) => done(r.status), (e) => done(String(e)));")
        self.assertEqual(s.execute_async(fetch, page_image_url(os.path.join(real, "scripts", "p1.png"))), 200)
        self.assertEqual(s.execute_async(fetch, page_image_url(os.path.join(real, "out", "p1.png"))), 403)
        self.assertEqual(s.execute_async(fetch, page_image_url(os.path.join(outside, "p1.png"))), 403)
        secret = os.path.join(real, "out", "p1.png")
        self.assertEqual(s.invoke("platform:fs.exists", {"path": secret}), ["err", "forbidden path: " + secret])


class NamesNotUtf8Test(ProgramTest):
    """Folders and files whose names are Shift-JIS bytes, beside ordinary ones."""

    models = True
    editor = True
    home_prefix = "quibbet-e2e-names-"

    def prepare_home(self):
        self.volume = os.path.join(self.home, "Vol 1")
        self.scans = os.path.join(self.volume, "scans")
        os.makedirs(self.scans)
        make_page(os.path.join(self.scans, "page001.jpg"), "A")
        make_page(os.path.join(self.scans, "page002.jpg"), "B")
        self.third = shift_jis("ページ003.jpg")
        make_page(os.path.join(self.scans, self.third), "C")
        self.script = os.path.join(self.volume, "vol1.quibbet")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write("")

    def page_count_is(self, n):
        self.s.wait_for(f"return {testid('source-page-label')}?.textContent?.endsWith(' / {n}')")

    def each_page_drawn(self, n):
        s = self.s
        for page in range(1, n + 1):
            s.wait_for(f"return {testid('source-page-label')}?.textContent === '{page} / {n}'")
            s.wait_for(f"""
                const img = [...document.querySelectorAll('[data-testid=page-stage] img')].find((i) => i.alt === 'Page {page}');
                return img && img.complete && img.naturalWidth > 0;""")
            if page < n:
                s.click("button[aria-label='Next page']")

    def sidecar_pages(self, timeout=30):
        """The sidecar's pages once every page in it has been read."""
        sidecar = os.path.join(self.volume, "vol1.quibbet-project")
        deadline = time.time() + timeout
        project = None
        while time.time() < deadline:
            try:
                with open(sidecar, encoding="utf-8") as f:
                    project = json.load(f)
            except (OSError, ValueError):
                project = None
            if project and len(project["pages"]) == 3 and all("detect" in p for p in project["pages"]):
                return project["pages"]
            time.sleep(0.2)
        self.fail(f"the sidecar never held the three pages read: {project}")

    def test_a_page_folder_with_such_a_name_is_drawn_read_and_stored(self):
        s = self.s
        open_script(s, self.script)
        s.click("button[aria-label='Toggle source pane']")
        s.wait_for(f"return !!{testid('source-empty')}")
        s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith('Open Image Folder…')).click()")
        s.wait_for_dialog()
        s.answer_dialog(path=self.scans)
        self.page_count_is(3)
        self.each_page_drawn(3)
        pages = self.sidecar_pages()
        # Stored as the page's JSON writes the name: its bytes, read back the same.
        self.assertEqual([p["image"] for p in pages], ["scans/page001.jpg", "scans/page002.jpg", "scans/" + self.third])
        self.assertEqual(s.execute(f"return {testid('detect-error')}?.textContent ?? null"), None)
        # Opened again, the sidecar brings back all three pages.
        s.execute("window.__leaving = true; location.reload()")
        s.wait_for("return !window.__leaving && document.readyState === 'complete' && !!document.querySelector('.cm-content')")
        s.wait_for(f"return !!{testid('source-page-label')}")
        self.page_count_is(3)
        self.each_page_drawn(3)

    def test_a_series_with_a_raws_folder_of_such_a_name_lists_its_volumes(self):
        s = self.s
        saga = os.path.join(self.home, "Saga")
        series = os.path.join(saga, "series.quibbet-series")
        os.makedirs(os.path.join(saga, shift_jis("生データ"), shift_jis("第1巻")))
        make_page(os.path.join(saga, shift_jis("生データ"), shift_jis("第1巻"), shift_jis("ページ001.jpg")), "R")
        with open(series, "w", encoding="utf-8") as f:
            json.dump({"version": 1, "name": "Saga", "terms": [], "completions": {"origins": [], "styles": []}}, f)
        for n in (1, 2):
            os.makedirs(os.path.join(saga, f"Vol {n}"))
            with open(os.path.join(saga, f"Vol {n}", f"vol {n}.quibbet"), "w", encoding="utf-8") as f:
                f.write(f"# 1\n- 1\n\tAmy: treasure of volume {n}\n")
        # A script inside the raws folder is a volume too, found by its name.
        with open(os.path.join(saga, shift_jis("生データ"), "notes.quibbet"), "w", encoding="utf-8") as f:
            f.write("# 1\n- 1\n\tBen: treasure among the raws\n")
        s.call("POST", "/url", {"url": "quibbet://localhost/index.html?series=" + urllib.parse.quote(series, safe="")})
        s.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-testid=volume-count]')")
        s.wait_for("return document.querySelector('[data-testid=volume-count]').textContent.startsWith('3 volumes · indexed ')")
        s.execute("""
            const input = document.querySelector('input[aria-label="Search query"]');
            input.focus();
            input.select();
        """)
        s.send_keys('input[aria-label="Search query"]', "treasure")
        s.wait_for("return document.querySelector('[data-testid=hit-count]')?.textContent === '3 hits'")
        self.assertEqual(sorted(s.execute("return [...document.querySelectorAll('.hit .where')].map((e) => e.textContent)")),
                         ["notes · 1:1:1 · Ben", "vol 1 · 1:1:1 · Amy", "vol 2 · 1:1:1 · Amy"])

    def test_a_script_in_a_folder_of_such_a_name_opens_and_saves(self):
        s = self.s
        shelf = os.path.join(self.home, "shelf")
        folder = os.path.join(shelf, shift_jis("生データ"))
        os.makedirs(folder)
        script = os.path.join(folder, "ch1.quibbet")
        with open(script, "w", encoding="utf-8") as f:
            f.write("# 1\nAmy: among the raws")
        menu(s, "file-open")
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["kind"], "open")
        # Chosen in the real dialog with the keys: its shelf typed in, then
        # the one folder there (shown with replacement characters) and the
        # one script in it, each taken with Return.
        deadline = time.time() + 10
        chooser = ""
        while not chooser and time.time() < deadline:
            chooser = xdotool("search", "--name", "^Open File$").split("\n")[-1]
            time.sleep(0.1)
        self.assertTrue(chooser, "the open dialog has no window")
        xdotool("windowfocus", "--sync", chooser)
        for keys in (["key", "ctrl+l"], ["type", "--delay", "20", shelf + "/"], ["key", "Return"], ["key", "Return"],
                     ["key", "Return"]):
            xdotool(keys[0], "--window", chooser, *keys[1:])
            time.sleep(0.7)
        s.wait_for(f"{TITLE} === 'ch1.quibbet'")
        self.assertEqual(editor_text(s), "# 1\nAmy: among the raws")
        self.assertEqual(s.shown_dialogs(), [])
        self.assertEqual(typed_and_saved(s, script, "Ben: saved among them\n"),
                         "Ben: saved among them\n# 1\nAmy: among the raws")
        self.assertEqual(s.shown_dialogs(), [])


if __name__ == "__main__":
    main()
