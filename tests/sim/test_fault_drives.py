"""Fault drives: unreadable ranges, ranges that read as zero, and a fake-capacity drive whose
writes above its real size wrap to the start, all through the loop devices as root."""
import json
import unittest

import _path  # noqa: F401
import simlib

MIB = 1024 * 1024
K64 = 64 * 1024

WORLD = simlib.world(disks=[
    {"id": "disk4", "size": "16MiB", "scheme": "none",
     "unreadable": [["8MiB", "64KiB"]], "reads_as_zero": [["12MiB", "64KiB"]]},
    {"id": "disk5", "size": "16MiB", "real_size": "8MiB", "scheme": "none"},
])

PROBE = r"""
import errno, json, os
MIB, K64 = 1 << 20, 1 << 16
DROP = os.POSIX_FADV_DONTNEED
out = {}

def attempt(fd, off, n, drop):
    if drop:
        os.posix_fadvise(fd, off, n, DROP)
    try:
        return len(os.pread(fd, n, off))
    except OSError as e:
        return "errno %d" % e.errno

fd = os.open("/dev/rdisk4", os.O_RDWR)
# the surface scan's pattern: 8 MiB blocks, then 64 KiB pieces, each read after dropping its region
out["scan"] = [attempt(fd, 0, 8 * MIB, True), attempt(fd, 8 * MIB, 8 * MIB, True), attempt(fd, 8 * MIB, K64, True),
               attempt(fd, 8 * MIB - K64, K64, True), attempt(fd, 8 * MIB + K64, K64, True)]
os.posix_fadvise(fd, 0, 0, DROP)
out["large read"] = attempt(fd, 4 * MIB, 8 * MIB, False)
out["neighbour without drop"] = attempt(fd, 8 * MIB + K64, K64, False)
os.posix_fadvise(fd, 0, 0, DROP)
direct = os.open("/dev/rdisk4", os.O_RDONLY | os.O_DIRECT)
buf = __import__("mmap").mmap(-1, K64)
for name, off in (("direct before", 8 * MIB - K64), ("direct bad", 8 * MIB), ("direct after", 8 * MIB + K64)):
    try:
        out[name] = os.preadv(direct, [buf], off)
    except OSError as e:
        out[name] = "errno %d" % e.errno

os.pwrite(fd, b"\xff" * K64, 12 * MIB)
os.fsync(fd)
out["zero range before the drop"] = os.pread(fd, K64, 12 * MIB) == b"\xff" * K64
os.posix_fadvise(fd, 0, 0, DROP)
out["zero range after the drop"] = os.pread(fd, K64, 12 * MIB) == bytes(K64)

wrap = os.open("/dev/rdisk5", os.O_RDWR)
data = os.urandom(4096)
os.pwrite(wrap, data, 8 * MIB + 3 * MIB)
os.fsync(wrap)
os.posix_fadvise(wrap, 0, 0, DROP)
out["wrapped"] = [os.pread(wrap, 4096, 3 * MIB) == data, os.pread(wrap, 4096, 8 * MIB + 3 * MIB) == data]
out["claimed size"] = os.lseek(wrap, 0, os.SEEK_END)
print(json.dumps(out))
"""


@simlib.skip_unless_available
class FaultDrives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.r = simlib.run(["/.qsim/python3", "-I", "-c", PROBE], WORLD, root=True)
        cls.out = json.loads(cls.r.stdout) if cls.r.returncode == 0 else None

    def setUp(self):
        self.assertIsNotNone(self.out, self.r)

    def test_unreadable_range_fails_with_eio_and_stays_in_its_range(self):
        self.assertEqual(self.out["scan"], [8 * MIB, "errno 5", "errno 5", K64, K64])
        self.assertEqual((self.out["direct before"], self.out["direct bad"], self.out["direct after"]),
                         (K64, "errno 5", K64))

    def test_without_the_drop_a_large_read_spreads_the_fault(self):
        self.assertEqual(self.out["large read"], 4 * MIB, "a short read up to the range")
        self.assertEqual(self.out["neighbour without drop"], "errno 5")

    def test_reads_as_zero_once_the_cache_is_dropped(self):
        self.assertTrue(self.out["zero range before the drop"])
        self.assertTrue(self.out["zero range after the drop"])

    def test_wrap_around_above_the_real_size(self):
        self.assertEqual(self.out["wrapped"], [True, True])
        self.assertEqual(self.out["claimed size"], 16 * MIB)
        self.assertEqual(self.r.disk("disk5")["real_size"], 8 * MIB)


if __name__ == "__main__":
    unittest.main()
