"""End-to-end tests of crash recovery on the real program under Xvfb: the
journal of unsaved work survives a SIGKILL and is offered at the next start.
Run: python3 test_recovery.py <quibbet binary>"""

import glob
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import (  # noqa: E402
    EDITOR_READY, answer_when_shown, editor_text, fresh_home, kill_program, main, menu, open_script, page_image_url,
    resident_bytes, start_program, stop_program, type_text)


class RecoveryTest(unittest.TestCase):
    def setUp(self):
        self.home = fresh_home()
        self.recovery = os.path.join(self.home, ".local", "share", "app.quibbet.quibbet", "recovery")
        self.running = []  # (driver, session, pid file)

    def tearDown(self):
        for driver, session, pidfile in self.running:
            kill_program(pidfile)
            stop_program(driver, session)
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self):
        name = f"pid-{len(self.running)}"
        pidfile = os.path.join(self.home, name)
        driver, session = start_program(self.home, pidfile=name)
        self.running.append((driver, session, pidfile))
        session.wait_for(EDITOR_READY)
        return session, pidfile

    def crash(self, pidfile):
        kill_program(pidfile)
        time.sleep(0.5)

    def journals(self):
        found = {}
        for path in glob.glob(os.path.join(self.recovery, "*", "journal.json")):
            try:
                if os.path.getsize(path) > 64 << 20:
                    continue  # not one the program wrote
                with open(path, encoding="utf-8") as f:
                    found[os.path.basename(os.path.dirname(path))] = json.load(f)
            except (OSError, ValueError):
                pass
        return found

    def plant_journal(self, doc_id, contents, path=None, title="Untitled", folder=None, updated_at=1):
        """A journal as a crashed program leaves it, in `folder` (the recovery folder's own by default)."""
        folder = folder or os.path.join(self.recovery, doc_id)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "journal.json"), "w", encoding="utf-8") as f:
            json.dump({"docId": doc_id, "path": path, "title": title, "updatedAt": updated_at, "contents": contents},
                      f, separators=(",", ":"))
        return folder

    def close_without_saving(self, s):
        # Asked after the script has answered, so a busy page's close dialog never meets the driver's call.
        s.execute("setTimeout(() => window.__quibbet.invoke('platform:window.close'), 0); return true;")
        dialog = s.wait_for_dialog()[-1]
        self.assertEqual(dialog["buttons"], ["Save", "Don't Save", "Cancel"])
        s.answer_dialog(button="Don't Save")

    def wait_for_no_journals(self, timeout=15):
        deadline = time.time() + timeout
        while self.journals() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.journals(), {})

    def wait_for_journal(self, contents, timeout=20, besides=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for doc_id, journal in self.journals().items():
                if journal.get("contents") == contents and doc_id != besides:
                    return doc_id, journal
            time.sleep(0.2)
        self.fail(f"no journal holds {contents!r}: {self.journals()}")

    def test_untitled_work_survives_a_kill_and_is_restored_or_discarded(self):
        s, pid = self.start()
        type_text(s, "# 1\nAmy: lost hour")
        doc_id, journal = self.wait_for_journal("# 1\nAmy: lost hour")
        self.assertEqual(list(journal), ["docId", "path", "title", "updatedAt", "contents"])
        self.assertEqual((journal["docId"], journal["path"], journal["title"]), (doc_id, None, "Untitled"))
        self.crash(pid)

        again, pid = self.start()
        [dialog] = again.wait_for_dialog()
        self.assertEqual(dialog["title"], "Quibbet quit unexpectedly")
        self.assertEqual(dialog["message"], "Restore unsaved changes to an untitled document?")
        self.assertEqual(dialog["buttons"], ["Restore", "Discard"])
        again.answer_dialog(button="Restore")
        again.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'Untitled \u2022'")
        self.assertEqual(editor_text(again), "# 1\nAmy: lost hour")
        # The restored text is journalled anew before the old journal goes.
        self.wait_for_journal("# 1\nAmy: lost hour", besides=doc_id)
        deadline = time.time() + 10
        while doc_id in self.journals() and time.time() < deadline:
            time.sleep(0.2)
        self.assertNotIn(doc_id, self.journals())

        # A kill right after a restore still leaves the text to offer.
        self.crash(pid)
        third, pid = self.start()
        answer_when_shown(third, button="Discard")
        deadline = time.time() + 10
        while any(j["contents"] == "# 1\nAmy: lost hour" for j in self.journals().values()) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(any(j["contents"] == "# 1\nAmy: lost hour" for j in self.journals().values()))
        self.assertEqual(editor_text(third), "")

    def test_a_saved_files_work_comes_back_into_its_own_window(self):
        script = os.path.join(self.home, "ch01.quibbet")
        with open(script, "w", encoding="utf-8") as f:
            f.write("# 1\nAmy: saved\n")
        s, pid = self.start()
        menu(s, "file-open")
        answer_when_shown(s, path=script)
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'ch01.quibbet'")
        type_text(s, "Ben: unsaved\n")
        expected = editor_text(s)
        self.assertIn("Ben: unsaved", expected)
        _, journal = self.wait_for_journal(expected)
        self.assertEqual((journal["path"], journal["title"]), (script, "ch01.quibbet"))
        self.crash(pid)

        again, pid = self.start()
        [dialog] = again.wait_for_dialog()
        self.assertEqual(dialog["message"], "Restore unsaved changes to \u201cch01.quibbet\u201d?")
        again.answer_dialog(button="Restore")
        again.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'ch01.quibbet \u2022'")
        self.assertEqual(editor_text(again), expected)
        with open(script, encoding="utf-8") as f:
            self.assertEqual(f.read(), "# 1\nAmy: saved\n")

    def test_a_normal_close_leaves_no_journal(self):
        s, pid = self.start()
        type_text(s, "Amy: kept")
        self.wait_for_journal("Amy: kept")
        self.close_without_saving(s)
        self.wait_for_no_journals()

    def test_a_restore_discarded_at_once_is_never_offered_again(self):
        # A long script's journal, so that its restore and the new journal take a while.
        lines = [f"# {page}\n- 1\n\tAmy: Where were you last night, and why is the door open?" for page in range(1, 40001)]
        self.plant_journal("crashed", "\n".join(lines))
        s, _ = self.start()
        answer_when_shown(s, button="Restore")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'Untitled \u2022'")
        # Typed at once, while the restored text is being journalled anew; then closed without saving.
        type_text(s, "Ben: typed at once\n")
        self.close_without_saving(s)
        self.wait_for_no_journals()

    def test_a_window_opened_on_a_script_journals_its_load(self):
        script = os.path.join(self.home, "ch04.quibbet")
        with open(script, "w", encoding="utf-8") as f:
            f.write("# 1\r\nAmy: as loaded\r\n")
        s, _ = self.start()
        open_script(s, script)
        _, journal = self.wait_for_journal("# 1\nAmy: as loaded\n")
        self.assertEqual((journal["path"], journal["title"]), (script, "ch04.quibbet"))

    def test_only_a_sound_journal_is_offered(self):
        script = os.path.join(self.home, "good.quibbet")
        self.plant_journal("good", "Amy: the one to offer", path=script, title="good.quibbet")
        # A gigabyte of NUL bytes where a journal belongs; sparse, so it costs no disk.
        os.makedirs(os.path.join(self.recovery, "huge"))
        with open(os.path.join(self.recovery, "huge", "journal.json"), "wb") as f:
            f.truncate(1 << 30)
        # A journal that is a link, and one in a folder that is a link, both newer: neither is read or followed.
        secret = self.plant_journal("linked", "Amy: behind a link", folder=os.path.join(self.home, "private"),
                                    updated_at=2)
        os.makedirs(os.path.join(self.recovery, "linked"))
        os.symlink(os.path.join(secret, "journal.json"), os.path.join(self.recovery, "linked", "journal.json"))
        self.plant_journal("folder-link", "Amy: behind a folder link", folder=os.path.join(self.home, "other"),
                           updated_at=2)
        os.symlink(os.path.join(self.home, "other"), os.path.join(self.recovery, "folder-link"))

        s, pid = self.start()
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["message"], "Restore unsaved changes to \u201cgood.quibbet\u201d?")
        s.answer_dialog(button="Discard")
        time.sleep(2)  # a question about another journal would have come by now
        self.assertEqual(s.shown_dialogs(), [])
        # The main process never held the gigabyte.
        self.assertLess(resident_bytes(pid, "VmHWM"), 1 << 30)
        self.assertNotIn("good", self.journals())
        with open(os.path.join(secret, "journal.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["contents"], "Amy: behind a link")
        self.assertTrue(os.path.isfile(os.path.join(self.home, "other", "journal.json")))

    def test_a_journal_with_another_name_or_an_oversized_head_is_never_offered(self):
        script = os.path.join(self.home, "good.quibbet")
        self.plant_journal("good", "Amy: the one to offer", path=script, title="good.quibbet")
        # A second name, in the recovery folder, of a file outside home.
        outside = tempfile.mkdtemp(prefix="quibbet-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside)
        foreign = os.path.join(self.plant_journal("hard", "Amy: not the program's", folder=outside, updated_at=2),
                               "journal.json")
        os.makedirs(os.path.join(self.recovery, "hard"))
        os.link(foreign, os.path.join(self.recovery, "hard", "journal.json"))
        # Heads far beyond any the program writes.
        self.plant_journal("long-title", "Amy: long title", path=os.path.join(self.home, "long.quibbet"),
                           title="t" * (1 << 20), updated_at=3)
        self.plant_journal("long-path", "Amy: long path", path=self.home + "/" + "p" * (1 << 20),
                           title="long.quibbet", updated_at=3)

        s, _ = self.start()
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["message"], "Restore unsaved changes to \u201cgood.quibbet\u201d?")
        # The sweep before the offer took the others' names away; the file
        # that had another name is as it was.
        self.assertEqual(os.listdir(self.recovery), ["good"])
        with open(foreign, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["contents"], "Amy: not the program's")
        s.answer_dialog(button="Discard")

    def test_the_sweep_leaves_a_linked_recovery_folder_alone(self):
        # The recovery folder is a link to a folder of the user's own.
        elsewhere = os.path.join(self.home, "Pictures")
        os.makedirs(os.path.join(elsewhere, "Holiday"))
        os.makedirs(os.path.join(elsewhere, "Empty"))
        with open(os.path.join(elsewhere, "Holiday", "beach.jpg"), "wb") as f:
            f.write(b"jpeg")
        os.makedirs(os.path.dirname(self.recovery), exist_ok=True)
        os.symlink(elsewhere, self.recovery)
        # A blank untitled journal goes without a question once the scan ran.
        os.makedirs(os.path.join(elsewhere, "blank"))
        with open(os.path.join(elsewhere, "blank", "journal.json"), "w", encoding="utf-8") as f:
            json.dump({"docId": "blank", "path": None, "title": "Untitled", "updatedAt": 1, "contents": " \n"}, f)

        self.start()
        deadline = time.time() + 20
        while os.path.exists(os.path.join(elsewhere, "blank")) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(os.path.join(elsewhere, "blank")), "the start-up scan never ran")
        self.assertTrue(os.path.isfile(os.path.join(elsewhere, "Holiday", "beach.jpg")))
        self.assertTrue(os.path.isdir(os.path.join(elsewhere, "Empty")))
        self.assertTrue(os.path.islink(self.recovery))

    def test_a_home_partly_on_another_disk_keeps_recovery_and_the_programs_folders(self):
        # Bulky folders moved to another disk, a link left in home: the
        # program's own folders lie outside home, and still work as they do
        # in home; the page's paths elsewhere through the same link do not.
        for linked in (".local", os.path.join(".local", "share")):
            with self.subTest(linked=linked):
                self.tearDown()
                self.setUp()
                disk = tempfile.mkdtemp(prefix="quibbet-e2e-disk-")
                self.addCleanup(shutil.rmtree, disk, True)
                os.makedirs(os.path.join(disk, "local", "share"))
                os.makedirs(os.path.join(self.home, os.path.dirname(linked)), exist_ok=True)
                os.symlink(os.path.join(disk, "local" if linked == ".local" else "local/share"),
                           os.path.join(self.home, linked))
                os.makedirs(os.path.join(disk, "cache"))
                os.symlink(os.path.join(disk, "cache"), os.path.join(self.home, ".cache"))
                real_data = os.path.join(disk, "local", "share", "app.quibbet.quibbet")

                s, pid = self.start()
                type_text(s, "Amy: on the other disk")
                doc_id, _ = self.wait_for_journal("Amy: on the other disk", timeout=10)
                self.assertTrue(os.path.isfile(os.path.join(real_data, "recovery", doc_id, "journal.json")))
                self.assertTrue(os.path.isfile(os.path.join(real_data, "recovery-scan.lock")))
                self.assertTrue(os.path.isdir(os.path.join(real_data, "webview")))
                # A reduced copy of a page lands in the display cache on the other disk.
                page = os.path.join(self.home, "page.png")
                Image.new("L", (800, 1200), 200).save(page)
                status = s.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "fetch(arguments[0]).then((r) => r.arrayBuffer().then(() => done(r.status)), (e) => done(String(e)));",
                    page_image_url(page, "?reduce=2"))
                self.assertEqual(status, 200)
                deadline = time.time() + 10
                views = os.path.join(disk, "cache", "app.quibbet.quibbet", "page-views")
                while not (os.path.isdir(views) and os.listdir(views)) and time.time() < deadline:
                    time.sleep(0.2)
                self.assertTrue(os.listdir(views), "no copy was kept in the display cache")
                # The page's own paths through the link stay refused where they leave home.
                elsewhere = os.path.join(self.home, ".local", "share", "other")
                self.assertEqual(s.invoke("platform:fs.mkdir", {"path": elsewhere, "recursive": True}),
                                 ["err", "forbidden path: " + elsewhere])
                self.assertFalse(os.path.exists(os.path.join(disk, "local", "share", "other")))
                self.crash(pid)

                again, _ = self.start()
                [dialog] = again.wait_for_dialog()
                self.assertEqual(dialog["message"], "Restore unsaved changes to an untitled document?")
                again.answer_dialog(button="Restore")
                again.wait_for("return document.querySelector('[data-testid=document-title]').textContent"
                               " === 'Untitled \u2022'")
                self.assertEqual(editor_text(again), "Amy: on the other disk")
                # The restored journal's old folder is removed on the other disk.
                deadline = time.time() + 10
                while doc_id in self.journals() and time.time() < deadline:
                    time.sleep(0.2)
                self.assertNotIn(doc_id, self.journals())

    def test_a_journal_that_cannot_be_written_is_told_once_until_one_is(self):
        # A file where the recovery folder belongs: no document folder can be
        # made in it, whatever the user's rights (the tests may run as root).
        def block():
            shutil.rmtree(self.recovery, ignore_errors=True)
            with open(self.recovery, "w", encoding="utf-8") as f:
                f.write("in the way")

        os.makedirs(os.path.dirname(self.recovery))
        block()
        s, _ = self.start()
        # Counts the window's console lines of failed journal writes.
        s.execute("""
            window.__recoveryFailures = 0;
            const log = console.error.bind(console);
            console.error = (...args) => {
              if (args[0] === 'Recovery write failed:') window.__recoveryFailures += 1;
              log(...args);
            };
        """)
        warning = {"kind": "message", "title": 'Crash recovery is off for "Untitled".', "detail": None, "buttons": ["OK"]}

        def told():
            [dialog] = s.wait_for_dialog(timeout=10)
            message = dialog.pop("message")
            self.assertEqual(dialog, warning)
            intro = "Your unsaved changes can't be kept for recovery after a crash. Saving still works.\n\n"
            self.assertTrue(message.startswith(intro), message)
            self.assertIn(self.recovery, message[len(intro):])
            s.answer_dialog(button="OK")

        type_text(s, "Amy: first")
        told()
        # The next burst fails too, and is only logged.
        type_text(s, ", second")
        s.wait_for("return window.__recoveryFailures === 2")
        # A warning is asked for before its failure's console line, over the same bridge as this listing.
        self.assertEqual(s.shown_dialogs(), [])
        # Once a journal is written, the next failure is told again.
        os.remove(self.recovery)
        type_text(s, ", third")
        self.wait_for_journal("Amy: first, second, third", timeout=10)
        block()
        type_text(s, ", fourth")
        told()
        self.assertEqual(s.execute("return window.__recoveryFailures"), 3)
        self.assertEqual(editor_text(s), "Amy: first, second, third, fourth")

    def test_two_instances_never_offer_each_others_work(self):
        first, _ = self.start()
        type_text(first, "Amy: first instance")
        self.wait_for_journal("Amy: first instance")
        second, _ = self.start()
        time.sleep(3)  # its start-up scan would have asked by now
        self.assertEqual(second.shown_dialogs(), [])
        self.assertEqual(first.shown_dialogs(), [])
        self.assertTrue(any(j["contents"] == "Amy: first instance" for j in self.journals().values()))


if __name__ == "__main__":
    main()
