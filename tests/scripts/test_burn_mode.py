"""The supervisor's burn mode, run in-process against a plain file standing in for
the raw device."""
import collections
import contextlib
import errno
import fcntl
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import tracemalloc
import unittest
from unittest import mock

from control_channel import WAIT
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
        real_preadv = os.preadv

        def flaky_read(fd, buffers, offset):
            count = real_preadv(fd, buffers, offset)
            if offset == 4096:  # the second block read back from the drive is damaged
                buffers[0][0] ^= 0xFF
            return count

        with mock.patch.object(self.sv.os, "preadv", flaky_read):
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
                    # A mode that opens or reads the source for good never ends.
                    worker.join(timeout=60)
                    self.assertFalse(worker.is_alive(), "the mode hangs on %s" % source)
                    code = "Is a directory (os error 21)" if source == folder else "Invalid argument (os error 22)"
                    self.assertEqual(outcome, [([], "Image konnte nicht geprüft werden: " + code)])
                    self.assertEqual(self.device_bytes(4096), b"\xee" * 4096)


class BurnPipeline(BurnCase):
    def test_memory_stays_bounded_however_long_the_image(self):
        # Writes held back, so reading runs ahead as far as it may. The bound: BUFFERS
        # blocks, whether in the write's own buffers or in the read-back's.
        self.sv.BLOCK = 64 * 1024
        with open(self.device, "wb") as f:
            f.write(b"\xee" * 48 * self.sv.BLOCK)
        data = os.urandom(48 * self.sv.BLOCK - 5)
        source = self.image(data)
        state = {"read": 0, "written": 0, "ahead": 0, "buffers": 0, "reading": 0, "most reading": 0}
        real_readv, real_pwrite, real_preadv, real_buffer = os.readv, os.pwrite, os.preadv, self.sv.aligned_buffer
        lock = threading.Lock()

        def readv(fd, buffers):
            if os.path.samefile("/proc/self/fd/%d" % fd, source):
                state["read"] += 1
                state["ahead"] = max(state["ahead"], state["read"] - state["written"])
            return real_readv(fd, buffers)

        def pwrite(fd, view, offset):
            threading.Event().wait(0.002)
            count = real_pwrite(fd, view, offset)
            with lock:
                state["written"] += 1
            return count

        def preadv(fd, buffers, offset):
            with lock:
                state["reading"] += 1
                state["most reading"] = max(state["most reading"], state["reading"])
            threading.Event().wait(0.002)
            try:
                return real_preadv(fd, buffers, offset)
            finally:
                with lock:
                    state["reading"] -= 1

        def buffer(size):
            state["buffers"] += 1
            return real_buffer(size)

        tracemalloc.start()
        try:
            with mock.patch.object(self.sv.os, "readv", readv), mock.patch.object(self.sv.os, "pwrite", pwrite), \
                    mock.patch.object(self.sv.os, "preadv", preadv), mock.patch.object(self.sv, "aligned_buffer", buffer):
                lines, error = self.run_burn(source=source, size=len(data), verify=True, xz=None)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertIsNone(error)
        self.assertEqual(self.device_bytes(len(data)), data)
        self.assertLessEqual(state["buffers"], self.sv.BUFFERS)
        self.assertLessEqual(state["ahead"], self.sv.BUFFERS)
        self.assertGreater(state["ahead"], 1)  # reads did overlap the writes
        self.assertLessEqual(state["most reading"], self.sv.TRANSFERS)
        self.assertLess(peak, (self.sv.BUFFERS + 4) * self.sv.BLOCK)  # the read-back's blocks

    def test_a_failed_write_ends_the_run_and_nothing_lands_out_of_place(self):
        blocks = 40
        with open(self.device, "wb") as f:
            f.write(b"\xee" * blocks * 4096)
        data = os.urandom(blocks * 4096)
        real_pwrite = os.pwrite
        calls = []

        def failing_write(fd, view, offset):
            calls.append(offset)
            if offset == 2 * 4096:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            return real_pwrite(fd, view, offset)

        with mock.patch.object(self.sv.os, "pwrite", failing_write):
            lines, error = self.run_burn(source=self.image(data), size=len(data), verify=True, xz=None)
        self.assertEqual(error, "[Errno 5] Input/output error")
        self.assertNotIn("WRITE_SUCCESS", lines)
        # Blocks already on their way may still land; none starts once the failure is
        # known, and each write is its own block's, at its own place.
        self.assertLessEqual(len(calls), 3 + self.sv.BUFFERS, calls)
        written = self.device_bytes(len(data))
        for block in range(blocks):
            piece = slice(block * 4096, (block + 1) * 4096)
            expected = data[piece] if block * 4096 in calls and block != 2 else b"\xee" * 4096
            self.assertEqual(written[piece], expected, block)


