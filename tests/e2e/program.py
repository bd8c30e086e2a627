"""The program as the end-to-end tests start it and take a user's steps in it:
a fresh home folder of its own, the tiny test models, the program under a
WebKitWebDriver of its own, a script opened, a menu item chosen, text typed.
The dialogs it shows are answered through the session (`wait_for_dialog`,
`answer_dialog` in webdriver.py)."""

import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import urllib.parse

from webdriver import STARTUP_TIMEOUT, Driver

HERE = os.path.dirname(os.path.abspath(__file__))
# Started by WebKitWebDriver in place of the program: notes its process id.
LAUNCHER = os.path.join(HERE, "launch-quibbet.sh")
MODELS = os.path.join(HERE, "..", "inference", "models")

# The program under test: `main()` takes it from the command line.
BINARY = None

BRIDGE_READY = "return document.readyState === 'complete' && !!window.__quibbet"
EDITOR_READY = "return !!document.querySelector('.cm-content')"
TITLE = "return document.querySelector('[data-testid=document-title]')?.textContent"

# What the program shows must not follow the machine it runs on: its locale
# (texts of the system's errors, GTK's own buttons), the desktop's theme and
# scale, its file dialogs, an input method between the keys and the window.
MACHINE_SETTINGS = ("LANGUAGE", "GTK_THEME", "GDK_SCALE", "GDK_DPI_SCALE", "GTK_USE_PORTAL", "GTK_IM_MODULE",
                    "XMODIFIERS")


def fresh_home(prefix="quibbet-e2e-", files=None):
    """A new, empty home folder; `files` ({relative path: text}) are written into it."""
    home = tempfile.mkdtemp(prefix=prefix)
    for name, text in (files or {}).items():
        path = os.path.join(home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return home


def add_models(home):
    """A resource folder inside `home` with the tiny test models and the
    program's own PDF library; answers it, for `start_program`."""
    resources = os.path.join(home, "resources")
    os.makedirs(resources)
    os.symlink(os.path.abspath(MODELS), os.path.join(resources, "models"))
    # The resource folder as the test run names it, or as the build left it.
    base = os.environ.get("QUIBBET_RESOURCE_DIR") or os.path.dirname(BINARY)
    for candidate in (os.path.join(base, "resources", "libpdfium.so"), os.path.join(base, "libpdfium.so")):
        if os.path.exists(candidate):
            os.symlink(os.path.abspath(candidate), os.path.join(resources, "libpdfium.so"))
            break
    return resources


def plain_environment():
    """This process's environment in English, without the machine's desktop settings."""
    env = {k: v for k, v in os.environ.items() if k not in MACHINE_SETTINGS and not k.startswith("LC_")}
    env["LANG"] = "en_US.UTF-8"
    return env


def program_environment(home, pidfile="pid", resources=None, extra=None):
    """The environment of a program that lives in `home`: HOME and the XDG
    folders inside it, an English locale, nothing of the machine's desktop."""
    env = plain_environment()
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        # The web processes would otherwise write a shader cache into the
        # home after the test has removed it, leaving it behind.
        "MESA_SHADER_CACHE_DISABLE": "true",
        # GTK's settings (the file chooser's among them) stay in the program:
        # the desktop's never reach it, and it never changes them for the
        # programs of other tests.
        "GSETTINGS_BACKEND": "memory",
        "QUIBBET_E2E_PIDFILE": os.path.join(home, pidfile),
        "QUIBBET_E2E_BINARY": BINARY,
    })
    if resources:
        env["QUIBBET_RESOURCE_DIR"] = resources
    env.update(extra or {})
    return env


def start_program(home, pidfile="pid", resources=None, env=None):
    """Starts the program in `home` under a driver of its own; answers
    (driver, session) once its page has loaded and the bridge is there. The
    launcher notes the program's process id in `pidfile` inside `home`, and
    its output goes to "program.log" there (shown when the start fails)."""
    log = os.path.join(home, "program.log")
    driver = Driver(env=program_environment(home, pidfile, resources, env), log=log)
    try:
        session = driver.session(LAUNCHER)
        session.wait_for(BRIDGE_READY, STARTUP_TIMEOUT)
    except Exception:
        driver.stop()
        with open(log, errors="replace") as f:
            print("The program's output, last lines:", *("  " + line.rstrip("\n") for line in f.readlines()[-40:]),
                  sep="\n", end="", file=sys.stderr)
        raise
    return driver, session


def stop_program(driver, session):
    session.end()
    driver.stop()


# The user's steps in a document window.

def open_script(s, path, theme=None):
    """The window as the shell opens it for a script (its URL names the path);
    answers once the editor shows it. With `theme`, the window opens in it."""
    if theme:
        s.execute("localStorage.setItem('quibbet.theme', arguments[0])", theme)
    s.call("POST", "/url", {"url": "quibbet://localhost/index.html?path=" + urllib.parse.quote(path, safe="")})
    s.wait_for(BRIDGE_READY + " && !!document.querySelector('.cm-content')")
    s.wait_for(f"{TITLE} === {os.path.basename(path)!r}")


def menu(s, item_id):
    """A menu choice, delivered to the page the way the shell delivers it,
    once the window listens for menu choices (the listener is installed
    after the editor appears; a choice sent before it would be lost)."""
    s.wait_for(f"return window.__quibbet.__emit('menu-action', {json.dumps(item_id)}) > 0")


