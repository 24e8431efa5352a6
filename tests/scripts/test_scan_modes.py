"""The supervisor's surface and sampled scans on image files, with reads patched to
fail where a test wants the medium unreadable."""
import collections
import errno
import io
import os
import sys
import unittest
from unittest import mock

from diagnostic_lines import Drive, SteppedClock, parse, run_mode, run_script
from script_loader import load_supervisor

sup = load_supervisor()
BLOCK = sup.BLOCK
PIECE = 64 * 1024
MIB = 1024 * 1024
REAL_READ = os.read


def unreadable(start, end, code=errno.EIO):
    """Every read that touches [start, end) fails with `code`."""
    return lambda offset, length, tries: code if offset < end and offset + length > start else None


def fails_once(at, code=errno.EIO):
    return lambda offset, length, tries: code if (offset, tries) == (at, 1) else None


class Reads:
    """os.read of the image: logs (offset, length) per call; `outcome` of (offset,
    length, try number) decides: None reads, b"" is the end of the data, a number
    raises that errno."""

    def __init__(self, outcome=None, log=None):
        self.outcome = outcome or (lambda offset, length, tries: None)
        self.log = [] if log is None else log
        self.tries = collections.Counter()

    def __call__(self, fd, n):
        try:
            offset = os.lseek(fd, 0, os.SEEK_CUR)
        except OSError:
            return REAL_READ(fd, n)  # not the image
        self.log.append(("read", offset, n))
        self.tries[offset, n] += 1
        result = self.outcome(offset, n, self.tries[offset, n])
        if result is None:
            return REAL_READ(fd, n)
        if result == b"":
            return b""
        raise OSError(result, os.strerror(result))


class SampleRanges(unittest.TestCase):
    def test_windows_spread_over_a_gibibyte(self):
        size = 1073741824
        plan = sup.sample_ranges(size)
        starts = [offset for offset, _ in plan]
        self.assertEqual(len(plan), 16)
        self.assertEqual(starts[:4], [0, 71023104, 142046720, 213070336])
        self.assertEqual(starts[-2:], [994329600, 1065353216])
        self.assertEqual({length for _, length in plan}, {BLOCK})
        self.assertEqual(sum(length for _, length in plan), 134217728)

    def test_a_device_up_to_128_mib_is_read_whole(self):
        for size in (1, 134217727, 134217728):
            with self.subTest(size):
                self.assertEqual(sup.sample_ranges(size), [(0, size)])

    def test_just_above_128_mib_sixteen_aligned_windows_covering_both_ends(self):
        size = 134218240
        plan = sup.sample_ranges(size)
        self.assertEqual(len(plan), 16)
        self.assertEqual(plan[1], (8388608, BLOCK))
        self.assertEqual(plan[-1], (size - BLOCK, BLOCK))
        self.assertTrue(all(offset % 512 == 0 for offset, _ in plan[:-1]), plan)
        for (a, length), (b, _) in zip(plan, plan[1:]):
            self.assertLessEqual(a + length, b)


class SurfaceScan(unittest.TestCase):
    def setUp(self):
        self.drive = Drive(self)
        sup._last_progress.clear()

    def scan(self, size, outcome=None, mode="surface", log=None):
        path = self.drive.make(size)
        reads = Reads(outcome, log)
        with mock.patch.object(sup.os, "read", reads):
            status, results = run_mode(self, sup.surface_scan, {"device": path, "mode": mode, "size": size})
        self.assertEqual(len(results), 1)
        return status, results[0], reads.log

    def test_outcomes(self):
        def pieces(first, count, length=PIECE):
            return [{"offset": first + i * PIECE, "length": length} for i in range(count)]

        cases = [
            ("clean, size not a multiple of 8 MiB", 2 * BLOCK + 12345, None,
             dict(success=True, bad_ranges=[], unreadable_bytes=0, errors_found=0, retry_count=0),
             [(0, BLOCK), (BLOCK, BLOCK), (2 * BLOCK, 12345)]),
            ("a block that never reads", 2 * BLOCK, unreadable(BLOCK, 2 * BLOCK),
             dict(success=False, bad_ranges=pieces(BLOCK, 128), unreadable_bytes=BLOCK, errors_found=128,
                  retry_count=129), None),
            ("a block that fails once, then reads", 2 * BLOCK, fails_once(BLOCK),
             dict(success=True, bad_ranges=[], unreadable_bytes=0, errors_found=0, retry_count=1),
             [(0, BLOCK), (BLOCK, BLOCK), (BLOCK, BLOCK)]),
            ("128 KiB unreadable at 10 MiB", 2 * BLOCK, unreadable(10 * MIB, 10 * MIB + 2 * PIECE),
             dict(success=False, bad_ranges=pieces(10 * MIB, 2), unreadable_bytes=2 * PIECE, errors_found=2,
                  retry_count=3), None),
            ("EILSEQ counts like EIO", 2 * BLOCK, unreadable(10 * MIB, 10 * MIB + 2 * PIECE, errno.EILSEQ),
             dict(success=False, bad_ranges=pieces(10 * MIB, 2), errors_found=2, retry_count=3), None),
            ("a failing short last block of at most 64 KiB is one region", BLOCK + 1000,
             unreadable(BLOCK, BLOCK + 1000),
             dict(success=False, bad_ranges=[{"offset": BLOCK, "length": 1000}], errors_found=1, retry_count=1),
             [(0, BLOCK), (BLOCK, 1000), (BLOCK, 1000)]),
            ("a longer short last block is split, the last piece shorter", BLOCK + 100000,
             unreadable(BLOCK + 70000, BLOCK + 100000),
             dict(success=False, bad_ranges=[{"offset": BLOCK + PIECE, "length": 100000 - PIECE}], errors_found=1,
                  retry_count=2),
             [(0, BLOCK), (BLOCK, 100000), (BLOCK, 100000), (BLOCK, PIECE), (BLOCK + PIECE, 100000 - PIECE),
              (BLOCK + PIECE, 100000 - PIECE)]),
            ("300 unreadable pieces, 256 listed", 3 * BLOCK, unreadable(0, 300 * PIECE),
             dict(success=False, bad_ranges=pieces(0, 256), bad_ranges_truncated=True, unreadable_bytes=300 * PIECE,
                  errors_found=300, retry_count=3 + 300), None),
        ]
        for name, size, outcome, expected, reads in cases:
            with self.subTest(name):
                sup._last_progress.clear()
                status, result, log = self.scan(size, outcome)
                expected = dict(dict(kind="surface", sampled=False, complete=True, bytes_checked=size,
                                     target_bytes=size, device_bytes=size, coverage_percent=100,
                                     bad_ranges_truncated=False, write_mib_s=0), **expected)
                self.assertEqual({key: result[key] for key in expected}, expected)
                self.assertEqual(result["readable_bytes"] + result["unreadable_bytes"], size)
                if reads is not None:
                    self.assertEqual([(offset, length) for _, offset, length in log], reads)
                first, last = status[0], status[-1]
                self.assertEqual((first["phase"], first["percent"], first["bytes_checked"], first["eta_seconds"]),
                                 ("reading", 0, 0, None))
                self.assertEqual((last["percent"], last["bytes_checked"], last["errors_found"]),
                                 (99, size, result["errors_found"]))
                self.assertTrue(all(s["percent"] <= 99 and s["sampled"] is False for s in status))

    def test_sampled_scan_reads_the_sixteen_windows(self):
        size = 1073741824
        status, result, log = self.scan(size, mode="sample")
        self.assertEqual([(offset, length) for _, offset, length in log], sup.sample_ranges(size))
        self.assertEqual((result["kind"], result["sampled"], result["target_bytes"], result["device_bytes"],
                          result["bytes_checked"], result["coverage_percent"], result["success"]),
                         ("sample", True, 134217728, size, 134217728, 12.5, True))
        self.assertTrue(all(s["sampled"] and s["target_bytes"] == 134217728 for s in status))

    def test_sampled_scan_of_128_mib_covers_the_whole_device(self):
        size = 134217728
        status, result, log = self.scan(size, mode="sample")
        self.assertEqual(len(log), 16)
        self.assertEqual((result["kind"], result["target_bytes"], result["device_bytes"], result["coverage_percent"]),
                         ("sample", size, size, 100))

    def test_reading_and_retrying_share_one_throttle_key(self):
        # Time stands still: after the "retrying" line, only the final line is due.
        clock = SteppedClock()
        with mock.patch.object(sup.time, "monotonic", clock):
            status, result, _ = self.scan(2 * BLOCK, fails_once(0))
        self.assertEqual([(s["phase"], s["bytes_checked"]) for s in status],
                         [("reading", 0), ("retrying", 0), ("reading", 2 * BLOCK)])
        self.assertEqual(result["retry_count"], 1)

    @unittest.skipUnless(sys.platform.startswith("linux"), "the per-region cache drop is the Linux path")
    def test_every_read_attempt_is_preceded_by_a_drop_of_exactly_its_region(self):
        log = []
        opened = []
        real_open = sup.open_device

        def drop(fd, offset, length, advice):
            log.append(("drop", offset, length))
            self.assertEqual((fd, advice), (opened[0], os.POSIX_FADV_DONTNEED))

        outcome = lambda offset, length, tries: (fails_once(0)(offset, length, tries)
                                                 or unreadable(BLOCK + PIECE, BLOCK + 2 * PIECE)(offset, length, tries))
        with mock.patch.object(sup.os, "posix_fadvise", drop), \
                mock.patch.object(sup, "open_device", lambda *a: opened.append(real_open(*a)) or opened[0]):
            _, result, _ = self.scan(2 * BLOCK, outcome, log=log)
        self.assertEqual(result["retry_count"], 3)
        reads = [entry for entry in log if entry[0] == "read"]
        self.assertEqual(len(reads), 2 + 2 + 128 + 1)
        self.assertEqual(log, [entry for read in reads for entry in (("drop",) + read[1:], read)])

    def test_an_end_to_the_scan_is_no_result(self):
        cases = [
            ("a removed device in the middle of localising",
             lambda o, n, t: errno.ENXIO if o == BLOCK + 3 * PIECE else unreadable(BLOCK, 2 * BLOCK)(o, n, t),
             OSError, os.strerror(errno.ENXIO)),
            ("an empty read in the middle of localising",
             lambda o, n, t: b"" if o == BLOCK + 3 * PIECE else unreadable(BLOCK, 2 * BLOCK)(o, n, t),
             RuntimeError, "Unerwartetes Dateiende: 65536 Bytes fehlen"),
        ]
        for name, outcome, kind, message in cases:
            with self.subTest(name):
                path = self.drive.make(2 * BLOCK)
                closed, opened = [], []
                real_open, real_close = sup.open_device, os.close
                out = io.StringIO()
                with mock.patch.object(sup.os, "read", Reads(outcome)), \
                        mock.patch.object(sup, "open_device", lambda *a: opened.append(real_open(*a)) or opened[0]), \
                        mock.patch.object(sup.os, "close", lambda fd: (closed.append(fd), real_close(fd))), \
                        mock.patch.object(sys, "stdout", out):
                    with self.assertRaises(kind) as caught:
                        sup.surface_scan({"device": path, "mode": "surface", "size": 2 * BLOCK})
                self.assertIn(message, str(caught.exception))
                self.assertEqual(closed, opened)
                names = [name for name, _ in parse(self, out.getvalue().splitlines())]
                self.assertNotIn("DRESULT", names)

                code, stdout, stderr = run_worker({"device": path, "mode": "surface", "size": 2 * BLOCK}, outcome)
                self.assertEqual(code, 1)
                self.assertNotIn("DRESULT", stdout)
                self.assertNotIn("DONE", stdout)
                self.assertTrue(stderr.startswith("ERROR: ") and message in stderr, stderr)

    def test_size_zero_opens_nothing(self):
        for size in (0, -1):
            with self.subTest(size):
                with self.assertRaises(RuntimeError) as caught:
                    sup.surface_scan({"device": "/nonexistent/rdisk9", "mode": "surface", "size": size})
                self.assertEqual(str(caught.exception), "Ungültige Datenträgergröße")


def run_worker(job, outcome):
    """The frame's worker side in a child process with the reads patched: (exit
    status, standard output, standard error)."""
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(out_w, 1)
            os.dup2(err_w, 2)
            with mock.patch.object(sup.os, "read", Reads(outcome)):
                sup._run_worker(job)
        finally:
            os._exit(99)
    os.close(out_w)
    os.close(err_w)
    with os.fdopen(out_r, "rb") as out, os.fdopen(err_r, "rb") as err:
        stdout, stderr = out.read(), err.read()
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), stdout.decode(), stderr.decode()


class ThroughTheFrame(unittest.TestCase):
    def test_scans_run_as_the_runner_starts_them(self):
        size = 3 * MIB + 512
        path = Drive(self).make(size, fill=b"\x5a")
        for mode in ("surface", "sample"):
            with self.subTest(mode):
                code, events, stderr = run_script(self, {"device": path, "mode": mode, "seconds": 30, "size": size,
                                                         "speed_profile": "quick"})
                self.assertEqual(code, 0, stderr)
                self.assertEqual(events[-1][0], "DRESULT")
                self.assertEqual((events[-1][1]["kind"], events[-1][1]["coverage_percent"]), (mode, 100))


if __name__ == "__main__":
    unittest.main()
