"""The background parse of the generated 2,000-page script in the real
program, beside other builds of it, under an Xvfb of its own:

    python3 bench/background_parse.py build/quibbet OTHER/build/quibbet [...] [--rounds 7] [--display :N]

Every build runs as a program of its own (--automation, driven through
WebKitWebDriver, each in a fresh home); in every round each one's main
window is navigated to its own page with the script's path (as the shell
opens a window for a path), the builds taking turns in an order that
rotates from round to round. The script is web/bench's volume of
bench/window_speed.py.

Clocks are the page's (performance.now(), in whole milliseconds here):
  - first paint: the end of the first frame that shows the script's text
    (as in bench/window_speed.py), from the navigation's start;
  - whole parse: from that first paint to the transaction after which the
    editor's syntax tree covers the whole script (the editor view's
    dispatches are watched from the moment the view is there, and every
    frame besides);
  - Document Info: from that first paint to the first frame that shows its
    figures of the whole script (no undercount note);
  - blocks: in a second open in the same round, a MessageChannel loop notes
    every gap between its turns (whatever held the page: tasks and
    rendering) from the first paint to the end of the parse; the longest
    one, and how many were over 16 ms (a frame at 60 Hz). The loop keeps the
    page busy, so this open's clocks are not used for the figures above.
Figures: median [min-max] over the rounds, and the load average at the start
and the end.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from webdriver import Driver, WebDriverError  # noqa: E402
from window_speed import BenchSession, build_pages, fmt, spread, start_xvfb  # noqa: E402

WATCH_LIMIT_MS = 300_000
FRAME_MS = 16

WATCH = """
const [spin, limit, done] = arguments;
const result = { already: false, firstPaint: null, parsed: null, infoAt: null, blocks: [] };
const viewOf = () => {
  const content = document.querySelector('.cm-content');
  return content ? (content.cmTile?.root?.view ?? content.cmView?.view ?? null) : null;
};
// The editor's syntax tree, as the language's state field keeps it.
const treeLength = (state) => {
  for (const value of state.values) {
    if (value && typeof value === 'object' && value.context && typeof value.context.treeLen === 'number' && value.tree)
      return value.tree.length;
  }
  return -1;
};
let view = null;
const check = () => {
  if (result.parsed !== null || view === null) return;
  const state = view.state;
  if (state.doc.length > 1000 && treeLength(state) >= state.doc.length) result.parsed = performance.now();
};
const attach = () => {
  if (view !== null) return true;
  view = viewOf();
  if (view === null) return false;
  const dispatch = view.dispatch;
  view.dispatch = (...args) => {
    const out = dispatch.apply(view, args);
    check();
    return out;
  };
  check();
  return true;
};
if (!attach()) {
  const observer = new MutationObserver(() => { if (attach()) observer.disconnect(); });
  observer.observe(document, { subtree: true, childList: true });
}
const shown = () => {
  const content = document.querySelector('.cm-content');
  return !!content && document.querySelectorAll('.cm-line').length > 5 && content.textContent.includes('Page 1');
};
result.already = shown();
const finish = () => done(JSON.stringify(result));
const over = () => result.parsed !== null && result.infoAt !== null;
const spinUntilOver = () => {
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - last >= 2 && result.parsed === null) result.blocks.push(now - last);
    last = now;
    if (!over() && now < limit) channel.port2.postMessage(null);
    else channel.port1.close();
  };
  channel.port2.postMessage(null);
};
const watch = () => {
  attach();
  check();
  if (result.infoAt === null && document.querySelector('.info .figures') && !document.querySelector('.info .note'))
    result.infoAt = performance.now();
  if (over() || performance.now() > limit) finish();
  else requestAnimationFrame(watch);
};
const frame = () => {
  if (!shown()) { requestAnimationFrame(frame); return; }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    result.firstPaint = performance.now();
    if (spin) spinUntilOver();
    requestAnimationFrame(watch);
  };
  channel.port2.postMessage(null);
};
requestAnimationFrame(frame);
"""


class Side:
    """One build: its own program, driver and home."""

    def __init__(self, binary, home, volume):
        os.makedirs(home)
        # The program opens files under its home only.
        script = os.path.join(home, "volume.quibbet")
        shutil.copy(volume, script)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.driver = Driver(env=env)
        self.session = BenchSession(self.driver, binary)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
        self.session.call("POST", "/timeouts", {"script": WATCH_LIMIT_MS + 60_000})
        self.url = "quibbet://localhost/index.html?path=" + urllib.parse.quote(script, safe="")

    def stop(self):
        self.session.end()
        self.driver.stop()

    def open(self, spin):
        self.session.navigate_to(self.url)
        body = {"script": WATCH, "args": [spin, WATCH_LIMIT_MS]}
        result = json.loads(self.session.call("POST", "/execute/async", body, timeout=WATCH_LIMIT_MS / 1000 + 120))
        if result["parsed"] is None or result["infoAt"] is None:
            raise WebDriverError(f"the parse or Document Info did not end within {WATCH_LIMIT_MS} ms: {result}")
        return result

    def settle(self):
        # What the last open left (its journal's timer, a late count) is over.
        time.sleep(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--display", help="an X display to use instead of a fresh Xvfb")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    names = []
    for binary in binaries:
        name = os.path.relpath(binary, ROOT) if binary.startswith(ROOT + os.sep) else binary
        names.append(name if name not in names else f"{name} ({len(names) + 1})")

    work = tempfile.mkdtemp(prefix="quibbet-parse-bench-")
    xvfb = None
    sides = []
    try:
        if args.display:
            os.environ["DISPLAY"] = args.display
        else:
            xvfb, os.environ["DISPLAY"] = start_xvfb()
        os.environ["LANG"] = "en_US.UTF-8"
        pages = build_pages(work)
        script = os.path.join(pages, "volume.quibbet")
        script_size = os.path.getsize(script)
        load_start = os.getloadavg()
        sides = [Side(binary, os.path.join(work, f"home-{i}"), script) for i, binary in enumerate(binaries)]
        # One open of each first, so none pays the engine's first page load.
        for side in sides:
            side.open(False)
        results = {name: [] for name in names}
        for r in range(args.rounds):
            order = list(range(len(sides)))
            order = order[r % len(order):] + order[:r % len(order)]
            for i in order:
                side, name = sides[i], names[i]
                side.settle()
                clean = side.open(False)
                side.settle()
                spun = side.open(True)
                paint = clean["firstPaint"]
                blocks = spun["blocks"]
                results[name].append({
                    "open": paint,
                    "parse": clean["parsed"] - paint,
                    "info": clean["infoAt"] - paint,
                    "longest": max(blocks, default=0.0),
                    "over_frame": sum(1 for b in blocks if b > FRAME_MS),
                    "already": clean["already"] or spun["already"],
                })
                print(f"  round {r + 1} {name}: parse {clean['parsed'] - paint:.0f} ms, Document Info "
                      f"{clean['infoAt'] - paint:.0f} ms, longest block {max(blocks, default=0.0):.0f} ms, "
                      f"load {os.getloadavg()[0]:.2f}", file=sys.stderr)
    finally:
        for side in sides:
            try:
                side.stop()
            except Exception:  # noqa: BLE001 - the next side still stops
                pass
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    rows = (
        ("open to first paint", "open", "ms"),
        ("whole parse, after first paint", "parse", "ms"),
        ("Document Info's first figures, after first paint", "info", "ms"),
        ("longest block of the page during the parse", "longest", "ms"),
        (f"blocks over {FRAME_MS} ms during the parse", "over_frame", ""),
    )
    print(f"script: 2,000 pages, {script_size / 1e6:.2f} MB; {args.rounds} rounds, the builds taking turns; "
          "figures: median [min-max] over the rounds")
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in load_start)}")
    width = max(len(label) for label, _, _ in rows) + 2
    print(f"{'measure':<{width}}" + "".join(f"{name:>30}" for name in names))
    for label, key, unit in rows:
        print(f"{label:<{width}}" + "".join(f"{fmt(spread([run[key] for run in results[name]]), unit):>30}" for name in names))
    if len(names) > 1:
        first = names[0]
        for name in names[1:]:
            for label, key, _ in rows[1:3]:
                ratios = [a[key] / b[key] for a, b in zip(results[first], results[name]) if b[key]]
                print(f"{label}: {first} / {name} = {fmt(spread(ratios), 'x', 2)}")
    if any(run["already"] for runs in results.values() for run in runs):
        print("note: some opens showed the script before the watch began: their first paint is an upper bound")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
