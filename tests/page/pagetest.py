"""Page tests: the page of src/ in the application's own web view, driven through
WebKitWebDriver on a private Xvfb desktop (tests/e2e's Desktop and Driver).

One application start fixes the page's language tag, time zone and appearance:

    app = ScriptedApp("bridge", lang="de-AT", tz="Europe/Berlin", dark=True)
    app.fake.on("list_disks", [...])      # the scripted fake backend (fake.py)
    app.page.start()                      # empty local storage, fresh page
    app.page.eval("document.title")
    app.close()

    SimApp("demo")                        # the variant inside sim/run: real dispatcher, scripted services
    SimApp("demo", real_services=True)    # the application itself inside sim/run

PageTestCase shares one start among the test classes of a module and gives each
test a clean script; see README.md.
"""
import base64
import contextlib
import datetime
import fcntl
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "sim"))
from desktop import Desktop  # noqa: E402
from webdriver import WAIT, Driver, ScriptError, WebDriverError  # noqa: E402,F401
from fake import FakeBackend, masked  # noqa: E402,F401
import simlib  # noqa: E402

BUILD = Path(os.environ.get("QUELMOR_BUILD_DIR", REPO / "build"))
PAGE_BINARY = Path(os.environ.get("QUELMOR_PAGE_BINARY", BUILD / "bin" / "quelmor-to-usb-page"))
APP_BINARY = Path(os.environ.get("QUELMOR_APP_BINARY", BUILD / "bin" / "quelmor-to-usb"))
SIM_APP = HERE / "sim_app.py"
LOGS = BUILD / "page-tests" / "logs"
SCREENSHOTS = BUILD / "page-screenshots"

APP_ORIGIN = "quelmor://localhost"
MAIN_PAGE = f"{APP_ORIGIN}/index.html"
DOCUMENTS = "pagetest://documents"
# The fake clock's time at a page start unless the test names another.
DEFAULT_NOW = datetime.datetime(2025, 6, 2, 8, 30, tzinfo=datetime.timezone.utc)


def epoch_ms(moment):
    if isinstance(moment, datetime.datetime):
        return int(moment.timestamp() * 1000)
    return int(moment)


