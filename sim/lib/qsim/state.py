"""The sandbox's record of itself: the live world file and the log of the stand-ins' calls.

The log is one JSON object a line, appended by whoever handles a call (the daemon for
diskutil and mount, the daemon on behalf of the other stand-ins, the sudo checker);
the exported world carries it as "log".
"""
import json
import os
import time

from qsim import world as W
from qsim.host import STATE

LIVE_WORLD = STATE + "/world.json"
LOG = STATE + "/log.jsonl"


def append_log(entry):
    entry = dict(entry)
    entry.setdefault("time", round(time.time(), 3))
    line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def read_log():
    entries = []
    try:
        with open(LOG, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        entries.append(json.loads(line))
                    except ValueError:
                        pass
    except FileNotFoundError:
        pass
    return entries


def export_world(w, export_path):
    out = W.strip_private(w)
    out["log"] = read_log()
    W.save_atomic(LIVE_WORLD, out)
    if export_path:
        W.save_atomic(export_path, out)
