"""The update flow in the real window, as the page drives it: check, reserve_update,
download and install with a progress channel, restart_application. The window tests'
variant points the update feed at a plain-HTTP server on 127.0.0.1 and at a key pair
made here; the application runs from a copy in a scratch folder, which the update
replaces."""
import argparse
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

TEST_BINARY = None
APP_ORIGIN = "quelmor://localhost"


class SigningKey:
    """A key pair in the signature tool's file formats."""

    def __init__(self):
        self.secret = Ed25519PrivateKey.generate()
        self.key_id = os.urandom(8)
        public = self.secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        line = base64.b64encode(b"Ed" + self.key_id + public).decode()
        self.public_text = base64.b64encode(f"untrusted comment: test key\n{line}\n".encode()).decode()

    def sign(self, data, prehashed=True, comment="timestamp:1700000000\tfile:quelmor-to-usb.tar.gz"):
        message = hashlib.blake2b(data).digest() if prehashed else data
        signature = self.secret.sign(message)
        global_signature = self.secret.sign(signature + comment.encode())
        text = ("untrusted comment: signature from test key\n"
                + base64.b64encode((b"ED" if prehashed else b"Ed") + self.key_id + signature).decode() + "\n"
                + f"trusted comment: {comment}\n"
                + base64.b64encode(global_signature).decode() + "\n")
        return base64.b64encode(text.encode()).decode()


def package_of(name, content):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo(name)
        info.size = len(content)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(content))
    return out.getvalue()


class FeedServer:
    """Serves `files` (path -> bytes; a str value is a redirect target) and records
    every path asked for."""

    def __init__(self):
        self.files = {}
        self.requests = []
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_error(404)
                elif isinstance(body, str):
                    self.send_response(302)
                    self.send_header("Location", body)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


INSTALL_AND_REPORT = """
const api = window.__QUELMOR__;
const update = await api.updater.check();
if (!update) return {update: null};
await api.core.invoke('reserve_update', {});
const events = [];
let error = null;
try {
  await update.downloadAndInstall((e) => events.push(e));
} catch (e) {
  error = e;
}
await api.core.invoke('release_update', {});
return {update: {version: update.version, currentVersion: update.currentVersion, body: update.body}, events, error};
"""


class UpdateFlow(unittest.TestCase):
    def setUp(self):
        self.key = SigningKey()
        self.feed = FeedServer()
        self.addCleanup(self.feed.close)
        self.folder = tempfile.mkdtemp(prefix="quelmor-update-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.app = os.path.join(self.folder, "quelmor-to-usb")
        shutil.copy2(TEST_BINARY, self.app)
        with open(self.app, "rb") as f:
            self.original = f.read()
        self.marker = os.path.join(self.folder, "new-version-ran")
        # The "new version": records that it ran, and with which arguments.
        self.new_executable = f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.marker}'\n".encode()

    def publish(self, package, signature, version="1.5.0", notes="Faster verification"):
        self.feed.files["/latest.json"] = json.dumps({
            "version": f"v{version}", "notes": notes,
            "platforms": {"linux-x86_64": {"url": f"{self.feed.base}/download/pkg", "signature": signature},
                          "darwin-aarch64": {"url": "https://example.invalid/pkg", "signature": ""}},
        }).encode()
        # One redirect hop, as release downloads take.
        self.feed.files["/download/pkg"] = "/assets/quelmor-to-usb.tar.gz"
        self.feed.files["/assets/quelmor-to-usb.tar.gz"] = package

    def start(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        log = open(os.path.join(desktop.home, "driver.log"), "w")
        self.addCleanup(log.close)
        driver = Driver(self.app, args=[f"--test-update-endpoint={self.feed.base}/latest.json",
                                        f"--test-update-pubkey={self.key.public_text}"],
                        env=desktop.env(), log=log)
        self.addCleanup(driver.quit)
        self.assertEqual(driver.url(), f"{APP_ORIGIN}/index.html")
        return driver

    def folder_listing(self):
        return sorted(os.listdir(self.folder))

    def test_a_signed_package_is_installed_with_progress_and_runs_after_the_restart(self):
        package = package_of("quelmor-to-usb", self.new_executable)
        self.publish(package, self.key.sign(package))
        d = self.start()
        out = d.execute_async(INSTALL_AND_REPORT)
        self.assertIsNone(out["error"])
        self.assertEqual(out["update"], {"version": "1.5.0", "currentVersion": "1.4.18",
                                         "body": "Faster verification"})
        events = out["events"]
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(package)}})
        self.assertTrue(all(e["event"] == "Progress" for e in events[1:]), events)
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:]), len(package))
        self.assertEqual(self.feed.requests, ["/latest.json", "/download/pkg", "/assets/quelmor-to-usb.tar.gz"])
        with open(self.app, "rb") as f:
            self.assertEqual(f.read(), self.new_executable)
        self.assertTrue(os.access(self.app, os.X_OK))
        self.assertEqual(self.folder_listing(), ["quelmor-to-usb"])
        # The old process still runs from its replaced file...
        self.assertEqual(d.execute_async("return await window.__QUELMOR__.app.getVersion();"), "1.4.18")
        # ...and the restart starts the new one, with the same arguments.
        try:
            d.execute("window.__QUELMOR__.core.invoke('restart_application', {}); return null;")
        except WebDriverError:
            pass  # the process may be replaced before the driver hears back
        deadline = time.monotonic() + 15
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.marker) as f:
            self.assertIn("--automation", f.read().split("\n"))

    def test_packages_that_fail_their_signature_install_nothing(self):
        package = package_of("quelmor-to-usb", self.new_executable)
        other = SigningKey()
        cases = [
            ("tampered package", self.key.sign(package + b"\0", prehashed=False),
             "the update package does not match its signature"),
            ("another key", other.sign(package), "the update was signed with another key"),
            ("no signature", "", "the update has no signature"),
        ]
        d = self.start()
        for name, signature, error in cases:
            with self.subTest(name):
                self.feed.requests.clear()
                self.publish(package, signature)
                out = d.execute_async(INSTALL_AND_REPORT)
                self.assertTrue(out["error"].startswith(error), out["error"])
                with open(self.app, "rb") as f:
                    self.assertTrue(f.read() == self.original)
                self.assertEqual(self.folder_listing(), ["quelmor-to-usb"])
                if name == "no signature":
                    self.assertEqual(self.feed.requests, ["/latest.json"])  # nothing downloaded

    def test_an_address_other_than_http_or_https_is_not_followed(self):
        package = package_of("quelmor-to-usb", self.new_executable)
        self.publish(package, self.key.sign(package))
        self.feed.files["/download/pkg"] = "ftp://127.0.0.1/quelmor-to-usb.tar.gz"
        d = self.start()
        out = d.execute_async(INSTALL_AND_REPORT)
        self.assertIn("updates are fetched over HTTPS only", out["error"])
        self.assertEqual(out["events"], [])
        with open(self.app, "rb") as f:
            self.assertTrue(f.read() == self.original)

    def test_the_newest_version_reports_no_update(self):
        self.publish(b"", "", version="1.4.18")
        d = self.start()
        self.assertEqual(d.execute_async(INSTALL_AND_REPORT), {"update": None})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-binary", required=True)
    args, rest = parser.parse_known_args()
    TEST_BINARY = args.test_binary
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