def require_programs(*names):
    """A start needs these; a missing one fails the setup (scripts/setup installs them)."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise RuntimeError(f"missing programs {', '.join(missing)}: run scripts/setup")


def locale_root(tag):
    """A LOCPATH folder holding the glibc locale of tag ("de-AT" -> de_AT.UTF-8),
    generated once per build tree: the web view takes its language from the locale."""
    name = tag.replace("-", "_")
    root = BUILD / "page-tests" / "locales"
    target = root / f"{name}.UTF-8"
    if not target.is_dir():
        require_programs("localedef")
        root.mkdir(parents=True, exist_ok=True)
        scratch = tempfile.mkdtemp(dir=root, prefix=".new-")
        try:
            r = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(scratch, target.name)],
                               capture_output=True, text=True)
            if not os.path.isdir(os.path.join(scratch, target.name)):
                raise RuntimeError(f"localedef could not build {target.name}: {r.stderr.strip()}")
            try:
                os.rename(os.path.join(scratch, target.name), target)
            except OSError:
                pass  # a parallel test built it first
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return root


def start_environment(desktop, lang, tz, dark):
    # Screenshots wait for a composited frame: the page tests keep compositing on.
    env = {k: v for k, v in desktop.env().items()
           if not k.startswith("LC_") and k not in ("LANGUAGE", "WEBKIT_DISABLE_COMPOSITING_MODE")}
    env.update({
        "LANG": lang.replace("-", "_") + ".UTF-8",
        "LOCPATH": str(locale_root(lang)),
        "TZ": tz,
        "GTK_THEME": "Adwaita:dark" if dark else "Adwaita",
    })
    return env



# Whether no finite animation runs on the element or one of its ancestors.
SETTLED = """(() => {
  const element = document.querySelector(args[0]);
  if (!element) return true;
  return document.getAnimations().every((animation) => {
    const target = animation.effect && animation.effect.target;
    return animation.playState !== 'running' || !target || !target.contains(element)
        || animation.effect.getComputedTiming().iterations === Infinity;
  });
})()"""

# What the page shows, for failure messages: the open dialogs with their texts, the
# active tab, each log's last line, the last console error. Any page, any state.
DESCRIBE = """(() => {
  const text = (e) => (e ? e.textContent : '').replace(/\\s+/g, ' ').trim().slice(0, 200);
  const seen = [];
  if (!location.href.startsWith(args[0])) seen.push('the document ' + location.href);
  for (const modal of document.querySelectorAll('.modal:not(.hidden)'))
    seen.push(`the dialog ${modal.id} "${text(modal.querySelector('.modal-content') || modal)}"`);
  const tab = document.querySelector('.tab-btn.active');
  if (tab) seen.push('the tab ' + tab.dataset.tab);
  for (const log of document.querySelectorAll('[id$="-log"]'))
    if (log.lastElementChild) seen.push(`the last line of ${log.id} "${text(log.lastElementChild)}"`);
  const lines = (window.__PAGE_TEST__ && window.__PAGE_TEST__.console) || [];
  const errors = lines.filter((line) => line.level === 'error');
  if (errors.length) seen.push(`the console error "${errors[errors.length - 1].text.slice(0, 200)}"`);
  return seen;
})()"""

# The in-page dialogs and the buttons that close them without acting.
DIALOGS = {"confirm-modal": "confirm-cancel-btn", "password-modal": "password-cancel-btn"}
# Closes every open in-page dialog with its cancel button (with args[1], also a
# request whose dialog is not shown); gives the ids of the dialogs it closed.
CLOSE_DIALOGS = """return Object.entries(args[0]).filter(([modal, cancel]) => {
  const element = document.getElementById(modal);
  if (!element || (element.classList.contains('hidden') && !args[1])) return false;
  document.getElementById(cancel).click();
  return true;
}).map(([modal]) => modal);"""


class PagePromise:
    """A promise of the page that the test follows (Page.promise)."""

    def __init__(self, page, promise_id):
        self.page = page
        self.id = promise_id

    def state(self):
        """{"state": "pending" | "fulfilled" | "rejected", "value": ..., "type": typeof}."""
        return self.page.eval("Object.assign({}, window.__PAGE_TEST__.promises.get(args[0]))", self.id)

    def pending(self):
        return self.state()["state"] == "pending"

    def result(self, timeout=None):
        """The value once fulfilled; ScriptError (text, type) once rejected."""
        state = self.page.wait_for("window.__PAGE_TEST__.promises.get(args[0]).state !== 'pending'", self.id,
                                   timeout=timeout, what=f"promise {self.id} to settle")
        state = self.state()
        if state["state"] == "rejected":
            raise ScriptError(state["value"], state["type"])
        return state["value"]


class Page:
    """The main window's page of one application start."""

    def __init__(self, app):
        self.app = app
        self.driver = app.driver
        self.current_test = "page"

    # ---- loading ----

    def start(self, storage=None, now=DEFAULT_NOW):
        """Loads the main page afresh: local storage holds only `storage`, the fake
        clock reads `now`; returns once the page has loaded."""
        storage = {k: v if isinstance(v, str) else json.dumps(v) for k, v in (storage or {}).items()}
        token = secrets.token_hex(8)
        if self.app.fake:
            # Calls of the pages before this one are none of the test's business.
            self.app.fake.expect_page(token)
        if not self.driver.url().startswith(APP_ORIGIN + "/"):
            self.driver.navigate(MAIN_PAGE)  # session and local storage belong to the app's origin
        if not self.app.harness:
            self.driver.execute("localStorage.clear(); for (const [k, v] of Object.entries(arguments[0]))"
                                " localStorage.setItem(k, v);", storage)
            self.driver.navigate(MAIN_PAGE)
            return
        # A load already under way (the window's first, a reload the test caused) can
        # take the setup meant for the next one; then the test would read a page that
        # is still starting. The load that ends here must carry the setup's token.
        for attempt in range(3):
            if attempt:
                token = secrets.token_hex(8)
                self.app.fake.forget_page()
                self.app.fake.expect_page(token)
            setup = {"token": token, "storage": storage, "now": epoch_ms(now)}
            self.driver.execute("sessionStorage.setItem('__pageTest', arguments[0]);", json.dumps(setup))
            self.driver.navigate(MAIN_PAGE)
            self.app.fake.wait_page(token)
            shown = self.driver.execute("return window.__PAGE_TEST__ ? window.__PAGE_TEST__.token : null;")
            if shown == token:
                return
        raise AssertionError("the page kept loading without the test's setup")

    def open_document(self, name, html):
        """Loads html as a document of its own (test scheme, no policy, scripts run)."""
        self.app.fake.document("/" + name, html)
        self.driver.navigate(f"{DOCUMENTS}/{name}")

    # ---- scripts ----

    def eval(self, expression, *args):
        """The value of a JavaScript expression in the page; `args` holds the arguments."""
        return self.driver.execute(f"const args = Array.from(arguments); return ({expression});", *args)

    def run(self, body, *args):
        """Runs statements in the page (`args` holds the arguments; `return` gives a value)."""
        return self.driver.execute("const args = Array.from(arguments);\n" + body, *args)

    def eval_async(self, body, *args, timeout=None):
        """Runs the body of an async function (await allowed); a rejection raises
        ScriptError with the rejection's text and type."""
        return self.driver.execute_async(body, *args, timeout=timeout or WAIT)

    def invoke(self, cmd, args=None, timeout=None):
        """__QUELMOR__.core.invoke from the page; a rejection raises ScriptError."""
        return self.eval_async("return await window.__QUELMOR__.core.invoke(args[0], args[1]);", cmd, args or {},
                               timeout=timeout)

    def promise(self, expression, *args):
        """Follows the promise that the expression gives (see PagePromise)."""
        return PagePromise(self, self.eval(f"window.__PAGE_TEST__.track({expression})", *args))

    def wait_for(self, expression, *args, timeout=None, what=None):
        """Polls until the expression is truthy in the page; returns its value. At the
        ceiling (QUELMOR_TEST_WAIT) it fails, naming what it awaited and what the page
        showed instead."""
        deadline = time.monotonic() + (timeout or WAIT)
        while True:
            value = self.eval(expression, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                awaited = what or (f"{expression} with {list(args)!r}" if args else expression)
                raise AssertionError(f"timed out after {timeout or WAIT:g} s waiting for {awaited}; "
                                     f"{self.describe()}")
            time.sleep(0.05)

    def describe(self):
        """What the page shows now, in words: an open prompt of the web view, or the
        open dialogs, the active tab, the last log lines and console error."""
        try:
            return f"the page showed the prompt {self.driver.alert_text()!r}"
        except WebDriverError:
            pass
        try:
            seen = self.eval(DESCRIBE, APP_ORIGIN)
        except WebDriverError as e:
            return f"the page could not be read ({e})"
        return "the page showed " + ("; ".join(seen) if seen else "no dialog and no log line")

    def barrier(self):
        """Returns once the page has handled what the fake sent before (replies,
        events, channel messages) and the calls that handling made have reached the
        fake: two round trips through the socket that carries them, in order."""
        for _ in range(2):
            self.eval_async("await window.__QUELMOR__.core.invoke('page_test:barrier', {});")

    def close_dialogs(self, unshown=False):
        """A known page for the next case: an open prompt of the web view is dismissed,
        open in-page dialogs are cancelled and gone (with unshown, also a request whose
        dialog did not show); gives what was closed."""
        closed = []
        try:
            closed.append(f"the prompt {self.driver.alert_text()!r}")
            self.driver.dismiss_alert()
        except WebDriverError:
            pass
        try:
            closed += self.run(CLOSE_DIALOGS, DIALOGS, unshown) or []
        except WebDriverError:
            return closed  # no app page (a document of its own, the page is loading)
        if closed:
            self.wait_for("!document.querySelector('.modal:not(.hidden)')", what="the dialogs to close")
        return closed

    # ---- the fake clock ----

    def advance(self, ms):
        """Moves the fake clock on by ms, firing the timers that fall due in order."""
        self.eval_async("await window.__PAGE_TEST__.clock.advance(args[0]);", ms)

    def wait_timer(self, ms, timeout=None):
        """Waits until the page has a timer due within ms: moving the clock before the
        page has set the timer it waits for would leave that timer pending for good."""
        self.wait_for("window.__PAGE_TEST__.clock.pending().some((due) => due <= args[0])", ms, timeout=timeout,
                      what=f"a timer due within {ms} ms")

    def set_time(self, moment):
        """Sets the fake clock (a datetime or milliseconds since the epoch) without firing timers."""
        self.eval("window.__PAGE_TEST__.clock.set(args[0])", epoch_ms(moment))

    def timers(self):
        """Milliseconds until each pending timer of the page is due."""
        return self.eval("window.__PAGE_TEST__.clock.pending()")

    # ---- the console ----

    def console(self, level=None):
        """The page's console lines [{level, text}] since the page loaded."""
        lines = self.eval("window.__PAGE_TEST__.console")
        return [line for line in lines if level is None or line["level"] == level]

    # ---- elements ----

    def find(self, selector):
        return self.driver.find(selector)

    def click(self, selector):
        """A real click at the element's centre, once nothing around it moves: a click
        computed during a dialog's entry animation lands beside the moving button."""
        self.wait_for(SETTLED, selector, what=f"{selector} to stop moving")
        try:
            self.driver.find(selector).click()
        except WebDriverError as e:
            raise AssertionError(f"the click on {selector} failed ({e}); {self.describe()}") from None

    def type(self, selector, text, clear=True):
        element = self.driver.find(selector)
        if clear:
            element.clear()
        element.send_keys(text)

    def text(self, selector):
        return self.driver.find(selector).text

    def visible(self, selector):
        return self.driver.find(selector).displayed()

    def wait_for_prompt(self, timeout=None):
        """The text of the web view's own alert, confirm or prompt once one is open;
        answer it with driver.accept_alert(), dismiss_alert(), send_alert_text()."""
        deadline = time.monotonic() + (timeout or WAIT)
        while True:
            try:
                return self.driver.alert_text()
            except WebDriverError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"timed out after {timeout or WAIT:g} s waiting for a prompt of the page;"
                                         f" {self.describe()}") from None
                time.sleep(0.05)

    # ---- screenshots ----

    def screenshot(self, tab="main"):
        """Writes a PNG of the window to build/page-screenshots, named by test, tab and
        theme; returns its path. Nothing compares these: they are for the eye."""
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        test = self.current_test.split(".")[-1]
        path = SCREENSHOTS / f"{test}-{tab}-{'dark' if self.app.dark else 'light'}.png"
        path.write_bytes(base64.b64decode(self.driver.cmd("GET", "/screenshot")))
        return path


