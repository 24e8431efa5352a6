"""The F3 tools beside the application: wrappers around Debian's F3 8.0 that speak F3 10.0's
average-speed labels, pass output on as it comes and die with their tool; and F3 finding the
demo's counterfeit stick out."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import _path  # noqa: F401
import simlib

BIN = simlib.REPO / "build" / "bin"
MIB = 1024 * 1024

PROBE = r"""
import json, os, signal, subprocess, sys, time
bin_dir, volume = sys.argv[1], sys.argv[2]
out = {}

def tool_children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []

def f3_processes():
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if open("/proc/%s/cmdline" % p, "rb").read().startswith(b"/usr/bin/f3"):
                    found.append(int(p))
            except OSError:
                pass
    return found

def slow_write(folder):
    os.makedirs(folder, exist_ok=True)
    p = subprocess.Popen([bin_dir + "/f3write", "--show-progress=1", "--max-write-rate=2048", "."], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    while b"% -- " not in seen:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return p, seen

# progress reaches the pipe while f3write still runs; a SIGKILL of the wrapper ends the tool
p, seen = slow_write(volume + "/slow")
out["progress while running"] = b"% -- " in seen and p.poll() is None
out["tool running"] = len(tool_children(p.pid)) == 1
p.kill()
p.wait()
end = time.time() + 60
while f3_processes() and time.time() < end:
    time.sleep(0.02)
out["f3 processes after SIGKILL"] = f3_processes()

# a tool killed by a signal: a non-zero status
p, _ = slow_write(volume + "/slow")
for child in tool_children(p.pid):
    os.kill(child, signal.SIGTERM)
p.stdout.read()
out["status after the tool's SIGTERM"] = p.wait()
subprocess.run(["rm", "-rf", volume + "/slow"])

# exit statuses pass through
for name, args in (("f3write", ["/nonexistent-folder"]), ("f3read", ["/nonexistent-folder"]), ("f3read", ["--bad-option"])):
    mine = subprocess.run([bin_dir + "/" + name] + args, capture_output=True)
    debian = subprocess.run(["/usr/bin/" + name] + args, capture_output=True)
    out["status %s %s" % (name, args[0])] = [mine.returncode, debian.returncode]

# a whole test: the volume fills to its own limit
os.makedirs(volume + "/t")
before = os.statvfs(volume)
w = subprocess.run([bin_dir + "/f3write", "--show-progress=1", "."], cwd=volume + "/t", capture_output=True)
after = os.statvfs(volume)
r = subprocess.run([bin_dir + "/f3read", "."], cwd=volume + "/t", capture_output=True)
out["write"] = [w.returncode, w.stdout.decode("utf-8", "replace")]
out["read"] = [r.returncode, r.stdout.decode("utf-8", "replace")]
out["free before, after"] = [before.f_bavail * before.f_frsize, after.f_bavail * after.f_frsize]
out["written"] = sum(os.path.getsize(os.path.join(volume, "t", n)) for n in os.listdir(volume + "/t"))
out["volume device"] = os.stat(volume).st_dev
out["host devices"] = [os.stat(p).st_dev for p in ("/", "/tmp", bin_dir)]
print(json.dumps(out))
"""


@simlib.skip_unless_available
@unittest.skipUnless((BIN / "f3write").exists() and os.path.exists("/usr/bin/f3write"),
                     "build/bin/f3write (scripts/build) or Debian's f3 (scripts/setup) is missing")
class Wrappers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        w = simlib.world(disks=[simlib.usb_stick(size="32MiB", name="F3VOL")])
        cls.r = simlib.python(PROBE, w, str(BIN), "/Volumes/F3VOL")
        cls.out = json.loads(cls.r.stdout) if cls.r.returncode == 0 else None

    def setUp(self):
        self.assertIsNotNone(self.out, self.r)

    def test_average_speeds_in_the_f3_10_wording(self):
        (wrc, wout), (rrc, rout) = self.out["write"], self.out["read"]
        self.assertEqual((wrc, rrc), (0, 0), (wout, rout))
        self.assertRegex(wout, r"Average sequential write speed: [0-9.]+ (Bytes?|KB|MB|GB)/s")
        self.assertRegex(rout, r"Average sequential read speed: [0-9.]+ (Bytes?|KB|MB|GB)/s")
        for text in (wout, rout):
            self.assertNotIn("Average writing speed", text)
            self.assertNotIn("Average reading speed", text)
        self.assertRegex(wout, r"\d+\.\d\d% -- [0-9.]+ (Bytes?|KB|MB|GB)/s\x08", "progress redrawn with backspaces")
        self.assertRegex(rout, r"Data OK: .*\(\d+ sectors\)")

    def test_progress_arrives_while_the_tool_runs(self):
        self.assertTrue(self.out["progress while running"])
        self.assertTrue(self.out["tool running"])

    def test_statuses_pass_through(self):
        for key in [k for k in self.out if k.startswith("status f3")]:
            mine, debian = self.out[key]
            with self.subTest(key):
                self.assertEqual(mine, debian)
                self.assertNotEqual(mine, 0)
        self.assertEqual(self.out["status after the tool's SIGTERM"], 128 + 15)

    def test_sigkill_of_the_wrapper_ends_the_tool(self):
        self.assertEqual(self.out["f3 processes after SIGKILL"], [])

    def test_the_volume_fills_to_its_own_limit_not_the_hosts(self):
        free_before, free_after = self.out["free before, after"]
        self.assertLess(free_before, 32 * MIB)
        self.assertLess(free_after, MIB)
        self.assertGreater(self.out["written"], free_before - 2 * MIB)
        # the written bytes took the volume's own space, on a device that is none of the host's
        # (the host's free space itself moves with whatever else runs beside this test)
        self.assertLess(abs((free_before - free_after) - self.out["written"]), MIB)
        self.assertNotIn(self.out["volume device"], self.out["host devices"])


SPLIT_TOOL = r"""#!/bin/sh
printf 'Average wri'; sleep 0.2; printf 'ting speed: 1.50 MB/s\n'
printf 'Average reading speed: 2.00 MB/s\nAverage wr'; sleep 0.2; printf 'ong words stay\n'
printf 'progress\010\010' ; sleep 0.2; printf 'Average reading speed:' >&2
exit 3
"""


@unittest.skipUnless(shutil.which("gcc"), "gcc is missing")
class LabelRewriting(unittest.TestCase):
    def test_labels_split_over_reads_are_rewritten_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            tool = os.path.join(tmp, "tool")
            with open(tool, "w") as f:
                f.write(SPLIT_TOOL)
            os.chmod(tool, 0o755)
            wrapper = os.path.join(tmp, "wrapper")
            subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", '-DF3_TOOL="%s"' % tool, "-o", wrapper,
                            str(simlib.REPO / "sim" / "f3" / "f3_wrapper.c")], check=True)
            p = subprocess.run([wrapper], capture_output=True)
        self.assertEqual(p.stdout, b"Average sequential write speed: 1.50 MB/s\n"
                                   b"Average sequential read speed: 2.00 MB/s\nAverage wrong words stay\n"
                                   b"progress\b\b")
        self.assertEqual(p.stderr, b"Average sequential read speed:")
        self.assertEqual(p.returncode, 3)


COUNTERFEIT = """
set -e
diskutil info -plist disk7 | grep -A1 '<key>TotalSize</key>'
mkdir /Volumes/FLASH64/f3 && cd /Volumes/FLASH64/f3
{bin}/f3write . > /dev/null
{bin}/f3read .
"""


@simlib.skip_unless_available
@unittest.skipUnless((BIN / "f3write").exists() and os.path.exists("/usr/bin/f3write"),
                     "build/bin/f3write (scripts/build) or Debian's f3 (scripts/setup) is missing")
class CounterfeitStick(unittest.TestCase):
    def test_f3_finds_the_demos_counterfeit_stick_out(self):
        r = simlib.run(COUNTERFEIT.format(bin=BIN))
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("<integer>%d</integer>" % (64 * MIB), r.stdout, "the claimed size")
        counts = {key: int(n) for key, n in re.findall(r"(Data LOST|Overwritten): [^\n]*\((\d+) sectors?\)", r.stdout)}
        self.assertGreater(counts["Data LOST"], 0, r.stdout)
        self.assertGreater(counts["Overwritten"], 0, r.stdout)
        self.assertIn("Average sequential read speed:", r.stdout)
        self.assertTrue(r.volume("disk7s1")["mounted"])


if __name__ == "__main__":
    unittest.main()
