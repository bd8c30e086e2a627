"""A recovery journal of a 2,000-page script (about 3.7 MB) written by the
web interface's own recovery store, in the real program (run under Xvfb):
    xvfb-run -a python3 bench/recovery_journal.py build/quibbet
Prints, for the script in plain ASCII and again with typographic apostrophes
and accented letters (which JavaScript holds in two bytes a character), how
long the page is blocked per journal write (the longest gap between the
turns of a loop that runs on the page throughout, as typing would) and the
whole write beside the bare atomic write of the same bytes, the two timed in
alternation; then the journal read back as the recovery store reads it
(bounded, never through a link, refused at the first byte JSON never holds)
beside the plain text read of the same file, again in alternation."""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver  # noqa: E402

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quibbet")
web = os.path.join(ROOT, "web")
store_script = subprocess.run(["node", "bench/page-bundle.mjs", "src/recovery/store.ts", "QuibbetRecovery"],
                              cwd=web, check=True, capture_output=True, text=True).stdout
home = tempfile.mkdtemp(prefix="quibbet-bench-")
os.environ["HOME"] = home
os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
driver = Driver()
session = driver.session(binary)
try:
    session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
    session.execute(store_script + "\nwindow.QuibbetRecovery = QuibbetRecovery;")
    session.call("POST", "/timeouts", {"script": 300_000})
    figures = session.call("POST", "/execute/async", {"script": """
        const [home, done] = arguments;
        (async () => {
          const { createRecoveryStore, journalText, JOURNAL_READ_LIMIT } = window.QuibbetRecovery;
          const journalFile = (await window.__quibbet.invoke('platform:path.appDataDir')) + '/recovery/bench/journal.json';
          const store = createRecoveryStore();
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
          const ascii = lines.join('\\n');
          const typographic = ascii.replaceAll("Don't", 'Don’t').replaceAll('Amy', 'Amélie');

          // The longest the page went without a turn while `work` ran.
          async function blockedDuring(work) {
            const channel = new MessageChannel();
            let last = performance.now(), longest = 0, running = true;
            channel.port1.onmessage = () => {
              const now = performance.now();
              longest = Math.max(longest, now - last);
              last = now;
              if (running) channel.port2.postMessage(null);
            };
            channel.port2.postMessage(null);
            await work();
            running = false;
            channel.port1.close();
            return longest;
          }

          const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
          // What the machine alone costs the loop: the same measure with no work.
          const idle = [];
          for (let round = 0; round < 13; round++)
            idle.push(await blockedDuring(() => new Promise((resolve) => setTimeout(resolve, 150))));
          const results = { idle: { blocked: median(idle), blockedMax: Math.max(...idle) } };
          for (const [name, text] of [['ascii', ascii], ['typographic', typographic]]) {
            const entry = { docId: 'bench', path: null, title: 'Untitled', updatedAt: 1 };
            const bytes = journalText(entry, text);
            const bare = home + '/bare.json';
            const blocked = [], journalled = [], plain = [], readBack = [], plainRead = [];
            for (let round = 0; round < 13; round++) {
              let t0 = performance.now();
              blocked.push(await blockedDuring(() => store.writeJournal(entry, text)));
              journalled.push(performance.now() - t0);
              t0 = performance.now();
              await window.__quibbet.invoke('write_file_atomic', { path: bare, contents: bytes });
              plain.push(performance.now() - t0);
            }
            for (let round = 0; round < 13; round++) {
              let t0 = performance.now();
              await window.__quibbet.invoke('platform:fs.readTextFile',
                                            { path: journalFile, limit: JOURNAL_READ_LIMIT, noFollow: true, json: true });
              readBack.push(performance.now() - t0);
              t0 = performance.now();
              await window.__quibbet.invoke('platform:fs.readTextFile', { path: journalFile });
              plainRead.push(performance.now() - t0);
            }
            results[name] = { mb: new TextEncoder().encode(bytes).length / 1e6, blocked: median(blocked),
                              blockedMax: Math.max(...blocked), journalled: median(journalled), plain: median(plain),
                              readBack: median(readBack), plainRead: median(plainRead) };
          }
          done(results);
        })().catch((e) => done(String(e)));
        """, "args": [home]}, timeout=310)
    if not isinstance(figures, dict):
        raise SystemExit(f"the benchmark failed: {figures}")
    idle = figures.pop("idle")
    print(f"page idle for 150 ms (the machine's own noise): longest gap median {idle['blocked']:.1f} ms, "
          f"max {idle['blockedMax']:.1f} ms")
    for name, f in figures.items():
        print(f"{name} script, journal {f['mb']:.2f} MB:")
        print(f"  page blocked per journal write: median {f['blocked']:.1f} ms, max {f['blockedMax']:.1f} ms"
              " (goal under 20 ms)")
        print(f"  journal write {f['journalled']:.1f} ms beside the bare atomic write {f['plain']:.1f} ms: "
              f"{f['journalled'] / f['plain']:.2f}x (goal at most 1.2x)")
        print(f"  journal read back {f['readBack']:.1f} ms beside the plain text read {f['plainRead']:.1f} ms: "
              f"{f['readBack'] / f['plainRead']:.2f}x")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
