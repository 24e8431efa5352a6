"""The supervisor's full write-and-verify test on image files: its lines, its pass
order around the flush and the cache drop, and the first wrong byte found through
patched reads."""
import contextlib
import io
import os
import unittest
from unittest import mock

from diagnostic_lines import Drive, SteppedClock, run_joined
from script_loader import load_supervisor

sup = load_supervisor()
BLOCK = sup.BLOCK
MIB = 1024 * 1024
REAL_READ, REAL_WRITE, REAL_FSYNC = os.read, os.write, os.fsync


class PassIO:
    """The image's reads, writes, flushes and cache drops, logged in order with the
    count of lines printed so far. Each costs its seconds on a stepped clock;
    `corrupt(offset, data)` may change what a read returns."""

    def __init__(self, out, corrupt=None, **costs):
        self.out, self.corrupt, self.costs = out, corrupt, costs
        self.clock = SteppedClock()
        self.log = []

    def _note(self, *entry):
        self.log.append(entry + (self.out.getvalue().count("\n"),))
        self.clock.advance(self.costs.get(entry[0], 0))

    def read(self, fd, n):
        offset = os.lseek(fd, 0, os.SEEK_CUR)
        self._note("read", offset, n)
        data = REAL_READ(fd, n)
        return self.corrupt(offset, data) if self.corrupt else data

    def write(self, fd, data):
        self._note("write", os.lseek(fd, 0, os.SEEK_CUR), len(data))
        return REAL_WRITE(fd, data)

    def fsync(self, fd):
        self._note("fsync")
        REAL_FSYNC(fd)

    def drop(self, fd, offset=0, length=0):
        self._note("drop", offset, length)

    @contextlib.contextmanager
    def active(self):
        with mock.patch.object(sup.time, "monotonic", self.clock), mock.patch.object(sup.os, "read", self.read), \
                mock.patch.object(sup.os, "write", self.write), mock.patch.object(sup.os, "fsync", self.fsync), \
                mock.patch.object(sup, "drop_cached", self.drop), contextlib.redirect_stdout(self.out):
            yield self


def wrong_byte_at(position, when=lambda data, i: True):
    """A read that covers device offset `position` returns that byte inverted, when
    `when(data, index)` allows."""
    def corrupt(offset, data):
        i = position - offset
        if 0 <= i < len(data) and when(data, i):
            return data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
        return data
    return corrupt


