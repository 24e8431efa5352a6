"""A small WebDriver client (standard library only) for WebKitWebDriver driving the
application's real window."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Starts WebKitWebDriver and one session that starts the application."""

    def __init__(self, binary, args=(), env=None, browser_name="quelmor-to-usb", log=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = log or open(os.devnull, "w")
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            try:
                self._request("GET", "/status", timeout=2)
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
            value = self._request("POST", "/session", caps, timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            raise
        self.session = value["sessionId"]

    def _request(self, method, path, body=None, timeout=30):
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

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` as an async function body; its return value is the result."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async (...args) => {" + script + "})(...Array.from(arguments).slice(0, -1))"
                   ".then(v => done({ok: v}), e => done({error: String(e && e.message !== undefined ? e.message : e)}));")
        self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        out = self.cmd("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout=timeout + 10)
        if "error" in out:
            raise WebDriverError("script failed: " + out["error"])
        return out["ok"]

    def keys(self, *actions):
        """Sends key actions: each item is ("down"|"up", key)."""
        seq = [{"type": "key" + kind.capitalize(), "value": key} for kind, key in actions]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})
        self.cmd("DELETE", "/actions")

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
