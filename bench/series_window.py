"""The series window under load in the real program (run under Xvfb):
python3 bench/series_window.py build/quibbet [rounds]

Two series side by side, in alternation, in one program:
- large: a series file of 60,000 terms and a volume whose one text line
  holds a block of about 200,000 characters;
- anchor: a series file of 10 terms and a volume of the same text as
  ordinary lines of about 60 characters.
Figures: opening the window (navigation to the first frame that shows the
indexed volume count and the term list), and one letter typed into the
search (the input event to the first frame after the hit count shows; both
searches stop at the cap of 5,000 hits), and a term's rendering saved (the
change of the field to the first frame that shows it in the term list, the
series file written meanwhile). Each figure is the page's own
clock; the load average is printed with them."""

import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver  # noqa: E402

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quibbet")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
home = tempfile.mkdtemp(prefix="quibbet-bench-")
os.environ["HOME"] = home
os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")

WORDS = "tanuki sakura ramen kaiju shadow ninja dragon blossom lantern".split()
LINES = [" ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(8)) for i in range(3300)]


def series(folder, terms, volume):
    os.makedirs(folder)
    body = {"version": 1, "name": os.path.basename(folder), "completions": {"origins": [], "styles": []},
            "terms": [{"id": f"t{i}", "source": f"語{i}", "reading": "", "rendering": f"term {i}", "notes": "",
                       "status": "tentative"} for i in range(terms)]}
    with open(os.path.join(folder, "series.quibbet-series"), "w", encoding="utf-8") as f:
        json.dump(body, f, ensure_ascii=False, indent=2)
    with open(os.path.join(folder, "vol.quibbet"), "w", encoding="utf-8") as f:
        f.write(volume)
    return os.path.join(folder, "series.quibbet-series")


large = series(os.path.join(home, "Large"), 60000, "# 1\n- 1\n\tAmy:===\n" + "\n".join(LINES) + "\n===\n")
anchor = series(os.path.join(home, "Anchor"), 10, "# 1\n- 1\n" + "".join(f"\tAmy: {line}\n" for line in LINES))

OPENED = """
const done = arguments[0];
const shown = () => /indexed/.test(document.querySelector('[data-testid=volume-count]')?.textContent ?? '')
  && !!document.querySelector('.terms .row');
const tick = () => shown() ? requestAnimationFrame(() => done(performance.now())) : requestAnimationFrame(tick);
tick();
"""

TYPED = """
const done = arguments[0];
const input = document.querySelector('input[aria-label="Search query"]');
const t0 = performance.now();
input.value = 'a';
input.dispatchEvent(new Event('input', { bubbles: true }));
const tick = () => document.querySelector('[data-testid=hit-count]')
  ? requestAnimationFrame(() => done({ ms: performance.now() - t0, count: document.querySelector('[data-testid=hit-count]').textContent }))
  : requestAnimationFrame(tick);
tick();
"""

SAVED = """
const [text, done] = arguments;
const row = document.querySelector('.terms .row');
row.click();
requestAnimationFrame(() => {
  const field = [...document.querySelectorAll('.form label')].find((l) => l.textContent.startsWith('Rendering')).querySelector('input');
  const t0 = performance.now();
  field.value = text;
  field.dispatchEvent(new Event('change', { bubbles: true }));
  const tick = () => document.querySelector('.terms .row .rendering')?.textContent === '→ ' + text
    ? requestAnimationFrame(() => done(performance.now() - t0))
    : requestAnimationFrame(tick);
  tick();
});
"""


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


driver = Driver()
session = driver.session(binary)
try:
    session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
    figures = {name: {"open": [], "type": [], "save": []} for name in ("anchor", "large")}
    counts = {}
    for r in range(rounds):
        for name, path in (("anchor", anchor), ("large", large)) if r % 2 == 0 else (("large", large), ("anchor", anchor)):
            session.call("POST", "/url", {"url": "quibbet://localhost/index.html"})
            session.wait_for("return document.readyState === 'complete' && !!document.querySelector('.cm-content')")
            time.sleep(0.5)
            session.call("POST", "/url", {"url": "quibbet://localhost/index.html?series=" + urllib.parse.quote(path, safe="")})
            figures[name]["open"].append(session.execute_async(OPENED))
            time.sleep(0.3)
            typed = session.execute_async(TYPED)
            figures[name]["type"].append(typed["ms"])
            counts[name] = typed["count"]
            figures[name]["save"].append(session.execute_async(SAVED, f"saved {r}"))
    load = os.getloadavg()
    print(f"series window, {rounds} rounds in alternation (ms; median, min-max); load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for what, label in (("open", "open to the indexed term list"), ("type", "one letter typed to the hit count shown"),
                        ("save", "a term's rendering saved to the term list showing it")):
        for name in ("anchor", "large"):
            values = figures[name][what]
            extra = f" ({counts[name]})" if what == "type" else ""
            print(f"  {label}, {name}{extra}: {median(values):.0f}, {min(values):.0f}-{max(values):.0f}")
        print(f"    large / anchor: {median(figures['large'][what]) / median(figures['anchor'][what]):.2f}")
finally:
    session.end()
    driver.stop()
    shutil.rmtree(home, ignore_errors=True)
