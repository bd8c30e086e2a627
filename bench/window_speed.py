"""The document window's speed in the real program, beside its anchors in the
same WebKitGTK, on the generated 2,000-page script:

    python3 bench/window_speed.py build/quibbet [--rounds 5] [--display :N]
    python3 bench/window_speed.py build/quibbet --pane [--rounds 5]

Two sides take turns in every round, each started from the other's page:
Quibbet's main window navigated to its own page with the script's path (as
the shell opens a window for a path), and the same web view navigated to a
bare CodeMirror page (web/bench/bare-editor: the same @codemirror packages
with the window editor's basic extensions and a line-number gutter, built
from web/node_modules by Vite and served over loopback HTTP, the script
fetched from beside it). The program runs with --automation under its own
Xvfb (or --display), driven by WebKitWebDriver; keys are real X key events
from xdotool.

With --pane only typed keys are measured, on a 200-page volume with its
page project (a sidecar and small page images, web/bench/paneProject.ts:
a box or label for every text and SFX line, so every line pairs), in three
sides that take turns: Quibbet with the source pane open (the caret's line
paired, its box linked), Quibbet with the pane hidden, and the bare page on
the same script.

Start-up launches the program afresh beside build/blank_window (one GTK
window with one web view showing one editable line), in alternation, each
through a launcher that notes the clock just before exec; the figure runs up
to the page's first contentful paint, read from the page's paint timing
(the program's first paint already holds the editor).

Clocks: the page's performance.now() ticks in whole milliseconds here.
  - Open to first paint: the page's clock (0 = navigation start) at the end
    of the first frame that shows the script's text: a rAF callback sees the
    text in the DOM and posts a message, which runs once that frame is
    rendered.
  - A typed key: the page's main thread held by the key: from keydown (a
    capture listener on the window) to the key's last change of the
    editor's DOM (a mutation observer made after the editor's own sees it
    once the editor has handled the key), plus the frame that shows it (from
    its first rAF callback to the first task after its rendering); the wait
    for the frame is left out. Key events come at random phase against the
    clock's ticks, so each reading is the true time's floor or ceiling with
    the right odds: means are unbiased, and medians and p95 are read from
    the whole-millisecond bins by linear interpolation within the bin.
    Beside it, a clock the machine's load stretches less: the CPU time
    (/proc schedstat, in ns) of the web process's main thread during a
    burst, less what as long an idle spell costs, per key. (The other
    threads' CPU, the software GL compositor's above all, swings too much
    while idle to be told apart from a key's.)
  - Blocks (Document Info, the journal write, long tasks): a MessageChannel
    loop runs in the page and notes every gap between its turns; a gap is
    whatever held the page (tasks and rendering) in between.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import STARTUP_TIMEOUT, Driver, Session, WebDriverError  # noqa: E402

TYPED = "and the rain went on all night "
KEY_DELAY_MS = 80
# After the last key: Document Info recounts 250 ms after the last change,
# the journal is written 1.5 s after it.
INFO_WINDOW = (150, 1000)
JOURNAL_WINDOW = (1300, 3000)
LONG_TASK_MS = 50
WATCH_AFTER_PAINT_MS = 5000

# Shared by the page scripts below: the editor view of either page.
VIEW = "const view = document.querySelector('.cm-content')?.cmTile?.root?.view;"

# Watches an open from the new page's first moments: the end of the first
# frame that shows the script, then every block of the page for five
# seconds, and when Document Info first shows figures.
OPEN_WATCH = """
const [watchMs, done] = arguments;
const shown = () => {
  const content = document.querySelector('.cm-content');
  return !!content && document.querySelectorAll('.cm-line').length > 5 && content.textContent.includes('Page 1');
};
const already = shown();
const result = { already, firstPaint: null, blocks: [], infoAt: null };
const nav = performance.getEntriesByType('navigation')[0];
const spin = (until) => new Promise((resolve) => {
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - last >= 2) result.blocks.push([last, now - last]);
    last = now;
    if (now < until) channel.port2.postMessage(null);
    else { channel.port1.close(); resolve(); }
  };
  channel.port2.postMessage(null);
});
// Document Info's figures once they count the whole script (no undercount note).
const infoFrame = () => {
  if (result.infoAt !== null) return;
  if (document.querySelector('.info .figures') && !document.querySelector('.info .note')) result.infoAt = performance.now();
  else requestAnimationFrame(infoFrame);
};
const frame = () => {
  if (!shown()) { requestAnimationFrame(frame); return; }
  const channel = new MessageChannel();
  channel.port1.onmessage = async () => {
    channel.port1.close();
    result.firstPaint = performance.now();
    requestAnimationFrame(infoFrame);
    await spin(result.firstPaint + watchMs);
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    result.dcl = nav ? nav.domContentLoadedEventEnd : null;
    result.fcp = paint ? paint.startTime : null;
    // As JSON text: the driver's own reading of a result has failed now and then.
    done(JSON.stringify(result));
  };
  channel.port2.postMessage(null);
};
requestAnimationFrame(frame);
"""

# Puts the caret at the end of a text line in the middle of the script, or
# at the end of its last line, and gives the editor the focus.
PLACE_CARET = VIEW + """
const [where] = arguments;
const doc = view.state.doc;
let line;
if (where === 'end') {
  line = doc.line(doc.lines);
  while (line.length === 0 && line.number > 1) line = doc.line(line.number - 1);
} else {
  line = doc.lineAt(Math.floor(doc.length / 2));
  while (!/^\\t\\t[A-Za-z ]+: /.test(line.text)) line = doc.line(line.number + 1);
}
view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
view.focus();
return line.to;
"""

# Times every key from now on (see the module's note on clocks). The key's
# own work ends with its last change of the editor's DOM: this observer,
# made after the editor's own, is called after the editor has handled the
# key and updated its DOM.
KEY_WATCH = VIEW + """
const keys = [];
window.__benchKeys = keys;
window.__benchKeyStop?.();
let current = null;
const mark = () => {
  if (current === null) return;
  current.js = performance.now();
  current.changed = view.state.doc.length !== current.length;
};
const observer = new MutationObserver(mark);
observer.observe(view.contentDOM, { subtree: true, childList: true, characterData: true });
const keydown = () => {
  const key = { t0: performance.now(), length: view.state.doc.length, js: null, raf: null, end: null, changed: false };
  keys.push(key);
  current = key;
  requestAnimationFrame(() => {
    key.raf = performance.now();
    // Changes after the key's frame are not the key's.
    if (current === key) current = null;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { key.end = performance.now(); channel.port1.close(); };
    channel.port2.postMessage(null);
  });
};
window.addEventListener('keydown', keydown, { capture: true });
window.addEventListener('input', mark);
window.__benchKeyStop = () => {
  observer.disconnect();
  window.removeEventListener('keydown', keydown, { capture: true });
  window.removeEventListener('input', mark);
};
"""

# Starts noting the page's blocks for `ms` from now; READ_BLOCKS collects them.
START_BLOCKS = """
const [ms] = arguments;
const out = { from: performance.now(), blocks: [], done: false };
window.__benchBlocks = out;
const channel = new MessageChannel();
let last = performance.now();
const until = last + ms;
channel.port1.onmessage = () => {
  const now = performance.now();
  if (now - last >= 2) out.blocks.push([last, now - last]);
  last = now;
  if (now < until) channel.port2.postMessage(null);
  else { channel.port1.close(); out.done = true; }
};
channel.port2.postMessage(null);
"""
READ_BLOCKS = "const b = window.__benchBlocks; return b && b.done ? b : null;"

# The source pane open or hidden through the toolbar's toggle, polled until
# it is so and, when open, its page drawn. The toggle's state is the
# layout's: the pane itself loads after the editor, and a layout restored
# late may flip it, so it is set again until it holds.
SET_PANE = """
const open = %s;
const toggle = document.querySelector("button[aria-label='Toggle source pane']");
if (!toggle) return false;
if ((toggle.getAttribute('aria-pressed') === 'true') !== open) {
  toggle.click();
  return false;
}
const pane = document.querySelector('[data-testid=source-pane]');
if (!open) return !pane;
return !!pane && !!document.querySelector('[data-testid=page-stage] img') && document.querySelectorAll('.texts .text').length > 0;
"""
LINKED = "return document.querySelector('.text.linked, .label.linked')?.dataset.boxId ?? null"

STARTUP_PAINT = """
const selector = %s;
const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
if (!paint || !document.querySelector(selector)) return null;
return { painted: performance.timeOrigin + paint.startTime };
"""


def percentile_ms(samples, p):
    """The p-th percentile of whole-millisecond readings, interpolated within
    the bin [k - 0.5, k + 0.5) that holds it."""
    values = sorted(round(v) for v in samples)
    n = len(values)
    if n == 0:
        return float("nan")
    target = p * n
    below = 0
    for k in sorted(set(values)):
        count = values.count(k)
        if below + count >= target:
            return k - 0.5 + (target - below) / count
        below += count
    return values[-1] + 0.5


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(stat, unit="ms", digits=0):
    if stat is None:
        return "-"
    median, low, high = stat
    return f"{median:.{digits}f} [{low:.{digits}f}-{high:.{digits}f}] {unit}".strip()


class BenchSession(Session):
    """A WebDriver session whose navigations do not wait for the page to load."""

    def __init__(self, driver, binary, page_load="none"):
        self.driver = driver
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "pageLoadStrategy": page_load,
                    "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]},
                }
            }
        }
        self.id = driver.request("POST", "/session", caps, timeout=STARTUP_TIMEOUT)["value"]["sessionId"]

    def navigate_to(self, url):
        """Starts loading `url`; answers once the new document is there."""
        # The page being left is marked, as it may have the same address.
        self.execute("window.__benchLeaving = true;")
        self.call("POST", "/url", {"url": url})
        deadline = time.time() + 60
        while True:
            try:
                if self.execute("return !window.__benchLeaving && location.href") == url:
                    return
            except WebDriverError:
                # Asked while the old page was going away.
                pass
            if time.time() > deadline:
                raise WebDriverError(f"the window did not reach {url}")
            time.sleep(0.005)


def page_cpu_ns(root):
    """CPU time (ns) of the main threads of the web processes below `root`
    (the driver): the page's thread."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    below = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in below and pid not in below:
                below.add(pid)
                grew = True
    total = 0
    for pid in below - {root}:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProc"):
                    continue
            with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


