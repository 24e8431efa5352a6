"""The sandbox's own root: macOS folders without changing the host, a working /dev, the user."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import _path  # noqa: F401
import simlib

DEV = r"""
import ctypes, json, os, stat
out = {}
m, s = os.openpty()
out["pty"] = os.ttyname(s)
import multiprocessing.shared_memory as sm
x = sm.SharedMemory(create=True, size=64); x.close(); x.unlink()
out["shm"] = True
rt = ctypes.CDLL("librt.so.1", use_errno=True)
rt.mq_open.restype = ctypes.c_int
q = rt.mq_open(b"/qsim-test", os.O_CREAT | os.O_RDWR, 0o600, None)
out["mqueue"] = q >= 0
if q >= 0:
    rt.mq_unlink(b"/qsim-test")
out["null"] = open("/dev/null", "w").write("x") == 1
out["urandom"] = len(open("/dev/urandom", "rb").read(16)) == 16
out["fuse"] = stat.S_ISCHR(os.stat("/dev/fuse").st_mode)
out["top"] = sorted(os.listdir("/"))
out["home"] = [os.environ["HOME"], os.stat(os.environ["HOME"]).st_uid]
print(json.dumps(out))
"""


@simlib.skip_unless_available
class Sandbox(unittest.TestCase):
    def test_dev_pts_shm_mqueue_work_for_the_user(self):
        r = simlib.python(DEV)
        self.assertEqual(r.returncode, 0, r)
        out = json.loads(r.stdout)
        self.assertTrue(out["pty"].startswith("/dev/pts/"))
        for key in ("shm", "mqueue", "null", "urandom", "fuse"):
            self.assertTrue(out[key], key)
        self.assertEqual(out["home"], ["/Users/quelmor", 501])
        for folder in ("Volumes", "Users", "usr", "tmp", "work", "dev", "proc"):
            self.assertIn(folder, out["top"])

    def test_the_host_root_is_unchanged_while_a_sandbox_runs(self):
        before = sorted(os.listdir("/"))
        with simlib.user_dir() as d:
            r = simlib.run("ls / > %s/inside; cat /proc/1/cmdline >/dev/null; mount >/dev/null" % d)
            self.assertEqual(r.returncode, 0, r)
        self.assertEqual(sorted(os.listdir("/")), before)
        self.assertFalse(os.path.exists("/Volumes"))

    def test_passwd_knows_the_user_and_the_group_is_staff(self):
        r = simlib.run("id; ls -ld /Users/quelmor | cut -d' ' -f3,4")
        self.assertEqual(r.stdout.splitlines(), ["uid=501(quelmor) gid=20(staff) groups=20(staff)",
                                                 "quelmor staff"])

    def test_root_option_and_environment_options(self):
        r = simlib.run("id -u; echo $QUELMOR_X; echo $HOME", root=True, env={"QUELMOR_X": "42"})
        self.assertEqual(r.stdout.splitlines(), ["0", "42", "/root"])

    def test_unmounted_fat_volume_gets_its_files(self):
        w = simlib.world(disks=[simlib.usb_stick(name="LATER", mounted=False, files={"d/f.txt": "later"})])
        r = simlib.run("test -e /Volumes/LATER || echo absent; diskutil mount disk4s1 >/dev/null; "
                       "cat /Volumes/LATER/d/f.txt", w)
        self.assertEqual(r.stdout, "absent\nlater")

    def test_plist_overrides_for_legacy_keys(self):
        stick = simlib.usb_stick(internal=True, plist_overrides={"RemovableMedia": None, "Removable": "Removable"})
        r = simlib.run("diskutil info -plist disk4 | grep -A1 -E '<key>Removable'", simlib.world(disks=[stick]))
        self.assertEqual(r.stdout.splitlines(), ["\t<key>Removable</key>", "\t<string>Removable</string>",
                                                 "\t<key>RemovableMediaOrExternalDevice</key>", "\t<true/>"])



HELLO = """#!/bin/sh
id -u
cat data.txt "$SIBLING/note.txt"
"""


@simlib.skip_unless_available
class PrivateClone(unittest.TestCase):
    """A clone in a folder others cannot enter (root's 0700 home, a mktemp -d folder)."""

    def clone(self, parent):
        repo = parent / "clone"
        shutil.copytree(simlib.SIM, repo / "sim", ignore=shutil.ignore_patterns("__pycache__"))
        (repo / "bin").mkdir()
        (repo / "bin" / "hello").write_text(HELLO)
        (repo / "bin" / "hello").chmod(0o755)
        (repo / "data.txt").write_text("inside the clone\n")
        return repo

    def run_in(self, repo, top):
        world = simlib.write_world(simlib.world(), top / "w.json")
        return subprocess.run([str(repo / "sim" / "run"), "--world", str(world), "--env", "SIBLING=%s" % (top / "sibling"),
                               "--", str(repo / "bin" / "hello")], cwd=repo, capture_output=True, text=True,
                              timeout=60)

    def test_repository_files_run_as_the_user_below_folders_it_cannot_enter(self):
        with tempfile.TemporaryDirectory() as tmp:
            top = Path(tmp)
            self.assertEqual(top.stat().st_mode & 0o777, 0o700)
            (top / "sibling").mkdir(mode=0o755)
            (top / "sibling" / "note.txt").write_text("a neighbour stays visible\n")
            inner = top / "inner"
            inner.mkdir(mode=0o700)
            for parent in (top, inner):
                with self.subTest(parent=parent.relative_to(top)):
                    repo = self.clone(parent)
                    r = self.run_in(repo, top)
                    self.assertEqual((r.returncode, r.stdout), (0, "501\ninside the clone\na neighbour stays visible\n"),
                                     r.stderr)
            os.chmod(repo, 0o700)
            r = self.run_in(repo, top)
            self.assertEqual(r.returncode, 125)
            self.assertIn("cannot enter the repository %s (mode 0700" % repo, r.stderr)
            self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
