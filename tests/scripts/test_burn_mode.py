"""The supervisor's burn mode, run in-process against a plain file standing in for
the raw device."""
import contextlib
import hashlib
import io
import os
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from test_supervisor import load

XZ = "/usr/bin/xz"


class BurnCase(unittest.TestCase):
    def setUp(self):
        self.sv = load()
        self.sv.BLOCK = 4096  # several blocks from a small image
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.device = self.path("device")
        with open(self.device, "wb") as f:
            f.write(b"\xee" * 64 * 1024)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def image(self, data, name="image.img"):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def xz_image(self, data):
        p = self.image(data, "image.img")
        subprocess.run([XZ, "-k", "-f", p], check=True)
        return p + ".xz"

    def run_burn(self, **job):
        job.setdefault("mode", "burn")
        job.setdefault("device", self.device)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                self.sv.burn(job)
                error = None
            except Exception as e:  # the frame turns it into "ERROR: ..."
                error = str(e)
        return out.getvalue().splitlines(), error

    def device_bytes(self, n):
        with open(self.device, "rb") as f:
            return f.read(n)


class Burn(BurnCase):
    def test_plain_and_xz_images_are_written_byte_for_byte_and_verified(self):
        data = os.urandom(3 * 4096 + 123)
        for source in (self.image(data), self.xz_image(data)):
            with self.subTest(source=source):
                xz = XZ if source.endswith(".xz") else None
                lines, error = self.run_burn(source=source, size=len(data), verify=True, xz=xz)
                self.assertIsNone(error)
                self.assertEqual(self.device_bytes(len(data)), data)
                self.assertIn("WRITE_SUCCESS", lines)
                self.assertEqual(lines[-1], "VERIFY_SUCCESS")
                self.assertLess(lines.index("WRITE_SUCCESS"), lines.index("VERIFY_SUCCESS"))
                self.assertIn("BYTES:%d" % len(data), lines)  # the exact final value always prints
                self.assertIn("VERIFY:%d:0" % len(data), lines)

    def test_without_verify_no_read_back(self):
        data = os.urandom(5000)
        lines, error = self.run_burn(source=self.image(data), size=len(data), verify=False, xz=None)
        self.assertIsNone(error)
        self.assertEqual(lines[-1], "WRITE_SUCCESS")
        self.assertFalse([l for l in lines if l.startswith("VERIFY")])

    def test_corrupted_block_on_read_back_is_counted(self):
        data = os.urandom(4 * 4096)
        real_read = os.read
        calls = []

        def flaky_read(fd, n):
            chunk = real_read(fd, n)
            calls.append(n)
            if len(calls) == 2:  # the second block read back from the drive is damaged
                chunk = bytes([chunk[0] ^ 0xFF]) + chunk[1:]
            return chunk

        with mock.patch.object(self.sv.os, "read", flaky_read):
            lines, error = self.run_burn(source=self.image(data), size=len(data), verify=True, xz=None)
        self.assertEqual(error, "Verifizierung: 1 fehlerhafte Blöcke")
        self.assertNotIn("VERIFY_SUCCESS", lines)
        verify = [l for l in lines if l.startswith("VERIFY:")]
        self.assertIn("VERIFY:%d:1" % (2 * 4096), verify)  # a new bad count prints at once
        self.assertTrue(all(l.endswith(":1") for l in verify[verify.index("VERIFY:%d:1" % (2 * 4096)):]))

    def test_short_long_and_empty_sources(self):
        data = os.urandom(10000)
        cases = [
            (dict(source=self.image(data), size=len(data) + 100, xz=None), "Unerwartetes Dateiende: 100 Bytes fehlen"),
            (dict(source=self.image(data), size=len(data) - 1, xz=None), "Image ist seit der Größenprüfung gewachsen"),
            (dict(source=self.xz_image(data), size=len(data) + 7, xz=XZ), "Unerwartetes Dateiende: 7 Bytes fehlen"),
            (dict(source=self.xz_image(data), size=len(data) - 7, xz=XZ), "Image ist seit der Größenprüfung gewachsen"),
            (dict(source=self.image(data), size=0, xz=None), "Leeres Image"),
        ]
        for job, expected in cases:
            with self.subTest(expected=expected, size=job["size"]):
                lines, error = self.run_burn(verify=True, **job)
                self.assertEqual(error, expected)
                self.assertNotIn("WRITE_SUCCESS", lines)

    def test_decoder_failure_is_its_error_output(self):
        damaged = self.image(b"\xfd7zXZ\x00" + b"\x00" * 100, "bad.xz")
        lines, error = self.run_burn(source=damaged, size=100, verify=False, xz=XZ)
        # xz fails before delivering a byte: the missing bytes are reported first.
        self.assertEqual(error, "Unerwartetes Dateiende: 100 Bytes fehlen")
        self.assertNotIn("WRITE_SUCCESS", lines)

    def test_decoder_error_after_complete_output(self):
        data = os.urandom(5000)
        source = self.xz_image(data)
        # A decoder that delivers every byte but then fails must still fail the write.
        fake = self.image(b"#!/bin/sh\n/usr/bin/xz \"$@\"\necho 'xz: Kaputt' >&2\nexit 1\n", "fake-xz")
        os.chmod(fake, 0o755)
        lines, error = self.run_burn(source=source, size=len(data), verify=False, xz=fake)
        self.assertEqual(error, "xz: Kaputt\n")
        self.assertNotIn("WRITE_SUCCESS", lines)

    def test_anything_but_a_regular_file_is_refused_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)  # no writer: a blocking open would wait for good
        folder = self.path("folder")
        os.mkdir(folder)
        for source in (fifo, folder, "/dev/zero"):
            for xz in (None, XZ):
                with self.subTest(source=source, xz=xz):
                    outcome = []
                    worker = threading.Thread(
                        target=lambda: outcome.append(self.run_burn(source=source, size=4096, verify=True, xz=xz)),
                        daemon=True)
                    worker.start()
                    worker.join(timeout=2)
                    self.assertFalse(worker.is_alive(), "the mode hangs on %s" % source)
                    code = "Is a directory (os error 21)" if source == folder else "Invalid argument (os error 22)"
                    self.assertEqual(outcome, [([], "Image konnte nicht geprüft werden: " + code)])
                    self.assertEqual(self.device_bytes(4096), b"\xee" * 4096)


