"""What the stand-ins share: talking to the disk daemon, and applying faults."""
import json
import os
import socket
import sys
import time

SOCKET = "/.qsim/run/diskarbd.sock"


def request(req, timeout=600):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(SOCKET)
    except OSError as e:
        sys.stderr.write("%s: the simulated Mac's disk daemon is not reachable (%s)\n"
                         % (os.path.basename(sys.argv[0]), e))
        sys.exit(70)
    s.sendall((json.dumps(req) + "\n").encode("utf-8"))
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    return json.loads(data.decode("utf-8"))


def emit(reply):
    out = reply.get("stdout") or ""
    errt = reply.get("stderr") or ""
    if out:
        sys.stdout.write(out)
        sys.stdout.flush()
    if errt:
        sys.stderr.write(errt)
        sys.stderr.flush()
    return int(reply.get("rc", 0))


def fault(program, verb, target=None):
    """The world's fault switch for this call (one use of a counted fault), or None."""
    return request({"op": "fault", "program": program, "verb": verb, "target": target}).get("fault")


def apply_fault(f):
    """Delay, then end the program as the fault says; return normally when it lets the call run."""
    if not f:
        return
    if f.get("delay"):
        time.sleep(float(f["delay"]))
    if f.get("exit") is not None:
        if f.get("stdout"):
            sys.stdout.write(f["stdout"] if f["stdout"].endswith("\n") else f["stdout"] + "\n")
            sys.stdout.flush()
        if f.get("stderr"):
            sys.stderr.write(f["stderr"] if f["stderr"].endswith("\n") else f["stderr"] + "\n")
            sys.stderr.flush()
        sys.exit(int(f["exit"]))


def log(program, args, **extra):
    entry = {"program": program, "args": list(args)}
    entry.update(extra)
    request({"op": "log", "entry": entry})
