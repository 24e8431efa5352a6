"""Device gate, sudo_sh, tool lookup and the process runner inside the simulated Mac,
through quelmor-runner-probe as the simulated user (uid 501)."""
import json
import os
import pathlib
import shlex
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simlib  # noqa: E402
from harness_support import ProcessScan  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin")))
PROBE = BIN / "quelmor-runner-probe"

PASSWORD = "pw-Runner-7Qx'$\\ ü"
WRONG = "not-the-password"
NOT_CONFIRMED = "Aushängen konnte nicht bestätigt werden: "
BAD_PASSWORD = "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."
CANCELLED = "Vorgang abgebrochen; Schreibprozess beendet. "
# How long the cancelled script sleeps, in seconds (as the process list shows it).
SLEEP = "31.4159"


def probe_line(*args):
    return " ".join(shlex.quote(str(a)) for a in (PROBE,) + args)


def no_job_left(*texts):
    """Shell text that prints how many processes carry one of `texts` as a whole
    argument (the check's own command line holds them only inside a longer one)."""
    code = ("import os,sys\nn=0\nfor p in os.listdir('/proc'):\n"
            " if not p.isdigit() or int(p)==os.getpid(): continue\n"
            " try: a=open('/proc/'+p+'/cmdline','rb').read().split(b'\\0')\n"
            " except OSError: continue\n"
            " n+=any(x.encode() in a for x in sys.argv[1:])\nprint(n)")
    return "; " + " ".join(shlex.quote(a) for a in ("/.qsim/python3", "-I", "-c", code) + texts)


def lines_of(r):
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def run_job(world, job, password=PASSWORD, extra=(), after="", timeout=120):
    """Runs one job; returns (handed-over lines, final object, Result). `after` is shell
    text run in the same sandbox once the probe has returned."""
    args = ("run", json.dumps(job)) + tuple(extra)
    if password is None:
        r = simlib.run(probe_line(*args) + after, world, timeout=timeout)
    else:
        # The password reaches the probe on standard input, never in a command line.
        r = simlib.run(probe_line(*args, "--password") + after, world, input=password + "\n", timeout=timeout)
    objects = lines_of(r)
    handed = [o["line"] for o in objects if "line" in o]
    finals = [o for o in objects if "line" not in o]
    assert finals, r
    return handed, finals[0], r


def command_job(script, **keys):
    return dict({"mode": "command", "script": script}, **keys)


def unmounted_stick(ident="disk4", **keys):
    return simlib.usb_stick(ident, mounted=False, **keys)


@simlib.skip_unless_available
class DeviceGate(unittest.TestCase):
    def gate(self, world, disk):
        r = simlib.run(probe_line("gate", disk), world)
        [result] = lines_of(r)
        return result.get("error"), r

    def test_worlds(self):
        apfs_disk = {"id": "disk5", "scheme": "GPT", "size": "128MiB",
                     "partitions": [{"type": "EFI", "filesystem": "MS-DOS FAT32", "name": "EFI", "size": "32MiB"},
                                    {"type": "Apple_APFS", "size": "rest"}]}

        def container(mounted):
            return [simlib.apfs_container("disk6", "disk5s2", [{"name": "T7", "mounted": mounted}])]

        def stick_answering(**plist):
            stick = unmounted_stick()
            stick["partitions"][0]["plist_overrides"] = plist
            return simlib.world(disks=[stick])

        cases = [
            ("unmounted", simlib.world(disks=[unmounted_stick()]), "disk4", None),
            ("mounted partition", simlib.world(disks=[simlib.usb_stick("disk4", mounted=True)]), "disk4",
             "Volume weiterhin eingehängt: disk4s1"),
            ("synthesized APFS volume mounted", simlib.world(disks=[apfs_disk], containers=container(True)),
             "disk5", "Volume weiterhin eingehängt: disk6s1"),
            ("synthesized APFS volume unmounted", simlib.world(disks=[apfs_disk], containers=container(False)),
             "disk5", None),
            ("Mounted true, empty mount point", stick_answering(Mounted=True, MountPoint=""), "disk4",
             "Volume weiterhin eingehängt: disk4s1"),
            ("changed identifier", stick_answering(DeviceIdentifier="disk7s1"), "disk4",
             "Gerätekennung hat sich geändert"),
            ("unknown disk", simlib.world(disks=[unmounted_stick()]), "disk9", "exit status 1"),
            ("disk4 is not disk41",
             simlib.world(disks=[unmounted_stick("disk4"), simlib.usb_stick("disk41", mounted=True)]), "disk4", None),
        ]
        for name, world, disk, expected in cases:
            with self.subTest(name):
                error, r = self.gate(world, disk)
                if expected is None:
                    self.assertIsNone(error, r)
                else:
                    self.assertIsNotNone(error, r)
                    self.assertTrue(error.startswith(NOT_CONFIRMED), error)
                    self.assertIn(expected, error)
                # The gate only looks.
                self.assertFalse([c for c in r.calls("diskutil") if c["args"][0] not in ("list", "apfs", "info")])


