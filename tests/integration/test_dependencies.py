"""check_dependencies, check_paragon_drivers and check_smartctl_installed inside the
simulated Mac, through quelmor-harness as the simulated user."""
import json
import os
import pathlib
import sys
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simlib  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin")))
HARNESS = BIN / "quelmor-harness"

ALL_DRIVERS = ["UFSD_NTFS", "UFSD_EXTFS", "UFSD_EXTFS3", "UFSD_EXTFS4"]
NOTHING = {"smartctl": [], "e2label": [], "python3": [], "brew": []}
EVERYTHING = {"smartctl": ["/opt/homebrew/bin/smartctl"], "e2label": ["/opt/homebrew/opt/e2fsprogs/sbin/e2label"],
              "python3": ["/opt/homebrew/bin/python3"], "brew": ["/opt/homebrew/bin/brew"]}


def replies(world, *commands):
    """The raw reply lines (their key order is what the page receives)."""
    lines = "".join(json.dumps({"cmd": c, "args": {}}) + "\n" for c in commands)
    r = simlib.run([HARNESS], world, input=lines)
    got = {}
    for line in r.stdout.splitlines():
        obj = json.loads(line)
        if "cmd" in obj:
            got[obj["cmd"]] = line
    assert len(got) == len(commands), r
    return got, r


def reply_text(line):
    """The reply value as the harness printed it, keys in their order."""
    return line[line.index('"reply":') + len('"reply":'):-1]


@simlib.skip_unless_available
class Dependencies(unittest.TestCase):
    def test_reports_reflect_the_world(self):
        cases = [
            ("nothing installed, no drivers", NOTHING, [],
             '{"e2fsprogs":false,"homebrew":false,"install_command":"brew install smartmontools e2fsprogs python",'
             '"missing_brew_packages":["smartmontools","e2fsprogs","python"],"paragon_extfs":false,'
             '"paragon_ntfs":false,"python3":false,"smartmontools":false}',
             '{"extfs":false,"ntfs":false}', "false"),
            ("only the NTFS driver, only e2label missing", dict(EVERYTHING, e2label=[]), ["UFSD_NTFS"],
             '{"e2fsprogs":false,"homebrew":true,"install_command":"brew install e2fsprogs",'
             '"missing_brew_packages":["e2fsprogs"],"paragon_extfs":false,"paragon_ntfs":true,"python3":true,'
             '"smartmontools":true}',
             '{"extfs":false,"ntfs":true}', "true"),
            ("everything, tools at the Intel Homebrew paths", {
                "smartctl": ["/usr/local/bin/smartctl"], "e2label": ["/usr/local/opt/e2fsprogs/sbin/e2label"],
                "python3": ["/usr/local/bin/python3"], "brew": ["/usr/local/bin/brew"]}, ALL_DRIVERS,
             '{"e2fsprogs":true,"homebrew":true,"install_command":null,"missing_brew_packages":[],'
             '"paragon_extfs":true,"paragon_ntfs":true,"python3":true,"smartmontools":true}',
             '{"extfs":true,"ntfs":true}', "true"),
        ]
        for name, tools, drivers, report, paragon, smartctl in cases:
            with self.subTest(name):
                got, r = replies(simlib.world(tools=tools, personalities=drivers), "check_dependencies",
                                 "check_paragon_drivers", "check_smartctl_installed")
                self.assertEqual(reply_text(got["check_dependencies"]), report, r)
                self.assertEqual(reply_text(got["check_paragon_drivers"]), paragon)
                self.assertEqual(reply_text(got["check_smartctl_installed"]), smartctl)
                listings = [c for c in r.calls("diskutil") if c["args"] == ["listFilesystems"]]
                self.assertEqual(len(listings), 4, "two separate runs per driver check")

    def test_e2label_found_through_the_search_path_only(self):
        with simlib.user_dir() as d:
            (d / "e2label").write_text("#!/bin/sh\n")
            os.chmod(d / "e2label", 0o755)
            world = simlib.world(tools=dict(EVERYTHING, e2label=[]),
                                 path="%s:/usr/bin:/bin:/usr/sbin:/sbin" % d)
            got, r = replies(world, "check_dependencies")
        report = json.loads(reply_text(got["check_dependencies"]))
        self.assertTrue(report["e2fsprogs"], r)
        self.assertIsNone(report["install_command"])

    def test_smartctl_installed_while_the_application_runs(self):
        # The lookup keeps no state: a program appearing on the search path between
        # two calls is found by the second.
        with simlib.user_dir() as d:
            lines = (json.dumps({"cmd": "check_smartctl_installed", "args": {}}) + "\n")
            # The program appears once the first answer is out, and the second call follows.
            script = ("mkfifo {d}/in; {harness} < {d}/in > {d}/out & exec 3> {d}/in; printf '%s' '{lines}' >&3; "
                      "while ! grep -q reply {d}/out && kill -0 $! 2>/dev/null; do sleep 0.05; done; "
                      "printf '#!/bin/sh\\n' > {d}/smartctl; chmod 755 {d}/smartctl; printf '%s' '{lines}' >&3; "
                      "exec 3>&-; wait; cat {d}/out").format(d=d, harness=HARNESS, lines=lines)
            r = simlib.run(script, simlib.world(tools={"smartctl": []}, path="%s:/usr/bin:/bin:/usr/sbin:/sbin" % d))
        answers = [json.loads(l)["reply"] for l in r.stdout.splitlines() if '"reply"' in l]
        self.assertEqual(answers, [False, True], r)


if __name__ == "__main__":
    unittest.main()
