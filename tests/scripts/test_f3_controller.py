"""The F3 controller's test action with fake f3write/f3read programs (small scripts that
print the tools' progress and report patterns and write .h2w files) in a temporary
folder standing for the volume; the volume enumeration is replaced by a fixed answer.
The real tools and real volumes run in the simulated Mac's integration tests."""
import contextlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

from control_channel import wait_read
from script_loader import load_script, script_path

SCRIPT = script_path("f3_controller.py")
MIB = 1024 * 1024
GONE = "Das gewählte Volume ist nicht mehr verfügbar. Bitte neu auswählen."
REPLACED = "Volume wurde getrennt oder ersetzt"
UNEXPECTED = "Unerwarteter Eintrag im Testordner: "
NOT_REMOVED = "Testdateien konnten nicht entfernt werden: "
FOLDER = re.compile(r"\.quelmor-f3-[0-9a-f]{32}")


def load():
    return load_script(SCRIPT, "f3_controller_under_test")


# What every fake tool starts with: a note of how it was started, and the tools' output forms.
PRELUDE = r'''#!/usr/bin/python3
import json, os, stat, sys, time
def note(**v):
    with open(os.environ["F3_FAKE_NOTE"], "a") as f:
        f.write(json.dumps(v) + "\n")
def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()
def progress(p, speed="5.00 MB/s"):
    say("%.2f%% -- %s" % (p, speed) + "\b" * 24)
def data(name, size):
    with open(name, "wb") as f:
        f.write(b"\xa5" * size)
def written():
    return sum(os.path.getsize(n) for n in os.listdir(".") if n.endswith(".h2w") and not n.startswith("._"))
def report(ok, lost=0, corrupted=None, changed=0, overwritten=0, lost_lines=1):
    corrupted = lost - changed - overwritten if corrupted is None else corrupted
    say("\n  Data OK: 1.00 MB (%d sectors)\n" % ok)
    say("Data LOST: 0.00 Byte (%d sectors)\n" % lost * lost_lines)
    say("\t       Corrupted: 0.00 Byte (%d sectors)\n" % corrupted)
    say("\tSlightly changed: 0.00 Byte (%d sectors)\n" % changed)
    say("\t     Overwritten: 0.00 Byte (%d sectors)\n" % overwritten)
note(tool=os.path.basename(sys.argv[0]), argv=sys.argv[1:], pid=os.getpid(), lc_all=os.environ.get("LC_ALL"),
     folder=os.getcwd(), mode=stat.S_IMODE(os.stat(".").st_mode), stdin=os.readlink("/proc/self/fd/0"),
     merged=os.readlink("/proc/self/fd/1") == os.readlink("/proc/self/fd/2"))
'''

WRITE_OK = '''
for p in (0, 37.5, 100):
    progress(p)
    if p == 0:
        data("1.h2w", MIB)
        data("2.h2w", MIB // 2)
    time.sleep(1.1)  # two report intervals: every value is reported
say("\\nAverage sequential write speed: 5.00 MB/s\\n")
'''.replace("MIB", str(MIB))

READ_OK = '''
for p in (0, 50, 100):
    progress(p, "2.00 MB/s")
    time.sleep(1.1)
report(written() // 512)
say("Average sequential read speed: 2.00 MB/s\\n")
'''

# f3write that runs until it is stopped.
WRITE_FOREVER = '''
data("1.h2w", MIB)
note(running=True)
while True:
    progress(10)
    time.sleep(0.1)
'''.replace("MIB", str(MIB))

# The controller loaded in a child process with a fixed volume, run as the runner runs it.
DRIVER = r'''
import importlib.util, json, sys
found = importlib.util.spec_from_file_location("f3_controller", sys.argv[1])
m = importlib.util.module_from_spec(found)
found.loader.exec_module(m)
volume = json.loads(sys.argv[2])
m.volumes = lambda disk: [dict(volume)]
m.is_mount = lambda path: True
sys.exit(m.main(["-c", sys.argv[3]]))
'''