@simlib.skip_unless_available
class SudoSh(unittest.TestCase):
    def test_right_password_gives_status_and_both_outputs(self):
        r = simlib.run(probe_line("sudo-sh", "id -u; echo to-err >&2; exit 3"), simlib.world(password=PASSWORD),
                       input=PASSWORD + "\n")
        self.assertEqual(lines_of(r), [{"status": 3, "out": "0\n", "err": "to-err\n"}], r)

    def test_wrong_password_fails_even_right_after_a_successful_validation(self):
        # First input line: the right password for "sudo -v"; second: the wrong one.
        script = ("read -r right; printf '%%s\\n' \"$right\" | /usr/bin/sudo -S -p '' -v && echo validated; %s"
                  % probe_line("sudo-sh", "id -u"))
        r = simlib.run(script, simlib.world(password=PASSWORD), input=PASSWORD + "\n" + WRONG + "\n")
        self.assertTrue(r.stdout.startswith("validated\n"), r)
        [result] = lines_of(r)
        self.assertNotEqual(result["status"], 0)
        self.assertEqual(result["out"], "")
        self.assertIn("Sorry, try again.", result["err"])
        self.assertIn("incorrect password", result["err"])


@simlib.skip_unless_available
class ToolLookup(unittest.TestCase):
    def tools(self, world):
        r = simlib.run(probe_line("tools"), world)
        [result] = lines_of(r)
        return result

    def test_fixed_paths_and_the_search_step(self):
        only_local = self.tools(simlib.world(tools={"python3": ["/usr/local/bin/python3"], "smartctl": []}))
        self.assertEqual(only_local, {"python3": "/usr/local/bin/python3", "root_python3": "/usr/local/bin/python3",
                                      "smartctl": None})
        brew = {"python3": ["/opt/homebrew/bin/python3", "/usr/local/bin/python3"],
                "smartctl": ["/usr/sbin/smartctl", "/usr/local/bin/smartctl"]}
        self.assertEqual(self.tools(simlib.world(tools=brew)),
                         {"python3": "/opt/homebrew/bin/python3", "root_python3": "/opt/homebrew/bin/python3",
                          "smartctl": "/usr/local/bin/smartctl"})
        # A Homebrew the user owns: the user may run its interpreter, root never.
        self.assertEqual(self.tools(simlib.world(tools=brew, homebrew_owned_by_user=True)),
                         {"python3": "/opt/homebrew/bin/python3", "root_python3": None,
                          "smartctl": "/usr/local/bin/smartctl"})
        # Only the search path knows an interpreter: the user may run it, root never.
        searched = self.tools(simlib.world(tools={"python3": []}, path="/.qsim:/usr/bin:/bin:/usr/sbin:/sbin"))
        self.assertEqual((searched["python3"], searched["root_python3"]), ("/.qsim/python3", None))

    def test_runner_passes_over_an_interpreter_the_user_could_replace(self):
        # The planted interpreter notes who ran it; a run as root must never start it.
        marker = "/tmp/planted-ran-%d" % os.getpid()
        self.addCleanup(lambda: os.path.exists(marker) and os.unlink(marker))
        planted = "#!/bin/sh\nid -u >> %s\nexec /.qsim/python3 \"$@\"\n" % marker
        world = simlib.world(tools={"python3": [{"path": "/opt/homebrew/bin/python3", "script": planted}]},
                             homebrew_owned_by_user=True, password=PASSWORD)
        _, final, r = run_job(world, command_job("echo hi"), after="; cat %s 2>/dev/null; echo end" % marker)
        self.assertEqual(final, {"error": "Python 3 fehlt (brew install python)"}, r)
        self.assertEqual(r.calls("sudo"), [])
        self.assertNotIn("0", r.stdout.splitlines()[1:], "the planted interpreter ran as root")
        # Owned by root, the same file is taken.
        world["homebrew_owned_by_user"] = False
        handed, final, r = run_job(world, command_job("echo hi"))
        self.assertEqual((handed, final), (["hi", "DONE"], {"ok": None}), r)

    def test_runner_refuses_a_searched_interpreter_as_root(self):
        world = simlib.world(tools={"python3": []}, path="/.qsim:/usr/bin:/bin:/usr/sbin:/sbin", password=PASSWORD)
        _, final, r = run_job(world, command_job("echo hi"))
        self.assertEqual(final, {"error": "Python 3 fehlt (brew install python)"})
        self.assertEqual(r.calls("sudo"), [], "nothing may start before the interpreter is settled")
        handed, final, _ = run_job(world, command_job("echo hi"), password=None)
        self.assertEqual((handed, final), (["hi", "DONE"], {"ok": None}))


