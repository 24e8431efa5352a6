"""hdiutil, md5, open, mount, the tool lookup paths and the macOS application PATH."""
import json
import tarfile
import unittest

import _path  # noqa: F401
import simlib


@simlib.skip_unless_available
class Hdiutil(unittest.TestCase):
    def test_create_prints_puppetstrings_and_makes_a_real_compressed_image(self):
        w = simlib.world(disks=[simlib.usb_stick(name="SRC", files={"a.txt": "alpha", "sub/b.bin": {"size": 5000}})])
        with simlib.user_dir() as d:
            out = d / "backup.dmg.partial.dmg"
            r = simlib.run(["/usr/bin/hdiutil", "create", "-puppetstrings", "-format", "UDZO", "-volname", "My Vol",
                            "-srcfolder", "/Volumes/SRC", str(out)], w)
            self.assertEqual(r.returncode, 0, r)
            percents = [float(ln[8:]) for ln in r.stdout.splitlines() if ln.startswith("PERCENT:")]
            self.assertGreaterEqual(len(percents), 3)
            self.assertEqual(percents[-1], 100.0)
            self.assertEqual(percents, sorted(percents))
            self.assertEqual(out.stat().st_uid, simlib.USER_UID)
            with tarfile.open(out, "r:gz") as tar:
                names = sorted(tar.getnames())
                self.assertEqual(names, ["My Vol", "My Vol/a.txt", "My Vol/sub", "My Vol/sub/b.bin"])
                self.assertEqual(tar.extractfile("My Vol/a.txt").read(), b"alpha")

    def test_create_fails_like_hdiutil(self):
        with simlib.user_dir() as d:
            (d / "exists.dmg").write_text("x")
            r = simlib.run("hdiutil create -puppetstrings -format UDZO -volname X -srcfolder /nonexistent %s/x.dmg;"
                           "echo rc=$?; hdiutil create -format UDZO -srcfolder /Volumes/QUELMOR %s/exists.dmg;"
                           "echo rc=$?" % (d, d))
            self.assertEqual([ln for ln in r.stdout.splitlines() if ln.startswith("rc=")], ["rc=1", "rc=1"])
            self.assertIn("hdiutil: create failed - No such file or directory", r.stderr)
            self.assertIn("hdiutil: create failed - File exists", r.stderr)

    def test_fault(self):
        w = simlib.world(faults={"hdiutil": {"create": {"exit": 1, "stderr": "hdiutil: create failed - Resource busy"}}})
        r = simlib.run("hdiutil create -srcfolder /tmp /tmp/never.dmg; echo rc=$?", w)
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertEqual(r.stderr, "hdiutil: create failed - Resource busy\n")


@simlib.skip_unless_available
class SmallTools(unittest.TestCase):
    def test_md5_prints_the_bare_digest_of_standard_input(self):
        r = simlib.run("printf abc | md5; printf '' | /sbin/md5; md5 -s abc")
        self.assertEqual(r.stdout.splitlines(), ["900150983cd24fb0d6963f7d28e17f72",
                                                 "d41d8cd98f00b204e9800998ecf8427e",
                                                 'MD5 ("abc") = 900150983cd24fb0d6963f7d28e17f72'])

    def test_open_records_the_call_and_starts_nothing(self):
        r = simlib.run(["/usr/bin/open", "https://example.org/quelmor"])
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual([c["args"] for c in r.calls("open")], [["https://example.org/quelmor"]])

    def test_mount_lists_volumes_in_macos_form(self):
        r = simlib.run(["mount"])
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "/dev/disk1s1s1 on / (apfs, sealed, local, read-only, journaled)")
        self.assertIn("/dev/disk4s1 on /Volumes/QUELMOR (msdos, local, nodev, nosuid, noowners)", lines)
        self.assertIn("/dev/disk6s1 on /Volumes/T7 Data (apfs, local, nodev, nosuid, journaled, noowners)", lines)

    def test_diskutil_calls_are_logged(self):
        r = simlib.run("diskutil list >/dev/null; diskutil info disk77 2>/dev/null")
        self.assertEqual([(c["args"], c["rc"]) for c in r.calls("diskutil")],
                         [(["list"], 0), (["info", "disk77"], 1)])

    def test_delay_fault(self):
        w = simlib.world(disks=[simlib.usb_stick()], faults={"diskutil": {"info": {"delay": 1.0}}})
        r = simlib.python("import subprocess, time\n"
                          "t = time.time(); subprocess.run(['/usr/sbin/diskutil', 'info', 'disk4'], capture_output=True)\n"
                          "print(time.time() - t)", w)
        self.assertGreaterEqual(float(r.stdout), 1.0)


