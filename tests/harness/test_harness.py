"""The headless harness over the real dispatcher: request lines in, reply and event
lines out, in the order things happen."""
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
HARNESS = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin"))) / "quelmor-harness"


def run(*requests, home):
    lines = "".join((r if isinstance(r, str) else json.dumps(r)) + "\n" for r in requests)
    env = dict(os.environ, HOME=home)
    r = subprocess.run([str(HARNESS)], input=lines, capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


class Harness(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="harness-home-")
        self.addCleanup(self.home.cleanup)

    def test_help_prints_the_command_table_and_runs_nothing(self):
        r = subprocess.run([str(HARNESS), "--help"], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.split("argument keys in decoding order\n", 1)[1].splitlines()
        table = {row.split()[0]: row.split()[1:] for row in rows}
        self.assertEqual(table["burn_iso"], ["async", "isoPath", "diskId", "password", "verify", "eject"])
        self.assertEqual(table["list_disks"], ["sync"])
        # The unit tests compare the whole list with the dispatcher's table.

    def test_dispatcher_texts_through_the_harness(self):
        missing = pathlib.Path(self.home.name) / "missing" / "log.txt"
        empty = pathlib.Path(self.home.name) / "empty.txt"
        out = run(
            {"cmd": "get_disk_info", "args": {}},
            {"cmd": "Get_disk_info", "args": {"diskId": "disk4"}},
            {"cmd": "save_window_state", "args": {"width": 1200, "height": 800, "x": -5, "y": 0}},
            {"cmd": "save_window_state", "args": {"width": -5, "height": 800, "x": 0, "y": 0}},
            {"cmd": "write_text_file", "args": {"path": str(missing), "content": "x"}},
            {"cmd": "write_text_file", "args": {"path": str(empty), "content": ""}},
            {"cmd": "get_window_state"},
            home=self.home.name)
        self.assertEqual(out, [
            {"cmd": "get_disk_info", "error": "invalid args `diskId` for command `get_disk_info`: "
                                              "command get_disk_info missing required key diskId"},
            {"cmd": "Get_disk_info", "error": "Command Get_disk_info not found"},
            {"cmd": "save_window_state", "reply": None},
            {"cmd": "save_window_state", "error": "invalid args `width` for command `save_window_state`: "
                                                  "invalid value: integer out of range, expected u32"},
            {"cmd": "write_text_file",
             "error": "Datei konnte nicht erstellt werden: No such file or directory (os error 2)"},
            {"cmd": "write_text_file", "reply": None},
            {"cmd": "get_window_state", "reply": {"width": 1200, "height": 800, "x": -5, "y": 0}},
        ])
        self.assertEqual(empty.read_bytes(), b"")

    def test_waits_for_async_commands_and_reports_malformed_lines(self):
        # check_bootable runs as a task: its reply must still arrive before the harness ends.
        out = run("not json", {"cmd": "check_bootable", "args": {"diskId": "disk4s1", "password": "p"}},
                  home=self.home.name)
        self.assertIn("harness_error", out[0])
        self.assertEqual(out[1], {"cmd": "check_bootable", "error": "Invalid disk identifier"})


if __name__ == "__main__":
    unittest.main()
