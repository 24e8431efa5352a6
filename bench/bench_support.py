"""What the benchmarks share."""
import json
import os
import pathlib
import statistics
import subprocess
import time

MIB = 1024 * 1024


def random_image(folder, name, mib):
    """A file of `mib` MiB of random bytes in `folder`, readable by the simulated user."""
    image = pathlib.Path(folder) / name
    with open(image, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))
    os.chmod(image, 0o644)
    return image


def spread(values, form="%.2f"):
    """median [min-max]"""
    return (form + " [" + form + "-" + form + "]") % (statistics.median(values), min(values), max(values))


def alternating(runs, steps):
    """Runs the steps (name -> function) `runs` times, the order reversed every other
    round, so a drift of the machine's speed weighs on each alike. Answers one dict of
    results per round: the pairs that every ratio is taken from."""
    rounds = []
    for round_ in range(runs):
        order = list(steps.items()) if round_ % 2 == 0 else list(reversed(steps.items()))
        rounds.append({name: step() for name, step in order})
    return rounds


class Harness:
    """quelmor-harness as the running application a user starts once: requests one at
    a time, each line it prints stamped on arrival."""

    def __init__(self, argv, **popen):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **popen)

    def call(self, cmd, args):
        """(seconds from the request to its reply, the reply object, [(seconds, event)]
        of the events before it)."""
        start = time.monotonic()
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        events = []
        for line in self.proc.stdout:
            now = time.monotonic() - start
            obj = json.loads(line)
            if obj.get("cmd") == cmd:
                return now, obj, events
            if "event" in obj:
                events.append((now, obj))
        raise SystemExit("the harness ended early")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
