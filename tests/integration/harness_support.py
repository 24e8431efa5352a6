"""The harness inside the simulated Mac, for integration tests: one batch of requests
in a fresh sandbox (harness), or a live session fed one request at a time (Session)."""
import json
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simlib  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin")))
HARNESS = BIN / "quelmor-harness"


def harness(world, *requests):
    """Runs the harness on the requests; returns (output objects, Result)."""
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    r = simlib.run([HARNESS], world, input=lines, timeout=300)
    return [json.loads(line) for line in r.stdout.splitlines()], r


def reply_of(objects, cmd):
    [reply] = [o for o in objects if o.get("cmd") == cmd]
    return reply


def progress_of(objects):
    return [o["payload"] for o in objects if o.get("event") == "progress"]


def processes_mentioning(text, below=None):
    """Host processes (the sandbox's included) whose command line holds `text`; with
    `below` (a Session's proc.pid) only that sandbox's, as sandboxes running beside it
    may name the same drives."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if text.encode() in cmdline and int(pid) != os.getpid():
            found.append((int(pid), cmdline.replace(b"\0", b" ")[:200]))
    if below is not None:
        inside = _descendants(below)
        found = [p for p in found if p[0] in inside]
    return found


def _descendants(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    below, todo = set(), [root]
    while todo:
        for child in children.get(todo.pop(), []):
            below.add(child)
            todo.append(child)
    return below


def sudo_jobs(world):
    """The jobs sudo ran a script with, in order: the runner's job text is the last
    argument of each sudo entry with result "run" that starts Python with -c."""
    return [json.loads(e["args"][-1]) for e in world.get("log", [])
            if e.get("program") == "sudo" and e.get("result") == "run" and "-c" in e["args"]]
class ProcessScan:
    """While active (a context manager), reads every process's command line and
    environment every 50 ms: `found` lists (pid, file, first bytes) of those holding
    `needle`; `matched` is set once a command line satisfies `match`."""

    def __init__(self, needle, match=lambda cmdline: False):
        self.needle, self.match = needle, match
        self.found, self.matched, self.done = [], threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._scan)

    def _scan(self):
        while not self.done.is_set():
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                for name in ("cmdline", "environ"):
                    try:
                        data = pathlib.Path("/proc", entry, name).read_bytes()
                    except OSError:
                        continue
                    if self.needle in data:
                        self.found.append((entry, name, data[:200]))
                    if name == "cmdline" and self.match(data):
                        self.matched.set()
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


class Session:
    """The harness inside a sandbox, fed one request at a time while it runs."""

    def __init__(self, world):
        self.tmp = tempfile.TemporaryDirectory(prefix="backup-session-")
        world_path = simlib.write_world(world, pathlib.Path(self.tmp.name) / "world.json")
        self.export = pathlib.Path(self.tmp.name) / "world-after.json"
        self.proc = subprocess.Popen([str(simlib.RUN), "--world", str(world_path), "--export-world",
                                      str(self.export), "--", str(HARNESS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, cwd=str(REPO))
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def until(self, predicate, timeout=120):
        while True:
            obj = self.lines.get(timeout=timeout)
            if obj is None:
                raise AssertionError("harness ended early: %s" % self.proc.stderr.read())
            self.seen.append(obj)
            if predicate(obj):
                return obj

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        world = json.loads(self.export.read_text()) if self.export.exists() else {}
        self.tmp.cleanup()
        return world


def is_reply(cmd):
    return lambda o: o.get("cmd") == cmd




def past_a_stalled_tool(world, request, tool, ceiling):
    """Sends `request`, whose tool stalls, and list_disks right behind it to a live
    harness. Returns (the request's reply, seconds from sending it to that reply, the
    processes naming `tool` still running in the sandbox at that moment, the
    list_disks reply). Each reply is awaited for at most `ceiling` seconds; a
    sandbox whose harness did not answer is killed."""
    session = Session(world)
    try:
        session.send({"cmd": "get_window_state", "args": {}})  # the sandbox is up
        session.until(is_reply("get_window_state"), timeout=300)
        sent = time.monotonic()
        session.send(request)
        session.send({"cmd": "list_disks", "args": {}})
        reply = session.until(is_reply(request["cmd"]), timeout=ceiling)
        seconds = time.monotonic() - sent
        left = processes_mentioning(tool, below=session.proc.pid)
        listing = session.until(is_reply("list_disks"), timeout=ceiling)
    except BaseException:
        session.proc.kill()
        session.proc.wait()
        session.reader.join(timeout=10)
        session.proc.stdout.close()
        session.proc.stderr.close()
        session.tmp.cleanup()
        raise
    session.close()
    return reply, seconds, left, listing