def launcher(folder, binary, stamp):
    """A script that notes the wall clock (ns) in `stamp`, then becomes `binary`."""
    path = os.path.join(folder, "launch-" + os.path.basename(binary) + ".sh")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\ndate +%s%N > "{stamp}"\nexec "{binary}" "$@"\n')
    os.chmod(path, 0o755)
    return path


def start_xvfb():
    read, write = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                               pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return process, ":" + number


def build_pages(folder):
    """The bare page and the script, built by Vite from web/."""
    out = os.path.join(folder, "bare")
    # The config imports the script's writer without an extension, as the type checker wants.
    env = dict(os.environ, VITE_CONFIG_NATIVE_IGNORE_WARNING="true")
    subprocess.run(["npx", "--no-update-notifier", "vite", "build", "--config", "bench/vite.bare-editor.config.ts",
                    "--outDir", out], cwd=os.path.join(ROOT, "web"), env=env, check=True)
    return out


def serve(folder):
    """Serves the folder's files from memory, each answer written at once,
    so the anchor's page and script come as fast as loopback allows."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files["/" + os.path.relpath(path, folder)] = f.read()
    types = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css"}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            body = files.get(path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", types.get(os.path.splitext(path)[1], "text/plain; charset=utf-8"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main_window():
    """The X window of the program's main window, known by its role (the window's label)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
        role = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
        if '"main"' in role:
            return window
    raise WebDriverError("the program's main window is not on screen")


