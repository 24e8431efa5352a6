"""The directory scan's helper mode and its privileged launch inside the simulated Mac:
the executables as the helper (as the user and through sudo), and the launcher through
the sudo stand-in with right and wrong passwords, refusals and a watch on every
process while the helper runs."""
import json
import os
import pathlib
import secrets
import shutil
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness_support  # noqa: E402
from harness_support import simlib  # noqa: E402

BIN = harness_support.BIN
PROBE = BIN / "quelmor-forensic-probe"
APP = BIN / "quelmor-to-usb"
PW = "scan-pw"
OPTION = "--forensic-directory-scan"
NOT_ROOT = "Verzeichnisprüfung benötigt Administrator-Rechte"
FAILED = "Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: "

# Runs each step (argv, standard input) one after the other as the simulated user; the
# steps come on standard input, so no password shows in the driver's arguments.
STEPS = r"""
import json, subprocess, sys
done = []
for step in json.loads(sys.stdin.read()):
    p = subprocess.run(step["argv"], input=step.get("input", "").encode(), capture_output=True)
    done.append({"rc": p.returncode, "stdout": p.stdout.decode("utf-8", "replace"),
                 "stderr": p.stderr.decode("utf-8", "replace")})
print(json.dumps(done))
"""


def stick():
    return simlib.usb_stick("disk4", name="STICK", files={
        "DCIM/100CANON/IMG_0001.JPG": {"size": 300000, "seed": "a"},
        "DCIM/100CANON/IMG_0002.JPG": {"size": 200000, "seed": "b"},
        "notes.txt": "hi",
        ".hidden": "h",
    })


def probe(path, password=PW):
    return {"argv": [str(PROBE), "scan", json.dumps(path)], "input": password + "\n"}


def executables():
    return [exe for exe in (harness_support.HARNESS, APP) if exe.exists()]