class HeldTransfers:
    """os.pwrite and os.preadv on the drive (at most `device`), each held until the
    transfer named to follow it has returned, so they complete out of the drive's
    order; counts the transfers in flight at once and can fail or damage one block."""

    def __init__(self, case, hold=(), fail=(), damage=()):
        self.case, self.hold, self.fail, self.damage = case, dict(hold), set(fail), set(damage)
        self.returned = collections.defaultdict(threading.Event)
        self.lock = threading.Lock()
        self.now = collections.Counter()
        self.most = collections.Counter()

    def transfer(self, kind, call, fd, buffer, offset):
        key = (kind, offset)
        with self.lock:
            self.now[kind] += 1
            self.most[kind] = max(self.most[kind], self.now[kind])
        try:
            if key in self.hold and not self.returned[self.hold[key]].wait(WAIT):
                raise AssertionError("%s at %d held for good: %s at %d never returned" % (key + self.hold[key]))
            if key in self.fail:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            count = call(fd, buffer, offset)
            if key in self.damage:
                buffer[0][0] ^= 0xFF
            return count
        finally:
            with self.lock:
                self.now[kind] -= 1
            self.returned[key].set()

    def __enter__(self):
        real_pwrite, real_preadv = os.pwrite, os.preadv
        sv = self.case.sv
        self.patches = [
            mock.patch.object(sv.os, "pwrite", lambda fd, view, offset: self.transfer("write", real_pwrite, fd, view,
                                                                                      offset)),
            mock.patch.object(sv.os, "preadv", lambda fd, buffers, offset: self.transfer("read", real_preadv, fd,
                                                                                         buffers, offset)),
        ]
        for patch in self.patches:
            patch.start()
        return self

    def __exit__(self, *exc):
        for patch in self.patches:
            patch.stop()