@simlib.skip_unless_available
class OutputFaults(unittest.TestCase):
    def test_stdout_and_stderr_without_exit_replace_what_each_stand_in_prints(self):
        def instead(program, **keys):
            return dict({"stdout": "out of %s" % program, "stderr": "err of %s" % program}, **keys)

        with simlib.user_dir() as d:
            rows = [
                # (program, verb, command, what shows that the call ran)
                ("diskutil", "unmount", "diskutil unmount disk4s1",
                 lambda r: not r.volume("disk4s1")["mounted"]),
                ("hdiutil", "create", "hdiutil create -srcfolder /Users/quelmor %s/home.dmg" % d,
                 lambda r: (d / "home.dmg").stat().st_size > 0),
                ("md5", "digest", "printf abc | md5", None),
                ("open", "open", "open https://example.org/x",
                 lambda r: [c["args"] for c in r.calls("open")] == [["https://example.org/x"]]),
                ("mount", "list", "mount", None),
                ("system_profiler", "SPStorageDataType", "system_profiler SPStorageDataType -json", None),
                ("ioreg", "registry", "ioreg -r -c IOMedia -l", None),
                ("sudo", "run", "printf 'pw\\n' | sudo -S -p '' /bin/sh -c 'id -u; id -u > %s/ran'" % d,
                 lambda r: (d / "ran").read_text() == "0\n"),
            ]
            faults = {program: {verb: instead(program)} for program, verb, _, _ in rows}
            # a counted list: the second call keeps its own standard error
            faults["md5"]["digest"] = [instead("md5", times=1), {"stdout": "out of md5", "times": 1}]
            w = simlib.world(disks=[simlib.usb_stick()], password="pw", faults=faults)
            r, each = simlib.run_each([c for _, _, c, _ in rows] + ["md5 /nonexistent"], w)
            for (program, _, command, ran), got in zip(rows, each):
                with self.subTest(program):
                    self.assertEqual(got, {"rc": 0, "stdout": "out of %s\n" % program, "stderr": "err of %s\n" % program})
                    if ran:
                        self.assertTrue(ran(r), command)
            self.assertEqual(each[-1], {"rc": 1, "stdout": "out of md5\n",
                                        "stderr": "md5: /nonexistent: No such file or directory\n"})


LOOKUP = r"""
import json, os, shutil, subprocess
paths = ["/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/xz",
         "/opt/homebrew/bin/xz", "/opt/homebrew/bin/smartctl", "/usr/sbin/smartctl",
         "/opt/homebrew/opt/e2fsprogs/sbin/e2label", "/usr/sbin/e2label", "/opt/homebrew/bin/brew"]
out = {p: os.path.isfile(p) for p in paths}
w = subprocess.run(["which", "python3"], capture_output=True, text=True)
out["which python3"] = w.stdout.strip()
out["PATH"] = os.environ["PATH"]
v = subprocess.run(["/opt/homebrew/bin/python3", "--version"], capture_output=True, text=True) \
    if out["/opt/homebrew/bin/python3"] else None
out["brew python"] = v.stdout.strip() if v else None
out["diskutil works"] = subprocess.run(["/usr/sbin/diskutil", "list"], capture_output=True).returncode == 0
print(json.dumps(out))
"""