def dstat_lines(text):
    return [json.loads(line[len("DSTAT:"):]) for line in text.splitlines() if line.startswith("DSTAT:")]


def dresult(text):
    [line] = [line for line in text.splitlines() if line.startswith("DRESULT:")]
    return json.loads(line[len("DRESULT:"):])


class Bench:
    """A temporary folder as the volume, fake tools beside it, and the note file."""

    def __init__(self, write=WRITE_OK, read=READ_OK, free=64 * MIB):
        self.top = tempfile.mkdtemp(prefix="f3-controller-")
        self.volume_path = os.path.join(self.top, "volume")
        os.mkdir(self.volume_path)
        self.note = os.path.join(self.top, "note")
        self.free = free
        self.job = {"disk_id": "disk4", "volume_id": "disk4s1", "volume_uuid": "UUID-1",
                    "f3write": self.tool("f3write", write), "f3read": self.tool("f3read", read)}

    def tool(self, name, body):
        path = os.path.join(self.top, name)
        with open(path, "w") as f:
            f.write(PRELUDE + textwrap.dedent(body))
        os.chmod(path, 0o755)
        return path

    def volume(self, **changes):
        return dict({"id": "disk4s1", "uuid": "UUID-1", "name": "STICK", "mount_point": self.volume_path,
                     "free_bytes": self.free}, **changes)

    def notes(self):
        if not os.path.exists(self.note):
            return []
        with open(self.note) as f:
            return [json.loads(line) for line in f]

    def leftovers(self):
        return sorted(os.listdir(self.volume_path))

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)


