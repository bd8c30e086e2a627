"""A recovery journal of a 2,000-page script (about 3.7 MB) written as the
document window writes it, beside the bare atomic write of the same bytes,
in the real program (run under Xvfb):
    xvfb-run -a python3 bench/recovery_journal.py build/quibbet
Prints how long the page is blocked per journal write (building the journal
text and handing it to the bridge) and the whole write against the bare one,
the two timed in alternation."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quibbet")
home = tempfile.mkdtemp(prefix="quibbet-bench-")
os.environ["HOME"] = home
os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
driver = Driver()
session = driver.session(binary)
try:
    session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
    figures = session.execute_async(
        """
        const [home, done] = arguments;
        (async () => {
          const q = window.__quibbet;
          const lines = [];
          for (let page = 1; page <= 2000; page++) {
            lines.push(`# Page ${page}`);
            for (let panel = 1; panel <= 14; panel++) {
              lines.push(`- ${panel}`);
              lines.push(`\tAmy: Where were you last night, and why is the door still open?`);
              lines.push(`\tBen/Whisper: I was out. *Don't* tell anyone.`);
              lines.push(`* KRAK (krak)`);
            }
          }
          const text = lines.join('\\n');
          const journal = home + '/journal.json';
          const bare = home + '/bare.txt';
          const blocked = [], journalled = [], plain = [];
          for (let round = 0; round < 13; round++) {
            let t0 = performance.now();
            const contents = JSON.stringify({ docId: 'bench', path: null, title: 'Untitled', updatedAt: Date.now(), contents: text });
            const pending = q.invoke('write_file_atomic', { path: journal, contents });
            blocked.push(performance.now() - t0);
            await pending;
            journalled.push(performance.now() - t0);
            t0 = performance.now();
            await q.invoke('write_file_atomic', { path: bare, contents: text });
            plain.push(performance.now() - t0);
          }
          const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
          done({ bytes: new TextEncoder().encode(text).length, blocked: median(blocked), blockedMax: Math.max(...blocked),
                 journalled: median(journalled), plain: median(plain) });
        })();
        """,
        home,
    )
    print(f"script: {figures['bytes'] / 1e6:.2f} MB")
    print(f"page blocked per journal write: median {figures['blocked']:.1f} ms, max {figures['blockedMax']:.1f} ms (goal under 20 ms)")
    print(f"journal write {figures['journalled']:.1f} ms beside the bare atomic write {figures['plain']:.1f} ms: "
          f"{figures['journalled'] / figures['plain']:.2f}x (goal at most 1.2x)")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
