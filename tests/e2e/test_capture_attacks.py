"""End-to-end tests of the phone capture server under hostile clients: the
real program under Xvfb starts its capture server from the camera import
dialog; then, one attack at a time, the attackers of capture_attacks.py
connect to its address and a phone loads the capture page and uploads a
photo beside them. Both must be answered within seconds.
Run: python3 test_capture_attacks.py <quibbet binary> [test class]"""

import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_attacks import Attackers, attack_address, attacks, crowds, phone, phone_rounds  # noqa: E402
from program import (ProgramTest, main, open_camera_import, process_alive, resident_bytes,  # noqa: E402
                     testid)

# How long the phone may wait for the page, and for its upload's answer,
# under the attacks of the earlier round.
WITHIN_SECONDS = 5
# Under the crowds, generous bounds for a loaded machine (the program's own
# figures are measured by bench/capture_crowds.py).
PAGE_WITHIN_SECONDS = 10
UPLOAD_WITHIN_SECONDS = 15
# How long the phone keeps coming back, every 3 s, under each crowd.
CROWD_SECONDS = 15


class CaptureTest(ProgramTest):
    home_prefix = "quibbet-e2e-capture-"

    def prepare_home(self):
        self.script = os.path.join(self.home, "vol1.quibbet")
        with open(self.script, "w") as f:
            f.write("")
        photo = os.path.join(self.home, "photo.jpg")
        subprocess.run(["convert", "-size", "560x560", "xc:gray", "+noise", "Random", "-quality", "92", photo],
                       check=True)
        with open(photo, "rb") as f:
            self.photo = f.read()

    def start_capture(self):
        """The capture URL's host, port and path, once the camera import
        dialog shows it; skips the test on a machine without a LAN address."""
        url = open_camera_import(self.s, self.script)
        if url is None:
            self.skipTest("this machine has no LAN address for the capture server")
        parsed = urllib.parse.urlparse(url)
        return parsed.hostname, parsed.port, parsed.path

    def pid(self):
        with open(os.path.join(self.home, "pid")) as f:
            return int(f.read())

    def resident_bytes(self):
        return resident_bytes(os.path.join(self.home, "pid"))

    def assert_saved(self, seq):
        saved = os.path.join(self.home, "vol1 Page Images", f"page-{seq:04d}.jpg")
        self.assertTrue(os.path.exists(saved), f"photo {seq} was not saved under its number")
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), self.photo, f"photo {seq} was saved with other bytes")

    def wait_for_pages(self, count):
        self.s.wait_for(f"return {testid('camera-count')}?.textContent.trim() === '{count} pages received'")


class CaptureUnderAttackTest(CaptureTest):
    def test_the_phone_is_served_during_each_attack(self):
        host, port, path = self.start_capture()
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

        self.wait_for_pages(seq)
        self.s.click("[data-testid=camera-dialog] button.primary")
        self.s.wait_for(f"return !{testid('camera-dialog')}")


class CaptureAmongCrowdsTest(CaptureTest):
    """Attackers on many addresses, or holding the token; the phone comes
    back every 3 s through each attack, and the window is closed while the
    last one still runs."""

    def test_the_phone_is_served_among_crowds(self):
        host, port, path = self.start_capture()
        pid = self.pid()
        log = os.path.join(self.home, "program.log")
        seq = 0
        attackers = None
        try:
            for name, attack in crowds(path):
                if attackers:
                    attackers.stop()
                attackers = Attackers(attack_address(port), **attack)
                attackers.start()
                self.assertTrue(attackers.established.wait(30), f"{name}: the attackers never got their bytes out")
                log_size = os.path.getsize(log)
                rounds = phone_rounds(host, port, path, self.photo, CROWD_SECONDS, timeout=40)
                grown = os.path.getsize(log) - log_size
                worst_page = worst_upload = 0.0
                for r in rounds:
                    self.assertNotIsInstance(r, Exception, f"{name}: the phone failed: {r!r}")
                    page, upload, status, body = r
                    seq += 1
                    self.assertEqual((status, json.loads(body)), (200, {"seq": seq}), name)
                    self.assert_saved(seq)
                    worst_page, worst_upload = max(worst_page, page), max(worst_upload, upload)
                print(f"{name}: worst page {worst_page:.2f} s, worst upload {worst_upload:.2f} s, "
                      f"standard error +{grown} bytes", file=sys.stderr)
                self.assertLess(worst_page, PAGE_WITHIN_SECONDS, f"{name}: the page took {worst_page:.1f} s")
                self.assertLess(worst_upload, UPLOAD_WITHIN_SECONDS, f"{name}: the upload took {worst_upload:.1f} s")
                # A few lines a second at most, whatever the attackers make the server refuse.
                self.assertLess(grown, 256 << 10, f"{name}: the standard error grew by {grown} bytes")
                self.assertTrue(process_alive(pid), f"{name}: the program died")

            self.wait_for_pages(seq)
            self.s.close_window()
            deadline = time.monotonic() + 15
            while process_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(process_alive(pid), "closing the window under attack did not end the program")
        finally:
            if attackers:
                attackers.stop()


if __name__ == "__main__":
    main()
