"""End-to-end tests of the menus, keyboard shortcuts and the windows the
shell opens, as a user meets them: the real program under Xvfb, keys as
real X key events, the menu bar read and clicked through the accessibility
tree. Pages are only looked into through WebKitWebDriver.
Run inside a D-Bus session: dbus-run-session -- python3 test_menus.py <quibbet binary>
With QUIBBET_E2E_SHOTS set to a folder, screenshots are kept there."""

import http.server
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import program  # noqa: E402
from program import EditorWindowTest, main, open_script  # noqa: E402

SHOTS = os.environ.get("QUIBBET_E2E_SHOTS")

STANDARD = {"Close", "Cut", "Copy", "Paste", "Select All"}

# The menu bar as a user reads it: (id, label, accelerator) for program
# items, ("", label, ...) for the desktop's own items, "---" a separator.
EXPECTED_MENUS = [
    ("File", [
        ("file-new", "New", "<Primary>n"),
        ("file-open", "Open…", "<Primary>o"),
        ("file-save", "Save", "<Primary>s"),
        ("file-save-as", "Save As…", "<Primary><Shift>s"),
        ("---",),
        ("file-open-image-folder", "Open Image Folder…", "<Primary><Shift>o"),
        ("file-open-pdf", "Open PDF…", ""),
        ("file-camera-import", "Camera Import…", ""),
        ("file-generate-script", "Lay Out Script from Pages", ""),
        ("---",),
        ("file-open-series-bible", "Open Series Bible…", ""),
        ("---",),
        ("menu", "Export", [
            ("export-viz", "Viz docx…", ""),
            ("export-kodansha", "Kodansha docx…", ""),
            ("export-yen-press", "Yen Press docx…", ""),
            ("export-seven-seas", "Seven Seas docx…", ""),
            ("export-one-peace", "One Peace docx…", ""),
        ]),
        ("---",),
        ("", "Close", ""),
    ]),
    ("Edit", [
        ("edit-undo", "Undo", "<Primary>z"),
        ("edit-redo", "Redo", "<Primary><Shift>z"),
        ("---",),
        ("", "Cut", "<Primary>x"),
        ("", "Copy", "<Primary>c"),
        ("", "Paste", "<Primary>v"),
        ("", "Select All", "<Primary>a"),
        ("---",),
        ("edit-find", "Find…", "<Primary>f"),
        ("edit-prime-completions", "Prime Completions from Series", ""),
        ("---",),
        ("edit-educate-quotes", "Educate Quotes", ""),
        ("edit-straighten-quotes", "Straighten Quotes", ""),
        ("---",),
        ("app-settings", "Settings…", "<Primary>comma"),
    ]),
    ("Format", [
        ("format-insert-page", "Insert Page", "<Primary><Shift>Return"),
        ("format-insert-panel", "Insert Panel", "<Primary>Return"),
        ("format-insert-note", "Insert Note", "<Primary><Shift>n"),
        ("---",),
        ("format-italic", "Italic", "<Primary>i"),
        ("format-bold", "Bold", "<Primary>b"),
        ("format-bold-italic", "Bold Italic", "<Primary><Shift>b"),
        ("---",),
        ("format-insert-numbers", "Insert Page & Panel Numbers", ""),
        ("format-remove-numbers", "Remove Page & Panel Numbers", ""),
        ("format-document", "Format Document", "<Primary><Shift>f"),
    ]),
    ("View", [
        ("view-toggle-source", None, "<Primary>1"),
        ("view-toggle-sidebar", None, "<Primary>2"),
        ("---",),
        ("view-font-size-increase", "Increase Font Size", "<Primary>equal"),
        ("view-font-size-decrease", "Decrease Font Size", "<Primary>minus"),
        ("view-font-size-reset", "Actual Size", "<Primary>0"),
    ]),
    ("Help", [
        ("help-manual", "Quibbet Help", "<Primary><Shift>slash"),
        ("help-syntax", "Quibbet Syntax Reference", ""),
        ("---",),
        ("help-about", "About Quibbet", ""),
    ]),
]

