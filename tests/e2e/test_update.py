"""The update flow in the real window, as the page drives it: check, reserve_update,
download and install with a progress channel, restart_application. The window tests'
variant points the update feed at a server of the test's own on 127.0.0.1 (plain
HTTP, or HTTPS under a CA made here) and at a key pair made here with the release
tool, which also packs and signs every package. The application runs from a copy in
a scratch installed folder beside stand-in F3 programs; the update replaces the
folder."""
import argparse
import base64
import datetime
import http.server
import ipaddress
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop  # noqa: E402
from webdriver import WAIT, Driver, WebDriverError  # noqa: E402

TEST_BINARY = None
APP_ORIGIN = "quelmor://localhost"
RELEASE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "release")
PROGRAMS = ("quelmor-to-usb", "f3write", "f3read")
SCRATCH = None  # keys and certificates of this run
KEYS = {}       # name -> (secret key file, key setting)
IO_TIMEOUT, DEADLINE = 2, 4


def release_tool(*args):
    out = subprocess.run([sys.executable, RELEASE_TOOL, *args], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(f"release tool failed: {out.stderr}")
    return out.stdout


def make_key(name):
    folder = os.path.join(SCRATCH, name)
    setting = release_tool("keygen", folder, "--no-password").strip()
    KEYS[name] = (os.path.join(folder, "quelmor-update.key"), setting)


def issue(subject, key, issuer=None, issuer_key=None, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)])
    builder = (x509.CertificateBuilder().subject_name(name)
               .issuer_name(issuer.subject if issuer else name).public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
    else:
        builder = (builder.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                         critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    return builder.sign(issuer_key or key, hashes.SHA256())


def make_server_context(ca_name, folder):
    """A CA and a certificate for 127.0.0.1 that it signed; returns the CA's file and
    a server context that presents the certificate."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = issue(ca_name, ca_key, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = issue("127.0.0.1", server_key, ca, ca_key)
    ca_file = os.path.join(folder, f"{ca_name}.pem")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    chain = os.path.join(folder, f"{ca_name}-server.pem")
    with open(chain, "wb") as f:
        f.write(server.public_bytes(serialization.Encoding.PEM))
        f.write(server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain)
    return ca_file, context


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="quelmor-update-keys-")
    make_key("release")
    make_key("other")


def tearDownModule():
    shutil.rmtree(SCRATCH, True)


class FeedServer:
    """Serves `files` (path -> bytes; a str is a redirect target; a callable answers
    the request itself) over plain HTTP or, given an SSL context, over HTTPS, and
    records every path asked for."""

    def __init__(self, tls=None):
        self.files = {}
        self.requests = []
        self.released = threading.Event()  # ends the handlers that hold a connection open
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_error(404)
                elif callable(body):
                    try:
                        body(self)
                    except OSError:
                        pass  # the client gave up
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

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                if not tls:
                    return super().finish_request(request, client_address)
                request.settimeout(10)
                try:
                    wrapped = tls.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return  # the client refused the certificate
                with wrapped:
                    super().finish_request(wrapped, client_address)

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stalling(self, handler):
        """Headers and the first byte of a longer body, then nothing."""
        handler.send_response(200)
        handler.send_header("Content-Length", "1000")
        handler.end_headers()
        handler.wfile.write(b"{")
        self.released.wait(60)

    def trickling(self, handler):
        """A byte every half second: never silent for the I/O time-out."""
        handler.send_response(200)
        handler.send_header("Content-Length", "1000")
        handler.end_headers()
        while not self.released.wait(0.5):
            handler.wfile.write(b" ")

    def oversized(self, handler, declared):
        """A manifest one byte over 1 MiB, declared as such or, with no length given,
        only found to be so while it arrives."""
        size = (1 << 20) + 1
        handler.send_response(200)
        if declared:
            handler.send_header("Content-Length", str(size))
        handler.end_headers()
        if declared:
            self.released.wait(60)
        else:
            handler.wfile.write(b" " * size)

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


INSTALL_AND_REPORT = """
const api = window.__QUELMOR__;
let update;
try {
  update = await api.updater.check();
} catch (e) {
  return {checkError: e};
}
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


def stand_in(text):
    return f"#!/bin/sh\necho '{text}'\n".encode()


class UpdateTest(unittest.TestCase):
    """A scratch installed folder (the application and old F3 stand-ins) alone in its
    parent, a release folder of new programs, and a feed."""

    tls = None
    extra_args = ()

    def setUp(self):
        self.feed = FeedServer(self.tls)
        self.addCleanup(self.feed.close)
        self.scratch = tempfile.mkdtemp(prefix="quelmor-update-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.parent = os.path.join(self.scratch, "installed")
        self.folder = os.path.join(self.parent, "app")
        os.makedirs(self.folder)
        self.app = os.path.join(self.folder, "quelmor-to-usb")
        shutil.copy2(TEST_BINARY, self.app)
        self.release = os.path.join(self.scratch, "release")
        os.makedirs(self.release)
        # The new version records how it was started: its path and its arguments.
        self.marker = os.path.join(self.scratch, "new-version-ran")
        new_programs = {"quelmor-to-usb": f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{self.marker}'\n".encode(),
                        "f3write": stand_in("new f3write"), "f3read": stand_in("new f3read")}
        for name, content in new_programs.items():
            for folder, data in ((self.release, content), (self.folder, stand_in(f"old {name}"))):
                path = os.path.join(folder, name)
                if not os.path.exists(path):
                    with open(path, "wb") as f:
                        f.write(data)
                os.chmod(path, 0o755)
        self.installed = self.contents()

    def contents(self):
        """The installed folder's parent, as names, modes and bytes."""
        out = {}
        for folder, names, files in os.walk(self.parent):
            for name in names + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                data = None
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        data = f.read()
                out[os.path.relpath(path, self.parent)] = (oct(st.st_mode), data)
        return out

    def make_release(self, version="1.5.0", key="release"):
        """Packs and signs the release folder with the release tool; gives the package
        and the manifest entry's signature."""
        out = tempfile.mkdtemp(dir=self.scratch)
        release_tool("pack", self.release, "--version", version, "--platform", "linux-x86_64",
                     "--url", f"{self.feed.base}/download/pkg", "--secret-key", KEYS[key][0], "--out", out)
        with open(os.path.join(out, f"quelmor-to-usb-{version}-linux-x86_64.tar.gz"), "rb") as f:
            package = f.read()
        with open(os.path.join(out, "latest.json")) as f:
            manifest = json.load(f)
        return package, manifest["platforms"]["linux-x86_64"]["signature"]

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
                                        f"--test-update-pubkey={KEYS['release'][1]}", *self.extra_args],
                        env=desktop.env(), log=log)
        self.addCleanup(driver.quit)
        self.assertEqual(driver.url(), f"{APP_ORIGIN}/index.html")
        return driver

    def assert_unchanged(self):
        self.assertTrue(self.contents() == self.installed, "the installed folder changed")

    def install_and_restart(self):
        """The whole flow on a package made by the release tool."""
        package, signature = self.make_release()
        self.publish(package, signature)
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
        # Exactly the package's programs, executable, and nothing beside the folder.
        self.assertEqual(os.listdir(self.parent), ["app"])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(PROGRAMS))
        for name in PROGRAMS:
            with open(os.path.join(self.folder, name), "rb") as f, open(os.path.join(self.release, name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)
            self.assertTrue(os.access(os.path.join(self.folder, name), os.X_OK), name)
        # The old process still runs from its replaced file...
        self.assertEqual(d.execute_async("return await window.__QUELMOR__.app.getVersion();"), "1.4.18")
        # ...and the restart starts the new folder's executable, with the same arguments.
        try:
            d.execute("window.__QUELMOR__.core.invoke('restart_application', {}); return null;")
        except WebDriverError:
            pass  # the process may be replaced before the driver hears back
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.marker) as f:
            started = f.read().split("\n")
        self.assertEqual(started[0], self.app)
        self.assertIn("--automation", started[1:])