class App:
    """One application under one driver on a private desktop."""

    harness = True

    def __init__(self, name, lang="en-GB", tz="UTC", dark=False, admit_other_users=False):
        require_programs("WebKitWebDriver", "Xvfb", "dbus-daemon")
        self.name = name
        self.lang, self.tz, self.dark = lang, tz, dark
        self.logs = LOGS / name
        shutil.rmtree(self.logs, ignore_errors=True)
        self.logs.mkdir(parents=True)
        self.fake = None
        self.driver = None
        self.desktop = Desktop(admit_other_users=admit_other_users)
        self._driver_log = open(self.logs / "driver.log", "w")

    def _start(self, binary, args, fake):
        self.fake = fake
        env = start_environment(self.desktop, self.lang, self.tz, self.dark)
        try:
            self.driver = Driver(str(binary), args=args, env=env, log=self._driver_log)
            if fake:
                fake.connected()
                fake.describe_page = lambda: self.page.describe()
        except BaseException:
            self.close()
            raise
        self.page = Page(self)

    def close(self):
        if self.driver:
            self.driver.quit()
            self.driver = None
        if self.fake:
            self.fake.close()
        if self.desktop:
            self.desktop.close()
            self.desktop = None
        self._driver_log.close()

    def cleanup(self):
        """Removes what outlives close() (SimApp's shared folder)."""

    def log_texts(self):
        """Every trace and log this start wrote (the *.log files of its folder), by name."""
        return {p.name: p.read_text(errors="replace") for p in sorted(self.logs.glob("*.log"))}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.cleanup()


