"""Nothing of a sandbox outlives it, whether its command ends or the launcher is killed;
sandboxes with different worlds run side by side without seeing each other."""
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import _path  # noqa: F401
import simlib
from qsim import sysapi

HOST_FOLDERS = ("/Volumes", "/Users", "/.qsim", "/opt/homebrew")


def processes_with(text):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and int(pid) != os.getpid():
            try:
                if text.encode() in Path("/proc/%s/cmdline" % pid).read_bytes():
                    found.append(pid)
            except OSError:
                pass
    return found


def host_mounts():
    return Path("/proc/self/mountinfo").read_text()


FUSE_WORLD = simlib.world(personalities=["UFSD_EXTFS4"], disks=[
    simlib.usb_stick("disk4"), simlib.usb_stick("disk5", filesystem="ExFAT", name="EX"),
    simlib.usb_stick("disk6", filesystem="UFSD_EXTFS4", name="LNX")])
# a mounted ext4 volume on a fake-capacity drive with an unreadable range, served by the FUSE driver
FAULT_WORLD = simlib.world(personalities=["UFSD_EXTFS4"], disks=[
    simlib.usb_stick("disk4"),
    simlib.usb_stick("disk7", size="64MiB", real_size="32MiB", filesystem="UFSD_EXTFS4", name="FAKE",
                     unreadable=[["60MiB", "64KiB"]], files={"a.txt": "on a fault drive"})])
FAULT_WORLD["disks"][1]["partitions"][0]["mkfs_options"] = ["-b", "4096"]
# As root: unwritten data on the fault drive's volume, then its FUSE driver stopped, as a SIGSTOP
# to the caller's job may do; the command ends when its caller says so.
STOP_THE_DRIVER = r"""
set -e
head -c 4194304 /dev/urandom > /Volumes/FAKE/unwritten
driver=$(pgrep -x fusedrive)
kill -STOP $driver
until grep -q '^State:.*stopped' /proc/$driver/status; do :; done
echo stopped
read go
"""


