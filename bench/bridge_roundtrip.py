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
          const call = () => q.invoke('document_holder', { path: '/nonexistent' });
          for (let i = 0; i < 50; i++) await call();
          // The page's clock moves in 1 ms steps: each batch is made long
          // enough (at least 200 steps) that a step is under 0.5 % of it,
          // and the per-call figure of each batch is taken.
          let size = 20;
          for (;;) {
            const t0 = performance.now();
            for (let i = 0; i < size; i++) await call();
            if (performance.now() - t0 >= 200) break;
            size *= 2;
          }
          const times = [];
          for (let b = 0; b < 21; b++) {
            const t0 = performance.now();
            for (let i = 0; i < size; i++) await call();
            times.push((performance.now() - t0) / size);
          }
          times.sort((a, b) => a - b);
          done({ size, median: times[10], p90: times[18], max: times[20] });
        })();
        """
    )
    print(f"bridge round trip of document_holder, per call in 21 batches of {figures['size']} (ms):")
    print(f"  median {figures['median']:.3f}  p90 {figures['p90']:.3f}  max {figures['max']:.3f}")
    print("goal: median under 1 ms")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
