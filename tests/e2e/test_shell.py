"""End-to-end tests of the shell: the real program under Xvfb, driven by
WebKitWebDriver. Run: python3 test_shell.py <path to the quibbet binary>"""

import os
import shutil
import signal
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import fresh_home, main, process_alive, start_program  # noqa: E402


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.home = fresh_home()
        self.pidfile = os.path.join(self.home, "pid")
        self.drivers = []
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.end()
        for d in self.drivers:
            d.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self):
        # One driver drives one program.
        driver, session = start_program(self.home)
        self.drivers.append(driver)
        self.sessions.append(session)
        return session

    def pid(self):
        with open(self.pidfile) as f:
            return int(f.read())

    def close_and_wait_for_exit(self, session):
        pid = self.pid()
        session.close_window()
        deadline = time.time() + 15
        while process_alive(pid) and time.time() < deadline:
            time.sleep(0.1)
        self.sessions.remove(session)
        session.end()
        return not process_alive(pid)

    def test_main_window_commands_and_storage(self):
        s = self.start()
        self.assertEqual(s.url(), "quibbet://localhost/index.html")
        self.assertEqual(s.title(), "Quibbet")
        # The main window is an empty document window.
        s.wait_for("return document.querySelector('[data-testid=document-title]')?.textContent === 'Untitled'")
        # Secure context: module scripts ran, and these work.
        self.assertTrue(s.execute("return window.isSecureContext && typeof crypto.randomUUID() === 'string'"))

        # The main window's own recovery scan took the process's one claim at start.
        s.wait_for("return window.__quibbet !== undefined")
        self.assertEqual(s.invoke("claim_recovery_scan"), ["ok", False])
        self.assertEqual(s.invoke("Claim_Recovery_Scan")[0], "err")

        target = os.path.join(self.home, "ch01.quibbet")
        text = "# 1\n- 1\nAKI: \u3042\u3044\u3046\n"
        self.assertEqual(s.invoke("write_file_atomic", {"path": target, "contents": text}), ["ok", None])
        with open(target, encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), text)
        kind, message = s.invoke("write_file_atomic", {"path": target})
        self.assertEqual(kind, "err")
        self.assertIn("`contents`", message)

        self.assertEqual(s.invoke("document_register", {"path": target}), ["ok", None])
        self.assertEqual(s.invoke("document_holder", {"path": target}), ["ok", "self"])

        marker = str(uuid.uuid4())
        s.execute("localStorage.setItem('quibbet.e2e', arguments[0])", marker)
        self.assertTrue(self.close_and_wait_for_exit(s), "closing the last window did not end the program")

        again = self.start()
        self.assertEqual(again.execute("return localStorage.getItem('quibbet.e2e')"), marker)


    def wait_for_exit(self, pid, timeout=15):
        deadline = time.time() + timeout
        while process_alive(pid) and time.time() < deadline:
            time.sleep(0.1)
        return not process_alive(pid)

    def test_exit_request_goes_through_the_pages_close_guard(self):
        s = self.start()
        s.execute_async(
            """
            const done = arguments[0];
            window.__quibbet.listen('close-requested', () => { window.closeAsked = (window.closeAsked || 0) + 1; })
              .then(() => done(true));
            """
        )
        # Unsaved text: the window's own close guard keeps it open and asks.
        s.wait_for("return !!document.querySelector('.cm-content')")
        s.execute("document.querySelector('.cm-content').focus(); document.execCommand('insertText', false, 'A: hi')")
        s.wait_for("return document.querySelector('[data-testid=document-title]').textContent === 'Untitled \u2022'")
        pid = self.pid()
        os.kill(pid, signal.SIGTERM)  # an exit request
        s.wait_for("return window.closeAsked === 1")
        time.sleep(4)  # past the time a silent page is given
        self.assertTrue(process_alive(pid), "the page kept its window, yet the program ended")
        # The window goes away under the call, so it is not awaited.
        s.execute("setTimeout(() => window.__quibbet.invoke('platform:window.destroy'), 200); return true;")
        self.assertTrue(self.wait_for_exit(pid), "destroying the last window did not end the program")

    def test_a_hung_page_cannot_keep_its_window_open(self):
        s = self.start()
        pid = self.pid()
        s.execute("setTimeout(() => { for (;;) {} }, 50)")
        time.sleep(0.3)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(self.wait_for_exit(pid, timeout=20), "a hung page kept the program running")


if __name__ == "__main__":
    main(verbosity=2)