@unittest.skipUnless(os.geteuid() == 0, "needs root to take on another user's ids")
class BurnWithTheUsersRights(BurnCase):
    """Root writes the drive, but the image is opened and decoded as the user."""
    USER = {"uid": 65534, "gid": 65534}

    def setUp(self):
        super().setUp()
        os.chmod(self.dir.name, 0o755)
        self.groups = os.getgroups()

    def assert_root_again(self):
        self.assertEqual((os.geteuid(), os.getegid(), os.getgroups()), (0, 0, self.groups))

    def test_an_image_the_user_cannot_read_is_refused_with_the_open_failure(self):
        data = os.urandom(5000)
        secret = self.image(data, "root-only.img")
        os.chmod(secret, 0o600)
        closed = self.path("closed")
        os.mkdir(closed, 0o700)
        inside = os.path.join(closed, "image.img")
        with open(inside, "wb") as f:
            f.write(data)
        link = self.path("swapped.img")
        os.symlink(secret, link)  # a checked path swapped for a link to what only root reads
        for source in (secret, inside, link):
            for xz in (None, XZ):
                with self.subTest(source=source, xz=xz):
                    lines, error = self.run_burn(source=source, size=len(data), verify=False, xz=xz, **self.USER)
                    self.assertEqual((lines, error), ([], "Image nicht lesbar: Permission denied (os error 13)"))
                    self.assertEqual(self.device_bytes(5000), b"\xee" * 5000)
                    self.assert_root_again()
        # Without the user's ids root opens it as before.
        lines, error = self.run_burn(source=secret, size=len(data), verify=False, xz=None)
        self.assertIsNone(error)
        self.assertEqual(self.device_bytes(len(data)), data)

    def test_a_readable_image_is_written_and_the_decoder_keeps_no_root_id(self):
        data = os.urandom(3 * 4096 + 5)
        for source, xz in ((self.image(data), None), (self.xz_image(data), XZ)):
            with self.subTest(xz=xz):
                lines, error = self.run_burn(source=source, size=len(data), verify=True, xz=xz, **self.USER)
                self.assertIsNone(error)
                self.assertEqual(lines[-1], "VERIFY_SUCCESS")
                self.assertEqual(self.device_bytes(len(data)), data)
                self.assert_root_again()
        # A decoder that delivers every byte, then names its real and effective ids and groups.
        fake = self.image(b"#!/bin/sh\n/usr/bin/xz \"$@\"\necho $(id -ru) $(id -u) $(id -rg) $(id -g) $(id -G) >&2\n"
                          b"exit 1\n", "id-xz")
        os.chmod(fake, 0o755)
        lines, error = self.run_burn(source=self.xz_image(data), size=len(data), verify=False, xz=fake, **self.USER)
        self.assertEqual(error, "65534 65534 65534 65534 65534\n")
        self.assert_root_again()


if __name__ == "__main__":
    unittest.main()