class BurnTransfersInFlight(BurnCase):
    """Several transfers on the drive at once, whose blocks end in the drive's order."""

    def setUp(self):
        super().setUp()
        self.sv.THROTTLE_SECONDS = 0  # every progress line prints: the order of the blocks' ends shows

    def test_blocks_end_in_the_drives_order_whatever_order_the_transfers_complete_in(self):
        data = os.urandom(6 * 4096)
        # the first block's write and read complete only after the third block's
        hold = {("write", 0): ("write", 2 * 4096), ("read", 0): ("read", 2 * 4096)}
        with HeldTransfers(self, hold=hold, damage={("read", 3 * 4096)}) as drive:
            lines, error = self.run_burn(source=self.image(data), size=len(data), verify=True, xz=None)
        self.assertEqual(error, "Verifizierung: 1 fehlerhafte Blöcke")
        self.assertEqual(self.device_bytes(len(data)), data)
        self.assertEqual([l for l in lines if l.startswith("BYTES:")], ["BYTES:%d" % (n * 4096) for n in range(1, 7)])
        # the damaged fourth block counts from its own line on
        self.assertEqual([l for l in lines if l.startswith("VERIFY:")],
                         ["VERIFY:%d:%d" % (n * 4096, n >= 4) for n in range(1, 7)])
        for kind in ("write", "read"):
            self.assertGreaterEqual(drive.most[kind], 2, kind)
            self.assertLessEqual(drive.most[kind], self.sv.TRANSFERS, kind)

    def test_a_failed_read_mid_verify_ends_the_run_after_the_blocks_before_it(self):
        data = os.urandom(6 * 4096)
        # the third block's read fails while the second's is still held
        with HeldTransfers(self, hold={("read", 4096): ("read", 2 * 4096)}, fail={("read", 2 * 4096)}):
            lines, error = self.run_burn(source=self.image(data), size=len(data), verify=True, xz=None)
        self.assertEqual(error, "[Errno 5] Input/output error")
        self.assertEqual([l for l in lines if l.startswith("VERIFY")], ["VERIFY:4096:0", "VERIFY:8192:0"])

    def test_the_decoder_gets_the_cores_beyond_the_hashers_and_at_least_two(self):
        data = os.urandom(3 * 4096)
        source = self.xz_image(data)
        recorded = self.path("xz-arguments")
        fake = self.image(b'#!/bin/sh\necho "$@" > %s\nexec %s "$@"\n' % (recorded.encode(), XZ.encode()), "fake-xz")
        os.chmod(fake, 0o755)
        # (cores, verify): the hashers take up to HASHERS cores while verifying
        cases = [((1, True), 2), ((4, True), 2), ((6, True), 2), ((15, True), 11), ((15, False), 15), ((3, False), 3)]
        for (cores, verify), threads in cases:
            with self.subTest(cores=cores, verify=verify):
                with mock.patch.object(self.sv.os, "sched_getaffinity", lambda pid: set(range(cores))):
                    lines, error = self.run_burn(source=source, size=len(data), verify=verify, xz=fake)
                self.assertIsNone(error)
                self.assertEqual(self.device_bytes(len(data)), data)
                with open(recorded) as f:
                    self.assertEqual(f.read(), "--threads=%d --memlimit-mt-decompress=32MiB -dc\n" % threads)

    def test_the_decoders_threads_stay_within_their_memory_on_an_image_of_large_blocks(self):
        # 12 blocks of 4 MiB with an 8 MiB dictionary: eleven threads would hold
        # about 90 MiB; the decoder as the burn runs it keeps near its budget.
        data = os.urandom(512 * 1024) * 96
        source = self.path("large-blocks.img.xz")
        with open(source, "wb") as out:
            subprocess.run([XZ, "--lzma2=preset=0,dict=8MiB", "--block-size=4MiB", "-T0", "-c"], input=data,
                           stdout=out, check=True)
        expected = hashlib.sha256(data).hexdigest()
        with mock.patch.object(self.sv.os, "sched_getaffinity", lambda pid: set(range(15))):
            command = self.sv._decoder_command(XZ, self.sv._hasher_count())
        self.assertIn("--threads=11", command)
        peak = 0
        with open(source, "rb") as image:
            decoder = subprocess.Popen(command, stdin=image, stdout=subprocess.PIPE)
            digest = hashlib.sha256()
            for chunk in iter(lambda: decoder.stdout.read(1 << 20), b""):
                digest.update(chunk)
                # the decoder's own high-water mark, while it still runs
                with contextlib.suppress(OSError, IndexError, ValueError):
                    with open("/proc/%d/status" % decoder.pid) as status:
                        peak = max(peak, int(status.read().split("VmHWM:")[1].split()[0]) * 1024)
            decoder.wait()
        self.assertEqual(decoder.returncode, 0)
        self.assertEqual(digest.hexdigest(), expected)
        self.assertGreater(peak, 0)
        self.assertLess(peak, 48 * 1024 * 1024)


# The supervisor started as the runner starts it, its drive reads past the first block
# held for good (each says so on standard error): the read-back is under way when the
# cancel comes.
HELD_READ_BACK = r"""
import json, os, sys, threading
sys.path.insert(0, sys.argv[1])
from script_loader import load_supervisor
sv = load_supervisor("supervisor_held")
sv.BLOCK = 4096
real_preadv = os.preadv
def preadv(fd, buffers, offset):
    if offset >= sv.BLOCK:
        os.write(2, b"held\n")
        threading.Event().wait()
    return real_preadv(fd, buffers, offset)
os.preadv = preadv
sv.main(["supervisor", sys.argv[2]])
"""