class ScriptedApp(App):
    """The page-test variant: every call of the pages goes to the fake backend."""

    def __init__(self, name, lang="en-GB", tz="UTC", dark=False):
        super().__init__(name, lang, tz, dark)
        fake = FakeBackend(trace_path=self.logs / "trace.log")
        self._start(PAGE_BINARY, [f"--page-test-socket={fake.socket_path}",
                                  f"--page-test-now={epoch_ms(DEFAULT_NOW)}"], fake)


class SimApp(App):
    """The variant (services-only: program commands reach the real dispatcher, shell
    services the fake) or, with real_services, the application itself, inside
    `sim/run --world WORLD` as the simulated user. After close(), `world` holds the
    world as the sandbox left it; `shared` is a folder of the simulated user's
    (simlib.user_dir()) that outlives close() until cleanup()."""

    def __init__(self, name, world=simlib.DEMO_WORLD, real_services=False, clock="real", lang="en-GB", tz="UTC",
                 dark=False):
        super().__init__(name, lang, tz, dark, admit_other_users=True)
        self.harness = not real_services
        self.world = None
        self._shared = simlib.user_dir()
        self.shared = self._shared.__enter__()
        self._export = self.logs / "world-after.json"
        self._lock = self.logs / "sandbox.lock"
        wrapper = [f"--world={world}", f"--export-world={self._export}", f"--lock={self._lock}",
                   f"--log={self.logs / 'sandbox.log'}", "--"]
        self._program = APP_BINARY if real_services else PAGE_BINARY
        if real_services:
            self._start(SIM_APP, [*wrapper, str(APP_BINARY)], None)
        else:
            fake = FakeBackend(trace_path=self.logs / "trace.log")
            self._start(SIM_APP, [*wrapper, str(PAGE_BINARY), f"--page-test-socket={fake.socket_path}",
                                  "--page-test-services-only", f"--page-test-clock={clock}",
                                  f"--page-test-now={epoch_ms(DEFAULT_NOW)}"], fake)

    def sandbox_path(self, path):
        """`path` inside the running sandbox, reached from outside through the
        program's /proc/PID/root (root only), or None while no program runs."""
        children = {}
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        todo = [self.driver.proc.pid]
        while todo:
            pid = todo.pop()
            todo += children.get(pid, [])
            try:
                if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(self._program):
                    return Path(f"/proc/{pid}/root") / str(path).lstrip("/")
            except OSError:
                continue
        return None

    def close(self):
        """Ends the application and waits for the sandbox to end."""
        super().close()
        if self._lock.exists():
            with open(self._lock) as f:
                deadline = time.monotonic() + WAIT
                while True:
                    try:
                        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        if time.monotonic() > deadline:
                            raise AssertionError("the simulated Mac did not end")
                        time.sleep(0.1)
        if self._export.exists():
            self.world = json.loads(self._export.read_text())

    def cleanup(self):
        self._shared.__exit__(None, None, None)


