"""The sudo stand-in: password on standard input only, sudo's texts, exit statuses and credential cache."""
import unittest

import _path  # noqa: F401
import simlib

PW = "correct horse"
WORLD = simlib.world(disks=[simlib.usb_stick(mounted=False)], password=PW)


def sh(script, **kw):
    return simlib.run(script, WORLD, **kw)


@simlib.skip_unless_available
class Sudo(unittest.TestCase):
    def test_right_password_runs_as_root_and_passes_the_exit_status_through(self):
        r = sh("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -k -S -p '' /bin/sh -c 'id -u; exit 7'; echo rc=$?")
        self.assertEqual(r.stdout, "0\nrc=7\n")
        self.assertEqual(r.stderr, "")

    def test_wrong_password_gives_sudos_texts_and_exit_1(self):
        r = sh("printf 'wrong\\n' | /usr/bin/sudo -k -S -p '' /bin/sh -c 'echo ran'; echo rc=$?")
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertIn("Sorry, try again.\n", r.stderr)
        self.assertIn("sudo: 1 incorrect password attempt\n", r.stderr)

    def test_three_wrong_lines_are_three_attempts(self):
        r = sh("printf 'a\\nb\\nc\\n' | /usr/bin/sudo -k -S -p '' -v; echo rc=$?")
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertEqual(r.stderr.count("Sorry, try again."), 3)
        self.assertIn("sudo: 3 incorrect password attempts", r.stderr)

    def test_prompt_goes_to_standard_error(self):
        r = sh("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -k -S true; echo rc=$?")
        self.assertEqual(r.stdout, "rc=0\n")
        self.assertEqual(r.stderr, "Password:")

    def test_validated_credential_lets_n_run_and_k_drops_it(self):
        r = sh("/usr/bin/sudo -n true; echo a=$?;"
               "printf '%s\\n' '" + PW + "' | /usr/bin/sudo -S -p '' -v; echo b=$?;"
               "/usr/bin/sudo -n -- /usr/bin/id -u; echo c=$?;"
               "/usr/bin/sudo -k; echo d=$?;"
               "/usr/bin/sudo -n /usr/bin/id -u; echo e=$?")
        self.assertEqual(r.stdout, "a=1\nb=0\n0\nc=0\nd=0\ne=1\n")
        self.assertEqual(r.stderr, "sudo: a password is required\nsudo: a password is required\n")

    def test_k_with_a_command_ignores_the_cache(self):
        r = sh("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -S -p '' -v;"
               "printf 'wrong\\n' | /usr/bin/sudo -k -S -p '' true; echo rc=$?")
        self.assertEqual(r.stdout, "rc=1\n")

    def test_cached_credential_does_not_read_standard_input(self):
        """With a cached credential the password line stays for the command."""
        r = sh("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -S -p '' -v;"
               "printf 'anything\\n' | /usr/bin/sudo -S -p '' /bin/sh -c 'cat'")
        self.assertEqual(r.stdout, "anything\n")

    def test_only_the_password_line_is_consumed(self):
        """The supervisor reads a CANCEL line after the password from the same standard input."""
        r = sh("printf '%s\\nCANCEL\\nmore\\n' '" + PW + "' | /usr/bin/sudo -k -S -p '' -- "
               "/.qsim/python3 -I -u -c 'import sys; print(repr(sys.stdin.read()))'")
        self.assertEqual(r.stdout, "'CANCEL\\nmore\\n'\n")

    def test_reset_environment_and_secure_path(self):
        r = simlib.run("printf '%s\\n' '" + PW + "' | FOO=bar LANG=C.UTF-8 /usr/bin/sudo -k -S -p '' /usr/bin/env",
                       WORLD)
        env = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.assertEqual(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        self.assertEqual(env["USER"], "root")
        self.assertEqual(env["SUDO_USER"], "quelmor")
        self.assertEqual(env["SUDO_UID"], "501")
        self.assertEqual(env["LANG"], "C.UTF-8")
        self.assertNotIn("FOO", env)

    def test_no_terminal_and_no_S(self):
        r = sh("echo x | /usr/bin/sudo true; echo rc=$?")
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertIn("sudo: a terminal is required", r.stderr)

    def test_password_appears_in_no_command_line_or_environment(self):
        probe = ("import os\n"
                 "hits = []\n"
                 "for pid in os.listdir('/proc'):\n"
                 "    if pid.isdigit():\n"
                 "        for name in ('cmdline', 'environ'):\n"
                 "            try:\n"
                 "                data = open('/proc/%s/%s' % (pid, name), 'rb').read()\n"
                 "            except OSError:\n"
                 "                continue\n"
                 "            if bytes([104, 111, 114, 115, 101]) in data: hits.append((pid, name))\n"
                 "print(hits)\n")
        with simlib.user_dir() as d:
            (d / "pw").write_text(PW + "\n")
            r = simlib.run(["/bin/sh", "-c", "/usr/bin/sudo -k -S -p '' -- /.qsim/python3 -I -c \"$1\" < \"$2\"",
                            "sh", probe, str(d / "pw")], WORLD)
        self.assertEqual(r.stdout.strip(), "[]")
        self.assertNotIn("horse", str(r.world))

    def test_calls_are_logged_without_passwords(self):
        r = sh("printf 'wrong\\n' | /usr/bin/sudo -k -S -p '' true; printf '%s\\n' '" + PW + "' | /usr/bin/sudo -k -S -p '' true")
        results = [e["result"] for e in r.calls("sudo")]
        self.assertEqual(results, ["authentication failed", "run"])
        self.assertNotIn("horse", str(r.log))

    def test_fault_switch(self):
        w = simlib.world(password=PW, faults={"sudo": {"validate": {"exit": 1, "stderr": "sudo: PAM account error",
                                                                   "times": 1}}})
        r = simlib.run("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -S -p '' -v; echo rc=$?;"
                       "printf '%s\\n' '" + PW + "' | /usr/bin/sudo -S -p '' -v; echo rc=$?", w)
        self.assertEqual(r.stdout, "rc=1\nrc=0\n")
        self.assertEqual(r.stderr, "sudo: PAM account error\n")

    def test_user_who_is_no_administrator(self):
        w = simlib.world(disks=[], password=PW)
        w["user"]["admin"] = False
        r = simlib.run("printf '%s\\n' '" + PW + "' | /usr/bin/sudo -k -S -p '' true; echo rc=$?", w)
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertIn("quelmor is not in the sudoers file.", r.stderr)


if __name__ == "__main__":
    unittest.main()