# Records, in the page, the menu actions it receives and the Ctrl key-downs
# it sees.
RECORDER = """
if (!window.__seen) {
  window.__seen = { actions: [], keys: [] };
  window.__quibbet.listen('menu-action', (e) => window.__seen.actions.push(e.payload));
  window.addEventListener('keydown', (e) => { if (e.ctrlKey) window.__seen.keys.push(e.key); }, true);
}
return true;
"""


class MenusTest(EditorWindowTest):
    def shot(self, name, role=None):
        """The whole screen, or only the window with this role, raised."""
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            time.sleep(0.4)
            wid = desktop.focus(role) if role else None
            time.sleep(1.0)
            desktop.screenshot(os.path.join(SHOTS, name + ".png"), wid)

    # WebDriver sees every window of the program; it looks into the page of
    # the one whose address matches.
    def switch_to(self, url_part):
        def find():
            for handle in self.s.window_handles():
                self.s.call("POST", "/window", {"handle": handle})
                if url_part in self.s.url():
                    return handle
            return None

        return desktop.wait_for(find, what=f"a page at {url_part}")

    def switch_to_handle(self, handle):
        self.s.call("POST", "/window", {"handle": handle})

    def document_windows(self):
        return sorted(r for r in desktop.window_roles() if r == "main" or r.startswith("quibbet-"))

    def test_the_menu_bar_is_the_programs_table(self):
        bar = desktop.menu_bar("main")
        menus = [(m.get_name(), desktop.read_menu(m)) for m in desktop._children(bar)]
        self.assertEqual([name for name, _ in menus], ["File", "Edit", "Format", "View", "Help"])

        def comparable(entries, expected):
            out = []
            for got, want in zip(entries, expected):
                if want[0] == "menu":
                    out.append(("menu", got[1], comparable(got[2], want[2])))
                elif len(want) == 3 and want[1] is None:
                    out.append((got[0], None, got[2]))  # the page relabels the View toggles
                else:
                    out.append(got)
            return out + list(entries[len(expected):])

        for (name, entries), (_, expected) in zip(menus, EXPECTED_MENUS):
            self.assertEqual(comparable(entries, expected), expected, name)
        view = dict(menus)["View"]
        self.assertRegex(view[0][1], r"^(Show|Hide) Source Panel$")
        self.assertRegex(view[1][1], r"^(Show|Hide) Sidebar$")
        # No program item or menu has a mnemonic letter: only the desktop's
        # standard items carry one.
        for node_name, binding in self.mnemonics(bar):
            self.assertIn(node_name, STANDARD, f"{node_name} has the mnemonic {binding}")

        if SHOTS:
            desktop.focus("main")
            for name in ["File", "Edit", "Format", "View", "Help"]:
                desktop.click(desktop.top_menu("main", name))
                self.shot(f"menu-{name.lower()}")
                desktop.key("Escape")

    def mnemonics(self, node):
        found = []
        for child in desktop._children(node):
            if child.get_n_actions():
                mnemonic = child.get_key_binding(0).split(";")[0]
                if mnemonic:
                    found.append((child.get_name(), mnemonic))
            found.extend(self.mnemonics(child))
        return found

    def test_ctrl_s_in_the_editor_saves_and_the_page_never_sees_it(self):
        path = os.path.join(self.home, "vol 1.quibbet")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# Page 1\n- 1\n\tAmy: Hello.\n")
        open_script(self.s, path)
        self.s.wait_for("return document.querySelector('.cm-content')?.textContent.includes('Amy')")
        self.s.execute(RECORDER)
        self.s.execute("document.querySelector('.cm-content').focus()")
        desktop.focus("main")
        desktop.key("ctrl+End")
        desktop.type_text(" Again.")
        self.s.wait_for("return document.querySelector('.cm-content').textContent.includes('Again.')")
        desktop.key("ctrl+s")
        def saved():
            with open(path, encoding="utf-8") as f:
                return "Again." in f.read()

        desktop.wait_for(saved, what="the file to be saved")
        seen = self.s.execute("return window.__seen")
        self.assertNotIn("s", seen["keys"])
        self.assertIn("End", seen["keys"], "keys that name no item reach the page")

    def test_in_the_help_window_ctrl_s_reaches_the_page_and_ctrl_n_opens_a_window(self):
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-manual"))
        desktop.wait_for_window("help")
        self.switch_to("help/manual.html")
        self.s.wait_for("return document.readyState === 'complete'")
        self.s.execute(RECORDER)
        desktop.focus("help")
        self.assertFalse(desktop.is_enabled(desktop.menu_item("help", "file-save")))
        self.assertTrue(desktop.is_enabled(desktop.menu_item("help", "file-new")))
        desktop.key("ctrl+s")
        desktop.wait_for(lambda: "s" in self.s.execute("return window.__seen.keys"), what="the page to see Ctrl+S")
        before = self.document_windows()
        desktop.key("ctrl+n")
        desktop.wait_for(lambda: len(self.document_windows()) == len(before) + 1, what="a new document window")
        new = [r for r in self.document_windows() if r not in before][0]
        self.assertRegex(new, r"^quibbet-r\d+-0$")
        self.assertNotIn("n", self.s.execute("return window.__seen.keys"))
        self.assertEqual(self.s.execute("return window.__seen.actions"), [])

    def test_menu_choices_and_shortcuts_reach_only_the_focused_document_window(self):
        main = self.switch_to("index.html")
        self.s.execute(RECORDER)
        desktop.focus("main")
        desktop.key("ctrl+n")
        other = desktop.wait_for(lambda: next((r for r in desktop.window_roles() if r.startswith("quibbet-")), None))
        handles = desktop.wait_for(lambda: [h for h in self.s.window_handles() if h != main] or None)
        self.switch_to_handle(handles[0])
        self.s.wait_for("return !!document.querySelector('.cm-content') && !!window.__quibbet")
        self.s.execute(RECORDER)
        self.switch_to_handle(main)
        # Ctrl+N went to the page of main, which opens its new window itself.
        self.assertEqual(self.s.execute("return window.__seen.actions.splice(0)"), ["file-new"])
        self.switch_to_handle(handles[0])

        self.assertTrue({(32, 32), (128, 128)} <= desktop.icon_sizes(desktop.focus(other)),
                        "a document window shows the program's icon")
        time.sleep(0.5)
        desktop.key("ctrl+Return")
        desktop.wait_for(lambda: self.s.execute("return window.__seen.actions").count("format-insert-panel") == 1)
        self.switch_to_handle(main)
        self.assertEqual(self.s.execute("return window.__seen.actions"), [])

        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "format-insert-page"))
        desktop.wait_for(lambda: self.s.execute("return window.__seen.actions") == ["format-insert-page"])
        self.switch_to_handle(handles[0])
        self.assertEqual(self.s.execute("return window.__seen.actions"), ["format-insert-panel"])

    def test_shortcuts_follow_the_keyboard_layout(self):
        self.s.execute(RECORDER)
        self.s.execute("document.querySelector('.cm-content').focus()")
        self.addCleanup(desktop.set_layout, "us")

        def press(layout, combo, actions):
            desktop.set_layout(layout)
            desktop.focus("main")
            self.s.execute("window.__seen.actions = []; window.__seen.keys = []")
            desktop.key(combo)
            # The key ends either as a menu action or in the page; wait for
            # the one expected (the assertions tell what came instead).
            heard = "actions" if actions else "keys"
            deadline = time.time() + 20
            while not self.s.execute(f"return window.__seen.{heard}.length > 0") and time.time() < deadline:
                time.sleep(0.1)
            return self.s.execute("return window.__seen")

        # (layout, keys, menu actions the page hears, why, the window the shell
        # opens or shows for an item it handles itself).
        cases = [
            ("de", "ctrl+z", ["edit-undo"], "German Z sits where US has Y", None),
            ("de", "ctrl+y", [], "German Y is no shortcut", None),
            ("de", "ctrl+plus", ["view-font-size-increase"], "the German + key is the plus key", None),
            ("de", "ctrl+shift+numbersign", [], "the German #' key is the slash key", "help"),
            ("fr", "ctrl+ampersand", ["view-toggle-source"], "AZERTY's & key is the 1 of the digit row", None),
            ("fr", "ctrl+comma", [], "AZERTY comma opens settings, which the page never hears of", "settings"),
            ("fr", "ctrl+minus", ["view-font-size-decrease"], "AZERTY's only minus, on its 6 key", None),
            ("fr", "ctrl+shift+colon", [], "AZERTY's :/ key gives the slash with Shift", "help"),
            ("us", "ctrl+KP_End", [], "the keypad's 1 key is no digit-row key", None),
            ("us", "ctrl+KP_Enter", ["format-insert-panel"], "the keypad's Enter is Enter", None),
            ("ru", "ctrl+shift+period", [], "the Russian . key is in the place of /", "help"),
            # Last: saving an untitled script asks where, in a dialog of its own.
            ("ru", "ctrl+Cyrillic_yeru", ["file-save"], "the Russian key in the place of S", None),
        ]
        for layout, combo, actions, why, window in cases:
            seen = press(layout, combo, actions)
            self.assertEqual(seen["actions"], actions, why)
            if not actions:
                self.assertNotEqual(seen["keys"], [], f"{why}: the key goes on to the page")
            if window:
                shown = desktop.wait_for_window(window)
                desktop.wait_for(lambda: desktop.focused_window() == shown, timeout=20, what=f"{why}: {window}")

    def test_open_from_the_help_window_uses_the_shells_dialog(self):
        path = os.path.join(self.home, "Chapter 2.QUIBBET")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# Page 1\n- 1\n\tRin: Found it.\n")
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-manual"))
        desktop.focus("help")
        before = self.document_windows()
        desktop.key("ctrl+o")
        chooser = desktop.focus("open-file")
        self.assertTrue({(32, 32), (128, 128)} <= desktop.icon_sizes(chooser), "the dialog shows the program's icon")
        desktop.key("ctrl+l")
        time.sleep(0.5)
        desktop.type_text(path)
        time.sleep(0.5)
        self.shot("open-dialog")
        desktop.key("Return")

        # The chooser checks the typed name before it answers, and on a busy
        # machine it can let a Return pass while it does: press again, as a
        # user would, while it stays up.
        def opened():
            found = [r for r in self.document_windows() if r not in before]
            if not found:
                chooser = desktop.window_roles().get("open-file")
                if chooser and desktop.is_viewable(chooser) and time.time() > opened.retry_at:
                    subprocess.run(["xdotool", "windowfocus", "--sync", chooser], check=False)
                    desktop.key("Return")
                    opened.retry_at = time.time() + 5
            return found

        opened.retry_at = time.time() + 5
        new = desktop.wait_for(opened, what="a window")[0]
        self.assertRegex(new, r"^quibbet-r\d+-\d+$")
        self.switch_to("Chapter%202.QUIBBET")
        self.s.wait_for("return document.querySelector('.cm-content')?.textContent.includes('Rin')")

    def test_view_items_relabel_as_the_panes_toggle(self):
        desktop.focus("main")
        item = desktop.menu_item("main", "view-toggle-sidebar")
        first = item.get_name()
        self.assertIn(first, ("Show Sidebar", "Hide Sidebar"))
        self.s.execute("document.querySelector('.cm-content').focus()")
        desktop.key("ctrl+2")
        flipped = {"Show Sidebar": "Hide Sidebar", "Hide Sidebar": "Show Sidebar"}[first]
        desktop.wait_for(lambda: desktop.menu_item("main", "view-toggle-sidebar").get_name() == flipped,
                         what="the View item to be relabelled")
        desktop.key("ctrl+2")
        desktop.wait_for(lambda: desktop.menu_item("main", "view-toggle-sidebar").get_name() == first)

    def test_help_twice_is_one_window_retitled_for_about(self):
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-manual"))
        help_window = desktop.wait_for_window("help")
        self.assertEqual(desktop.window_title(help_window), "Quibbet Help")
        self.switch_to("help/manual.html")
        self.s.wait_for("return document.readyState === 'complete'")
        self.shot("help-manual", "help")
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-about"))
        desktop.wait_for(lambda: desktop.window_title(help_window) == "About Quibbet", what="the About title")
        self.assertEqual([r for r in desktop.window_roles() if r == "help"], ["help"])
        self.assertEqual(desktop.window_roles()["help"], help_window)
        self.switch_to("help/about.html")
        self.s.wait_for("return document.readyState === 'complete'")
        self.assertRegex(self.s.execute("return document.querySelector('.version').textContent"),
                         r"^Version 1\.0\.0-beta\.3 \(\w+\)$")
        self.shot("help-about", "help")
        # Links between the help pages load in place.
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-syntax"))
        self.switch_to("help/syntax.html")
        self.s.click("nav.help-nav a[href='manual.html']")
        desktop.wait_for(lambda: self.s.url().endswith("help/manual.html"), what="the manual in place")
        self.s.call("POST", "/url", {"url": "quibbet://localhost/help/syntax.html"})
        self.s.wait_for("return document.readyState === 'complete'")
        self.shot("help-syntax", "help")

    def test_settings_twice_is_one_window_and_dark_turns_every_window_dark(self):
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-manual"))
        desktop.wait_for_window("help")
        desktop.focus("main")
        desktop.key("ctrl+comma")
        desktop.wait_for_window("settings")
        desktop.focus("main")
        desktop.key("ctrl+comma")
        time.sleep(1)
        self.assertEqual(sum(1 for r in desktop.window_roles() if r == "settings"), 1)
        self.assertEqual(desktop.window_title(desktop.window_roles()["settings"]), "Settings")
        for role in ("main", "help", "settings"):
            sizes = desktop.icon_sizes(desktop.window_roles()[role])
            self.assertTrue({(32, 32), (128, 128)} <= sizes, f"{role} shows the program's icon: {sizes}")
        self.switch_to("index.html?settings")
        self.s.wait_for("return !!document.getElementById('settings-theme')")
        self.shot("settings-light", "settings")

        self.s.execute(
            "const s = document.getElementById('settings-theme'); s.value = 'dark';"
            "s.dispatchEvent(new Event('change', { bubbles: true }));")
        for page in ["index.html?settings", "help/manual.html", "quibbet://localhost/index.html"]:
            self.switch_to(page)
            self.s.wait_for("return document.documentElement.dataset.theme === 'dark'")
        self.switch_to("index.html?settings")
        self.s.execute("document.getElementById('settings-tab-export').click()")
        self.shot("settings-dark", "settings")

    def test_a_loopback_page_in_the_help_window_loads_no_page_image(self):
        # A page image under the home folder, and a page on the loopback that
        # the help window may show.
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        image = os.path.join(self.home, "page.png")
        with open(image, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>loopback</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        probe = """
            const [path, done] = arguments;
            const url = 'quibbet-asset://localhost/' + encodeURIComponent(path);
            const img = new Image();
            const shown = new Promise((resolve) => { img.onload = () => resolve('load'); img.onerror = () => resolve('error'); });
            img.src = url;
            fetch(url + '?info').then((r) => r.status, () => 'refused')
              .then(async (info) => done({ info, image: await shown }));
        """
        self.assertEqual(self.s.execute_async(probe, image), {"info": 200, "image": "load"})
        desktop.focus("main")
        desktop.click(desktop.menu_item("main", "help-manual"))
        self.switch_to("help/manual.html")
        self.s.call("POST", "/url", {"url": f"http://127.0.0.1:{server.server_address[1]}/"})
        self.s.wait_for("return document.title === 'loopback'")
        self.assertEqual(self.s.execute_async(probe, image), {"info": "refused", "image": "error"})


class LargeTextTest(unittest.TestCase):
    """The settings window at its minimum size while the desktop's text is
    scaled threefold, which makes the menu bar wider than the window: its
    content still fits, and GTK reports nothing."""

    def test_the_settings_window_fits_its_minimum_size(self):
        home = program.fresh_home()
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        env = program.program_environment(home, extra={"GDK_DPI_SCALE": "3"})
        errors = os.path.join(home, "stderr")
        with open(errors, "w") as sink:
            started = subprocess.Popen([program.BINARY], env=env, stdout=subprocess.DEVNULL, stderr=sink)

        def stop():
            started.terminate()
            try:
                started.wait(timeout=20)
            except subprocess.TimeoutExpired:
                started.kill()
                started.wait()

        self.addCleanup(stop)
        desktop.focus("main")
        desktop.key("ctrl+comma")
        wid = desktop.focus("settings")
        subprocess.run(["xdotool", "windowsize", wid, "480", "280"], check=True)
        time.sleep(2)
        with open(errors) as f:
            self.assertNotIn("Gtk-CRITICAL", f.read())
        self.assertEqual(desktop.window_size(wid), (480, 280))

if __name__ == "__main__":
    main()