_STARTS = {}


def _end_start(key):
    app = _STARTS.pop(key)
    app.close()
    app.cleanup()


class PageTestCase(unittest.TestCase):
    """Gives every test a clean fake; a call the test did not script fails the test,
    naming the call. The test classes of a module with the same start_key() share
    one application start (ended after the module's last test)."""

    LANG, TZ, DARK = "en-GB", "UTC", False
    app = page = fake = None

    @classmethod
    def start_key(cls):
        return (cls.__module__, cls.LANG, cls.TZ, cls.DARK)

    @classmethod
    def start_app(cls):
        theme = "dark" if cls.DARK else "light"
        return ScriptedApp(f"{cls.__module__}-{cls.LANG}-{cls.TZ.replace('/', '_')}-{theme}",
                           lang=cls.LANG, tz=cls.TZ, dark=cls.DARK)

    @classmethod
    def setUpClass(cls):
        key = cls.start_key()
        if key not in _STARTS:
            _STARTS[key] = cls.start_app()
            unittest.addModuleCleanup(_end_start, key)
        cls.app = _STARTS[key]
        cls.page = cls.app.page
        cls.fake = cls.app.fake

    def setUp(self):
        self.page.current_test = self.id()
        if self.fake:
            self.fake.reset()
            self.addCleanup(self.check_fake)

    @contextlib.contextmanager
    def subTest(self, msg=None, **params):
        """One case of a table: it starts with no dialog open, and when it fails, its
        held calls are rejected and its dialogs closed, so the next case starts from a
        known page whatever this one left."""
        with page_case(self, msg, **params):
            yield

    def check_fake(self):
        problems = [f"the page made a call the test did not script: {c!r}" for c in self.fake.unscripted]
        problems += self.fake.errors
        if problems:
            self.fail("\n".join(problems))


@contextlib.contextmanager
def page_case(test, msg=None, page=None, fake=None, **params):
    """test.subTest for one case of a table on a page (the test's page and fake
    unless named): see PageTestCase.subTest."""
    page = page or test.page
    fake = fake if fake is not None else getattr(test, "fake", None)
    page.close_dialogs()
    with unittest.TestCase.subTest(test, msg, **params) if msg is not None else \
            unittest.TestCase.subTest(test, **params):
        try:
            yield
        except BaseException:
            try:
                if fake:
                    fake.drop_open("page test: the case failed")
                page.close_dialogs(unshown=True)
            except Exception as e:  # the case's own failure is the one to report
                print(f"page test: the page could not be brought back after the failed case: {e}", file=sys.stderr)
            raise


class InDemoWorld:
    """Mixin for a PageTestCase: the start is the variant inside the simulated Mac's
    demo world, shared by the module's classes that use it."""

    @classmethod
    def start_key(cls):
        return (cls.__module__, "sim")

    @classmethod
    def start_app(cls):
        return SimApp(f"{cls.__module__}-sim")


def demo_world_with(name, disks, **keys):
    """A world file for a start: the demo world with more disks and other world keys
    (faults, tools), written below the page tests' build folder as NAME-world.json."""
    world = json.loads(simlib.DEMO_WORLD.read_text())
    world["disks"].extend(disks)
    world.update(keys)
    path = LOGS.parent / f"{name}-world.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    return simlib.write_world(world, path)