class UpdateFlow(UpdateTest):
    """Over plain HTTP."""

    def test_a_signed_package_is_installed_with_progress_and_runs_after_the_restart(self):
        self.install_and_restart()

    def test_packages_that_fail_their_checks_install_nothing(self):
        package, signature = self.make_release()
        other_key = self.make_release(key="other")
        older = self.make_release(version="1.4.17")
        tampered = package[:-9] + bytes([package[-9] ^ 1]) + package[-8:]

        # (name, package, signature, the error's start, the paths the feed served when
        # nothing was downloaded, where the package's address leads instead)
        cases = [
            ("tampered package", tampered, signature, "the update package does not match its signature", None, None),
            ("another key", *other_key, "the update was signed with another key", None, None),
            ("an older release served as 1.5.0", *older,
             "the update package was signed for version 1.4.17, not 1.5.0", None, None),
            ("no signature", package, "", "the update has no signature", ["/latest.json"], None),
            ("a redirect to ftp", package, signature, "the update package could not be fetched: updates are fetched "
             "over HTTPS only, not from ftp://", ["/latest.json", "/download/pkg"],
             "ftp://127.0.0.1/quelmor-to-usb.tar.gz"),
        ]
        d = self.start()
        for name, served, sig, error, requests, redirect in cases:
            with self.subTest(name):
                self.feed.requests.clear()
                self.publish(served, sig)
                if redirect:
                    self.feed.files["/download/pkg"] = redirect
                out = d.execute_async(INSTALL_AND_REPORT)
                self.assertTrue(out["error"].startswith(error), out["error"])
                self.assert_unchanged()
                if requests:
                    self.assertEqual(self.feed.requests, requests)  # nothing downloaded
                    self.assertEqual(out["events"], [])

    def test_the_newest_version_reports_no_update(self):
        self.publish(b"", "", version="1.4.18")
        d = self.start()
        self.assertEqual(d.execute_async(INSTALL_AND_REPORT), {"update": None})


