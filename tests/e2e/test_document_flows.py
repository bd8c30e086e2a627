"""End-to-end tests of the document window's file flows and their native
dialogs on the real program under Xvfb: files that are not UTF-8, a file
changed on disk meanwhile, the close question, and a file another window
holds. Run: python3 test_document_flows.py <quibbet binary>"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import TITLE, EditorWindowTest, answer_when_shown, editor_text, main, menu, open_script, type_text  # noqa: E402


class DocumentFlowTest(EditorWindowTest):
    def write(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_files_that_are_not_utf8_are_refused_and_the_document_stays(self):
        s = self.s
        kept = self.write("kept.quibbet", b"# 1\nAmy: kept\n")
        open_script(s, kept)
        cases = [
            ("sjis.quibbet", "\u30a2\u30df: \u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\n".encode("shift_jis") * 4,
             "sjis.quibbet is saved as Shift-JIS, not UTF-8."),
            ("garbage.quibbet", bytes(range(128, 256)) * 3, "garbage.quibbet isn't UTF-8 text."),
        ]
        for name, data, start in cases:
            with self.subTest(name):
                path = self.write(name, data)
                menu(s, "file-open")
                answer_when_shown(s, path=path)
                deadline = time.time() + 20
                while True:
                    dialogs = [d for d in s.shown_dialogs() if d.get("kind") == "message"]
                    if dialogs or time.time() > deadline:
                        break
                    time.sleep(0.1)
                [dialog] = dialogs
                self.assertEqual(dialog["title"], "Couldn't open the file.")
                self.assertTrue(dialog["message"].startswith(start), dialog["message"])
                s.answer_dialog(button="OK")
                self.assertEqual(s.execute(TITLE), "kept.quibbet")
                self.assertEqual(editor_text(s), "# 1\nAmy: kept\n")

    def test_a_file_changed_on_disk_asks_before_overwriting(self):
        s = self.s
        path = self.write("vol.quibbet", b"# 1\nAmy: first\n")
        open_script(s, path)
        type_text(s, "Ben: mine\n")
        s.wait_for(f"{TITLE} === 'vol.quibbet \u2022'")
        with open(path, "wb") as f:
            f.write(b"# 1\nAmy: changed elsewhere\n")
        menu(s, "file-save")
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["title"], '"vol.quibbet" has changed on disk since it was opened or last saved.')
        self.assertEqual(dialog["buttons"], ["Overwrite", "Cancel"])
        s.answer_dialog(button="Cancel")
        time.sleep(0.5)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"# 1\nAmy: changed elsewhere\n")
        self.assertEqual(s.execute(TITLE), "vol.quibbet \u2022")

        menu(s, "file-save")
        answer_when_shown(s, button="Overwrite")
        s.wait_for(f"{TITLE} === 'vol.quibbet'")
        with open(path, "rb") as f:
            self.assertEqual(f.read().decode("utf-8"), editor_text(s))

    def test_closing_a_dirty_untitled_window_asks_and_cancel_keeps_it(self):
        s = self.s
        type_text(s, "Amy: not yet saved")
        s.wait_for(f"{TITLE} === 'Untitled \u2022'")
        s.execute("window.__quibbet.invoke('platform:window.close')")
        [dialog] = s.wait_for_dialog()
        self.assertEqual(dialog["buttons"], ["Save", "Don't Save", "Cancel"])
        # A second close request while the question is open asks nothing more.
        s.execute("window.__quibbet.invoke('platform:window.close')")
        time.sleep(0.5)
        self.assertEqual(len(s.shown_dialogs()), 1)
        s.answer_dialog(button="Cancel")
        deadline = time.time() + 20
        while s.shown_dialogs() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(s.shown_dialogs(), [])
        self.assertEqual(s.execute(TITLE), "Untitled \u2022")
        self.assertEqual(editor_text(s), "Amy: not yet saved")

    def test_opening_a_file_another_window_holds_leaves_it_there(self):
        s = self.s
        path = self.write("held.quibbet", b"# 1\nAmy: held\n")
        open_script(s, path)
        first = s.current_window()
        menu(s, "file-new")
        deadline = time.time() + 20
        while len(s.window_handles()) < 2 and time.time() < deadline:
            time.sleep(0.1)
        second = next(h for h in s.window_handles() if h != first)
        s.switch_to_window(second)
        s.wait_for("return !!document.querySelector('.cm-content')")
        self.assertEqual(s.invoke("document_holder", {"path": path}), ["ok", "other"])
        menu(s, "file-open")
        answer_when_shown(s, path=path)
        time.sleep(1)
        # The window that holds it is brought forward; this one keeps its document.
        self.assertEqual(s.execute(TITLE), "Untitled")
        self.assertEqual(len(s.window_handles()), 2)
        s.switch_to_window(first)
        self.assertEqual(s.execute(TITLE), "held.quibbet")


if __name__ == "__main__":
    main()