def answer_when_shown(s, **answer):
    """Answers the dialog the last step brings up, once it is on screen:
    answer_when_shown(s, path=p) chooses p, (s, button="OK") presses OK."""
    s.wait_for_dialog()
    s.answer_dialog(**answer)


def type_text(s, text):
    """Text typed into the editor at its cursor."""
    s.execute("""
        const content = document.querySelector('.cm-content');
        content.focus();
        document.execCommand('insertText', false, arguments[0]);
    """, text)


def editor_text(s):
    return s.execute("return [...document.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n')")


def title(s):
    return s.execute(TITLE)



def open_camera_import(s, script):
    """Opens `script` and its camera import dialog, as a user does; answers
    the capture URL the dialog shows, or nothing on a machine without a LAN
    address (the dialog shows its error)."""
    open_script(s, script)
    s.click("button[aria-label='Toggle source pane']")
    s.wait_for(f"return !!{testid('source-empty')}")
    s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith(arguments[0]))"
              ".click()", "Camera Import…")
    s.wait_for("return document.body.textContent.includes('Waiting for the first page…')"
               " || !!document.querySelector('[data-testid=camera-dialog] .error')")
    if s.execute("return !!document.querySelector('[data-testid=camera-dialog] .error')"):
        return None
    return s.execute("return document.querySelector('[data-testid=camera-dialog] .url').textContent")


def kill_program(pidfile):
    """Kills the program whose process id the launcher noted in `pidfile`, as a crash would end it."""
    try:
        with open(pidfile) as f:
            os.kill(int(f.read()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def process_alive(pid):
    """Whether the process runs (a zombie waiting for its parent has ended)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def cpu_seconds(pid):
    """The user and system time of the process, all its threads together; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        here = todo.pop()
        out.append(here)
        todo.extend(children.get(here, []))
    return out


def tree_cpu_seconds(pid):
    """The user and system time of the process and every process below it, all threads together."""
    return sum(cpu_seconds(p) or 0 for p in descendants(pid))


def idle_cpu(pid, start, measure=cpu_seconds):
    """The CPU time `measure` gives since `start`, once the program is idle
    again (under 50 ms in a second), at most two minutes on."""
    for _ in range(120):
        before = measure(pid)
        time.sleep(1)
        if measure(pid) - before < 0.05:
            break
    return measure(pid) - start


def page_image_url(path, query=""):
    """The page-image scheme's address of a page file, with its query ("?info", "?reduce=N")."""
    return "quibbet-asset://localhost/" + urllib.parse.quote(path, safe="") + query


def resident_bytes(pid_file, key="VmRSS"):
    """The resident memory of the program whose pid the file holds (VmHWM: the most it has had)."""
    with open(pid_file) as f:
        pid = int(f.read())
    with open(f"/proc/{pid}/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
    return kib * 1024


def testid(name):
    """The page's element of that test id, as a script expression."""
    return f"document.querySelector('[data-testid={name}]')"


class ProgramTest(unittest.TestCase):
    """Each test starts the program afresh in a home of its own (`self.home`,
    filled by `prepare_home` before the start) and begins once its page is up
    (`self.driver`, `self.s`). With `models` the program has the tiny test
    models; `env` adds to its environment; `editor` waits for the editor too."""

    models = False
    env = None
    editor = False
    home_prefix = "quibbet-e2e-"

    def prepare_home(self):
        pass

    def setUp(self):
        self.home = fresh_home(self.home_prefix)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        resources = add_models(self.home) if self.models else None
        self.prepare_home()
        self.driver, self.s = start_program(self.home, resources=resources, env=self.env)
        # Cleanups run last first: the session ends before its driver stops.
        self.addCleanup(stop_program, self.driver, self.s)
        if self.editor:
            self.s.wait_for(EDITOR_READY)


class EditorWindowTest(ProgramTest):
    """Begins once the main window's editor is there."""

    editor = True


class Program:
    """The program started in a fresh home of its own, until `stop`."""

    def __init__(self, env=None, files=None):
        self.home = fresh_home(files=files)
        try:
            self.driver, self.session = start_program(self.home, env=env)
        except Exception:
            shutil.rmtree(self.home, ignore_errors=True)
            raise

    def resident_bytes(self, key="VmRSS"):
        """The program's resident memory, from the system's own count."""
        return resident_bytes(os.path.join(self.home, "pid"), key)

    def peak_resident_bytes(self):
        """The most resident memory the program has had so far."""
        return self.resident_bytes("VmHWM")

    def stop(self):
        stop_program(self.driver, self.session)
        shutil.rmtree(self.home, ignore_errors=True)


class SharedProgramTest(unittest.TestCase):
    """The tests of a class share one program (`cls.program`, its session
    `cls.s` and home `cls.home`), started once for the class with the
    extra environment `env`."""

    env = None

    @classmethod
    def setUpClass(cls):
        cls.program = Program(cls.env)
        cls.s = cls.program.session
        cls.home = cls.program.home

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()


def take_binary():
    """Takes the program off the command line (its first argument)."""
    global BINARY
    if len(sys.argv) < 2:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} <quibbet binary>")
    BINARY = os.path.abspath(sys.argv.pop(1))


def main(verbosity=1):
    """Runs the module's tests on the program named on the command line."""
    take_binary()
    unittest.main(verbosity=verbosity)