class HttpsUpdate(UpdateTest):
    """Over HTTPS on loopback, trusting only the CA made here, with short time-outs."""

    @classmethod
    def setUpClass(cls):
        cls.ca_file, cls.tls = make_server_context("quelmor-test-ca", SCRATCH)
        cls.extra_args = (f"--test-update-ca-file={cls.ca_file}", f"--test-update-io-timeout={IO_TIMEOUT}",
                          f"--test-update-deadline={DEADLINE}")

    def test_the_whole_flow(self):
        self.install_and_restart()

    def test_untrusted_plain_stalling_slow_and_oversized_servers_give_errors(self):
        _, stranger_tls = make_server_context("stranger-ca", self.scratch)
        stranger = FeedServer(stranger_tls)
        self.addCleanup(stranger.close)
        plain = FeedServer()
        self.addCleanup(plain.close)
        package, signature = self.make_release()
        plain.files["/latest.json"] = stranger.files["/pkg"] = package
        d = self.start()

        def untrusted_package():
            self.publish(package, signature)
            self.feed.files["/download/pkg"] = f"{stranger.base}/pkg"

        def redirect_to_http():
            self.feed.files["/latest.json"] = f"{plain.base}/latest.json"

        # (name, setting up the feed, what the reply holds, the error's start). The error
        # names the limit that ended the fetch; a fetch that no limit ends (the stalling
        # server never sends more, the trickling one takes 500 s) fails at the wait's ceiling.
        cases = [
            ("a certificate the test CA did not sign", untrusted_package, "error",
             "the update package could not be fetched: Unacceptable TLS certificate"),
            ("a redirect to http", redirect_to_http, "checkError",
             f"the release manifest could not be fetched: updates are fetched over HTTPS only, not from {plain.base}"),
            ("a server that stops sending", lambda: self.feed.files.update({"/latest.json": self.feed.stalling}),
             "checkError", "the release manifest could not be fetched: Socket I/O timed out"),
            ("a server that trickles", lambda: self.feed.files.update({"/latest.json": self.feed.trickling}),
             "checkError", f"the release manifest could not be fetched: the server took longer than {DEADLINE} s"),
            ("a larger declared manifest",
             lambda: self.feed.files.update({"/latest.json": lambda h: self.feed.oversized(h, True)}),
             "checkError", "the release manifest could not be fetched: it is larger than 1 MiB"),
            ("a larger received manifest",
             lambda: self.feed.files.update({"/latest.json": lambda h: self.feed.oversized(h, False)}),
             "checkError", "the release manifest could not be fetched: it is larger than 1 MiB"),
        ]
        for name, prepare, key, error in cases:
            with self.subTest(name):
                prepare()
                out = d.execute_async(INSTALL_AND_REPORT)
                self.assertTrue(out.get(key, "").startswith(error), out)
                self.assert_unchanged()
        self.assertEqual(stranger.requests, [])  # refused in the handshake
        self.assertEqual(plain.requests, [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-binary", required=True)
    args, rest = parser.parse_known_args()
    TEST_BINARY = args.test_binary
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