@simlib.skip_unless_available
class HelperAndLauncher(unittest.TestCase):
    """One sandbox, every step in turn; each test reads its own steps."""

    @classmethod
    def setUpClass(cls):
        # A host folder the simulated user cannot enter below /tmp, but root can.
        cls.tree = pathlib.Path(tempfile.mkdtemp(prefix="quelmor-fscan-"))
        os.chmod(cls.tree, 0o755)
        (cls.tree / "private").mkdir(mode=0o700)
        (cls.tree / "private" / "secret.txt").write_text("root only")
        (cls.tree / "public").mkdir()
        (cls.tree / "public" / "readme.md").write_text("anyone")
        # The launcher where another account could swap it: in a folder anyone may
        # write, and a copy that its group may write.
        cls.programs = pathlib.Path(tempfile.mkdtemp(prefix="quelmor-fscan-programs-"))
        os.chmod(cls.programs, 0o755)
        exposed = {"open folder": cls.programs / "open" / PROBE.name, "group-writable": cls.programs / PROBE.name}
        exposed["open folder"].parent.mkdir()
        os.chmod(exposed["open folder"].parent, 0o777)
        for program in exposed.values():
            shutil.copy(PROBE, program)
        os.chmod(exposed["group-writable"], 0o775)
        cls.exposed = exposed
        steps = {
            "stick": probe("/Volumes/STICK"),
            "private": probe(str(cls.tree)),
            "missing": probe("/Volumes/STICK/missing"),
            "wrong": probe("/Volumes/STICK", "not-the-password"),
            "sudo_wrong": {"argv": ["/usr/bin/sudo", "-k", "-S", "-p", "", "--", "/usr/bin/true"],
                           "input": "not-the-password\n"},
            "validate": {"argv": ["/usr/bin/sudo", "-S", "-p", "", "-v"], "input": PW + "\n"},
            "wrong_after_validate": probe("/Volumes/STICK", "not-the-password"),
            "relative": probe("Volumes/never-started"),
            "nul": probe("/Volumes/never-started\0/x"),
            "not_helper": {"argv": [str(harness_support.HARNESS), OPTION + "=/Volumes/STICK"]},
        }
        for name, program in exposed.items():
            steps["exposed " + name] = dict(probe("/Volumes/STICK"), argv=[str(program), "scan", '"/Volumes/STICK"'])
        for exe in executables():
            steps["as_user " + exe.name] = {"argv": [str(exe), OPTION, "/Volumes/STICK"]}
            steps["as_root " + exe.name] = {"argv": ["/usr/bin/sudo", "-k", "-S", "-p", "", "--", str(exe), OPTION,
                                                     "/Volumes/STICK"], "input": PW + "\n"}
        r = simlib.python(STEPS, simlib.world(disks=[stick()], password=PW), input=json.dumps(list(steps.values())),
                          timeout=300)
        if r.returncode != 0:
            raise AssertionError(r)
        cls.result = r
        cls.steps = dict(zip(steps, json.loads(r.stdout)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)
        shutil.rmtree(cls.programs, ignore_errors=True)

    def reply(self, name):
        step = self.steps[name]
        self.assertEqual(step["rc"], 0, step)
        return json.loads(step["stdout"])

    def test_right_password_gives_the_elevated_report(self):
        report = self.reply("stick")["ok"]
        quality = report["scan_quality"]
        self.assertIs(quality["elevated"], True)
        self.assertIs(quality["complete"], True)
        self.assertEqual(report["file_count"], 4)
        self.assertEqual(report["largest_files"][0]["path"], "/DCIM/100CANON/IMG_0001.JPG")
        self.assertEqual(report["hidden_files"], ["/.hidden"])
        self.assertEqual(list(report), sorted(report), "keys in byte-wise order, as printed")

        # Root sees what the user may not enter.
        private = self.reply("private")["ok"]
        self.assertEqual(private["file_count"], 2)
        self.assertIs(private["scan_quality"]["complete"], True)

    def test_a_missing_path_is_an_incomplete_report(self):
        quality = self.reply("missing")["ok"]["scan_quality"]
        self.assertIs(quality["complete"], False)
        self.assertEqual(quality["errors"], ["/Volumes/STICK/missing: No such file or directory (os error 2)"])

    def test_wrong_password_fails_with_sudos_message_even_after_validation(self):
        sudo_says = self.steps["sudo_wrong"]["stderr"].strip()
        self.assertTrue(sudo_says)
        self.assertEqual(self.steps["validate"]["rc"], 0, self.steps["validate"])
        for name in ("wrong", "wrong_after_validate"):
            with self.subTest(name):
                self.assertEqual(self.reply(name), {"error": FAILED + sudo_says})

    def test_refused_paths_start_no_process(self):
        self.assertEqual(self.reply("relative"), {"error": "Verzeichnisprüfung benötigt einen absoluten Pfad"})
        self.assertEqual(self.reply("nul"), {
            "error": "Verzeichnisprüfung konnte nicht gestartet werden: Invalid argument (os error 22)"})
        # Every other step but the unprivileged ones reached sudo once; these did not.
        quiet = {"relative", "nul", "not_helper"} | {name for name in self.steps
                                                     if name.startswith(("as_user", "exposed"))}
        self.assertEqual(len(self.result.calls("sudo")), len(set(self.steps) - quiet))

    def test_a_launcher_others_could_swap_never_runs_as_root(self):
        for name, program in self.exposed.items():
            with self.subTest(name):
                self.assertEqual(self.reply("exposed " + name), {
                    "error": "Verzeichnisprüfung nicht gestartet: Das Programm %s oder ein Ordner darüber kann von "
                             "anderen Benutzern verändert werden" % program})
        # (test_refused_paths_start_no_process counts them among the steps without sudo.)

    def test_executables_as_helper(self):
        self.assertTrue(executables())
        for exe in executables():
            with self.subTest(exe.name):
                as_user = self.steps["as_user " + exe.name]
                self.assertEqual((as_user["rc"], as_user["stdout"], as_user["stderr"]), (1, "", NOT_ROOT + "\n"))
                as_root = self.steps["as_root " + exe.name]
                self.assertEqual((as_root["rc"], as_root["stderr"]), (0, ""), as_root)
                out = as_root["stdout"]
                self.assertTrue(out.startswith("{") and out.endswith("}"), out[-50:])
                self.assertEqual(json.dumps(json.loads(out), separators=(",", ":"), sort_keys=True,
                                            ensure_ascii=False), out)
        # Only the exact option makes the helper: this harness ran as usual, found no input and ended.
        self.assertEqual(self.steps["not_helper"], {"rc": 0, "stdout": "", "stderr": ""})


def processes():
    """{pid: (cmdline, environ)} of every process on the host, the sandboxes' included."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        found[int(pid)] = (cmdline, environ)
    return found


@simlib.skip_unless_available
class PasswordWhileTheHelperRuns(unittest.TestCase):
    def test_the_password_is_in_no_arguments_or_environment(self):
        password = "pw-" + secrets.token_hex(12)
        marker = (str(PROBE) + "\0" + OPTION + "\0/usr\0").encode()
        result = {}
        sandbox = threading.Thread(target=lambda: result.update(r=simlib.python(
            STEPS, simlib.world(disks=[], password=password), input=json.dumps([probe("/usr", password)]),
            timeout=300)))
        sandbox.start()
        seen = None
        deadline = time.monotonic() + 120
        while sandbox.is_alive() and seen is None and time.monotonic() < deadline:
            for pid in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if f.read() == marker:
                            seen = int(pid)
                            break
                except OSError:
                    continue
        if seen is not None:
            # Held still while every process is looked at.
            os.kill(seen, 19)  # SIGSTOP
            try:
                everything = processes()
            finally:
                os.kill(seen, 18)  # SIGCONT
        sandbox.join()
        r = result["r"]
        self.assertEqual(r.returncode, 0, r)
        [step] = json.loads(r.stdout)
        self.assertIs(json.loads(step["stdout"])["ok"]["scan_quality"]["elevated"], True, step)
        self.assertIsNotNone(seen, "the helper ended before it was seen")
        self.assertIn(seen, everything)
        self.assertIn(b"SUDO_USER=", everything[seen][1], "the helper's environment was read")
        leaks = [pid for pid, (cmdline, environ) in everything.items()
                 if password.encode() in cmdline or password.encode() in environ]
        self.assertEqual(leaks, [])


if __name__ == "__main__":
    unittest.main()
