"""End-to-end test of the phone capture server under hostile clients: the
real program under Xvfb starts its capture server from the camera import
dialog; then, one attack at a time, the attackers of capture_attacks.py
connect to its address and a phone loads the capture page and uploads a
200 KB photo beside them. Both must be answered within seconds.
Run: python3 test_capture_attacks.py <quibbet binary>"""

import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_attacks import Attackers, attacks, phone  # noqa: E402
from program import ProgramTest, main, open_script, resident_bytes, testid  # noqa: E402

# How long the phone may wait for the page, and for its upload's answer.
WITHIN_SECONDS = 5


class CaptureUnderAttackTest(ProgramTest):
    home_prefix = "quibbet-e2e-capture-"

    def prepare_home(self):
        self.script = os.path.join(self.home, "vol1.quibbet")
        with open(self.script, "w") as f:
            f.write("")
        photo = os.path.join(self.home, "photo.jpg")
        subprocess.run(["convert", "-size", "540x540", "xc:gray", "+noise", "Random", "-quality", "92", photo],
                       check=True)
        with open(photo, "rb") as f:
            self.photo = f.read()

    def start_capture(self):
        """Opens the camera import dialog; answers the capture URL, or
        nothing on a machine without a LAN address."""
        s = self.s
        open_script(s, self.script)
        s.click("button[aria-label='Toggle source pane']")
        s.wait_for(f"return !!{testid('source-empty')}")
        s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith(arguments[0]))"
                  ".click()", "Camera Import…")
        s.wait_for("return document.body.textContent.includes('Waiting for the first page…')"
                   " || !!document.querySelector('[data-testid=camera-dialog] .error')")
        if s.execute("return !!document.querySelector('[data-testid=camera-dialog] .error')"):
            return None
        return s.execute("return document.querySelector('[data-testid=camera-dialog] .url').textContent")

    def resident_bytes(self):
        return resident_bytes(os.path.join(self.home, "pid"))

    def test_the_phone_is_served_during_each_attack(self):
        url = self.start_capture()
        if url is None:
            self.skipTest("this machine has no LAN address for the capture server")
        parsed = urllib.parse.urlparse(url)
        host, port, path = parsed.hostname, parsed.port, parsed.path
        seq = 0

        def phone_is_served(name):
            nonlocal seq
            page, upload, status, body = phone(host, port, path, self.photo)
            seq += 1
            print(f"{name}: page {page:.2f} s, upload {upload:.2f} s", file=sys.stderr)
            self.assertEqual((status, json.loads(body)), (200, {"seq": seq}), name)
            self.assertLess(page, WITHIN_SECONDS, f"{name}: the page took {page:.1f} s")
            self.assertLess(upload, WITHIN_SECONDS, f"{name}: the upload took {upload:.1f} s")

        for name, attack in attacks(path):
            attackers = Attackers((host, port), **attack)
            attackers.start()
            try:
                self.assertTrue(attackers.established.wait(20), f"{name}: the attackers never got their bytes out")
                rss_before = self.resident_bytes()
                # Long enough for stalled connections to count as quiet.
                time.sleep(3)
                phone_is_served(name)
                if attack["every"] is not None and attack["every"] < 10:
                    # Past the attackers' second step and the first window
                    # of their bodies' pace.
                    time.sleep(9)
                    phone_is_served(name + ", later")
                grown = self.resident_bytes() - rss_before
                self.assertLess(grown, 64 << 20, f"{name}: the program grew by {grown >> 20} MiB")
            finally:
                attackers.stop()

        s = self.s
        s.wait_for(f"return {testid('camera-count')}?.textContent.trim() === '{seq} pages received'")
        s.click("[data-testid=camera-dialog] button.primary")
        s.wait_for(f"return !{testid('camera-dialog')}")


if __name__ == "__main__":
    main()