@simlib.skip_unless_available
class Runner(unittest.TestCase):
    def world(self, disks=(), **extra):
        return simlib.world(disks=list(disks), password=PASSWORD, **extra)

    def sudo_results(self, r):
        return [c.get("result") for c in r.calls("sudo")]

    def test_lines_reach_the_handler_in_order_as_root_and_no_credential_is_created(self):
        handed, final, r = run_job(self.world(), command_job("id -u; echo zwei; printf 'drei\\r\\n'"),
                                   after="; /usr/bin/sudo -n true 2>&1; echo after=$?")
        self.assertEqual(final, {"ok": None}, r)
        self.assertEqual(handed, ["0", "zwei", "drei", "DONE"])
        self.assertIn("sudo: a password is required", r.stdout)
        self.assertTrue(r.stdout.rstrip().endswith("after=1"), r)
        # The password is checked by running nothing, then the script runs on the
        # password again; "-k" with a command stores no credential.
        args = [c["args"] for c in r.calls("sudo") if "args" in c]
        self.assertEqual(args[0], ["-k", "-S", "-p", "", "--", "/usr/bin/true"])
        self.assertEqual(args[1][:9], ["-k", "-S", "-p", "", "--", "/usr/bin/python3", "-I", "-u", "-c"])
        self.assertFalse([a for a in args if "-v" in a], "nothing validates a credential for later use")

    def test_no_credential_while_the_script_runs_or_after_the_runner_is_killed(self):
        # Another process of the user tries "sudo -n" while the job runs, and again after
        # the runner was killed outright: neither may find a credential to run on.
        marker = "/tmp/runner-started-%d" % os.getpid()
        self.addCleanup(lambda: os.path.exists(marker) and os.remove(marker))
        script = "touch %s; echo started; sleep 27.5" % marker
        # (a background job's standard input would be /dev/null without the explicit <&3)
        # The try "during" waits for the script to have started, or for the probe to end
        # without starting it (the run's own ceiling bounds the whole).
        text = ("exec 3<&0; %s <&3 & pid=$!; "
                "while [ ! -e %s ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done; "
                "[ -e %s ] && echo script=started; "
                "/usr/bin/sudo -n /usr/bin/id -u 2>&1; echo during=$?; "
                "kill -9 $pid; wait $pid; "
                "/usr/bin/sudo -n /usr/bin/id -u 2>&1; echo after=$?"
                % (probe_line("run", json.dumps(command_job(script)), "--password"), marker, marker))
        r = simlib.run(text, self.world(), input=PASSWORD + "\n", timeout=120)
        self.assertIn("script=started", r.stdout, r)
        self.assertIn("during=1", r.stdout, r)
        self.assertIn("after=1", r.stdout, r)
        self.assertNotIn("\n0\n", "\n" + r.stdout, "id ran as root")

    def test_wrong_password_never_starts_the_script(self):
        with simlib.user_dir() as d:
            marker = d / "started"
            handed, final, r = run_job(self.world(), command_job("touch %s" % marker), password=WRONG)
            self.assertEqual(final, {"error": BAD_PASSWORD})
            self.assertEqual(handed, [])
            self.assertFalse(marker.exists())
        self.assertNotIn("run", self.sudo_results(r))

    def test_run_without_password_starts_no_sudo(self):
        handed, final, r = run_job(self.world(), command_job("id -u"), password=None)
        self.assertEqual((handed, final), (["501", "DONE"], {"ok": None}))
        self.assertEqual(r.calls("sudo"), [])

    def test_cancel(self):
        script = "echo started; sleep %s; echo late" % SLEEP
        job = command_job(script)
        # sudo and the supervisor (the job argument), the shell (the script), sleep.
        leftovers = no_job_left(json.dumps(job, separators=(",", ":"), sort_keys=True), script, SLEEP)
        handed, final, r = run_job(self.world(), job, extra=("--cancel-on", "started"), after=leftovers)
        self.assertEqual(final["error"], CANCELLED, r)
        self.assertEqual(handed, ["started"])
        # Flag set while the runner waits → runner noticed, script killed its worker group
        # and ended, sudo ended, the reader saw the end: a tenth of a second when quiet;
        # a cancel that killed nothing returns only once the sleep has ended.
        self.assertLess(final["cancel_ms"], float(SLEEP) * 1000 / 2, final)
        self.assertEqual(r.stdout.strip().splitlines()[-1], "0", "a process of the job survived")
        print("\ncancel flag → run returned: %.0f ms" % final["cancel_ms"], file=sys.stderr)

    def test_device_gate(self):
        cases = [
            ("partition raw device", [unmounted_stick()], "/dev/rdisk4s1", "Ungültige Raw-Gerätekennung"),
            ("mounted target", [simlib.usb_stick("disk4", mounted=True)], "/dev/rdisk4",
             NOT_CONFIRMED + "Volume weiterhin eingehängt: disk4s1"),
            ("unmounted target", [unmounted_stick()], "/dev/rdisk4", None),
        ]
        for name, disks, device, error in cases:
            with self.subTest(name):
                handed, final, r = run_job(self.world(disks), command_job("echo ran", device=device))
                if error:
                    self.assertEqual((handed, final), ([], {"error": error}), r)
                else:
                    self.assertEqual((handed, final), (["ran", "DONE"], {"ok": None}), r)

    def test_output_rules_under_sudo(self):
        script_cases = [
            ("exit 0 without DONE", "print('half')", {"error": "Vorgang fehlgeschlagen: exit status: 0"}, ["half"]),
            ("CR LF and DONE", "import sys; sys.stdout.write('a\\r\\nDONE\\r\\n')", {"ok": None}, ["a", "DONE"]),
            ("invalid UTF-8 line", "import sys; sys.stdout.buffer.write(b'ok\\n\\xff\\nDONE\\n')",
             {"error": "Vorgang fehlgeschlagen: stream did not contain valid UTF-8"}, ["ok", "DONE"]),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, text, final_expected, lines_expected in script_cases:
                with self.subTest(name):
                    path = pathlib.Path(d) / "script.py"
                    path.write_text(text)
                    os.chmod(d, 0o755)
                    os.chmod(path, 0o644)
                    handed, final, r = run_job(self.world(), {"mode": "x"}, extra=("--script", path))
                    self.assertEqual((handed, final), (lines_expected, final_expected), r)

    def test_standard_error_tail_over_64_kib(self):
        handed, final, r = run_job(self.world(),
                                   command_job("head -c 70000 /dev/zero | tr '\\0' A >&2; echo END >&2; exit 1"))
        detail = final["error"][len("Vorgang fehlgeschlagen: "):]
        self.assertTrue(final["error"].startswith("Vorgang fehlgeschlagen: AAAA"), final["error"][:80])
        # the last 65,536 bytes, less the final line feed that trimming removes
        self.assertEqual(len(detail.encode()), 65535)
        self.assertTrue("AAAEND\nERROR: Command " in detail, detail[-300:])
        self.assertTrue(detail.endswith("non-zero exit status 1."), detail[-300:])

    def test_the_image_is_opened_with_the_users_rights(self):
        # The application checked a readable image; a link to the internal disk swapped
        # in before the script opens it must not bring root to copy the internal disk.
        link = "/tmp/swapped-%d.iso" % os.getpid()
        self.addCleanup(lambda: os.path.lexists(link) and os.remove(link))
        job = {"mode": "burn", "device": "/dev/rdisk4", "source": link, "size": 1048576, "verify": False,
               "xz": None, "uid": 501, "gid": 20}
        world = self.world([unmounted_stick(), simlib.internal_disk()])
        r = simlib.run("ln -s /dev/rdisk0 %s; %s" % (link, probe_line("run", json.dumps(job), "--password")),
                       world, input=PASSWORD + "\n")
        [final] = [o for o in lines_of(r) if "line" not in o]
        self.assertEqual(final, {"error": "Vorgang fehlgeschlagen: ERROR: Image nicht lesbar: "
                                          "Permission denied (os error 13)"}, r)
        self.assertFalse(r.disk("disk4")["image_modified"], "nothing reached the stick")

    def test_password_in_no_process_argument_list_or_environment(self):
        with ProcessScan(PASSWORD.encode(), lambda cmdline: b"27.1828" in cmdline and b"python" in cmdline) as scan:
            handed, final, r = run_job(self.world(), command_job("echo started; sleep 27.1828"))
        self.assertEqual(final, {"ok": None}, r)
        self.assertTrue(scan.matched.is_set(), "the scan never saw the job running")
        self.assertEqual(scan.found, [])
        self.assertNotIn(PASSWORD, r.stdout + r.stderr + json.dumps(r.world))


if __name__ == "__main__":
    unittest.main()
