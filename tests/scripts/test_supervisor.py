"""The supervisor script: its frame run as the runner starts it, its shared helpers
loaded as a module."""
import contextlib
import ctypes
import errno
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from control_channel import WAIT, wait_read
from script_loader import joiner, load_supervisor, supervisor_text

TEXT = supervisor_text()


def load():
    return load_supervisor("supervisor_under_test")


def start(job):
    return subprocess.Popen([sys.executable, "-I", "-u", "-c", TEXT, json.dumps(job)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                            bufsize=0)


def command_job(script):
    return {"mode": "command", "script": script}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie waiting for its new parent counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def waiting_for_input(pid):
    """Whether the process sleeps in poll or select (the watcher's wait for control
    input), not in its sleep after a cancel."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read()
    except FileNotFoundError:
        return False
    return wchan.startswith(("poll_schedule_timeout", "do_sys_poll", "do_select", "core_sys_select"))


def handled_input(proc):
    """Waits until the supervisor has read all the control input sent so far and
    waits for more, or has ended; returns whether it still runs. Once the input is
    read, a wait in poll comes after handling it: a cancel would have ended the
    job and left the watcher in its sleep instead."""
    wait_read(proc.stdin.fileno(), gone=lambda: proc.poll() is not None)
    deadline = time.monotonic() + WAIT
    while proc.poll() is None:
        if waiting_for_input(proc.pid):
            return True
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %g s waiting for the supervisor to wait for input again" % WAIT)
        time.sleep(0.01)
    return False


def finish(proc, stdin=None, timeout=WAIT):
    """Reads both outputs to their ends. The control channel stays open unless
    `stdin` is given: its end of input would cancel the job."""
    if stdin is not None:
        proc.stdin.write(stdin)
        proc.stdin.close()
    out = proc.stdout.read()  # the parent holds it until it exits
    err = proc.stderr.read()
    proc.wait(timeout=timeout)
    if not proc.stdin.closed:
        proc.stdin.close()
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out.decode(), err.decode()


class Frame(unittest.TestCase):
    def finish(self, proc, stdin=None, timeout=WAIT):
        return finish(proc, stdin, timeout)

    def test_command_output_then_done(self):
        code, out, err = self.finish(start(command_job("echo one; printf 'two\\n'")))
        self.assertEqual((code, out, err), (0, "one\ntwo\nDONE\n", ""))

    def test_failing_command_reports_error_and_no_done(self):
        code, out, err = self.finish(start(command_job("echo partial; exit 3")))
        self.assertEqual(code, 1)
        self.assertEqual(out, "partial\n")
        self.assertTrue(err.startswith("ERROR: Command "), err)
        self.assertIn("exit 3", err)  # the full command text is named
        self.assertIn("non-zero exit status 3", err)

    def test_job_errors(self):
        cases = [
            ({"mode": "nonsense"}, "ERROR: Unbekannter Vorgang: nonsense\n"),
            ({"script": "true"}, "ERROR: 'mode'\n"),
            ({"mode": "command"}, "ERROR: 'script'\n"),
        ]
        for job, expected in cases:
            with self.subTest(job=job):
                self.assertEqual(self.finish(start(job)), (1, "", expected))

    def test_invalid_json_starts_no_worker(self):
        proc = subprocess.run([sys.executable, "-I", "-u", "-c", TEXT, "{not json"], capture_output=True,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertIn(b"JSONDecodeError", proc.stderr)

    def test_cancel_line_split_across_reads(self):
        proc = start(command_job("sleep 30"))
        proc.stdin.write(b"CAN")
        proc.stdin.flush()
        self.assertTrue(handled_input(proc), "half a line may not cancel")
        proc.stdin.write(b"CEL\n")
        proc.stdin.flush()
        # The job sleeps 30 s: only the cancel ends it within half of that.
        self.assertEqual(proc.wait(timeout=15), 130)
        proc.communicate()

    def test_only_the_exact_line_cancels(self):
        proc = start(command_job("sleep 30"))
        proc.stdin.write(b"cancel\nCANCEL \nCANCEL\r\nxCANCEL\nCANCEL")  # the last one lacks its line end
        proc.stdin.flush()
        self.assertTrue(handled_input(proc), "none of these lines may cancel")
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(timeout=15), 130)
        proc.communicate()

    def test_end_of_input_cancels(self):
        proc = start(command_job("sleep 30"))
        self.assertEqual(self.finish(proc, b"")[0], 130)

    def test_worker_that_finishes_first_keeps_its_status(self):
        for script, expected in (("true", 0), ("exit 4", 1)):
            with self.subTest(script=script):
                proc = start(command_job(script))
                # The worker ends while the channel is still open: the supervisor
                # ends by itself, and a cancel after that finds no one to stop.
                proc.wait(timeout=WAIT)
                try:
                    proc.stdin.write(b"CANCEL\n")
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass
                code, out, _ = self.finish(proc)
                self.assertEqual(code, expected)
                self.assertEqual(out, "DONE\n" if expected == 0 else "")

    def test_cancel_read_first_wins_over_success(self):
        proc = start(command_job("sleep 1"))
        self.assertEqual(self.finish(proc, b"CANCEL\n")[0], 130)

    def test_background_child_killed_on_cancel(self):
        proc = start(command_job("sleep 60 & echo $!; wait"))
        pid = int(proc.stdout.readline())
        self.assertTrue(alive(pid))
        proc.stdin.write(b"CANCEL\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(timeout=30), 130)
        proc.communicate()
        deadline = time.monotonic() + WAIT
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid))

    def test_background_child_killed_when_worker_ends(self):
        # Standard output reaches its end only once the leftover is gone: a leftover
        # left alive would hold it for 60 s.
        code, out, _ = self.finish(start(command_job("sleep 60 & echo $!")), timeout=30)
        self.assertEqual(code, 0)
        pid, done = out.split()
        self.assertEqual(done, "DONE")
        self.assertFalse(alive(int(pid)))


class JoinedScript(unittest.TestCase):
    """The one script built from head, mode files and tail."""

    def test_built_script_is_the_join_of_its_pieces(self):
        if "QUELMOR_SUPERVISOR_PY" not in os.environ:
            self.skipTest("joined by the loader itself outside ctest")
        self.assertEqual(TEXT, joiner().join())

    def test_each_mode_file_gives_its_row_of_the_table_and_the_frame_comes_last(self):
        pieces = joiner().pieces()
        self.assertEqual((pieces[0], pieces[-1]), ("head.py", "tail.py"))
        modes = pieces[1:-1]
        self.assertEqual(modes, sorted(modes))
        sv = load()
        self.assertTrue(sv.__doc__.startswith("Supervisor of one job"))
        # Each file's function has its row (the two scans share one); every row but
        # "command" names a file's function.
        functions = {getattr(sv, p[len("modes/"):-len(".py")]) for p in modes}
        for mode, function in sv.MODES.items():
            with self.subTest(mode):
                self.assertIn(function, functions | {sv.command})
                self.assertEqual(mode == "command", function is sv.command)
        self.assertEqual(set(sv.MODES.values()) - {sv.command}, functions)

    def test_every_mode_runs_through_the_joined_script(self):
        with tempfile.TemporaryDirectory() as d:
            def put(name, data):
                path = os.path.join(d, name)
                with open(path, "wb") as f:
                    f.write(data)
                return path

            def read(path):
                with open(path, "rb") as f:
                    return f.read()

            image = put("image", os.urandom(5000))
            drive = put("rdisk8", b"\xa5" * 6000)
            taken = put("taken.dmg", b"keep")
            cases = {
                "burn": ({"device": drive, "size": 5000, "source": image, "verify": True, "xz": None},
                         (0, "BYTES:5000\nWRITE_SUCCESS\nVERIFY:5000:0\nVERIFY_SUCCESS\nDONE\n", ""),
                         lambda: read(drive) == read(image) + b"\xa5" * 1000),
                "backup": ({"destination": os.path.join(d, "copy.img"), "device": image, "size": 4000},
                           (0, "BYTES:4000\nDONE\n", ""),
                           lambda: read(os.path.join(d, "copy.img")) == read(image)[:4000]),
                "erase": ({"device": drive, "random": False, "size": 6000}, (0, "BYTES:6000\nDONE\n", ""),
                          lambda: read(drive) == bytes(6000)),
                # hdiutil never starts: the taken name is refused first.
                "filesystem_backup": ({"destination": taken, "mount": d, "name": "X"}, (1, "", "ERROR: %s\n" % taken),
                                      lambda: read(taken) == b"keep"),
                "command": ({"script": "echo ran"}, (0, "ran\nDONE\n", ""), lambda: True),
                # Refused before the drive is opened; full runs are in the modes' own tests.
                "surface": ({"device": drive, "size": 0}, (1, "", "ERROR: Ungültige Datenträgergröße\n"),
                            lambda: read(drive) == bytes(6000)),
                "sample": ({"device": drive, "size": -1}, (1, "", "ERROR: Ungültige Datenträgergröße\n"),
                           lambda: read(drive) == bytes(6000)),
                "speed": ({"device": drive, "size": 6000, "speed_profile": "Quick"},
                          (1, "", "ERROR: Unbekanntes Testprofil\n"), lambda: read(drive) == bytes(6000)),
                "full": ({"device": drive, "size": 0}, (1, "", "ERROR: Ungültige Datenträgergröße\n"),
                         lambda: read(drive) == bytes(6000)),
            }
            self.assertEqual(set(cases), set(load().MODES))
            for mode, (job, expected, effect) in cases.items():
                with self.subTest(mode):
                    self.assertEqual(finish(start(dict(job, mode=mode))), expected)
                    self.assertTrue(effect())


class Throttle(unittest.TestCase):
    def setUp(self):
        self.sv = load()
        self.clock = [1000.0]
        patcher = mock.patch.object(self.sv.time, "monotonic", lambda: self.clock[0])
        patcher.start()
        self.addCleanup(patcher.stop)

    def lines(self, calls):
        out = io.StringIO()
        with mock.patch.object(sys, "stdout", out):
            for at, args in calls:
                self.clock[0] = 1000.0 + at
                self.sv.progress(*args)
        return out.getvalue().splitlines()

    def test_progress_lines(self):
        lines = self.lines([
            (0.00, ("BYTES", 10, 100)),       # first of its key: due
            (0.05, ("BYTES", 20, 100)),       # within 0.1 s: dropped
            (0.06, ("VERIFY", 5, 100, 0)),    # another key: due
            (0.07, ("VERIFY", 6, 100, 1)),    # a new extra value is a new key
            (0.08, ("BYTES", 100, 100)),      # the final value always prints
            (0.09, ("BYTES", 100, 100)),
            (0.30, ("BYTES", 40, -1)),        # a total never reached: time only
        ])
        self.assertEqual(lines, ["BYTES:10", "VERIFY:5:0", "VERIFY:6:1", "BYTES:100", "BYTES:100", "BYTES:40"])

    def test_diagnostic_event(self):
        out = io.StringIO()
        with mock.patch.object(sys, "stdout", out):
            self.sv.diagnostic_event("DSTAT", z=1, a="ä", b=1.5)
        self.assertEqual(out.getvalue(), 'DSTAT:{"z": 1, "a": "\\u00e4", "b": 1.5}\n')
        with mock.patch.object(sys, "stdout", io.StringIO()):
            with self.assertRaises(ValueError):
                self.sv.diagnostic_event("DSTAT", speed=float("nan"))


class DeviceHelpers(unittest.TestCase):
    def setUp(self):
        self.sv = load()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name, data=None):
        p = os.path.join(self.dir.name, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def test_read_exact(self):
        chunks = [b"ab", b"c", b"defg"]
        self.assertEqual(self.sv.read_exact(lambda n: chunks.pop(0)[:n], 6), b"abcdef")
        stream = io.BytesIO(b"12345")
        with self.assertRaises(Exception) as caught:
            self.sv.read_exact(stream.read, 8)
        self.assertEqual(str(caught.exception), "Unerwartetes Dateiende: 3 Bytes fehlen")

    def test_write_all(self):
        fd = os.open(self.path("out"), os.O_WRONLY | os.O_CREAT)
        self.addCleanup(os.close, fd)
        real_write = os.write
        with mock.patch.object(self.sv.os, "write", lambda f, d: real_write(f, bytes(d[:3]))):
            self.sv.write_all(fd, b"0123456789")
        with open(self.path("out"), "rb") as f:
            self.assertEqual(f.read(), b"0123456789")
        with mock.patch.object(self.sv.os, "write", lambda f, d: 0):
            with self.assertRaises(Exception) as caught:
                self.sv.write_all(fd, b"x")
        self.assertEqual(str(caught.exception), "Unvollständiger Schreibzugriff")

    def test_publish_moves_into_place(self):
        partial, final = self.path("b.partial", b"image"), self.path("b.img")
        self.sv.publish(partial, final)
        self.assertFalse(os.path.exists(partial))
        with open(final, "rb") as f:
            self.assertEqual(f.read(), b"image")

    def test_publish_never_overwrites(self):
        partial, final = self.path("b.partial", b"new"), self.path("b.img", b"old")
        for fallback in (False, True):
            with self.subTest(link_fallback=fallback):
                patch = mock.patch.object(self.sv, "_libc", self.without_noreplace) if fallback else contextlib.nullcontext()
                with patch:
                    with self.assertRaises(OSError) as caught:
                        self.sv.publish(partial, final)
                self.assertEqual(caught.exception.errno, errno.EEXIST)
                self.assertEqual(caught.exception.filename, final)
                with open(final, "rb") as f:
                    self.assertEqual(f.read(), b"old")
                self.assertTrue(os.path.exists(partial))

    @staticmethod
    def without_noreplace():
        class Libc:
            @staticmethod
            def renameat2(*args):
                ctypes.set_errno(errno.EINVAL)
                return -1
        return Libc()

    def test_publish_falls_back_to_link_when_unsupported(self):
        partial, final = self.path("c.partial", b"data"), self.path("c.img")
        with mock.patch.object(self.sv, "_libc", self.without_noreplace):
            self.sv.publish(partial, final)
        self.assertFalse(os.path.exists(partial))
        with open(final, "rb") as f:
            self.assertEqual(f.read(), b"data")

    @unittest.skipUnless(sys.platform.startswith("linux"), "page-cache drop is the Linux path")
    def test_sync_device_drops_cached_pages(self):
        fd = os.open(self.path("dev", b"x" * 4096), os.O_RDWR)
        self.addCleanup(os.close, fd)
        calls = []
        with mock.patch.object(self.sv.os, "fsync", lambda f: calls.append(("fsync", f))), \
                mock.patch.object(self.sv.os, "posix_fadvise", lambda *a: calls.append(("fadvise",) + a)):
            self.sv.sync_device(fd)
        self.assertEqual(calls, [("fsync", fd), ("fadvise", fd, 0, 0, os.POSIX_FADV_DONTNEED)])


if __name__ == "__main__":
    unittest.main()
