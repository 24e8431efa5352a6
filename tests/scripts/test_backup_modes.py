"""The supervisor's "backup" and "filesystem_backup" modes on scratch files."""
import contextlib
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from script_loader import load_supervisor, supervisor_text

TEXT = supervisor_text()
sup = load_supervisor()
SMALL_BLOCK = 4096


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        sup._last_progress.clear()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def run_mode(self, mode, job):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            mode(job)
        return out.getvalue().splitlines()


class BackupMode(Scratch):
    def setUp(self):
        super().setUp()
        patcher = mock.patch.object(sup, "BLOCK", SMALL_BLOCK)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.content = os.urandom(5 * SMALL_BLOCK + 100)
        self.device = self.write("rdisk9", self.content)
        self.destination = self.path("stick.img")

    def job(self, size, **extra):
        return dict({"mode": "backup", "device": self.device, "destination": self.destination, "size": size}, **extra)

    def test_copies_exactly_size_bytes_and_publishes_under_the_destination_only(self):
        for size in (3 * SMALL_BLOCK + 512, len(self.content), 1):
            with self.subTest(size=size):
                sup._last_progress.clear()
                lines = self.run_mode(sup.backup, self.job(size))
                self.assertEqual(self.read(self.destination), self.content[:size])
                self.assertFalse(os.path.lexists(self.destination + ".partial"))
                self.assertTrue(lines and all(line.startswith("BYTES:") for line in lines), lines)
                counts = [int(line[6:]) for line in lines]
                self.assertEqual(counts, sorted(counts))
                self.assertEqual(counts[-1], size)
                os.unlink(self.destination)

    def test_size_of_zero_or_less_is_refused_before_anything_is_opened(self):
        for size in (0, -1):
            with self.subTest(size=size), mock.patch.object(sup, "open_device") as open_device:
                with self.assertRaises(Exception) as caught:
                    self.run_mode(sup.backup, self.job(size))
                self.assertEqual(str(caught.exception), "Ungültige Sicherungsgröße")
                open_device.assert_not_called()
                self.assertEqual(os.listdir(self.dir.name), ["rdisk9"])

    def test_existing_destination_is_refused_untouched_before_the_device_is_read(self):
        cases = {
            "file": lambda: self.write("stick.img", b"keep me"),
            "dangling link": lambda: os.symlink(self.path("nowhere"), self.destination),
            "link to a file": lambda: os.symlink(self.write("other", b"other"), self.destination),
        }
        for name, make in cases.items():
            with self.subTest(name), mock.patch.object(sup, "open_device") as open_device:
                make()
                before = os.lstat(self.destination)
                with self.assertRaises(Exception) as caught:
                    self.run_mode(sup.backup, self.job(SMALL_BLOCK))
                self.assertEqual(str(caught.exception), self.destination)
                open_device.assert_not_called()
                after = os.lstat(self.destination)
                self.assertEqual((before.st_ino, before.st_mtime_ns, before.st_size),
                                 (after.st_ino, after.st_mtime_ns, after.st_size))
                self.assertFalse(os.path.lexists(self.destination + ".partial"))
                os.unlink(self.destination)

    def test_leftover_partial_fails_the_exclusive_creation_and_stays(self):
        partial = self.destination + ".partial"
        for name, make in {"file": lambda: self.write("stick.img.partial", b"rescued"),
                           "dangling link": lambda: os.symlink(self.path("victim"), partial)}.items():
            with self.subTest(name):
                make()
                with self.assertRaises(FileExistsError):
                    self.run_mode(sup.backup, self.job(SMALL_BLOCK))
                self.assertFalse(os.path.lexists(self.destination))
                self.assertFalse(os.path.lexists(self.path("victim")))
                if name == "file":
                    self.assertEqual(self.read(partial), b"rescued")
                os.unlink(partial)

    def test_device_shorter_than_size_fails_and_leaves_the_partial_file(self):
        size = len(self.content) + 1000
        with self.assertRaises(RuntimeError) as caught:
            self.run_mode(sup.backup, self.job(size))
        self.assertEqual(str(caught.exception), "Unerwartetes Dateiende: 1000 Bytes fehlen")
        self.assertFalse(os.path.lexists(self.destination))
        self.assertEqual(self.read(self.destination + ".partial"), self.content[:5 * SMALL_BLOCK])  # whole blocks only

    def test_destination_appearing_during_the_copy_is_never_overwritten(self):
        real_progress = sup.progress

        def progress(prefix, current, total, extra=None):
            if not os.path.lexists(self.destination):
                self.write("stick.img", b"other backup")
            real_progress(prefix, current, total, extra)

        with mock.patch.object(sup, "progress", progress):
            with self.assertRaises(OSError) as caught:
                self.run_mode(sup.backup, self.job(2 * SMALL_BLOCK))
        self.assertIn(self.destination, str(caught.exception))
        self.assertEqual(self.read(self.destination), b"other backup")
        self.assertEqual(self.read(self.destination + ".partial"), self.content[:2 * SMALL_BLOCK])

    def test_root_drops_to_the_users_ids_after_opening_the_device_and_before_creating_the_file(self):
        calls = []
        real_open_device = sup.open_device
        partial = self.destination + ".partial"

        def open_device(path, flags):
            calls.append(("open_device", path))
            return real_open_device(path, flags)

        def setuid(uid):
            calls.append(("setuid", uid))
            self.assertFalse(os.path.lexists(partial))

        with mock.patch.object(sup, "open_device", open_device), \
                mock.patch("os.geteuid", return_value=0), \
                mock.patch("os.setgroups", side_effect=lambda g: calls.append(("setgroups", g))), \
                mock.patch("os.setgid", side_effect=lambda g: calls.append(("setgid", g))), \
                mock.patch("os.setuid", side_effect=setuid):
            self.run_mode(sup.backup, self.job(SMALL_BLOCK, uid=501, gid=20))
        self.assertEqual(calls, [("open_device", self.device), ("setgroups", []), ("setgid", 20), ("setuid", 501)])
        self.assertEqual(self.read(self.destination), self.content[:SMALL_BLOCK])

    def test_no_drop_without_ids_or_when_not_root(self):
        for euid, extra in ((0, {}), (501, {"uid": 501, "gid": 20})):
            with self.subTest(euid=euid, extra=extra), \
                    mock.patch("os.geteuid", return_value=euid), mock.patch("os.setuid") as setuid, \
                    mock.patch("os.setgid") as setgid, mock.patch("os.setgroups") as setgroups:
                self.run_mode(sup.backup, self.job(SMALL_BLOCK, **extra))
                for m in (setuid, setgid, setgroups):
                    m.assert_not_called()
                os.unlink(self.destination)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change user")
    def test_file_run_by_root_belongs_to_the_user(self):
        os.chmod(self.dir.name, 0o1777)
        os.chmod(self.device, 0o600)  # readable by root only, like a raw device
        pid = os.fork()
        if pid == 0:
            try:
                with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
                    sup.backup(self.job(SMALL_BLOCK, uid=65534, gid=65534))
                os._exit(0)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        info = os.stat(self.destination)
        self.assertEqual((info.st_uid, info.st_gid), (65534, 65534))
        self.assertEqual(self.read(self.destination), self.content[:SMALL_BLOCK])