class BurnCancel(BurnCase):
    def test_a_cancel_mid_verify_ends_the_run_and_every_process_of_it(self):
        data = os.urandom(6 * 4096)
        job = {"mode": "burn", "device": self.device, "source": self.image(data), "size": len(data), "verify": True,
               "xz": None}
        proc = subprocess.Popen([sys.executable, "-I", "-u", "-c", HELD_READ_BACK, os.path.dirname(__file__) or ".",
                                 json.dumps(job)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0)
        try:
            held = b""
            while b"held" not in held:
                chunk = os.read(proc.stderr.fileno(), 4096)
                self.assertTrue(chunk, "the read-back ended without a held read")
                held += chunk
            seen = b""
            while b"VERIFY:4096:0\n" not in seen:  # the first block, read before the held ones
                chunk = os.read(proc.stdout.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                [worker] = [int(pid) for pid in f.read().split()]
            proc.stdin.write(b"CANCEL\n")
            out, _ = proc.communicate(timeout=WAIT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 130)
        # the first block's line, and no VERIFY_SUCCESS, no DONE
        self.assertEqual((seen + out).decode().split("WRITE_SUCCESS\n")[1], "VERIFY:4096:0\n")
        self.assertFalse(os.path.exists("/proc/%d" % worker))
        self.assertEqual(self.device_bytes(len(data)), data)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("losetup"), "needs root and losetup for a block device")
class BurnWithDirectIO(BurnCase):
    """A real block device (a loop device over a file): blocks move with O_DIRECT, the
    end of an image that is no whole sector through the cache."""

    def setUp(self):
        super().setUp()
        self.backing = self.device
        self.device = subprocess.run(["losetup", "--find", "--show", self.backing], check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", self.device], check=True)

    def run_recorded(self, **job):
        """The burn, with each read and write on the drive noted as (bytes, direct)."""
        ops = {"write": [], "read": []}
        real_pwrite, real_preadv = os.pwrite, os.preadv

        def on_drive(kind, fd, count):
            if stat.S_ISBLK(os.fstat(fd).st_mode):
                ops[kind].append((count, bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_DIRECT)))

        def pwrite(fd, view, offset):
            on_drive("write", fd, len(view))
            return real_pwrite(fd, view, offset)

        def preadv(fd, buffers, offset):
            on_drive("read", fd, sum(len(b) for b in buffers))
            return real_preadv(fd, buffers, offset)

        with mock.patch.object(self.sv.os, "pwrite", pwrite), mock.patch.object(self.sv.os, "preadv", preadv):
            return self.run_burn(**job) + (ops,)

    def test_an_image_of_no_whole_sector_is_written_exactly_and_read_back_directly(self):
        self.sv.BLOCK = 16384
        data = os.urandom(16384 + 3 * 4096 + 123)  # a multiple of neither 512 nor 4096
        for source in (self.image(data), self.xz_image(data)):
            with self.subTest(source=source):
                xz = XZ if source.endswith(".xz") else None
                lines, error, ops = self.run_recorded(source=source, size=len(data), verify=True, xz=xz)
                self.assertIsNone(error)
                self.assertEqual(lines[-1], "VERIFY_SUCCESS")
                self.assertIn("VERIFY:%d:0" % len(data), lines)
                # the last block: its whole sectors directly, the rest through the cache
                self.assertEqual(ops["write"], [(16384, True), (3 * 4096, True), (123, False)])
                self.assertEqual(ops["read"], [(16384, True)] * 2)  # the last up to its sector's end
                with open(self.backing, "rb") as f:
                    self.assertEqual(f.read(), data + b"\xee" * (64 * 1024 - len(data)))
                with open(self.backing, "r+b") as f:
                    f.write(b"\xee" * len(data))

    def test_a_block_changed_on_the_drive_is_caught_by_the_direct_read_back(self):
        data = os.urandom(4 * 4096 + 700)
        real_sync = self.sv.sync_device

        def sync_then_damage(fd):
            real_sync(fd)
            other = os.open(self.device, os.O_RDWR)
            try:
                os.pwrite(other, b"\x00" * 512, 4096 * 4)  # the last block, past the direct part
                os.fsync(other)
            finally:
                os.close(other)

        with mock.patch.object(self.sv, "sync_device", sync_then_damage):
            lines, error, ops = self.run_recorded(source=self.image(data), size=len(data), verify=True, xz=None)
        self.assertEqual(error, "Verifizierung: 1 fehlerhafte Blöcke")
        self.assertEqual([l for l in lines if l.startswith("VERIFY:")][-1], "VERIFY:%d:1" % len(data))
        self.assertEqual(ops["read"], [(4096, True)] * 5)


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
