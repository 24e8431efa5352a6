"""DSTAT/DRESULT lines of the supervisor's diagnostic modes, read back the way a
strict reader would: one JSON object per line, keys in the printed order checked
against the tables, no NaN or infinity; and the fixtures the mode tests share."""
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

from script_loader import supervisor_text

SCAN_STATUS = ["phase", "percent", "bytes_checked", "target_bytes", "readable_bytes", "read_mib_s", "errors_found",
               "retry_count", "sampled", "eta_seconds"]
SCAN_RESULT = ["kind", "sampled", "complete", "success", "bytes_checked", "readable_bytes", "unreadable_bytes",
               "target_bytes", "device_bytes", "coverage_percent", "errors_found", "retry_count", "bad_ranges",
               "bad_ranges_truncated", "read_mib_s", "write_mib_s", "elapsed_seconds"]
SPEED_STATUS = ["phase", "block_bytes", "percent", "bytes_checked", "errors_found", "read_mib_s", "write_mib_s",
                "eta_seconds"]
SPEED_SYNC = ["phase", "block_bytes", "percent", "bytes_checked", "errors_found", "eta_seconds"]
SPEED_RESULT = ["kind", "profile", "complete", "success", "errors_found", "bytes_checked", "device_bytes",
                "speed_results", "read_mib_s", "write_mib_s"]
SPEED_ROW = ["block_bytes", "write_bytes", "write_seconds", "write_mib_s", "read_bytes", "read_seconds", "read_mib_s"]


def _no_constant(name):
    raise ValueError("non-finite number in a line: %s" % name)


def _keys_of(name, value):
    if name == "DRESULT":
        return SPEED_RESULT if value.get("kind") == "speed" else SCAN_RESULT
    if value.get("phase") == "synchronizing":
        return SPEED_SYNC
    return SPEED_STATUS if "block_bytes" in value else SCAN_STATUS


def parse(test, lines):
    """[(name, object)] of the output's lines, failing the test on any line that is
    not "DSTAT:"/"DRESULT:" and one JSON object in table order."""
    events = []
    for line in lines:
        name, colon, text = line.partition(":")
        test.assertIn(name, ("DSTAT", "DRESULT"), line)
        value = json.loads(text, parse_constant=_no_constant)
        test.assertIsInstance(value, dict, line)
        test.assertEqual(list(value), _keys_of(name, value), line)
        for row in value.get("speed_results", []):
            test.assertEqual(list(row), SPEED_ROW, line)
        events.append((name, value))
    return events


def run_mode(test, function, job):
    """Runs a mode in this process: (status objects, result objects)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        function(job)
    events = parse(test, out.getvalue().splitlines())
    return [v for n, v in events if n == "DSTAT"], [v for n, v in events if n == "DRESULT"]


def run_joined(job):
    """The joined script as the runner starts it (the control channel open for the
    whole run): (exit status, standard output, standard error)."""
    text = json.dumps(job, separators=(",", ":"), sort_keys=True)
    proc = subprocess.Popen([sys.executable, "-I", "-u", "-c", supervisor_text(), text], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
    stdout, stderr = proc.stdout.read(), proc.stderr.read()
    proc.wait(timeout=60)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        stream.close()
    return proc.returncode, stdout, stderr


def run_script(test, job):
    """run_joined for a mode of event lines: (exit status, events before "DONE",
    standard error). The output must end in "DONE" exactly when the exit status is 0."""
    returncode, stdout, stderr = run_joined(job)
    lines = stdout.splitlines()
    done = lines[-1:] == ["DONE"]
    test.assertEqual(done, returncode == 0, stdout + stderr)
    return returncode, parse(test, lines[:-1] if done else lines), stderr


class Drive:
    """An image file standing in for the raw device, in memory where possible."""

    def __init__(self, test):
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.dir = tempfile.mkdtemp(prefix="quelmor-diag-", dir=base)
        test.addCleanup(shutil.rmtree, self.dir, True)

    def make(self, size, fill=None, name="rdisk9"):
        """A sparse image of `size` bytes (reads as zeros), or filled with one byte."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            if fill is None:
                f.truncate(size)
            else:
                chunk = fill * (1 << 20)
                for offset in range(0, size, len(chunk)):
                    f.write(chunk[:size - offset])
        return path


class SteppedClock:
    """A monotonic clock that moves only when told: tests decide what takes time."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds
