"""The supervisor's speed test on image files. Where time matters, the clock moves
only with the image's I/O, so each phase's seconds are known exactly."""
import contextlib
import os
import unittest
from unittest import mock

from diagnostic_lines import Drive, SteppedClock, run_mode, run_script
from script_loader import load_supervisor

sup = load_supervisor()
MIB = 1024 * 1024
BLOCK = sup.BLOCK
REAL_READ, REAL_WRITE, REAL_FSYNC = os.read, os.write, os.fsync


class TimedIO:
    """The image's reads, writes, flushes and cache drops, logged in order; each
    costs its seconds on a stepped clock (none when not named). With `real_time`
    the clock is the real one and nothing costs anything extra."""

    def __init__(self, real_time=False, **costs):
        self.costs = costs
        self.clock = None if real_time else SteppedClock()
        self.log = []

    def _spend(self, kind):
        if self.clock is not None:
            self.clock.advance(self.costs.get(kind, 0))

    def read(self, fd, n):
        self.log.append(("read", os.lseek(fd, 0, os.SEEK_CUR), n))
        self._spend("read")
        return REAL_READ(fd, n)

    def write(self, fd, data):
        self.log.append(("write", os.lseek(fd, 0, os.SEEK_CUR), len(data)))
        self._spend("write")
        return REAL_WRITE(fd, data)

    def fsync(self, fd):
        self.log.append(("fsync",))
        self._spend("fsync")
        REAL_FSYNC(fd)

    def drop(self, fd, offset=0, length=0):
        self.log.append(("drop", offset, length))
        self._spend("drop")

    @contextlib.contextmanager
    def active(self):
        clock = mock.patch.object(sup.time, "monotonic", self.clock) if self.clock else contextlib.nullcontext()
        with clock, mock.patch.object(sup.os, "read", self.read), mock.patch.object(sup.os, "write", self.write), \
                mock.patch.object(sup.os, "fsync", self.fsync), mock.patch.object(sup, "drop_cached", self.drop):
            yield self


def moves(size):
    """(block, offset, length) of each move of a detailed phase on a device of `size`
    bytes (up to 100 MiB, so the amount is the device)."""
    return [(block, offset, min(block, size - offset)) for block in (MIB, 4 * MIB, 16 * MIB)
            for offset in range(0, size, block)]


def detailed_log(size):
    """Per block size: its writes, the flush, the drop, its reads; no flush or drop
    inside a phase."""
    log = []
    for block in (MIB, 4 * MIB, 16 * MIB):
        mine = [(offset, length) for b, offset, length in moves(size) if b == block]
        log += [("write",) + m for m in mine] + [("fsync",), ("drop", 0, 0)] + [("read",) + m for m in mine]
    return log


class SpeedMode(unittest.TestCase):
    def setUp(self):
        self.drive = Drive(self)
        sup._last_progress.clear()

    def speed(self, job, io):
        with io.active():
            status, results = run_mode(self, sup.speed, job)
        self.assertEqual(len(results), 1)
        return status, results[0]

    def test_validation_in_order_before_the_device_is_opened(self):
        cases = [
            ({"speed_profile": "Quick", "size": 0, "seconds": 31}, "Unbekanntes Testprofil"),
            ({"speed_profile": None, "size": 1}, "Unbekanntes Testprofil"),
            ({"speed_profile": "quick", "size": 0, "seconds": 31}, "Ungültige Datenträgergröße"),
            ({"size": -1}, "Ungültige Datenträgergröße"),
            ({"speed_profile": "quick", "size": 1, "seconds": 0}, "Ungültiges Zeitbudget"),
            ({"speed_profile": "quick", "size": 1, "seconds": -1}, "Ungültiges Zeitbudget"),
            ({"speed_profile": "detailed", "size": 1, "seconds": 31}, "Ungültiges Zeitbudget"),
            ({"size": 1, "seconds": 30.000001}, "Ungültiges Zeitbudget"),
        ]
        for job, message in cases:
            with self.subTest(job):
                with self.assertRaises(RuntimeError) as caught:
                    sup.speed(dict(job, device="/nonexistent/rdisk9", mode="speed"))
                self.assertEqual(str(caught.exception), message)

    def test_amount(self):
        for size, amount in [(1000000000, 104857600), (32000000000, 1066666666), (2000000000000, 53687091200),
                             (67108864, 67108864), (104857600, 104857600)]:
            with self.subTest(size):
                self.assertEqual(sup.speed_amount(size), amount)

    def test_detailed_moves_the_amount_with_three_block_sizes_and_rates_weighted_by_time(self):
        size = 50 * MIB
        path = self.drive.make(size, fill=b"\xa5")
        io = TimedIO(write=1, read=1, fsync=100, drop=1000)
        # No profile and no budget in the job: detailed, budget 30.
        status, result = self.speed({"device": path, "mode": "speed", "size": size}, io)
        rows = result["speed_results"]
        self.assertEqual((result["kind"], result["profile"], result["complete"], result["success"],
                          result["errors_found"], result["device_bytes"], result["bytes_checked"]),
                         ("speed", "detailed", True, True, 0, size, 3 * size))
        self.assertEqual([row["block_bytes"] for row in rows], [MIB, 4 * MIB, 16 * MIB])
        self.assertEqual([(row["write_bytes"], row["read_bytes"]) for row in rows], [(size, size)] * 3)
        # One second per move, the flush in the write phase, the drop in neither.
        self.assertEqual([(row["write_seconds"], row["read_seconds"]) for row in rows],
                         [(50 + 100, 50), (13 + 100, 13), (4 + 100, 4)])
        for row in rows:
            self.assertEqual(row["read_mib_s"], row["read_bytes"] / row["read_seconds"] / MIB)
        reads = sum(row["read_bytes"] for row in rows) / sum(row["read_seconds"] for row in rows) / MIB
        writes = sum(row["write_bytes"] for row in rows) / sum(row["write_seconds"] for row in rows) / MIB
        self.assertAlmostEqual(result["read_mib_s"], reads)
        self.assertAlmostEqual(result["write_mib_s"], writes)
        self.assertGreater(abs(result["read_mib_s"] - sum(row["read_mib_s"] for row in rows) / 3), 1)

        self.assertEqual(io.log, detailed_log(size))

        sync = [s for s in status if s["phase"] == "synchronizing"]
        self.assertEqual([(s["percent"], s["block_bytes"], s["bytes_checked"]) for s in sync],
                         [(16, MIB, size), (49, 4 * MIB, size), (83, 16 * MIB, size)])
        moving = [s for s in status if s["phase"] != "synchronizing"]
        self.assertTrue(all(s["eta_seconds"] is None and s["errors_found"] == 0 for s in status))
        self.assertTrue(all((s["read_mib_s"] == 0) == (s["phase"] == "write") for s in moving))
        percents = [s["percent"] for s in status]
        self.assertEqual(percents, sorted(percents))
        self.assertLessEqual(max(percents), 99)
        with open(path, "rb") as f:
            self.assertEqual(f.read().count(0), size)

    def test_detailed_last_move_is_shorter_and_ends_at_the_amount(self):
        size = 100 * MIB
        path = self.drive.make(size)
        io = TimedIO()
        self.speed({"device": path, "mode": "speed", "size": size, "speed_profile": "detailed", "seconds": 30}, io)
        self.assertEqual(io.log, detailed_log(size))
        self.assertEqual([entry[2] for entry in io.log if entry[0] == "read"][-7:], [16 * MIB] * 6 + [4 * MIB])

    def test_quick_wraps_within_its_extent_for_the_budget(self):
        size = 4 * MIB
        path = self.drive.make(size, fill=b"\xa5")
        io = TimedIO(real_time=True)
        status, result = self.speed({"device": path, "mode": "speed", "size": size, "speed_profile": "quick",
                                     "seconds": 0.3}, io)
        writes = [entry[1:] for entry in io.log if entry[0] == "write"]
        reads = [entry[1:] for entry in io.log if entry[0] == "read"]
        self.assertGreater(len(writes), 1)
        self.assertEqual(set(writes), {(0, size)}, "each step writes 4 MiB, then wraps to the start")
        self.assertEqual(set(reads), {(0, size)})
        (row,) = result["speed_results"]
        self.assertEqual((row["block_bytes"], row["write_bytes"], row["read_bytes"]),
                         (BLOCK, len(writes) * size, len(reads) * size))
        self.assertGreaterEqual(row["write_seconds"], 0.3)
        self.assertGreaterEqual(row["read_seconds"], 0.3)
        self.assertEqual([s["percent"] for s in status if s["phase"] == "synchronizing"], [49])
        self.assertTrue(all(s["percent"] <= 49 for s in status if s["phase"] == "write"))
        self.assertTrue(all(50 <= s["percent"] <= 99 for s in status if s["phase"] == "read"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(size))

    def test_quick_wrap_flushes_and_drops_inside_the_phase(self):
        size = 4 * MIB
        path = self.drive.make(size)
        io = TimedIO(write=1, read=1, fsync=100, drop=1000)
        _, result = self.speed({"device": path, "mode": "speed", "size": size, "speed_profile": "quick"}, io)
        self.assertEqual(io.log, [
            ("write", 0, size), ("fsync",), ("drop", 0, 0), ("write", 0, size),  # wrap: flush and drop
            ("fsync",),                                                          # end of the write phase
            ("drop", 0, 0),                                                      # between the phases
            ("read", 0, size), ("drop", 0, 0), ("read", 0, size),                # wrap: drop
        ])
        (row,) = result["speed_results"]
        self.assertEqual((row["write_bytes"], row["write_seconds"], row["read_bytes"], row["read_seconds"]),
                         (2 * size, 1 + 100 + 1000 + 1 + 100, 2 * size, 1 + 1000 + 1))

    def test_quick_budget(self):
        size = 16 * MIB
        path = self.drive.make(size)
        cases = [
            # Spent after the first block: exactly one block per phase.
            ("0.3 s", {"seconds": 0.3}, {"write": 1, "read": 1}, BLOCK, [(0, BLOCK)]),
            # Half of the drive written: the reads wrap at what was written.
            ("reads within the written extent", {"seconds": 0.3}, {"write": 1, "read": 0.25}, BLOCK,
             [(0, BLOCK), (0, BLOCK)]),
            # No budget in the job: 30 s, thirty one-second moves.
            ("default", {}, {"write": 1, "read": 1}, 30 * BLOCK, [(0, BLOCK), (BLOCK, BLOCK)] * 15),
        ]
        for name, budget, costs, written, reads in cases:
            with self.subTest(name):
                sup._last_progress.clear()
                io = TimedIO(**costs)
                _, result = self.speed(dict(budget, device=path, mode="speed", size=size, speed_profile="quick"), io)
                (row,) = result["speed_results"]
                self.assertEqual((row["write_bytes"], row["read_bytes"]), (written, len(reads) * BLOCK))
                self.assertEqual([entry[1:] for entry in io.log if entry[0] == "read"], reads)

    def test_a_failed_write_ends_the_test_without_a_result_and_closes_the_device(self):
        path = self.drive.make(MIB)
        closed, opened = [], []
        real_open, real_close = sup.open_device, os.close
        with mock.patch.object(sup.os, "write", lambda fd, data: 0), \
                mock.patch.object(sup, "open_device", lambda *a: opened.append(real_open(*a)) or opened[0]), \
                mock.patch.object(sup.os, "close", lambda fd: (closed.append(fd), real_close(fd))):
            with self.assertRaises(RuntimeError) as caught:
                run_mode(self, sup.speed, {"device": path, "mode": "speed", "size": MIB})
        self.assertEqual(str(caught.exception), "Unvollständiger Schreibzugriff")
        self.assertEqual(closed, opened)

    def test_runs_as_the_runner_starts_it(self):
        size = 3 * MIB
        path = self.drive.make(size, fill=b"\xa5")
        code, events, stderr = run_script(self, {"device": path, "mode": "speed", "seconds": 30, "size": size,
                                                 "speed_profile": "detailed"})
        self.assertEqual(code, 0, stderr)
        name, result = events[-1]
        self.assertEqual((name, result["kind"], result["bytes_checked"]), ("DRESULT", "speed", 3 * size))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(size))


if __name__ == "__main__":
    unittest.main()