class OpenBench:
    """One program, its main window taking turns between the two pages."""

    def __init__(self, binary, home, bare_url, script):
        self.driver = Driver()
        self.session = BenchSession(self.driver, binary)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__quibbet")
        self.urls = {
            "quibbet": "quibbet://localhost/index.html?path=" + urllib.parse.quote(script, safe=""),
            "bare": bare_url,
        }
        self.journal_folder = os.path.join(home, "data")

    def cpu(self):
        return page_cpu_ns(self.driver.process.pid)

    def stop(self):
        self.session.end()
        self.driver.stop()

    def navigate(self, side):
        """Starts loading the side's page; answers once the new document is there."""
        self.session.navigate_to(self.urls[side])

    def settle(self, quiet_ms=LONG_TASK_MS, timeout=10):
        """Waits until a second passes with no block over `quiet_ms`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            blocks = self.blocks_for(1000)
            if not any(duration > quiet_ms for _, duration in blocks["blocks"]):
                return
        print("  (the page did not settle)", file=sys.stderr)

    def blocks_for(self, ms):
        self.session.execute(START_BLOCKS, ms)
        return self.session.wait_for(READ_BLOCKS, timeout=ms / 1000 + 60)

    def journal_mtime(self):
        newest = 0
        for folder, _, files in os.walk(self.journal_folder):
            if "journal.json" in files:
                newest = max(newest, os.stat(os.path.join(folder, "journal.json")).st_mtime_ns)
        return newest

    def type_burst(self, where, window, linked=False):
        s = self.session
        s.execute(PLACE_CARET, where)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        # What the caret's move set off (a scroll, a recount) is over before the first key.
        self.settle()
        if linked and s.execute(LINKED) is None:
            raise WebDriverError(f"the caret's line ({where}) has no linked box in the source pane")
        s.execute(KEY_WATCH)
        before = self.journal_mtime()
        # The page thread's CPU while idle for a second, then while typing
        # (less what idling for as long would have cost).
        idle_from, idle_cpu = time.monotonic(), self.cpu()
        time.sleep(1)
        typing_from, typing_cpu = time.monotonic(), self.cpu()
        idle_rate = (typing_cpu - idle_cpu) / (typing_from - idle_from)
        subprocess.run(["xdotool", "type", "--delay", str(KEY_DELAY_MS), TYPED], check=True)
        typing_cpu = self.cpu() - typing_cpu - idle_rate * (time.monotonic() - typing_from)
        after_keys = self.blocks_for(JOURNAL_WINDOW[1])
        keys = s.execute("return window.__benchKeys")
        costs = []
        handled = []
        late = 0
        for key in keys:
            if key["end"] is None:
                continue
            js = key["js"] if key["js"] is not None else key["t0"]
            if not key["changed"] or js > key["raf"]:
                late += 1
            handled.append(min(js, key["raf"]) - key["t0"])
            costs.append(handled[-1] + (key["end"] - key["raf"]))
        last = max(key["t0"] for key in keys) if keys else after_keys["from"]

        def block_in(window_ms):
            lo, hi = last + window_ms[0], last + window_ms[1]
            inside = [d for start, d in after_keys["blocks"] if lo <= start <= hi]
            return max(inside) if inside else 0.0

        return {
            "keys": costs,
            "handled": handled,
            "page_cpu_per_key": typing_cpu / 1e6 / len(TYPED),
            "late": late,
            "typed": len(keys),
            "info": block_in(INFO_WINDOW),
            "journal": block_in(JOURNAL_WINDOW),
            "journal_written": self.journal_mtime() > before,
        }

    def run_side(self, side):
        s = self.session
        self.navigate(side)
        opened = json.loads(s.execute_async(OPEN_WATCH, WATCH_AFTER_PAINT_MS))
        paint = opened["firstPaint"]
        after = [(start, d) for start, d in opened["blocks"] if start >= paint]
        long_tasks = [d for _, d in after if d > LONG_TASK_MS]
        result = {
            "open": paint,
            "already": opened["already"],
            "dcl": opened.get("dcl"),
            "fcp": opened.get("fcp"),
            "long_count": len(long_tasks),
            "long_total": sum(long_tasks),
            "long_max": max((d for _, d in after), default=0.0),
        }
        if opened["infoAt"] is not None:
            result["first_info"] = opened["infoAt"] - paint
        self.settle()
        window = main_window()
        for where in ("middle", "end"):
            result[where] = self.type_burst(where, window)
        return result

    def run_pane_side(self, side):
        """Typed keys only: the script shown, the pane as the side wants it."""
        s = self.session
        self.navigate(side)
        s.wait_for("return document.querySelectorAll('.cm-line').length > 5 && "
                   "document.querySelector('.cm-content').textContent.includes('Page 1')", timeout=60)
        if side != "bare":
            # Set again after the page settled, in case the layout changed meanwhile.
            for _ in range(3):
                s.wait_for(SET_PANE % json.dumps(side == "pane"), timeout=30)
                self.settle()
                if s.execute(SET_PANE % json.dumps(side == "pane")):
                    break
            else:
                raise WebDriverError(f"the source pane would not stay {'open' if side == 'pane' else 'hidden'}")
        else:
            self.settle()
        window = main_window()
        return {where: self.type_burst(where, window, linked=side == "pane") for where in ("middle", "end")}


def measure_pane_typing(binary, home, bare_url, script, rounds):
    bench = OpenBench(binary, home, bare_url, script)
    bench.urls["pane"] = bench.urls["hidden"] = bench.urls.pop("quibbet")
    sides = ("pane", "hidden", "bare")
    results = {side: [] for side in sides}
    try:
        for side in ("pane", "bare"):
            bench.navigate(side)
            bench.session.execute_async(OPEN_WATCH, 0)
        for r in range(rounds):
            order = sides[r % 3:] + sides[:r % 3]
            for side in order:
                results[side].append(bench.run_pane_side(side))
                print(f"  round {r + 1} {side}: key mid {percentile_ms(results[side][-1]['middle']['keys'], 0.5):.1f} ms",
                      file=sys.stderr)
    finally:
        bench.stop()
    return results


def report_pane(results, script_size, rounds, load_start):
    rows = []
    sides = ("pane", "hidden", "bare")
    for where, label in (("middle", "mid-document"), ("end", "at the end")):
        figures = (
            ("median", lambda run: percentile_ms(run["keys"], 0.5), 1),
            ("p95", lambda run: percentile_ms(run["keys"], 0.95), 1),
            ("mean", lambda run: statistics.mean(run["keys"]) if run["keys"] else None, 2),
            ("  mean, keydown to its DOM change", lambda run: statistics.mean(run["handled"]) if run["handled"] else None, 2),
            ("  mean, its frame", lambda run: statistics.mean(k - h for k, h in zip(run["keys"], run["handled"]))
             if run["keys"] else None, 2),
            ("CPU of the page's thread", lambda run: run["page_cpu_per_key"], 2),
        )
        for name, figure, digits in figures:
            values = {side: [figure(r[where]) for r in results[side]] for side in sides}
            rows.append((f"a typed key {label}, {name}",
                         *(fmt(spread(values[side]), digits=digits) for side in sides),
                         fmt(ratio_stats(values["pane"], values["hidden"]), "x", 2),
                         fmt(ratio_stats(values["pane"], values["bare"]), "x", 2)))
    info = [r[w]["info"] for r in results["pane"] for w in ("middle", "end")]
    hidden_info = [r[w]["info"] for r in results["hidden"] for w in ("middle", "end")]
    rows.append(("Document Info refresh after a keystroke", fmt(spread(info)), fmt(spread(hidden_info)), "-", "-", "-"))
    print(f"script: 200-page volume with its page project, {script_size / 1e6:.2f} MB; {rounds} rounds, "
          "the sides taking turns; figures: median [min-max] over the rounds")
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in load_start)}")
    width = max(len(r[0]) for r in rows) + 2
    print(f"{'measure':<{width}}{'pane open':>24}{'pane hidden':>24}{'bare page':>24}{'open/hidden':>22}{'open/bare':>22}")
    for label, *cells in rows:
        print(f"{label:<{width}}" + "".join(f"{c:>24}" for c in cells[:3]) + "".join(f"{c:>22}" for c in cells[3:]))
    late = sum(r[w]["late"] for side in sides for r in results[side] for w in ("middle", "end"))
    if late:
        print(f"note: {late} keys changed the document late (after their frame) or not at all")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def measure_open_and_typing(binary, home, bare_url, script, rounds):
    bench = OpenBench(binary, home, bare_url, script)
    results = {"quibbet": [], "bare": []}
    try:
        # One open of each side first, so neither pays the first page load of the engine.
        for side in ("quibbet", "bare"):
            bench.navigate(side)
            bench.session.execute_async(OPEN_WATCH, 0)
        for r in range(rounds):
            order = ("quibbet", "bare") if r % 2 == 0 else ("bare", "quibbet")
            for side in order:
                results[side].append(bench.run_side(side))
                print(f"  round {r + 1} {side}: open {results[side][-1]['open']:.0f} ms", file=sys.stderr)
    finally:
        bench.stop()
    return results


def measure_startup(quibbet, blank, folder, rounds):
    stamp = os.path.join(folder, "exec-stamp")
    launchers = {"quibbet": launcher(folder, quibbet, stamp), "blank": launcher(folder, blank, stamp)}
    selectors = {"quibbet": ".cm-content[contenteditable=true]", "blank": "p[contenteditable=true]"}
    driver = Driver()
    results = {"quibbet": [], "blank": []}
    try:
        for r in range(rounds + 1):
            order = ("quibbet", "blank") if r % 2 == 0 else ("blank", "quibbet")
            for side in order:
                session = BenchSession(driver, launchers[side], page_load="normal")
                try:
                    painted = session.wait_for(STARTUP_PAINT % json.dumps(selectors[side]))
                    with open(stamp) as f:
                        started = int(f.read()) / 1e6
                    # The first launch of each only warms the disk cache.
                    if r > 0:
                        results[side].append(painted["painted"] - started)
                finally:
                    session.end()
                time.sleep(1)
    finally:
        driver.stop()
    return results


def key_stats(runs, where, p):
    return spread([percentile_ms(run[where]["keys"], p) for run in runs])


def ratio_stats(numerators, denominators):
    pairs = [(a, b) for a, b in zip(numerators, denominators) if a is not None and b]
    return spread([a / b for a, b in pairs])


def report(opened, started, script_size, rounds, load_start):
    q, b = opened["quibbet"], opened["bare"]
    rows = []

    def row(label, ours, anchor=None, ratio=None, goal="", digits=0):
        rows.append((label, fmt(ours, digits=digits), fmt(anchor, digits=digits) if anchor is not None else "-",
                     fmt(ratio, "x", 2) if ratio is not None else "-", goal))

    qo, bo = [r["open"] for r in q], [r["open"] for r in b]
    row("open to first paint", spread(qo), spread(bo), ratio_stats(qo, bo), "<= 1.3x and < 350 ms")
    for where, label in (("middle", "mid-document"), ("end", "at the end")):
        for p, name in ((0.5, "median"), (0.95, "p95")):
            ours = [percentile_ms(r[where]["keys"], p) for r in q]
            anchor = [percentile_ms(r[where]["keys"], p) for r in b]
            goal = "<= 1.5x, < 2 ms" if p == 0.5 else "<= 1.5x, < 6 ms"
            row(f"a typed key {label}, {name}", spread(ours), spread(anchor), ratio_stats(ours, anchor), goal, 1)
        ours = [statistics.mean(r[where]["keys"]) for r in q if r[where]["keys"]]
        anchor = [statistics.mean(r[where]["keys"]) for r in b if r[where]["keys"]]
        row(f"a typed key {label}, mean", spread(ours), spread(anchor), ratio_stats(ours, anchor), "", 2)
        ours = [r[where]["page_cpu_per_key"] for r in q]
        anchor = [r[where]["page_cpu_per_key"] for r in b]
        row(f"a typed key {label}, CPU of the page's thread", spread(ours), spread(anchor), ratio_stats(ours, anchor), "", 2)
    info = [r[w]["info"] for r in q for w in ("middle", "end")]
    row("Document Info refresh after a keystroke", spread(info), goal="< 10 ms")
    row("whole Document Info after open (after paint)", spread([r.get("first_info") for r in q]),
        goal="no full parse forced")
    journal = [r[w]["journal"] for r in q for w in ("middle", "end")]
    row("page blocked by one journal write", spread(journal), goal="< 5 ms")
    qs, bs = started["quibbet"], started["blank"]
    row("start-up to an editable window", spread(qs), spread(bs), ratio_stats(qs, bs), "<= 1.15x")
    row("long tasks > 50 ms in 5 s after paint: count", spread([r["long_count"] for r in q]),
        spread([r["long_count"] for r in b]), goal="none", digits=0)
    row("  their total", spread([r["long_total"] for r in q]), spread([r["long_total"] for r in b]))
    row("  the longest block", spread([r["long_max"] for r in q]), spread([r["long_max"] for r in b]),
        goal="<= 50 ms")
    row("open: DOMContentLoaded", spread([r["dcl"] for r in q]), spread([r["dcl"] for r in b]))
    row("open: first contentful paint", spread([r["fcp"] for r in q]), spread([r["fcp"] for r in b]))

    print(f"script: 2,000 pages, {script_size / 1e6:.2f} MB; {rounds} rounds, the sides alternating; "
          "figures: median [min-max] over the rounds")
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in load_start)}")
    width = max(len(r[0]) for r in rows) + 2
    print(f"{'measure':<{width}}{'Quibbet':>26}{'anchor':>26}{'ratio':>24}   goal")
    for label, ours, anchor, ratio, goal in rows:
        print(f"{label:<{width}}{ours:>26}{anchor:>26}{ratio:>24}   {goal}")
    print("anchors: a bare CodeMirror page in the same web view; for start-up, a blank WebKitGTK window")
    notes = []
    if any(r["already"] for r in q + b):
        notes.append("some opens showed the script before the watch began: their figure is an upper bound")
    late = sum(r[w]["late"] for r in q + b for w in ("middle", "end"))
    if late:
        notes.append(f"{late} keys changed the document late (after their frame) or not at all")
    unwritten = sum(not r[w]["journal_written"] for r in q for w in ("middle", "end"))
    if unwritten:
        notes.append(f"{unwritten} bursts found no journal written in the window watched")
    for note in notes:
        print("note:", note)
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "quibbet"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--display", help="an X display to use instead of a fresh Xvfb")
    parser.add_argument("--pane", action="store_true", help="typed keys with the source pane open, hidden and on the bare page")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    blank = os.path.join(os.path.dirname(binary), "blank_window")
    if not os.path.exists(blank):
        sys.exit(f"{blank} is missing: build the target blank_window")

    work = tempfile.mkdtemp(prefix="quibbet-window-bench-")
    xvfb = None
    server = None
    try:
        if args.display:
            os.environ["DISPLAY"] = args.display
        else:
            xvfb, os.environ["DISPLAY"] = start_xvfb()
        home = os.path.join(work, "home")
        os.makedirs(home)
        os.environ.update({
            "HOME": home,
            "LANG": "en_US.UTF-8",
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
        })
        bare = build_pages(work)
        server = serve(bare)
        if args.pane:
            folder = os.path.join(home, "pane")
            shutil.copytree(os.path.join(bare, "pane"), folder)
            script = os.path.join(folder, "volume.quibbet")
            bare_url = f"http://127.0.0.1:{server.server_address[1]}/index.html?script=pane/volume.quibbet"
            load_start = os.getloadavg()
            os.environ["QUIBBET_TEST_ALLOW_FRAMES"] = "1"
            print("typing beside the source pane ...", file=sys.stderr)
            results = measure_pane_typing(binary, home, bare_url, script, args.rounds)
            report_pane(results, os.path.getsize(script), args.rounds, load_start)
            return
        script = os.path.join(home, "volume.quibbet")
        shutil.copy(os.path.join(bare, "volume.quibbet"), script)
        bare_url = f"http://127.0.0.1:{server.server_address[1]}/index.html?script=volume.quibbet"
        load_start = os.getloadavg()

        print("start-up ...", file=sys.stderr)
        os.environ.pop("QUIBBET_TEST_ALLOW_FRAMES", None)
        started = measure_startup(binary, blank, work, args.rounds)
        print("open and typing ...", file=sys.stderr)
        # The main window may then leave the app's pages for the bare page.
        os.environ["QUIBBET_TEST_ALLOW_FRAMES"] = "1"
        opened = measure_open_and_typing(binary, home, bare_url, script, args.rounds)
        report(opened, started, os.path.getsize(script), args.rounds, load_start)
    finally:
        if server:
            server.shutdown()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