class ControllerCase(unittest.TestCase):
    def setUp(self):
        self.c = load()
        self.bench = Bench()
        self.addCleanup(self.bench.close)
        env = mock.patch.dict(os.environ, {"F3_FAKE_NOTE": self.bench.note})
        env.start()
        self.addCleanup(env.stop)
        self.patch(self.c, "is_mount", lambda path: True)
        self.control_r, self.control_w = os.pipe()
        self.addCleanup(self.close_control)
        self.cwd_before = os.getcwd()

    def patch(self, target, name, value):
        patcher = mock.patch.object(target, name, value)
        patcher.start()
        self.addCleanup(patcher.stop)

    def close_control(self):
        for fd in (self.control_r, self.control_w):
            if fd >= 0:
                os.close(fd)

    def answers(self, *answers):
        """volumes() answers in turn, the last one repeated."""
        queue = list(answers)

        def volumes(disk):
            self.assertEqual(disk, "disk4")
            return queue.pop(0) if len(queue) > 1 else queue[0]
        self.patch(self.c, "volumes", volumes)

    def run_test(self):
        """The test action in this process: (stdout, error text or None)."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                self.c.run(self.bench.job, self.control_r)
            except self.c.F3Error as failure:
                return out.getvalue(), str(failure)
        return out.getvalue(), None

    def run_script(self, stdin_action=None, timeout=60):
        """The controller as a child process, fed through a pipe: (exit, stdout, stderr)."""
        child = subprocess.Popen([sys.executable, "-I", "-u", "-c", DRIVER, SCRIPT, json.dumps(self.bench.volume()),
                                  json.dumps(self.bench.job)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # Standard input stays open until the controller has ended: its end is a cancel.
        streams = {}
        readers = [threading.Thread(target=lambda name=name: streams.__setitem__(name, getattr(child, name).read()))
                   for name in ("stdout", "stderr")]
        for reader in readers:
            reader.start()
        if stdin_action:
            stdin_action(child)
        child.wait(timeout=timeout)
        for reader in readers:
            reader.join()
        if not child.stdin.closed:
            child.stdin.close()
        child.stdout.close()
        child.stderr.close()
        return child.returncode, streams["stdout"], streams["stderr"]


class TestAction(ControllerCase):
    def test_a_clean_run(self):
        code, out, err = self.run_script()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[-1], "DONE")
        result = dresult(out)
        self.assertEqual(list(result), ["kind", "complete", "success", "bytes_checked", "good_bytes", "errors_found",
                                        "corrupted_sectors", "changed_sectors", "overwritten_sectors", "volume",
                                        "mount_point", "initial_free_bytes", "write_mib_s", "read_mib_s"])
        written = MIB + MIB // 2
        self.assertEqual(result, {"kind": "f3", "complete": True, "success": True, "bytes_checked": written,
                                  "good_bytes": written, "errors_found": 0, "corrupted_sectors": 0,
                                  "changed_sectors": 0, "overwritten_sectors": 0, "volume": "STICK",
                                  "mount_point": self.bench.volume_path, "initial_free_bytes": 64 * MIB,
                                  "write_mib_s": 5.0, "read_mib_s": 2.0})

        lines = dstat_lines(out)
        phases = [line["phase"] for line in lines]
        self.assertEqual(phases, sorted(phases, key=["write", "read", "cleanup"].index))
        self.assertEqual(lines[-1], {"kind": "f3", "phase": "cleanup", "percent": 99})
        self.assertEqual(list(lines[-1]), ["kind", "phase", "percent"])
        self.assertEqual(phases.count("cleanup"), 1)
        writes = [line for line in lines if line["phase"] == "write"]
        reads = [line for line in lines if line["phase"] == "read"]
        self.assertTrue(writes and reads)
        for line in writes:
            self.assertEqual(list(line), ["kind", "phase", "percent", "target_bytes", "bytes_checked", "write_mib_s"])
            self.assertTrue(0 <= line["percent"] <= 50)
            self.assertEqual(line["target_bytes"], 64 * MIB)
        for line in reads:
            self.assertEqual(list(line), ["kind", "phase", "percent", "target_bytes", "bytes_checked", "read_mib_s"])
            self.assertTrue(50 <= line["percent"] <= 99)
            self.assertEqual(line["target_bytes"], written)
        self.assertIn({"kind": "f3", "phase": "write", "percent": 18, "target_bytes": 64 * MIB,
                       "bytes_checked": 64 * MIB * 375 // 1000, "write_mib_s": 5.0}, writes)
        self.assertEqual(writes[-1]["percent"], 50)
        self.assertEqual(reads[-1]["percent"], 99)
        self.assertEqual(reads[-1]["read_mib_s"], 2.0)

        # How each tool was started: in the 0700 test folder, "--show-progress=1 .",
        # no input, output and errors merged, LC_ALL=C.
        notes = [n for n in self.bench.notes() if "tool" in n]
        self.assertEqual([n["tool"] for n in notes], ["f3write", "f3read"])
        for n in notes:
            self.assertEqual((n["argv"], n["lc_all"], n["stdin"], n["merged"], n["mode"]),
                             (["--show-progress=1", "."], "C", "/dev/null", True, 0o700))
            self.assertEqual(os.path.dirname(n["folder"]), self.bench.volume_path)
            self.assertRegex(os.path.basename(n["folder"]), FOLDER)
        self.assertEqual(notes[0]["folder"], notes[1]["folder"])
        self.assertEqual(self.bench.leftovers(), [])

    def test_lost_sectors_end_the_test_normally(self):
        self.bench.job["f3read"] = self.bench.tool("f3read", '''
            progress(100, "2.00 MB/s")
            report(written() // 512 - 100, lost=100, corrupted=60, changed=15, overwritten=25)
            say("Average sequential read speed: 2.00 MB/s\\n")
        ''')
        code, out, err = self.run_script()
        self.assertEqual((code, err, out.splitlines()[-1]), (0, "", "DONE"))
        result = dresult(out)
        sectors = (MIB + MIB // 2) // 512
        self.assertEqual((result["complete"], result["success"], result["errors_found"], result["good_bytes"]),
                         (True, False, 100, (sectors - 100) * 512))
        self.assertEqual((result["corrupted_sectors"], result["changed_sectors"], result["overwritten_sectors"]),
                         (60, 15, 25))
        self.assertEqual(self.bench.leftovers(), [])

    def test_closing_standard_input_while_f3write_runs(self):
        self.bench.job["f3write"] = self.bench.tool("f3write", WRITE_FOREVER)

        def close_when_running(child):
            deadline = time.monotonic() + 20
            while not any(n.get("running") for n in self.bench.notes()) and time.monotonic() < deadline:
                time.sleep(0.05)
            child.stdin.close()

        code, out, err = self.run_script(close_when_running)
        self.assertEqual((code, err), (1, "F3-Test abgebrochen\n"))
        self.assertEqual(dstat_lines(out)[-1], {"kind": "f3", "phase": "cleanup", "percent": 99})
        self.assertNotIn("DONE", out)
        self.assertNotIn("DRESULT", out)
        self.assertEqual(self.bench.leftovers(), [])
        [pid] = [n["pid"] for n in self.bench.notes() if n.get("tool") == "f3write"]
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the tool was killed and reaped")

    def test_test_files_removed_when_standard_output_is_gone(self):
        def broken(kind, value):
            raise BrokenPipeError(32, "Broken pipe")
        self.patch(self.c, "emit", broken)
        self.answers([self.bench.volume()])
        _, failure = self.run_test()
        self.assertEqual(failure, "[Errno 32] Broken pipe")
        self.assertEqual(self.bench.leftovers(), [])

    def test_exactly_16_mib_free_is_enough(self):
        for free, error in ((16 * MIB, None), (16 * MIB - 1, "Mindestens 16 MiB freier Speicher erforderlich")):
            with self.subTest(free=free):
                self.bench.free = free
                self.answers([self.bench.volume()])
                _, failure = self.run_test()
                self.assertEqual(failure, error)
                self.assertEqual(self.bench.leftovers(), [])

    def test_volume_checks(self):
        other = self.bench.volume(mount_point=self.bench.volume_path + "2")
        cases = [
            ("gone at the start", [[]], GONE),
            ("another disk's volume only", [[self.bench.volume(id="disk4s2")]], GONE),
            ("another UUID", [[self.bench.volume(uuid="UUID-2")]], GONE),
            ("replaced before the write", [[self.bench.volume()], [other]], "Volume hat sich geändert"),
            ("gone before the read", [[self.bench.volume()], [self.bench.volume()], []], GONE),
        ]
        for label, answers, error in cases:
            with self.subTest(label):
                open(self.bench.note, "w").close()
                self.answers(*answers)
                out, failure = self.run_test()
                self.assertEqual(failure, error)
                self.assertEqual(self.bench.leftovers(), [])
                tools = [n["tool"] for n in self.bench.notes() if "tool" in n]
                self.assertEqual(tools, ["f3write"] if label == "gone before the read" else [])

    def test_folder_entries(self):
        self.answers([self.bench.volume()])
        self.bench.job["f3write"] = self.bench.tool("f3write", '''
            data("1.h2w", 1024 * 1024)
            data("._1.h2w", 4096)
            progress(100)
            say("\\nAverage sequential write speed: 5.00 MB/s\\n")
        ''')
        out, failure = self.run_test()
        self.assertIsNone(failure)
        self.assertEqual(dresult(out)["bytes_checked"], MIB)
        self.assertEqual(self.bench.leftovers(), [])

        for name in ("01.h2w", "0.h2w", "notes.txt", "1.h2w.tmp", "sub"):
            with self.subTest(name=name):
                make = 'os.mkdir("sub")' if name == "sub" else 'data(%r, 512)' % name
                self.bench.job["f3write"] = self.bench.tool("f3write", '''
                    data("1.h2w", 1024 * 1024)
                    %s
                    progress(100)
                    say("\\nAverage sequential write speed: 5.00 MB/s\\n")
                ''' % make)
                out, failure = self.run_test()
                [folder] = self.bench.leftovers()
                path = os.path.join(self.bench.volume_path, folder)
                self.assertEqual(failure, "%s%s\n%s%s (%s%s)" % (UNEXPECTED, name, NOT_REMOVED, path, UNEXPECTED,
                                                                  name))
                self.assertEqual(sorted(os.listdir(path)), sorted(["1.h2w", name]))
                self.assertEqual(dstat_lines(out)[-1]["phase"], "cleanup")
                shutil.rmtree(path)

    def test_symbolic_link_in_the_folder_is_foreign(self):
        self.answers([self.bench.volume()])
        self.bench.job["f3write"] = self.bench.tool("f3write", '''
            data("1.h2w", 1024 * 1024)
            os.symlink("/etc/passwd", "2.h2w")
            progress(100)
            say("\\nAverage sequential write speed: 5.00 MB/s\\n")
        ''')
        _, failure = self.run_test()
        self.assertTrue(failure.startswith(UNEXPECTED + "2.h2w\n" + NOT_REMOVED), failure)
        self.assertTrue(os.path.exists("/etc/passwd"))

    def test_report_checks(self):
        read = '''
            progress(100, "2.00 MB/s")
            {report}
            {average}
        '''
        average = 'say("Average sequential read speed: 2.00 MB/s\\n")'
        cases = [
            ("report(written() // 512 - 8, lost=4)", average, "F3 hat nicht alle geschriebenen Testdaten geprüft"),
            ("report(written() // 512 - 4, lost=4, corrupted=1)", average,
             "F3 hat nicht alle geschriebenen Testdaten geprüft"),
            ("report(written() // 512 - 4, lost=4, lost_lines=2)", average,
             "F3-Prüfbericht fehlt oder ist unvollständig: Data LOST"),
            ('say("Data OK: 1.00 MB (3072 sectors)\\n")', average,
             "F3-Prüfbericht fehlt oder ist unvollständig: Data LOST"),
            ("report(written() // 512)", 'say("Average reading speed: 2.00 MB/s\\n")',
             "F3 hat keinen vollständigen Geschwindigkeitsbericht geliefert"),
            ("report(written() // 512)", 'say("Average sequential read speed: fast\\n")',
             "F3 hat keinen vollständigen Geschwindigkeitsbericht geliefert"),
        ]
        for report, avg, error in cases:
            with self.subTest(report=report, average=avg):
                self.answers([self.bench.volume()])
                self.bench.job["f3read"] = self.bench.tool("f3read", read.format(report=report, average=avg))
                _, failure = self.run_test()
                self.assertEqual(failure, error)
                self.assertEqual(self.bench.leftovers(), [])

    def test_tool_failures_carry_the_output_tail(self):
        noise = "x" * 3000
        cases = [
            ('say("%s"); say("WARNING: Not enough space\\n"); time.sleep(1.5)' % noise,
             "F3 meldet einen Ein-/Ausgabefehler: "),
            # After the first report, and ended before the next one.
            ('time.sleep(0.3); say("%s"); say("Write fail"); say("ure: disk gone\\n")' % noise,
             "F3 fehlgeschlagen: "),
            ('time.sleep(0.3); say("%s"); say("Missing file 7.h2w\\n")' % noise, "F3 fehlgeschlagen: "),
            ('say("%s"); say("bye\\n"); sys.exit(3)' % noise, "F3 fehlgeschlagen: "),
        ]
        for body, prefix in cases:
            with self.subTest(body=body[-40:]):
                self.answers([self.bench.volume()])
                self.bench.job["f3write"] = self.bench.tool("f3write", 'data("1.h2w", 4096)\n' + body)
                _, failure = self.run_test()
                self.assertTrue(failure.startswith(prefix), failure)
                tail = failure[len(prefix):]
                self.assertEqual(len(tail), 2000)
                self.assertTrue(tail.rstrip("\n").endswith(("Not enough space", "disk gone", "7.h2w", "bye")), tail)
                self.assertEqual(self.bench.leftovers(), [])

    def test_nothing_written(self):
        for body in ('progress(100)', 'data("1.h2w", 1000); progress(100)'):
            with self.subTest(body=body):
                self.answers([self.bench.volume()])
                self.bench.job["f3write"] = self.bench.tool("f3write", body)
                _, failure = self.run_test()
                self.assertEqual(failure, "Keine vollständigen F3-Testdaten geschrieben")
                self.assertEqual(self.bench.leftovers(), [])

    def test_data_changed_during_the_read(self):
        self.answers([self.bench.volume()])
        self.bench.job["f3read"] = self.bench.tool("f3read", '''
            data("2.h2w", 1024)
            report(written() // 512)
            say("Average sequential read speed: 2.00 MB/s\\n")
        ''')
        _, failure = self.run_test()
        self.assertEqual(failure, "Testdateien wurden während der Prüfung verändert")
        self.assertEqual(self.bench.leftovers(), [])

    def test_a_tool_that_cannot_be_started(self):
        self.answers([self.bench.volume()])
        self.bench.job["f3write"] = os.path.join(self.bench.top, "missing-f3write")
        _, failure = self.run_test()
        self.assertIn("No such file or directory", failure)
        self.assertEqual(self.bench.leftovers(), [])
        self.assertEqual(os.getcwd(), self.cwd_before)


class RunTool(ControllerCase):
    """Every way out of run_tool: the tool is gone and reaped, its pipe closed."""

    def start(self, body, target=MIB, phase="write"):
        self.children = []
        if not hasattr(self, "real_start"):
            self.real_start = self.c.start_tool

            def recording(path, folder):
                child = self.real_start(path, folder)
                self.children.append(child)
                return child
            self.patch(self.c, "start_tool", recording)
        self.folder = self.c.TestDirectory(self.bench.volume_path)
        self.addCleanup(lambda: shutil.rmtree(self.folder.path, ignore_errors=True))
        self.tool = self.bench.tool("f3write", body)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                result = self.c.run_tool(self.tool, phase, self.folder, target, self.control_r)
            except Exception as failure:
                result = failure
        self.out = out.getvalue()
        [child] = self.children
        self.assertIsNotNone(child.returncode)
        self.assertTrue(child.stdout.closed)
        self.assertFalse(os.path.exists("/proc/%d" % child.pid))
        return result

    def send_later(self, *pieces, flag=None):
        """Writes the pieces one by one, each once the controller has read the one
        before (so each is a read of its own); then creates the file `flag`."""
        def feed():
            for piece in pieces:
                if piece is None:
                    os.close(self.control_w)
                    self.control_w = -1
                else:
                    os.write(self.control_w, piece)
                    wait_read(self.control_w)
            if flag:
                open(flag, "w").close()
        thread = threading.Thread(target=feed)
        thread.start()
        self.addCleanup(thread.join)

    def test_cancel_line_in_two_reads(self):
        self.send_later(b"CAN", b"CEL\n")
        self.assertEqual(str(self.start(WRITE_FOREVER)), "F3-Test abgebrochen")

    def test_cancel_line_after_other_input(self):
        self.send_later(b"x" * 100 + b"\nCANCEL", b"\n")
        self.assertEqual(str(self.start(WRITE_FOREVER)), "F3-Test abgebrochen")

    def test_six_letters_without_a_line_feed_do_not_cancel(self):
        # The tool ends once the controller has read the six letters.
        flag = os.path.join(self.bench.top, "letters-read")
        self.send_later(b"CANCEL", flag=flag)
        output = self.start('progress(100)\nwhile not os.path.exists(%r): time.sleep(0.01)' % flag)
        self.assertIsInstance(output, self.c.Output)
        self.assertEqual(output.percent, 100.0)

    def test_end_of_the_control_channel(self):
        self.send_later(None)
        self.assertEqual(str(self.start(WRITE_FOREVER)), "F3-Test abgebrochen")

    def test_volume_check_failing_while_the_tool_runs(self):
        calls = []
        real = self.c.TestDirectory.check

        def check(folder):
            calls.append(1)
            if len(calls) > 3:
                raise self.c.F3Error("Volume ist nicht mehr eingehängt")
            real(folder)
        self.patch(self.c.TestDirectory, "check", check)
        self.assertEqual(str(self.start(WRITE_FOREVER)), "Volume ist nicht mehr eingehängt")

    def test_standard_output_closed(self):
        def broken(kind, value):
            raise BrokenPipeError(32, "Broken pipe")
        self.patch(self.c, "emit", broken)
        self.assertIsInstance(self.start(WRITE_FOREVER), BrokenPipeError)

    def test_failure_marker_and_exit_status(self):
        self.assertTrue(str(self.start('say("WARNING: x"); time.sleep(5)')).startswith("F3 meldet"))
        self.assertTrue(str(self.start('sys.exit(2)')).startswith("F3 fehlgeschlagen: "))
        self.assertTrue(str(self.start('os.kill(os.getpid(), 9)')).startswith("F3 fehlgeschlagen: "))

    def test_a_clean_end(self):
        output = self.start('progress(40, "512 Bytes/s"); say("\\nAverage sequential write speed: 1.5 GB/s\\n")')
        self.assertEqual((output.percent, output.speed, output.average("write")), (40.0, 512 / MIB, 1536.0))


class Progress(unittest.TestCase):
    def setUp(self):
        self.c = load()

    def test_percent_of_each_phase(self):
        cases = [("write", 0, 0), ("write", 37.5, 18), ("write", 99.9, 49), ("write", 100, 50),
                 ("read", 0, 50), ("read", 99.9, 99), ("read", 100, 99)]
        for phase, p, percent in cases:
            with self.subTest(phase=phase, p=p):
                output = self.c.Output()
                output.percent = p
                report = self.c.progress_report(phase, 1000, output)
                self.assertEqual((report["percent"], report["bytes_checked"]), (percent, int(1000 * p / 100)))

    def test_reports_split_over_reads_and_the_last_one_counts(self):
        output = self.c.Output()
        for chunk in (b"Creating file 1.h2w ... 12.5", b"0% -- 3.0", b"0 MB/s\b\b\b", b"120.5% -- 1 KB/s"):
            output.feed(chunk)
        self.assertEqual((output.percent, output.speed), (100.0, 1 / 1024))
        output.feed(b"1.2.3% -- 4 MB/s")  # not a number: the last report stays
        self.assertEqual((output.percent, output.speed), (100.0, 1 / 1024))
        self.assertFalse(output.failed)
        output.feed(b"NOT fully")
        output.feed(b" read")
        self.assertTrue(output.failed)

    def test_tail_is_bounded_and_decoded_with_replacements(self):
        output = self.c.Output()
        output.feed(b"\xff" + b"a" * 70000)
        self.assertEqual(len(output.tail), 65536)
        output = self.c.Output()
        output.feed(b"ok \xe2\x82")
        self.assertEqual(output.tail, "ok \ufffd")

    def test_speed_units(self):
        cases = [("1", "Byte", 1 / MIB), ("2", "Bytes", 2 / MIB), ("1", "KB", 1 / 1024), ("3", "MB", 3.0),
                 ("1", "GB", 1024.0), ("1", "TB", 1024.0 * 1024), ("1", "kB", 0.0)]
        for number, unit, mib in cases:
            self.assertEqual(self.c.speed_mib(number, unit), mib, unit)


class VolumeIds(unittest.TestCase):
    def setUp(self):
        self.c = load()

    def test_slices_and_containers_of_the_disk(self):
        listing = {"AllDisks": ["disk3", "disk4", "disk4s1", "disk4s10", "disk4s2", "disk41", "disk41s1"]}
        container = {"PhysicalStores": [{"DeviceIdentifier": "disk4s2"}],
                     "Volumes": [{"DeviceIdentifier": "disk6s1", "Roles": []},
                                 {"DeviceIdentifier": "disk6s2", "Roles": ["Data"]},
                                 {"DeviceIdentifier": "disk6s3", "Roles": ["Preboot"]},
                                 {"DeviceIdentifier": "disk6s4"},
                                 {"DeviceIdentifier": "disk6s5", "Roles": ["Backup"]}]}
        spanning = {"PhysicalStores": [{"DeviceIdentifier": "disk4s1"}, {"DeviceIdentifier": "disk3s1"}],
                    "Volumes": [{"DeviceIdentifier": "disk8s1", "Roles": []}]}
        empty = {"PhysicalStores": [], "Volumes": [{"DeviceIdentifier": "disk9s1", "Roles": []}]}
        ids = self.c.volume_ids("disk4", listing, {"Containers": [container, spanning, empty]})
        self.assertEqual(ids, ["disk4", "disk4s1", "disk4s10", "disk4s2", "disk6s1", "disk6s4", "disk6s5"])

    def test_disk_no_longer_listed(self):
        with self.assertRaisesRegex(self.c.F3Error, "^Datenträger nicht mehr vorhanden$"):
            self.c.volume_ids("disk4", {"AllDisks": ["disk41"]}, {"Containers": []})

    def test_identifiers_refused_before_diskutil_runs(self):
        calls = []
        with mock.patch.object(self.c, "plist", lambda args: calls.append(args)):
            for disk in ("disk", "disk4s1", "Disk4", "disk4\n", "disk\u0664", None, 4):
                with self.assertRaisesRegex(self.c.F3Error, "^Ungültiger Datenträger$"):
                    self.c.volumes(disk)
        self.assertEqual(calls, [])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount")
class DetachedVolume(unittest.TestCase):
    """A real size-limited mount in a private mount namespace, detached lazily while
    f3write runs (the busy mount refuses a plain unmount)."""

    PROGRAM = r'''
import contextlib, importlib.util, io, json, os, subprocess, sys, threading, time
found = importlib.util.spec_from_file_location("f3_controller", sys.argv[1])
c = importlib.util.module_from_spec(found)
found.loader.exec_module(c)
top, job = sys.argv[2], json.loads(sys.argv[3])
vol = os.path.join(top, "volume")
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", vol], check=True)
c.volumes = lambda disk: [{"id": "disk4s1", "uuid": "UUID-1", "name": "STICK", "mount_point": vol,
                           "free_bytes": c.free_bytes(vol)}]
def detach():
    note = os.environ["F3_FAKE_NOTE"]
    while not (os.path.exists(note) and "running" in open(note).read()):
        time.sleep(0.05)
    subprocess.run(["umount", "-l", vol], check=True)
threading.Thread(target=detach, daemon=True).start()
r, w = os.pipe()
error = None
with contextlib.redirect_stdout(io.StringIO()):
    try:
        c.run(job, r)
    except c.F3Error as failure:
        error = str(failure)
print(json.dumps({"error": error, "left": os.listdir(vol), "mounted": os.path.ismount(vol)}))
'''

    def test_unmounting_while_f3write_runs(self):
        bench = Bench(write=WRITE_FOREVER)
        self.addCleanup(bench.close)
        env = dict(os.environ, F3_FAKE_NOTE=bench.note)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", self.PROGRAM, SCRIPT,
                            bench.top, json.dumps(bench.job)], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout.splitlines()[-1])
        match = re.fullmatch(re.escape(REPLACED + "\n" + NOT_REMOVED + bench.volume_path + "/") +
                             r"(\.quelmor-f3-[0-9a-f]{32})" + re.escape(" (%s)" % REPLACED), got["error"] or "")
        self.assertTrue(match, got)
        # The folder stayed on the detached file system, not on the folder below it.
        self.assertEqual((got["left"], got["mounted"]), ([], False))
        [pid] = [n["pid"] for n in bench.notes() if n.get("tool") == "f3write"]
        self.assertFalse(os.path.exists("/proc/%d" % pid))


if __name__ == "__main__":
    unittest.main()
