"""End-to-end test of PDF import: `rasterize_pdf` with a progress channel and
`copy_page_images`, called from the real program's web view.
Run: python3 test_pdf_import.py <path to the quibbet binary>"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import ProgramTest, main  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pdf", "fixtures")

# Calls rasterize_pdf with a channel and answers the reply together with the
# progress messages, once as many have arrived as the reply implies.
RASTERIZE = """
const [args, done] = arguments;
const messages = [];
const channel = new window.__quibbet.Channel();
channel.onmessage = (message) => messages.push(message);
const finish = (kind, value, expected) => {
  const started = Date.now();
  const check = () => {
    if (messages.length >= expected || Date.now() - started > 5000) done([kind, value, messages]);
    else setTimeout(check, 20);
  };
  check();
};
window.__quibbet.invoke('rasterize_pdf', { ...args, onProgress: channel }).then(
  (pages) => finish('ok', pages, pages.length + 1),
  (error) => finish('err', error, 0));
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class PdfImportTest(ProgramTest):
    home_prefix = "quibbet-e2e-pdf-"

    def rasterize(self, **args):
        return self.s.execute_async(RASTERIZE, {"password": None, "scale": 2, **args})

    def test_pages_progress_and_copies_continue_the_numbering(self):
        out_dir = os.path.join(self.home, "ch01 Page Images")
        kind, pages, messages = self.rasterize(path=os.path.join(FIXTURES, "letter-3.pdf"), outDir=out_dir)
        self.assertEqual(kind, "ok", pages)
        self.assertEqual(pages, [os.path.join(out_dir, f"page-000{n}.png") for n in (1, 2, 3)])
        self.assertEqual(messages, [{"done": n, "total": 3} for n in range(4)])
        self.assertEqual([png_size(p) for p in pages], [(1224, 1584)] * 3)

        missing = os.path.join(self.home, "missing.png")
        kind, copied = self.s.invoke("copy_page_images", {"paths": [pages[0], missing], "outDir": out_dir})
        self.assertEqual(kind, "ok", copied)
        self.assertEqual(copied, [os.path.join(out_dir, "page-0004.png"), None])
        with open(pages[0], "rb") as a, open(copied[0], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_password_is_asked_for_as_a_structured_rejection(self):
        out_dir = os.path.join(self.home, "pages")
        encrypted = os.path.join(FIXTURES, "encrypted.pdf")
        kind, error, messages = self.rasterize(path=encrypted, outDir=out_dir)
        self.assertEqual((kind, error, messages), ("err", {"code": "password"}, []))

        kind, pages, messages = self.rasterize(path=encrypted, outDir=out_dir, password="open sesame")
        self.assertEqual(kind, "ok", pages)
        self.assertEqual(pages, [os.path.join(out_dir, "page-0001.png")])
        self.assertEqual(messages, [{"done": 0, "total": 1}, {"done": 1, "total": 1}])

        kind, error, _ = self.rasterize(path=os.path.join(self.home, "passwords.pdf"), outDir=out_dir)
        self.assertEqual((kind, error), ("err", {"code": "other", "message": "No such file or directory (os error 2)"}))

    def answered_right_after(self):
        """An immediate command and a pool job both still answer."""
        kind, holder = self.s.invoke("document_holder", {"path": os.path.join(self.home, "ch01.quibbet")})
        self.assertEqual((kind, holder), ("ok", "none"))
        out_dir = os.path.join(self.home, "after")
        kind, pages, _ = self.rasterize(path=os.path.join(FIXTURES, "red.pdf"), outDir=out_dir)
        self.assertEqual((kind, pages), ("ok", [os.path.join(out_dir, "page-0001.png")]))

    def test_long_passwords_neither_crash_nor_stop_the_program(self):
        # The AES-256 handler uses the first 127 bytes of a password.
        password = "パスワード" * 8 + "1234567"
        self.assertEqual(len(password.encode()), 127)
        out_dir = os.path.join(self.home, "pages")
        encrypted = os.path.join(FIXTURES, "long-password.pdf")
        kind, pages, _ = self.rasterize(path=encrypted, outDir=out_dir, password=password + "x" * 200)
        self.assertEqual((kind, pages), ("ok", [os.path.join(out_dir, "page-0001.png")]))
        kind, error, _ = self.rasterize(path=encrypted, outDir=out_dir, password="x" * 5000)
        self.assertEqual((kind, error), ("err", {"code": "password"}))
        self.answered_right_after()

    def test_fifo_page_paths_are_refused_at_once(self):
        fifo = os.path.join(self.home, "pipe.pdf")
        os.mkfifo(fifo)
        out_dir = os.path.join(self.home, "pages")
        kind, error, _ = self.rasterize(path=fifo, outDir=out_dir)
        self.assertEqual((kind, error), ("err", {"code": "other", "message": "not a regular file"}))
        kind, error = self.s.invoke("copy_page_images", {"paths": [fifo], "outDir": out_dir})
        self.assertEqual((kind, error), ("err", "not a regular file"))
        self.assertFalse(os.path.exists(out_dir))
        self.answered_right_after()


if __name__ == "__main__":
    main(verbosity=2)
