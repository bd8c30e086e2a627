"""Median round trip of a trivial command through the page bridge of the
real program (run under Xvfb): python3 bench/bridge_roundtrip.py build/quibbet"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quibbet")
home = tempfile.mkdtemp(prefix="quibbet-bench-")
os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
driver = Driver()
session = driver.session(binary)
try:
    session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
    figures = session.execute_async(
        """
        const done = arguments[0];
        (async () => {
          const q = window.__quibbet;
          for (let i = 0; i < 50; i++) await q.invoke('document_holder', { path: '/nonexistent' });
          // The page's clock is coarse (1 ms here), so time batches of
          // sequential calls and take the per-call figure of each batch.
          const times = [];
          for (let b = 0; b < 100; b++) {
            const t0 = performance.now();
            for (let i = 0; i < 20; i++) await q.invoke('document_holder', { path: '/nonexistent' });
            times.push((performance.now() - t0) / 20);
          }
          times.sort((a, b) => a - b);
          done({ median: times[50], p90: times[90], max: times[99] });
        })();
        """
    )
    print("bridge round trip of document_holder, per call in 100 batches of 20 (ms):")
    print(f"  median {figures['median']:.3f}  p90 {figures['p90']:.3f}  max {figures['max']:.3f}")
    print("goal: median under 1 ms")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
