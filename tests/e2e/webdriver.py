"""A small WebDriver client (standard library only) for WebKitWebDriver driving the
application's real window: scripts, keys, elements, user prompts, screenshots."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The one ceiling of every wait of the window and page tests, in seconds: how long a
# state may take to come on a machine loaded far beyond its cores. Tests wait for
# states; a wait that reaches this ceiling is a failure.
WAIT = float(os.environ.get("QUELMOR_TEST_WAIT") or 60)


class WebDriverError(Exception):
    pass


class ScriptError(WebDriverError):
    """An async script rejected: `text` is the rejection as text (an Error's message),
    `type` its JavaScript type ("string" for the bridge's plain error texts)."""

    def __init__(self, text, kind):
        super().__init__("script failed: " + text)
        self.text = text
        self.type = kind


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Element:
    """An element of the current page, found by a CSS selector."""

    def __init__(self, driver, element_id, selector=""):
        self.driver = driver
        self.id = element_id
        self.selector = selector

    def _cmd(self, method, path, body=None):
        return self.driver.cmd(method, f"/element/{self.id}{path}", body)

    def click(self):
        self._cmd("POST", "/click", {})

    def clear(self):
        self._cmd("POST", "/clear", {})

    def send_keys(self, text):
        self._cmd("POST", "/value", {"text": text})

    @property
    def text(self):
        return self._cmd("GET", "/text")

    def prop(self, name):
        return self._cmd("GET", f"/property/{name}")

    def attribute(self, name):
        return self._cmd("GET", f"/attribute/{name}")

    def displayed(self):
        return self._cmd("GET", "/displayed")

    def enabled(self):
        return self._cmd("GET", "/enabled")

    def __repr__(self):
        return f"Element({self.selector or self.id})"


class Driver:
    """Starts WebKitWebDriver and one session that starts the application."""

    def __init__(self, binary, args=(), env=None, browser_name="quelmor-to-usb", log=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = log or open(os.devnull, "w")
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self._request("GET", "/status", timeout=WAIT)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.proc.kill()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "browserName": browser_name,
                    "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]},
                }
            }
        }
        try:
            value = self._request("POST", "/session", caps)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            raise
        self.session = value["sessionId"]

    def _request(self, method, path, body=None, timeout=WAIT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                detail = json.loads(e.read()).get("value", {})
            except ValueError:
                detail = {}
            raise WebDriverError(f"{method} {path}: {detail.get('error')}: {detail.get('message')}") from None
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=WAIT):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=WAIT):
        """Runs `script` as an async function body; its return value is the result."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async (...args) => {" + script + "})(...Array.from(arguments).slice(0, -1))"
                   ".then(v => done({ok: v}), e => done({error: String(e && e.message !== undefined ? e.message : e),"
                   " type: typeof e}));")
        self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        # The driver answers the script's own time-out; the request outlasts it.
        out = self.cmd("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout=timeout + WAIT)
        if "error" in out:
            raise ScriptError(out["error"], out.get("type"))
        return out.get("ok")

    def keys(self, *actions):
        """Sends key actions: each item is ("down"|"up", key)."""
        seq = [{"type": "key" + kind.capitalize(), "value": key} for kind, key in actions]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})
        self.cmd("DELETE", "/actions")

    def refresh(self):
        return self.cmd("POST", "/refresh", {})

    def switch_to_frame(self, index):
        """Later scripts run in the index-th frame of the current browsing context."""
        return self.cmd("POST", "/frame", {"id": index})

    def switch_to_top(self):
        return self.cmd("POST", "/frame", {"id": None})

    # ---- elements ----

    def find(self, selector):
        """The first element matching the CSS selector; WebDriverError when there is none."""
        found = self.cmd("POST", "/element", {"using": "css selector", "value": selector})
        return Element(self, found[ELEMENT_KEY], selector)

    def find_all(self, selector):
        found = self.cmd("POST", "/elements", {"using": "css selector", "value": selector})
        return [Element(self, f[ELEMENT_KEY], selector) for f in found]

    # ---- user prompts (alert, confirm, prompt) ----

    def alert_text(self):
        """The open prompt's text; WebDriverError when none is open."""
        return self.cmd("GET", "/alert/text")

    def accept_alert(self):
        self.cmd("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.cmd("POST", "/alert/dismiss", {})

    def send_alert_text(self, text):
        self.cmd("POST", "/alert/text", {"text": text})

    def screenshot(self, path):
        import base64
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=15)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