class Launch:
    """sim/run started in the background with a world file; the tag of its loop devices is known."""

    def __init__(self, world, command, options=(), **kw):
        self.tmp = tempfile.TemporaryDirectory(prefix="qsim-life-")
        wpath = simlib.write_world(world, Path(self.tmp.name) / "w.json")
        self.proc = subprocess.Popen([str(simlib.RUN), "--world", str(wpath), *options, "--"] + command,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        self.tag = "qsim-%d-" % self.proc.pid

    def wait_until_up(self, marker, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(marker):
                return
            time.sleep(0.05)
        raise AssertionError("sandbox did not come up: %s" % (self.proc.poll(),))

    def close(self):
        self.tmp.cleanup()


def wait_gone(check, timeout=60.0):
    end = time.time() + timeout
    while time.time() < end:
        if not check():
            return True
        time.sleep(0.05)
    return not check()


@simlib.skip_unless_available
class Cleanup(unittest.TestCase):
    def setUp(self):
        self.srv_before = sorted(os.listdir("/srv"))

    def assertNothingLeft(self, launch):
        self.assertTrue(wait_gone(lambda: sysapi.loops_with_tag(launch.tag)), "loop devices left")
        self.assertTrue(wait_gone(lambda: processes_with(launch.tag)), "processes left")
        mounts = host_mounts()
        self.assertNotIn(" /Volumes", mounts)
        self.assertNotIn("qsim", mounts)
        for folder in HOST_FOLDERS:
            self.assertFalse(os.path.lexists(folder), folder)
        self.assertEqual(sorted(os.listdir("/srv")), self.srv_before)

    def test_normal_end(self):
        for name, w in (("plain", simlib.world(disks=[simlib.usb_stick()])), ("fault drive", FAULT_WORLD)):
            with self.subTest(name):
                launch = Launch(w, ["sh", "-c", "ls /Volumes/STICK; exit 3"])
                out, err = launch.proc.communicate(timeout=60)
                self.assertEqual(launch.proc.returncode, 3, err)
                self.assertNothingLeft(launch)
                launch.close()

    def test_a_stopped_fault_drive_holds_neither_its_sandbox_nor_another(self):
        # Its loop devices wait on a driver that does not answer: every request to it, also one
        # for a loop device's status, waits until the driver is continued or its connection aborted.
        stopped = Launch(FAULT_WORLD, ["/bin/sh", "-c", STOP_THE_DRIVER], options=["--root"],
                         stdin=subprocess.PIPE)
        try:
            self.assertEqual(stopped.proc.stdout.readline(), "stopped\n")
            other = simlib.run("echo other", simlib.world(disks=[simlib.usb_stick()]), timeout=240)
            self.assertEqual((other.returncode, other.stdout), (0, "other\n"), other)
            out, err = stopped.proc.communicate("go\n", timeout=240)
            self.assertEqual(stopped.proc.returncode, 0, err)
            self.assertNothingLeft(stopped)
        finally:
            stopped.close()

    def kill_while_running(self, sig, w):
        with simlib.user_dir() as d:
            marker = d / "up"
            launch = Launch(w, ["sh", "-c", "cd /Volumes/STICK && touch %s && sleep 60" % marker])
            launch.wait_until_up(marker)
            self.assertTrue(sysapi.loops_with_tag(launch.tag))
            launch.proc.send_signal(sig)
            launch.proc.communicate(timeout=30)
            self.assertEqual(launch.proc.returncode, -sig if sig == signal.SIGKILL else 128 + sig)
            launch.close()
            self.assertNothingLeft(launch)

    def test_killed_launcher(self):
        for name, w in (("FUSE volumes", FUSE_WORLD), ("fault drive", FAULT_WORLD)):
            with self.subTest(name):
                self.kill_while_running(signal.SIGKILL, w)

    def test_terminated_launcher(self):
        for name, w in (("FUSE volumes", FUSE_WORLD), ("fault drive", FAULT_WORLD)):
            with self.subTest(name):
                self.kill_while_running(signal.SIGTERM, w)

    def test_launcher_ends_with_its_parent(self):
        """A test runner killed on a time-out takes its sandboxes with it."""
        with simlib.user_dir() as d:
            marker, pidfile = d / "up", d / "pid"
            wpath = simlib.write_world(simlib.world(disks=[simlib.usb_stick()]), d / "w.json")
            parent = subprocess.Popen(["/bin/sh", "-c", "%s --world %s -- sh -c 'touch %s; sleep 60' & echo $! > %s; wait"
                                       % (simlib.RUN, wpath, marker, pidfile)])
            end = time.time() + 60
            while not marker.exists() and time.time() < end:
                time.sleep(0.05)
            launcher = int(pidfile.read_text())
            tag = "qsim-%d-" % launcher
            self.assertTrue(sysapi.loops_with_tag(tag))
            parent.kill()
            parent.wait()
            self.assertTrue(wait_gone(lambda: os.path.exists("/proc/%d" % launcher)
                                      and b"zombie" not in Path("/proc/%d/status" % launcher).read_bytes().lower()))
            self.assertTrue(wait_gone(lambda: sysapi.loops_with_tag(tag)), "loop devices left")
            self.assertTrue(wait_gone(lambda: processes_with(tag)), "processes left")

    def test_launcher_started_from_a_thread_that_ends_keeps_running(self):
        started = []
        wpath = None
        with tempfile.TemporaryDirectory() as tmp:
            wpath = simlib.write_world(simlib.world(), Path(tmp) / "w.json")
            # The command runs until it reads a line, sent once the thread has ended.
            t = threading.Thread(target=lambda: started.append(subprocess.Popen(
                [str(simlib.RUN), "--world", str(wpath), "--", "sh", "-c", "read line; echo alive"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)))
            t.start()
            t.join()
            out, _ = started[0].communicate("go\n", timeout=60)
        self.assertEqual((started[0].returncode, out), (0, "alive\n"))

    def test_exit_status_of_a_signalled_command(self):
        r = simlib.run("kill -TERM $$", simlib.world())
        self.assertEqual(r.returncode, 128 + signal.SIGTERM)

    def test_not_root(self):
        # The clone may lie under a folder that nobody cannot enter (root's home, a
        # mktemp -d folder): nobody runs a copy of the launcher and its library instead.
        with tempfile.TemporaryDirectory(dir="/tmp") as scratch:
            copy = Path(scratch) / "sim"
            copy.mkdir()
            shutil.copy(simlib.RUN, copy / "run")
            shutil.copytree(simlib.RUN.parent / "lib", copy / "lib", ignore=shutil.ignore_patterns("__pycache__"))
            # Readable for all, whatever the umask of the clone and of this test.
            for path in [Path(scratch), *Path(scratch).rglob("*")]:
                os.chmod(path, 0o755 if path.is_dir() or path.name == "run" else 0o644)
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(copy / "run"),
                                "--", "true"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr.startswith("sim/run: needs root")), (125, True), r.stderr)

    def test_bad_world(self):
        w = simlib.world(disks=[simlib.usb_stick(filesystem="NoSuchFS")])
        r = simlib.run("true", w)
        self.assertEqual(r.returncode, 125)
        self.assertIn("unknown file system: NoSuchFS", r.stderr)


# Each world lists its volumes once both have written theirs (a barrier through a
# folder both can reach, under a ceiling of a minute).
LOOK = ("diskutil list | grep '^/dev/'; ls /Volumes; stat -c '%t:%T' /dev/disk4; "
        "for v in /Volumes/*; do touch \"$v/mine-$WHO\"; done; touch \"$BARRIER/$WHO\"; n=0; "
        "while { [ ! -e \"$BARRIER/a\" ] || [ ! -e \"$BARRIER/b\" ]; } && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; "
        "ls /Volumes/*/")


@simlib.skip_unless_available
class SideBySide(unittest.TestCase):
    def test_two_worlds_at_once(self):
        with simlib.user_dir() as barrier:
            look = "BARRIER=%s; %s" % (shlex.quote(str(barrier)), LOOK)
            a = Launch(simlib.world(disks=[simlib.usb_stick("disk4", name="ALPHA")]),
                       ["/bin/sh", "-c", "WHO=a; " + look])
            b = Launch(simlib.world(disks=[simlib.usb_stick("disk4", name="BRAVO"),
                                           simlib.usb_stick("disk7", name="SEVEN", mounted=False)]),
                       ["/bin/sh", "-c", "WHO=b; " + look])
            out_a, err_a = a.proc.communicate(timeout=120)
            out_b, err_b = b.proc.communicate(timeout=120)
            self.assertEqual(sorted(os.listdir(barrier)), ["a", "b"])
        self.assertEqual(a.proc.returncode, 0, err_a)
        self.assertEqual(b.proc.returncode, 0, err_b)
        la, lb = out_a.splitlines(), out_b.splitlines()
        self.assertEqual(la[:2], ["/dev/disk4 (external, physical):", "ALPHA"])
        self.assertEqual(lb[:3], ["/dev/disk4 (external, physical):", "/dev/disk7 (external, physical):", "BRAVO"])
        self.assertNotEqual(la[2], lb[3], "both sandboxes got the same loop device")
        self.assertEqual(la[3:], ["mine-a"])
        self.assertEqual(lb[4:], ["mine-b"])
        for launch in (a, b):
            self.assertTrue(wait_gone(lambda: sysapi.loops_with_tag(launch.tag)))
            launch.close()


if __name__ == "__main__":
    unittest.main()
