"""The supervisor's "erase" mode on scratch files standing in for a raw device."""
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from script_loader import load_supervisor, supervisor_text

sup = load_supervisor()
BLOCK = sup.BLOCK


class EraseMode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        sup._last_progress.clear()

    def drive(self, size, fill=b"\xa5"):
        path = os.path.join(self.dir.name, "rdisk9")
        with open(path, "wb") as f:
            f.write(fill * size)
        return path

    def erase(self, job):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            sup.erase(job)
        return out.getvalue().splitlines()

    def test_zero_pass_clears_every_byte_and_ends_on_the_exact_total(self):
        size = 2 * BLOCK + 4097
        path = self.drive(size)
        lines = self.erase({"mode": "erase", "device": path, "size": size, "random": False})
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), size)
        self.assertEqual(data.count(0), size)
        self.assertTrue(lines and all(line.startswith("BYTES:") for line in lines), lines)
        self.assertEqual(lines[-1], "BYTES:%d" % size)
        counts = [int(line[6:]) for line in lines]
        self.assertEqual(counts, sorted(counts))

    def test_random_pass_replaces_the_old_content_with_fresh_data_per_block(self):
        size = 2 * BLOCK
        path = self.drive(size, fill=b"\0")
        self.erase({"mode": "erase", "device": path, "size": size, "random": True})
        with open(path, "rb") as f:
            first, second = f.read(BLOCK), f.read(BLOCK)
        # Random 8 MiB blocks: a zero run of this length or a repeated block does not happen.
        self.assertNotIn(b"\0" * 64, first)
        self.assertNotEqual(first, second)

    def test_without_random_key_the_pass_writes_zeros(self):
        path = self.drive(1000)
        self.erase({"mode": "erase", "device": path, "size": 1000})
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(1000))

    def test_writes_only_the_given_size(self):
        path = self.drive(3000)
        self.erase({"mode": "erase", "device": path, "size": 1000, "random": False})
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data, bytes(1000) + b"\xa5" * 2000)

    def test_size_zero_writes_nothing_and_succeeds(self):
        path = self.drive(100)
        self.assertEqual(self.erase({"mode": "erase", "device": path, "size": 0, "random": True}), [])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\xa5" * 100)

    def test_a_failing_write_raises_and_the_descriptor_is_closed(self):
        path = self.drive(BLOCK)
        closed = []
        real_close = os.close
        for write, message in [(lambda fd, data: 0, "Unvollständiger Schreibzugriff"),
                               (mock.Mock(side_effect=OSError(5, "Input/output error")), "Input/output error")]:
            with self.subTest(message):
                closed.clear()
                with mock.patch.object(sup.os, "write", write), \
                        mock.patch.object(sup.os, "close", lambda fd: (closed.append(fd), real_close(fd))):
                    with self.assertRaises(Exception) as caught:
                        self.erase({"mode": "erase", "device": path, "size": BLOCK, "random": False})
                self.assertIn(message, str(caught.exception))
                self.assertEqual(len(closed), 1)

    def test_the_device_is_flushed_before_it_is_closed(self):
        path = self.drive(10)
        calls = []
        with mock.patch.object(sup, "sync_device", lambda fd: calls.append("sync")), \
                mock.patch.object(sup.os, "close", lambda fd, close=os.close: (calls.append("close"), close(fd))):
            self.erase({"mode": "erase", "device": path, "size": 10, "random": False})
        self.assertEqual(calls, ["sync", "close"])

    def test_runs_through_the_frame_as_mode_erase(self):
        size = BLOCK + 1
        path = self.drive(size)
        text = supervisor_text()
        job = json.dumps({"device": path, "mode": "erase", "random": False, "size": size}, separators=(",", ":"),
                         sort_keys=True)
        # The control channel stays open for the whole run: its end would cancel.
        child = subprocess.Popen([sys.executable, "-I", "-u", "-c", text, job], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        out, err = child.stdout.read(), child.stderr.read()
        code = child.wait()
        child.stdin.close()
        child.stdout.close()
        child.stderr.close()
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[-2:], ["BYTES:%d" % size, "DONE"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(size))


if __name__ == "__main__":
    unittest.main()
