"""Shared pieces of the format and repair integration tests: running the harness in
the simulated Mac, splitting its output, and a driver that sends cancel_tools at a
chosen moment."""
import json
import os
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simlib  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin")))
HARNESS = BIN / "quelmor-harness"
PASSWORD = "admin-pw"


class Outcome:
    """The harness output of one command: its progress events and its reply."""

    def __init__(self, result, cmd):
        self.result = result
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        self.events = [(o["event"], o["payload"]) for o in lines if "event" in o]
        replies = [o for o in lines if o.get("cmd") == cmd]
        if len(replies) != 1:
            raise AssertionError("expected one reply of %s: %r" % (cmd, result))
        self.reply = replies[0].get("reply")
        self.error = replies[0].get("error")

    @property
    def progress(self):
        """(percent, status) of every "progress" event, in order."""
        return [(p["percent"], p["status"]) for e, p in self.events if e == "progress"]

    def diskutil(self, verb, uid=None):
        """The argument lists of the diskutil calls with this verb (optionally by user id)."""
        return [e["args"] for e in self.result.calls("diskutil")
                if e["args"] and e["args"][0] == verb and (uid is None or e["uid"] == uid)]


def command(world, cmd, args):
    r = simlib.run([HARNESS], world, input=json.dumps({"cmd": cmd, "args": args}) + "\n", timeout=300)
    return Outcome(r, cmd)


# Runs inside the sandbox as the simulated user: starts the harness with one command,
# waits until a process whose last arguments are WANT exists, then sends cancel_tools.
_CANCEL_DRIVER = r'''
import json, os, subprocess, sys, time
harness, request, want = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
p = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
p.stdin.write(request + "\n")
p.stdin.flush()

def running():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if args[-len(want):] == want:
            return True
    return False

deadline = time.monotonic() + 120
while not running() and time.monotonic() < deadline:
    time.sleep(0.01)
p.stdin.write(json.dumps({"cmd": "cancel_tools", "args": {}}) + "\n")
p.stdin.close()
sys.stdout.write(p.stdout.read())
sys.exit(p.wait())
'''


def command_cancelled_at(world, cmd, args, want):
    """Runs the command and sends cancel_tools once a process ending in the arguments
    `want` runs (give that call a delay fault so the moment lasts)."""
    r = simlib.python(_CANCEL_DRIVER, world, str(HARNESS), json.dumps({"cmd": cmd, "args": args}), json.dumps(want),
                      timeout=300)
    return Outcome(r, cmd)
