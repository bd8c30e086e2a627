"""End-to-end tests of the document window: the real program under Xvfb,
driven by WebKitWebDriver. Run: python3 test_document_window.py <quibbet binary>
With QUIBBET_E2E_SHOTS set to a folder, screenshots of the window are kept there."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import EditorWindowTest, editor_text, main, menu, open_script, title, type_text  # noqa: E402
from webdriver import CTRL, END  # noqa: E402

SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")

SCRIPT = "# Page 1\n- 1\n\tOsric: Hello there.\n\tOsric/Loud: Again!\n\tAmy: Hi.\n* BANG\n## Spread\n- 1\n\tAmy: Wide.\n"


def settled(read, expected, timeout=10):
    """What `read` answers once it answers `expected`, or at the timeout: the
    page redraws on its own time after an input."""
    deadline = time.time() + timeout
    value = read()
    while value != expected and time.time() < deadline:
        time.sleep(0.1)
        value = read()
    return value


class DocumentWindowTest(EditorWindowTest):
    def shot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        # Two frames, so the picture shows the page as it stands now.
        self.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + "-screen.png")], check=False)
        self.s.screenshot(os.path.join(SHOTS, name + ".png"))

    def test_typing_marks_the_title_and_panels_follow_the_text(self):
        s = self.s
        self.assertEqual(title(s), "Untitled")
        self.shot("01-empty-light")
        type_text(s, SCRIPT)
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'Untitled \u2022'")
        # Origins and Styles list the names written in the text.
        s.wait_for("return [...document.querySelectorAll('section[data-panel=origins] button.name')]"
                   ".map((b) => b.textContent).join(',') === 'Amy,Osric'")
        self.assertEqual(s.execute("return [...document.querySelectorAll('section[data-panel=styles] button.name')]"
                                   ".map((b) => b.textContent)"), ["Loud"])
        # Document Info, 250 ms after the last change.
        s.wait_for("return !!document.querySelector('section[data-panel=info] dl')")
        figures = s.execute("return [...document.querySelectorAll('section[data-panel=info] dt')]"
                            ".map((dt) => dt.textContent + '=' + dt.nextElementSibling.textContent)")
        self.assertEqual(figures, ["Pages=3", "spreads=1", "Panels=2", "Text lines=4", "SFX=1", "Notes=0", "Words=5"])
        self.assertEqual(s.execute("return [...document.querySelectorAll('section[data-panel=info] tbody tr')]"
                                   ".map((r) => r.textContent)"), ["Amy2", "Osric2"])
        self.shot("02-script-light")

        # Origins: rename Osric to Hamlet by double click, then one undo brings it back.
        s.execute("document.querySelector('section[data-panel=origins] button.name[data-name=Osric]')"
                  ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
        s.wait_for("return document.activeElement && document.activeElement.matches('input.rename')")
        s.execute("document.activeElement.select()")
        s.send_keys("input.rename", "Hamlet\ue007")
        s.wait_for("return document.querySelector('section[data-panel=origins] button.name.selected')?.textContent === 'Hamlet'")
        self.assertEqual(editor_text(s).count("Hamlet"), 2)
        self.assertNotIn("Osric", editor_text(s))
        s.execute("document.querySelector('.cm-content').focus()")
        s.perform([{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "z"},
            {"type": "keyUp", "value": "z"}, {"type": "keyUp", "value": "\ue009"}]}])
        s.wait_for("return document.querySelector('.cm-content').textContent.includes('Osric')")
        self.assertNotIn("Hamlet", editor_text(s))

    def test_open_type_save_keeps_bom_and_crlf(self):
        s = self.s
        path = os.path.join(self.home, "vol 1.quibbet")
        with open(path, "wb") as f:
            f.write(b"\xef\xbb\xbf" + SCRIPT.replace("\n", "\r\n").encode("utf-8"))
        open_script(s, path)
        self.assertEqual(editor_text(s), SCRIPT.rstrip("\n") + "\n")

        # Type a line at the end of the script, as a user would: Ctrl+End,
        # then the name, which the completion list offers (Escape closes it).
        s.execute("document.querySelector('.cm-content').focus()")
        s.press(CTRL, END)
        s.type_name_then("Amy", ": Typed here.")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'vol 1.quibbet \u2022'")
        typed = editor_text(s)
        self.assertIn("Amy: Typed here.", typed)

        menu(s, "file-save")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'vol 1.quibbet'")
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "the byte-order mark was lost")
        body = data[3:]
        self.assertEqual(body.count(b"\n"), body.count(b"\r\n"), "a line break lost its CR")
        self.assertEqual(body.decode("utf-8"), typed.replace("\n", "\r\n"))
        self.shot("06-saved-light")

    def test_sidebar_resize_panel_move_and_collapse(self):
        s = self.s
        width = lambda: s.execute("return document.querySelector('aside.sidebar').getBoundingClientRect().width")
        self.assertEqual(width(), 240)
        s.drag(".resize-handle.right", -100)
        self.assertEqual(settled(width, 340), 340)
        s.drag(".resize-handle.right", 300)
        self.assertEqual(settled(width, 140), 140)
        s.drag(".resize-handle.right", -100)
        self.assertEqual(settled(width, 240), 240)

        order = lambda: s.execute("return [...document.querySelectorAll('section[data-panel]')].map((p) => p.dataset.panel)")
        self.assertEqual(order(), ["origins", "styles", "find", "info", "glyphs"])
        # Drag the Origins header onto the lower half of the Find panel: it lands after Find.
        s.execute("""
            const from = document.querySelector('section[data-panel=origins] .header');
            const to = document.querySelector('section[data-panel=find]');
            const box = to.getBoundingClientRect();
            const data = new DataTransfer();
            const fire = (el, type, y) => el.dispatchEvent(new DragEvent(type, {
                bubbles: true, cancelable: true, dataTransfer: data, clientX: box.left + 10, clientY: y }));
            fire(from, 'dragstart', 0);
            fire(to, 'dragover', box.top + box.height * 0.75);
            fire(to, 'drop', box.top + box.height * 0.75);
            fire(from, 'dragend', 0);
        """)
        expected = ["styles", "find", "origins", "info", "glyphs"]
        self.assertEqual(settled(order, expected), expected)

        s.click("button[aria-label='Collapse Find']")
        s.wait_for("return !document.querySelector('section[data-panel=find] .body')")
        self.assertEqual(s.execute("return document.querySelector('section[data-panel=find] button.collapse')"
                                   ".getAttribute('aria-label')"), "Expand Find")
        self.shot("03-collapsed-find-light")

    def test_dark_theme(self):
        s = self.s
        type_text(s, SCRIPT)
        s.execute("localStorage.setItem('quibbet.theme', 'dark'); document.documentElement.setAttribute('data-theme', 'dark')")
        s.wait_for("return getComputedStyle(document.documentElement).backgroundColor === 'rgb(30, 30, 30)'")
        self.shot("04-script-dark")
        s.click("button[aria-label='Toggle source pane']")
        self.shot("05-source-pane-dark")


if __name__ == "__main__":
    main()