class BackupThroughTheFrame(Scratch):
    def start(self, job):
        return subprocess.Popen([sys.executable, "-I", "-u", "-c", TEXT, json.dumps(job)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")

    def test_two_backups_racing_to_one_name_leave_exactly_one_whole_file(self):
        size = 3 * 1024 * 1024
        contents = [os.urandom(size), os.urandom(size)]
        devices = [self.write("rdisk%d" % i, c) for i, c in enumerate(contents)]
        destination = self.path("race.img")
        for attempt in range(5):
            procs = [self.start({"mode": "backup", "device": d, "destination": destination, "size": size})
                     for d in devices]
            results = []
            for proc in procs:
                # The control channel stays open: its end of input would cancel the job.
                out, err = proc.stdout.read(), proc.stderr.read()
                proc.wait(timeout=60)
                for pipe in (proc.stdin, proc.stdout, proc.stderr):
                    pipe.close()
                results.append((proc.returncode, out.decode(), err.decode()))
            winners = [i for i, r in enumerate(results) if r[0] == 0]
            with self.subTest(attempt=attempt):
                self.assertEqual(len(winners), 1, results)
                self.assertTrue(results[winners[0]][1].endswith("BYTES:%d\nDONE\n" % size))
                loser = results[1 - winners[0]]
                self.assertEqual(loser[0], 1)
                self.assertTrue(loser[2].startswith("ERROR: "), loser)
                self.assertEqual(self.read(destination), contents[winners[0]])
            os.unlink(destination)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(destination + ".partial")


class FilesystemBackupMode(Scratch):
    def setUp(self):
        super().setUp()
        self.destination = self.path("volume.dmg")
        self.partial = self.destination + ".partial.dmg"
        self.job = {"mode": "filesystem_backup", "mount": "/Volumes/MY STICK", "name": "MY STICK",
                    "destination": self.destination}

    def hdiutil(self, image=b"image", returncode=0, also=None):
        """A stand-in for subprocess.run that writes the image where hdiutil would."""
        def run(argv, **kwargs):
            with open(argv[-1], "wb") as f:
                f.write(image)
            if also:
                also()
            if returncode:
                raise subprocess.CalledProcessError(returncode, argv)
            return subprocess.CompletedProcess(argv, 0)
        return mock.patch("subprocess.run", side_effect=run)

    def test_runs_hdiutil_on_the_partial_name_and_publishes_its_image(self):
        with self.hdiutil(b"compressed") as run:
            self.run_mode(sup.filesystem_backup, self.job)
        run.assert_called_once()
        argv = run.call_args.args[0]
        self.assertEqual(argv, ["/usr/bin/hdiutil", "create", "-puppetstrings", "-format", "UDZO", "-volname",
                                "MY STICK", "-srcfolder", "/Volumes/MY STICK", self.partial])
        self.assertTrue(run.call_args.kwargs.get("check"))
        self.assertEqual(self.read(self.destination), b"compressed")
        self.assertFalse(os.path.lexists(self.partial))

    def test_existing_destination_or_partial_is_refused_before_hdiutil_starts(self):
        cases = {
            "destination file": (self.destination, lambda p: self.write(os.path.basename(p), b"keep")),
            "destination dangling link": (self.destination, lambda p: os.symlink(self.path("nowhere"), p)),
            "partial file": (self.partial, lambda p: self.write(os.path.basename(p), b"keep")),
            "partial dangling link": (self.partial, lambda p: os.symlink(self.path("nowhere"), p)),
        }
        for name, (path, make) in cases.items():
            with self.subTest(name), self.hdiutil() as run:
                make(path)
                with self.assertRaises(Exception) as caught:
                    self.run_mode(sup.filesystem_backup, self.job)
                self.assertEqual(str(caught.exception), self.destination)
                run.assert_not_called()
                if not os.path.islink(path):
                    self.assertEqual(self.read(path), b"keep")
                os.unlink(path)

    def test_failing_hdiutil_names_command_and_status_and_publishes_nothing(self):
        with self.hdiutil(b"half", returncode=1):
            with self.assertRaises(subprocess.CalledProcessError) as caught:
                self.run_mode(sup.filesystem_backup, self.job)
        self.assertIn("/usr/bin/hdiutil", str(caught.exception))
        self.assertIn("exit status 1", str(caught.exception))
        self.assertFalse(os.path.lexists(self.destination))
        self.assertEqual(self.read(self.partial), b"half")

    def test_destination_appearing_while_hdiutil_runs_is_never_overwritten(self):
        with self.hdiutil(b"mine", also=lambda: self.write("volume.dmg", b"theirs")):
            with self.assertRaises(OSError) as caught:
                self.run_mode(sup.filesystem_backup, self.job)
        self.assertIn(self.destination, str(caught.exception))
        self.assertEqual(self.read(self.destination), b"theirs")
        self.assertEqual(self.read(self.partial), b"mine")


class RunThroughTheFrame(Scratch):
    """Whole runs through the frame, forked from here so that a stand-in hdiutil and a
    small block size can be patched in: a run that fails or is cancelled removes the
    file it made, and nothing it did not make."""

    def setUp(self):
        super().setUp()
        self.logs = tempfile.TemporaryDirectory()
        self.addCleanup(self.logs.cleanup)
        patcher = mock.patch.object(sup, "BLOCK", SMALL_BLOCK)
        patcher.start()
        self.addCleanup(patcher.stop)

    def start(self, job):
        """Forks the frame on `job`; answers its pid and the write end of its control
        channel. The worker signals on self.ready_w (see signal_then_hold)."""
        control_r, control_w = os.pipe()
        self.ready_r, self.ready_w = os.pipe()
        self.hold_r, hold_w = os.pipe()  # never written: a read on it blocks
        pid = os.fork()
        if pid == 0:
            code = 99
            try:
                os.dup2(control_r, 0)
                for fd, name in ((1, "out"), (2, "err")):
                    os.dup2(os.open(os.path.join(self.logs.name, name), os.O_WRONLY | os.O_CREAT, 0o600), fd)
                sup.main(["supervisor", json.dumps(job)])
            except SystemExit as end:
                code = end.code
            finally:
                os._exit(code)
        # Only the children hold the write end: the test's read ends when they do.
        for fd in (control_r, self.ready_w, self.hold_r):
            os.close(fd)
        for fd in (control_w, self.ready_r, hold_w):
            self.addCleanup(os.close, fd)
        return pid, control_w

    def finish(self, pid):
        _, status = os.waitpid(pid, 0)
        with open(os.path.join(self.logs.name, "err")) as f:
            return os.waitstatus_to_exitcode(status), f.read()

    def worker_reached(self):
        """Blocks until the worker signals, or has ended without signalling."""
        return os.read(self.ready_r, 1) == b"!"

    def signal_then_hold(self):
        os.write(self.ready_w, b"!")
        os.read(self.hold_r, 1)

    def hdiutil(self, action):
        """A stand-in for subprocess.run as hdiutil: `action(image_path)`."""
        def run(argv, **kwargs):
            action(argv[-1])
            return subprocess.CompletedProcess(argv, 0)
        return mock.patch("subprocess.run", side_effect=run)

    @staticmethod
    def create_exclusively(path, data):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        os.close(fd)

    @staticmethod
    def partial_of(job):
        return job["destination"] + (".partial" if job["mode"] == "backup" else ".partial.dmg")

    def fs_job(self):
        return {"mode": "filesystem_backup", "mount": self.dir.name, "name": "STICK",
                "destination": self.path("stick.dmg")}

    def raw_job(self, size, device=None):
        return {"mode": "backup", "device": device or self.write("rdisk9", os.urandom(3 * SMALL_BLOCK)),
                "destination": self.path("stick.img"), "size": size}

    def test_cancelled_run_removes_the_file_it_made(self):
        def hdiutil_writing(image):
            self.create_exclusively(image, b"half an image")
            self.signal_then_hold()

        fifo = self.path("rdisk9")
        os.mkfifo(fifo)
        real_progress = sup.progress

        def progress_then_hold(*args):
            real_progress(*args)
            self.signal_then_hold()

        cases = {
            "filesystem backup while hdiutil writes": (self.fs_job(), self.hdiutil(hdiutil_writing)),
            "raw backup while copying": (self.raw_job(3 * SMALL_BLOCK, fifo),
                                         mock.patch.object(sup, "progress", progress_then_hold)),
        }
        for name, (job, patch) in cases.items():
            with self.subTest(name), patch, contextlib.ExitStack() as device:
                pid, control = self.start(job)
                if job["mode"] == "backup":  # one block, then the device stalls
                    writer = device.enter_context(open(fifo, "wb"))
                    writer.write(os.urandom(SMALL_BLOCK))
                    writer.flush()
                self.assertTrue(self.worker_reached())
                self.assertTrue(os.path.exists(self.partial_of(job)))
                os.write(control, b"CANCEL\n")
                code, err = self.finish(pid)
                self.assertEqual(code, sup.EXIT_CANCELLED, err)
                self.assertEqual(os.listdir(self.dir.name), ["rdisk9"])

    def test_failed_run_removes_the_file_it_made(self):
        def hdiutil_then_destination_appears(image):
            self.create_exclusively(image, b"whole image")
            self.write("stick.dmg", b"theirs")

        cases = {
            "filesystem backup, publishing refused": (self.fs_job(), self.hdiutil(hdiutil_then_destination_appears)),
            "raw backup, device shorter than the size": (self.raw_job(5 * SMALL_BLOCK), contextlib.nullcontext()),
        }
        for name, (job, patch) in cases.items():
            with self.subTest(name), patch:
                code, err = self.finish(self.start(job)[0])
                self.assertEqual(code, 1, err)
                self.assertTrue(err.startswith("ERROR: "), err)
                self.assertFalse(os.path.lexists(self.partial_of(job)))
                if job["mode"] == "filesystem_backup":
                    self.assertEqual(self.read(job["destination"]), b"theirs")
                    os.unlink(job["destination"])

    def test_a_file_the_run_did_not_make_stays(self):
        def someone_else_first(image):
            # Another program takes the name before hdiutil can; hdiutil refuses it.
            self.write(os.path.basename(image), b"not ours")
            raise subprocess.CalledProcessError(1, ["/usr/bin/hdiutil"])

        fs, raw = self.fs_job(), self.raw_job(SMALL_BLOCK)
        cases = {
            "leftover of another filesystem backup": (fs, True, contextlib.nullcontext()),
            "leftover of another raw backup": (raw, True, contextlib.nullcontext()),
            "name taken while hdiutil starts": (fs, False, self.hdiutil(someone_else_first)),
        }
        for name, (job, leftover, patch) in cases.items():
            with self.subTest(name), patch:
                partial = self.partial_of(job)
                if leftover:
                    self.write(os.path.basename(partial), b"not ours")
                code, err = self.finish(self.start(job)[0])
                self.assertEqual(code, 1, err)
                self.assertEqual(self.read(partial), b"not ours")
                self.assertFalse(os.path.lexists(job["destination"]))
                os.unlink(partial)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change user")
    def test_root_run_removes_its_file_with_the_users_rights(self):
        os.chmod(self.dir.name, 0o1777)
        job = dict(self.raw_job(5 * SMALL_BLOCK), uid=65534, gid=65534)
        record_r, record_w = os.pipe()
        self.addCleanup(os.close, record_r)
        real_unlink = os.unlink

        def unlink(path, *args, **kwargs):
            os.write(record_w, b"%d %s\n" % (os.geteuid(), os.fsencode(path)))
            return real_unlink(path, *args, **kwargs)

        with mock.patch("os.unlink", unlink):
            pid = self.start(job)[0]
            os.close(record_w)
            code, err = self.finish(pid)
        self.assertEqual(code, 1, err)
        self.assertFalse(os.path.lexists(self.partial_of(job)))
        self.assertEqual(os.read(record_r, 4096), b"65534 %s\n" % os.fsencode(self.partial_of(job)))


if __name__ == "__main__":
    unittest.main()
