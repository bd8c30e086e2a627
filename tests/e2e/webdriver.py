"""A small WebDriver client over plain HTTP, enough to drive Quibbet
through WebKitWebDriver: sessions, scripts, elements and windows."""

import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


# Starting the program (the driver, the web process, the first page) takes a
# few seconds on an idle machine and far longer on a busy one.
STARTUP_TIMEOUT = 180
# How long a test waits for a state it expects by default: generous, since
# a passing test never waits it out.
WAIT_TIMEOUT = 60

# WebDriver's codes of some keys.
CTRL = "\ue009"
END = "\ue010"
ESCAPE = "\ue00c"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Starts WebKitWebDriver on a free loopback port; the programs it starts
    get its environment `env` (by default the test's own). Their output and
    the driver's go to the file `log` (by default nowhere)."""

    def __init__(self, driver_binary="WebKitWebDriver", env=None, log=None):
        deadline = time.time() + STARTUP_TIMEOUT
        while True:
            output = open(log, "ab") if log else subprocess.DEVNULL
            self.port = free_port()
            self.base = f"http://127.0.0.1:{self.port}"
            self.process = subprocess.Popen(
                [driver_binary, f"--port={self.port}", "--host=127.0.0.1"],
                stdout=output,
                stderr=output,
                env=env,
            )
            if log:
                output.close()
            if self._answers(deadline):
                return
            # Another test took the port between the look and the start: this
            # driver has ended, and what answered there (if anything) was not it.
            self.stop()
            if time.time() > deadline:
                raise WebDriverError("WebKitWebDriver did not start")

    def _answers(self, deadline):
        """Whether this driver answers on its port (False once it has ended)."""
        while self.process.poll() is None:
            try:
                self.request("GET", "/status")
                # A driver that could not take the port ends at once.
                time.sleep(0.2)
                return self.process.poll() is None
            except (OSError, WebDriverError):
                if time.time() > deadline:
                    return False
                time.sleep(0.1)
        return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def session(self, binary, args=(), env=None):
        return Session(self, binary, list(args))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}
                }
            }
        }
        self.id = driver.request("POST", "/session", caps, timeout=STARTUP_TIMEOUT)["value"]["sessionId"]

    def _path(self, suffix):
        return f"/session/{self.id}{suffix}"

    def call(self, method, suffix, body=None, timeout=60):
        return self.driver.request(method, self._path(suffix), body, timeout)["value"]

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with a callback as its last argument."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls a back-end command; returns ("ok", value) or ("err", value)."""
        return self.execute_async(
            """
            const [name, args, done] = arguments;
            window.__quibbet.invoke(name, args).then(
              (value) => done(['ok', value]),
              (error) => done(['err', error]));
            """,
            name,
            args or {},
        )

    def start_invoke(self, name, args=None):
        """Starts a command or service call without waiting for it (one that
        shows a dialog answers only once the dialog is answered); returns a
        key for `result_of`."""
        return self.execute(
            """
            const [name, args] = arguments;
            const results = (window.__e2eResults = window.__e2eResults || {});
            const key = String(Object.keys(results).length + 1);
            results[key] = null;
            window.__quibbet.invoke(name, args).then(
              (value) => { results[key] = ['ok', value]; },
              (error) => { results[key] = ['err', error]; });
            return key;
            """,
            name,
            args or {},
        )

    def result_of(self, key, timeout=WAIT_TIMEOUT):
        """The ("ok", value) or ("err", value) of a call begun with `start_invoke`."""
        return self.wait_for(f"return window.__e2eResults[{json.dumps(key)}];", timeout)

    # Native dialogs. With --automation the program offers two test-only
    # services that see the GTK dialogs really on screen:
    #   "platform:automation.dialogs"       the shown dialogs, oldest first, each
    #       {kind: "message"|"open"|"folder"|"save", title, ...}; a message
    #       dialog also has message, detail and buttons
    #   "platform:automation.answerDialog"  {answer: {...}} answers the newest:
    #       {button: label} presses a message dialog's button, {path: p} chooses
    #       p in a file dialog (the save dialog then adds the filter's extension
    #       and asks before replacing, as for a user), {} dismisses or cancels.
    # Real keys reach a dialog through the X server (`dialog_keys`).

    def shown_dialogs(self):
        status, value = self.invoke("platform:automation.dialogs")
        if status != "ok":
            raise WebDriverError(f"cannot list the dialogs: {value}")
        return value

    def wait_for_dialog(self, count=1, timeout=WAIT_TIMEOUT):
        """The shown dialogs once at least `count` are on screen."""
        deadline = time.time() + timeout
        while True:
            dialogs = self.shown_dialogs()
            if len(dialogs) >= count:
                return dialogs
            if time.time() > deadline:
                raise WebDriverError("timed out waiting for a dialog")
            time.sleep(0.1)

    def answer_dialog(self, **answer):
        """answer_dialog(button="Save"), answer_dialog(path=...), answer_dialog()."""
        status, value = self.invoke("platform:automation.answerDialog", {"answer": answer})
        if status != "ok":
            raise WebDriverError(f"cannot answer the dialog: {value}")

    def wait_for(self, script, timeout=WAIT_TIMEOUT):
        deadline = time.time() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.time() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def find_text(self, css):
        element = self.call("POST", "/element", {"using": "css selector", "value": css})
        key = next(iter(element))
        return self.call("GET", f"/element/{element[key]}/text")

    def click(self, css):
        """Clicks the element as a user would (real pointer events)."""
        element = self.call("POST", "/element", {"using": "css selector", "value": css})
        key = next(iter(element))
        return self.call("POST", f"/element/{element[key]}/click", {})

    def element(self, css):
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        return found[next(iter(found))]

    def send_keys(self, css, text):
        """Types into the element as a user would (it takes the focus first)."""
        return self.call("POST", f"/element/{self.element(css)}/value", {"text": text})

    def perform(self, actions):
        """Runs W3C input actions (pointer and key sources), then releases them."""
        self.call("POST", "/actions", {"actions": actions})
        self.call("DELETE", "/actions")

    def press(self, *chord):
        """Presses the keys together on the focused element (press(CTRL, END)),
        then releases them in reverse order."""
        down = [{"type": "keyDown", "value": k} for k in chord]
        up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.perform([{"type": "key", "id": "keyboard", "actions": down + up}])

    def completion_offers(self, name):
        return self.execute("return [...document.querySelectorAll('.cm-tooltip-autocomplete li')]"
                            ".some((li) => li.textContent.includes(arguments[0]))", name)

    def type_name_then(self, name, rest, css=".cm-content"):
        """Types an Origin name at the editor's cursor, waits for the completion
        list that offers it and closes it with Escape, then types `rest`. Typed
        straight on, the outcome would hang on timing: ":" over an open list
        accepts the name and goes on with ": " of its own."""
        self.send_keys(css, name)
        deadline = time.time() + WAIT_TIMEOUT
        while not self.completion_offers(name):
            if time.time() > deadline:
                raise WebDriverError(f"no completion list offered {name}")
            time.sleep(0.1)
        self.press(ESCAPE)
        self.wait_for("return !document.querySelector('.cm-tooltip-autocomplete')")
        self.send_keys(css, rest)

    def drag(self, css, dx, dy=0, steps=5):
        """Presses the pointer in the middle of the element, moves it by (dx, dy), releases."""
        origin = {"element-6066-11e4-a52e-4f735466cecf": self.element(css)}
        moves = [{"type": "pointerMove", "origin": origin, "x": 0, "y": 0}, {"type": "pointerDown", "button": 0}]
        for i in range(1, steps + 1):
            moves.append({"type": "pointerMove", "origin": "pointer", "duration": 20,
                          "x": round(dx / steps), "y": round(dy / steps)})
        moves.append({"type": "pointerUp", "button": 0})
        self.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": moves}])

    def window_handles(self):
        return self.call("GET", "/window/handles")

    def current_window(self):
        return self.call("GET", "/window")

    def switch_to_window(self, handle):
        """Sends the next commands to that window; waits for its bridge."""
        self.call("POST", "/window", {"handle": handle})
        self.wait_for("return document.readyState === 'complete' && !!window.__quibbet")

    def screenshot(self, path):
        import base64

        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def close_window(self):
        try:
            return self.call("DELETE", "/window", timeout=20)
        except WebDriverError:
            return None

    def end(self):
        try:
            self.driver.request("DELETE", self._path(""), timeout=20)
        except (OSError, WebDriverError):
            pass


def dialog_keys(title, *keys, text=None):
    """Types into the dialog window titled `title` through the X server, as a
    user would: first `text` (if any), then each key ("Return", "Tab",
    "ctrl+a"). There is no window manager under Xvfb, so the dialog is given
    the focus first."""
    deadline = time.time() + WAIT_TIMEOUT
    while True:
        # Only a mapped window takes keys: under load the dialog can exist a
        # while before it is shown, and keys sent then are lost.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True)
        windows = found.stdout.split()
        if windows:
            break
        if time.time() > deadline:
            raise WebDriverError(f"no window titled {title}")
        time.sleep(0.1)
    window = windows[-1]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    # Let the dialog settle (its own focus handling and first fill) first.
    time.sleep(0.3)
    if text is not None:
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        # A file chooser checks a typed name before its default button
        # takes Return (asynchronously): a key sent at once can be ignored.
        time.sleep(0.5)
    for key in keys:
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
