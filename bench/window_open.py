"""Open to first paint of a 2,000-page script in the real program (run under
Xvfb after `npm run bench:window` in web/ has built the script writer):
python3 bench/window_open.py build/quibbet

The main window is navigated to the script's URL, as the shell opens a
window for a path; the figure is the page's clock (which starts with the
navigation) at the first animation frame that shows the opened script.
Two kinds of runs, in alternation: straight after the same script was
opened (that page is torn down meanwhile: its journal written, its editor
let go) and from an empty window that has been idle for a while."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver  # noqa: E402

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quibbet")
home = tempfile.mkdtemp(prefix="quibbet-bench-")
os.environ["HOME"] = home
os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
script = os.path.join(home, "volume.quibbet")
subprocess.run(["node", os.path.join(ROOT, "web", "bench", "dist-window", "window-bench.mjs"), "--write-script", script], check=True)

WAIT = """
const [name, done] = arguments;
const shown = () => document.querySelector('[data-testid=document-title]')?.textContent === name
  && document.querySelectorAll('.cm-line').length > 1;
const already = shown();
const tick = () => shown() ? requestAnimationFrame(() => done({ ms: performance.now(), already })) : requestAnimationFrame(tick);
tick();
"""

driver = Driver()
session = driver.session(binary)
try:
    session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
    url = "quibbet://localhost/index.html?path=" + urllib.parse.quote(script, safe="")
    empty = "quibbet://localhost/index.html"
    runs = {"from an idle empty window": [], "after the script": []}
    for i in range(10):
        kind = "from an idle empty window" if i % 2 == 0 else "after the script"
        if kind == "from an idle empty window":
            session.call("POST", "/url", {"url": empty})
            time.sleep(2.5)
        session.call("POST", "/url", {"url": url})
        runs[kind].append(session.execute_async(WAIT, "volume.quibbet"))
        time.sleep(0.5)
    size = os.path.getsize(script) / 1e6
    for kind, results in runs.items():
        figures = sorted(r["ms"] for r in results)
        note = " (the script was shown before the measuring began: an upper bound)" if any(r["already"] for r in results) else ""
        print(f"open to first paint of a {size:.2f} MB script {kind}, {len(figures)} runs (ms): median {figures[2]:.0f}, "
              f"min {figures[0]:.0f}, max {figures[-1]:.0f}{note}  (goal < 400 ms)")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
