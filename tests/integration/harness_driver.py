"""Drives quelmor-harness inside the simulated Mac, one command at a time.

Run as the simulated user (simlib.python with this file's text), arguments: the
harness path and a plan (JSON):

    {"password": "pw",                       # for the root reads below
     "read_before": ["disk4"], "read_after": ["disk4"],
     "steps": [{"cmd": "secure_erase", "args": {...},
                "cancel_on": "Pass 1/3"}]}   # send cancel_tools once when a progress
                                             # status contains this text
Each step is sent after the previous one replied. Output, one JSON object a line:
the harness's own lines as they come, and for each read
    {"read": "disk4", "when": "before"|"after", "size": n, "zero": bool, "chunks": [...]}
with one short digest per 64 KiB chunk.
"""
import json
import subprocess
import sys

READER = r"""
import hashlib, json, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.lseek(fd, 0, os.SEEK_END)
os.lseek(fd, 0, os.SEEK_SET)
zero, chunks, chunk = True, [], 64 * 1024
while True:
    data = os.read(fd, chunk)
    if not data:
        break
    zero = zero and data.count(0) == len(data)
    chunks.append(hashlib.sha256(data).hexdigest()[:16])
print(json.dumps({"size": size, "zero": zero, "chunks": chunks}))
"""


def read_drive(disk, password):
    r = subprocess.run(["/usr/bin/sudo", "-k", "-S", "-p", "", "/usr/bin/python3", "-I", "-c", READER,
                        "/dev/r" + disk], input=password + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        return {"read_error": r.stderr}
    return json.loads(r.stdout)


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main(harness, plan):
    for disk in plan.get("read_before", []):
        emit(dict(read_drive(disk, plan["password"]), read=disk, when="before"))
    child = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(cmd, args):
        child.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        child.stdin.flush()

    for step in plan["steps"]:
        send(step["cmd"], step.get("args", {}))
        cancel_on = step.get("cancel_on")
        for line in child.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            item = json.loads(line)
            status = item.get("payload", {}).get("status", "") if item.get("event") == "progress" else ""
            if cancel_on is not None and cancel_on in status:
                send("cancel_tools", {})
                cancel_on = None
            if item.get("cmd") == step["cmd"]:
                break
    child.stdin.close()
    for line in child.stdout:
        sys.stdout.write(line)
    child.wait()
    for disk in plan.get("read_after", []):
        emit(dict(read_drive(disk, plan["password"]), read=disk, when="after"))


if __name__ == "__main__":
    main(sys.argv[1], json.loads(sys.argv[2]))