class FullMode(unittest.TestCase):
    def setUp(self):
        self.drive = Drive(self)
        sup._last_progress.clear()

    def run_full(self, size, corrupt=None, fill=b"\x5a", **costs):
        """(lines printed, I/O log, error text or None, image path)."""
        path = self.drive.make(size, fill=fill)
        out = io.StringIO()
        io_ = PassIO(out, corrupt, **costs)
        error = None
        with io_.active():
            try:
                sup.diagnostic({"device": path, "mode": "full", "size": size})
            except (RuntimeError, OSError) as e:
                error = str(e)
        return out.getvalue().splitlines(), io_.log, error, path

    def test_a_12_mib_disk(self):
        size = 12582912
        lines, log, error, path = self.run_full(size, write=1, read=2, fsync=100, drop=1000)
        self.assertIsNone(error)
        self.assertEqual(lines, [
            "DIAG:8388608:write:0", "DIAG:12582912:write:0", "TIMING:write:12582912:102.000000000",
            "DIAG:8388608:read:0", "DIAG:12582912:read:0", "TIMING:read:12582912:4.000000000",
            "DIAG:8388608:write:255", "DIAG:12582912:write:255", "TIMING:write:12582912:102.000000000",
            "DIAG:8388608:read:255", "DIAG:12582912:read:255", "TIMING:read:12582912:4.000000000",
        ])
        # Each pass from offset 0 with a short last block; the flush before the
        # TIMING line, the drop of the whole device's cache after it.
        one_pattern = [("write", 0, BLOCK), ("write", BLOCK, 4 * MIB), ("fsync",), ("drop", 0, 0),
                       ("read", 0, BLOCK), ("read", BLOCK, 4 * MIB)]
        self.assertEqual([entry[:-1] for entry in log], one_pattern * 2)
        printed = {entry[0]: entry[-1] for entry in log[:4]}
        self.assertEqual((printed["fsync"], printed["drop"]), (2, 3))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\xff" * size)

    def test_every_pass_ends_on_exactly_the_size(self):
        for size in (1, 511, 4096, BLOCK, BLOCK + 1, 2 * BLOCK + 12345):
            with self.subTest(size):
                sup._last_progress.clear()
                lines, log, error, path = self.run_full(size)
                self.assertIsNone(error)
                diag = [line for line in lines if line.startswith("DIAG:")]
                for kind in ("write:0", "read:0", "write:255", "read:255"):
                    mine = [int(line.split(":")[1]) for line in diag if line.endswith(":" + kind)]
                    self.assertEqual(mine[-1], size, kind)
                    self.assertEqual(mine, sorted(mine))
                timing = [line.rsplit(":", 1)[0] for line in lines if line.startswith("TIMING:")]
                self.assertEqual(timing, ["TIMING:write:%d" % size, "TIMING:read:%d" % size] * 2)
                self.assertEqual(sum(entry[2] for entry in log if entry[0] == "write"), 2 * size)
                self.assertEqual(max(entry[2] for entry in log if entry[0] == "write"), min(size, BLOCK))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"\xff" * size)

    def test_the_first_wrong_byte_ends_the_test(self):
        size = 12582912
        cases = [
            # index 1,000 of the second 8 MiB block, in the first read pass
            ("second block, pattern 0", wrong_byte_at(BLOCK + 1000), "Datenfehler an Byte 8389608 (Sektor 16385)",
             "DIAG:8388608:read:0"),
            # counted from the start of the device, found in the 255 read pass only
            ("offset 1,000,000, pattern 255", wrong_byte_at(1000000, lambda data, i: data[i] == 0xFF),
             "Datenfehler an Byte 1000000 (Sektor 1953)", "TIMING:write:%d:0.000000000" % size),
            ("the very first byte", wrong_byte_at(0), "Datenfehler an Byte 0 (Sektor 0)",
             "TIMING:write:%d:0.000000000" % size),
            ("the very last byte", wrong_byte_at(size - 1), "Datenfehler an Byte 12582911 (Sektor 24575)",
             "DIAG:8388608:read:0"),
        ]
        for name, corrupt, message, last in cases:
            with self.subTest(name):
                sup._last_progress.clear()
                lines, _, error, _ = self.run_full(size, corrupt)
                self.assertEqual(error, message)
                self.assertEqual(lines[-1], last)

    def test_an_empty_read_ends_the_test(self):
        size = 12582912
        lines, log, error, _ = self.run_full(size, lambda offset, data: b"" if offset == BLOCK else data)
        self.assertEqual(error, "Unerwartetes Dateiende: 4194304 Bytes fehlen")
        self.assertEqual(lines[-1], "DIAG:8388608:read:0")
        self.assertFalse(any(line.startswith("TIMING:read") for line in lines))
        self.assertEqual(log[-1][:3], ("read", BLOCK, 4 * MIB))

    def test_a_size_not_above_zero_is_refused_before_the_device_is_opened(self):
        for size in (0, -1):
            with self.subTest(size):
                with self.assertRaises(RuntimeError) as caught:
                    sup.diagnostic({"device": "/nonexistent/rdisk9", "mode": "full", "size": size})
                self.assertEqual(str(caught.exception), "Ungültige Datenträgergröße")

    def test_a_failed_write_ends_the_test_without_a_timing_line(self):
        size = 12582912
        path = self.drive.make(size)
        out = io.StringIO()
        io_ = PassIO(out)

        def full_disk(fd, data):
            if os.lseek(fd, 0, os.SEEK_CUR) >= BLOCK:
                raise OSError(28, os.strerror(28))
            return io_.write(fd, data)

        with io_.active(), mock.patch.object(sup.os, "write", full_disk):
            with self.assertRaises(OSError) as caught:
                sup.diagnostic({"device": path, "mode": "full", "size": size})
        self.assertEqual(caught.exception.errno, 28)
        self.assertEqual(out.getvalue().splitlines(), ["DIAG:8388608:write:0"])
        self.assertNotIn(("fsync",), [entry[:-1] for entry in io_.log])


class JoinedScript(unittest.TestCase):
    def test_a_run_as_the_runner_starts_it(self):
        size = 3 * MIB + 512
        path = Drive(self).make(size, fill=b"\x00")
        returncode, stdout, stderr = run_joined({"device": path, "mode": "full", "size": size})
        self.assertEqual((returncode, stderr), (0, ""))
        lines = stdout.splitlines()
        self.assertEqual([line.rsplit(":", 1)[0] if line.startswith("TIMING") else line for line in lines], [
            "DIAG:%d:write:0" % size, "TIMING:write:%d" % size, "DIAG:%d:read:0" % size, "TIMING:read:%d" % size,
            "DIAG:%d:write:255" % size, "TIMING:write:%d" % size, "DIAG:%d:read:255" % size,
            "TIMING:read:%d" % size, "DONE"])
        for line in lines:
            if line.startswith("TIMING"):
                self.assertRegex(line, r":\d+\.\d{9}$")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\xff" * size)


if __name__ == "__main__":
    unittest.main()