@simlib.skip_unless_available
class ToolLookup(unittest.TestCase):
    def test_a_world_hides_and_places_tools(self):
        w = simlib.world(disks=[simlib.usb_stick()], homebrew_in_path=True, tools={
            "python3": ["/opt/homebrew/bin/python3"], "xz": [], "smartctl": ["/opt/homebrew/bin/smartctl"],
            "e2label": [], "brew": ["/opt/homebrew/bin/brew"]})
        r = simlib.run(["/.qsim/python3", "-I", "-c", LOOKUP], w)
        out = json.loads(r.stdout)
        self.assertFalse(out["/usr/bin/python3"])
        self.assertTrue(out["/opt/homebrew/bin/python3"])
        self.assertFalse(out["/usr/bin/xz"])
        self.assertTrue(out["/opt/homebrew/bin/smartctl"])
        self.assertFalse(out["/usr/sbin/e2label"])
        self.assertTrue(out["/opt/homebrew/bin/brew"])
        self.assertEqual(out["which python3"], "/opt/homebrew/bin/python3")
        self.assertTrue(out["brew python"].startswith("Python 3"))
        self.assertTrue(out["diskutil works"], "the stand-ins run whatever the world hides")
        self.assertEqual(out["PATH"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")

    def test_a_tool_script_of_the_tests_own(self):
        wrapper = '#!/bin/sh\necho "wrapped $*"\nexec /.qsim/host/usr/bin/xz "$@"\n'
        w = simlib.world(tools={"xz": [{"path": "/usr/bin/xz", "script": wrapper}, "/opt/homebrew/bin/xz"]})
        r = simlib.run("/usr/bin/xz --version | head -2; /opt/homebrew/bin/xz --version | head -1", w)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "wrapped --version")
        self.assertTrue(lines[1].startswith("xz (XZ Utils)"))
        self.assertTrue(lines[2].startswith("xz (XZ Utils)"))

    def test_homebrew_owned_by_the_user(self):
        tools = {"python3": ["/usr/bin/python3", "/opt/homebrew/bin/python3"], "xz": ["/usr/local/bin/xz"],
                 "brew": ["/opt/homebrew/bin/brew"],
                 "e2label": [{"path": "/opt/homebrew/opt/e2fsprogs/sbin/e2label", "script": "#!/bin/sh\n"}]}
        paths = ["/opt/homebrew", "/opt/homebrew/bin", "/opt/homebrew/bin/python3", "/opt/homebrew/bin/brew",
                 "/opt/homebrew/opt/e2fsprogs/sbin", "/opt/homebrew/opt/e2fsprogs/sbin/e2label",
                 "/usr/local", "/usr/local/bin", "/usr/local/bin/xz", "/usr/bin/python3"]
        look = ("stat -c %%u %s; /opt/homebrew/bin/python3 -I -c 'print(6 * 7)'; /usr/local/bin/xz --version | head -c 2;"
                " echo; touch /opt/homebrew/bin/planted && echo planted" % " ".join(paths))
        for owned, owner in ((True, "501"), (False, "0")):
            with self.subTest(homebrew_owned_by_user=owned):
                r = simlib.run(look, simlib.world(tools=tools, homebrew_owned_by_user=owned))
                lines = r.stdout.splitlines()
                self.assertEqual(lines[:len(paths)], [owner] * (len(paths) - 1) + ["0"], r)
                self.assertEqual(lines[len(paths):], ["42", "xz"] + (["planted"] if owned else []), r)

    def test_no_python_at_all(self):
        w = simlib.world(tools={"python3": []})
        r = simlib.run("test -e /usr/bin/python3; echo $?; which python3; echo which=$?; diskutil list >/dev/null; echo $?", w)
        self.assertEqual(r.stdout.splitlines(), ["1", "which=1", "0"])

    def test_default_path_of_a_macos_application(self):
        r = simlib.run("echo $PATH; echo $HOME; id -un; id -u; pwd", simlib.world(), cwd="/tmp")
        self.assertEqual(r.stdout.splitlines(), ["/usr/bin:/bin:/usr/sbin:/sbin", "/Users/quelmor", "quelmor",
                                                 "501", "/tmp"])


if __name__ == "__main__":
    unittest.main()
