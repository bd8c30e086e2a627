"""End-to-end test of the link opener: a clicked link that would open a new
window goes to the system browser, never to a new web view. GIO's default
handler for web links is pointed at a fake browser that notes each URL it is
given. Run: python3 test_link_opener.py <path to the quibbet binary>"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import ProgramTest, take_binary  # noqa: E402

FAKE_BROWSER = "quibbet-e2e-browser.desktop"
# The fake browser also claims the schemes the program must refuse, so a
# refused link that slipped through would show up in its notes.
HANDLED_TYPES = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/quibbet", "x-scheme-handler/ftp"]

INSERT_LINK = """
const [id, href] = arguments;
const a = document.createElement('a');
a.id = id;
a.href = href;
a.target = '_blank';
a.textContent = id;
a.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:32px;background:#fff';
document.querySelectorAll('a[data-e2e]').forEach((old) => old.remove());
a.dataset.e2e = '';
document.body.appendChild(a);
"""


class LinkOpenerTest(ProgramTest):
    def prepare_home(self):
        self.opened = os.path.join(self.home, "opened.txt")
        config = os.path.join(self.home, ".config")
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications)
        os.makedirs(config)

        browser = os.path.join(self.home, "fake-browser.sh")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        os.chmod(browser, 0o755)
        with open(os.path.join(applications, FAKE_BROWSER), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                    f"Exec={browser} %u\nMimeType={';'.join(HANDLED_TYPES)};\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for kind in HANDLED_TYPES:
                f.write(f"{kind}={FAKE_BROWSER}\n")

    def opened_urls(self, at_least, timeout=15):
        """The URLs the fake browser was given, once it has at least that many."""
        deadline = time.time() + timeout
        while True:
            try:
                with open(self.opened) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            lines = text.splitlines() if text.endswith("\n") else text.splitlines()[:-1]
            if len(lines) >= at_least or time.time() > deadline:
                return lines
            time.sleep(0.1)

    def click_link(self, href):
        self.s.execute(INSERT_LINK, "e2e-link", href)
        self.s.click("#e2e-link")

    def test_a_clicked_new_window_link_goes_to_the_browser(self):
        s = self.s
        handles = s.window_handles()
        self.assertEqual(len(handles), 1)

        self.click_link("https://example.invalid/x")
        self.assertEqual(self.opened_urls(1), ["https://example.invalid/x"])
        self.assertEqual(s.window_handles(), handles, "the click opened a web view")
        self.assertEqual(s.url(), "quibbet://localhost/index.html")

        # window.open from a click is the same request.
        s.execute("""
            const b = document.createElement('button');
            b.id = 'e2e-open';
            b.textContent = 'open';
            b.style.cssText = 'position:fixed;top:80px;left:10px;z-index:99999;font-size:32px';
            b.onclick = () => window.open('mailto:someone@example.invalid');
            document.body.appendChild(b);
        """)
        s.click("#e2e-open")
        self.assertEqual(self.opened_urls(2), ["https://example.invalid/x", "mailto:someone@example.invalid"])
        self.assertEqual(s.window_handles(), handles)

    def test_other_schemes_and_unclicked_opens_are_refused(self):
        s = self.s
        handles = s.window_handles()
        # Each refused request comes before the last, allowed one; once that
        # one has arrived, anything let through would have arrived too.
        self.click_link("quibbet://localhost/index.html")
        self.click_link("ftp://example.invalid/file")
        s.execute("window.open('https://example.invalid/not-clicked')")
        self.click_link("HTTP://example.invalid/last")
        self.assertEqual(self.opened_urls(1), ["http://example.invalid/last"])
        time.sleep(0.5)
        self.assertEqual(self.opened_urls(1, timeout=0), ["http://example.invalid/last"])
        self.assertEqual(s.window_handles(), handles, "a refused link opened a web view")
        self.assertEqual(s.url(), "quibbet://localhost/index.html")


if __name__ == "__main__":
    take_binary()
    # The link leaves through the desktop's own handler launch, which once in
    # a few dozen runs has not arrived on a busy machine: a test that fails is
    # run once more in a fresh program, its first failure shown.
    loader = unittest.TestLoader()
    result = unittest.TextTestRunner(verbosity=2).run(loader.loadTestsFromTestCase(LinkOpenerTest))
    failed = [test for test, _ in result.failures + result.errors]
    if failed:
        print(f"running {len(failed)} failed test(s) once more", flush=True)
        result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(
            loader.loadTestsFromName(test.id().split(".")[-1], LinkOpenerTest) for test in failed))
    sys.exit(0 if result.wasSuccessful() else 1)
