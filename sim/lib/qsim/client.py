"""What the stand-ins share: talking to the disk daemon, and applying faults.

diskutil and mount start often (the backend's checks run diskutil several times per
operation), so their path avoids slow imports: _socket instead of socket, and a plain
frame instead of JSON (see run()).  The other requests are JSON lines.
"""
import _socket
import os
import sys

SOCKET = "/.qsim/run/diskarbd.sock"


def failure_line(program, exc):
    """One line for a failure of the simulation itself, in the program's own error form."""
    text = " ".join(("internal error of the simulated Mac (%s: %s)" % (type(exc).__name__, exc)).split())
    if program == "diskutil":
        return "Error: -69876: %s\n" % text
    return "%s: %s\n" % (program, text)


def report_failures(program):
    """From here on an exception that nobody catches ends the program with one line on
    standard error and status 1: its caller (the application) shows that text, never a trace."""
    def hook(kind, value, tb):
        if issubclass(kind, KeyboardInterrupt):
            return  # the interpreter ends by SIGINT, status 130
        try:
            sys.stderr.write(failure_line(program, value))
            sys.stderr.flush()
        except Exception:
            pass
    sys.excepthook = hook


def _connect():
    s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        s.connect(SOCKET)
    except OSError as e:
        sys.stderr.write("%s: the simulated Mac's disk daemon is not reachable (%s)\n"
                         % (os.path.basename(sys.argv[0]), e))
        sys.exit(70)
    return s


def _exchange(payload):
    s = _connect()
    s.sendall(payload)
    s.shutdown(_socket.SHUT_WR)
    chunks = []
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    return b"".join(chunks)


def run(program, args, stdin=None):
    """Run a program's verb in the daemon; print its output; return its exit status.

    Frame: b"RUN\0" program \0 count \0 args (\0-separated) \0 flag stdin, where flag is
    b"1" (stdin follows) or b"0".  Reply: len(stdout) \0 rc \0 stdout stderr (bytes).
    """
    enc = [a.encode("utf-8", "surrogateescape") for a in args]
    payload = b"\0".join([b"RUN", program.encode(), str(len(enc)).encode()] + enc +
                         [(b"1" + stdin.encode("utf-8", "surrogateescape")) if stdin is not None else b"0"])
    reply = _exchange(payload)
    try:
        n, rc, rest = reply.split(b"\0", 2)
        n, rc = int(n), int(rc)
    except ValueError:
        raise RuntimeError("the disk daemon's answer is incomplete") from None
    out, err = rest[:n], rest[n:]
    if out:
        sys.stdout.buffer.write(out)
        sys.stdout.flush()
    if err:
        sys.stderr.buffer.write(err)
        sys.stderr.flush()
    return rc


def request(req):
    import json
    reply = _exchange((json.dumps(req) + "\n").encode("utf-8"))
    return json.loads(reply.decode("utf-8"))


def fault(program, verb, target=None):
    """The world's fault switch for this call (one use of a counted fault), or None."""
    return request({"op": "fault", "program": program, "verb": verb, "target": target}).get("fault")


def apply_fault(f):
    """Delay, then end the program as the fault says; return normally when it lets the call run.

    stdout/stderr with exit: printed, then the program ends.  Without exit: printed now, and
    whatever the call (or a program it executes) prints there afterwards is dropped."""
    if not f:
        return
    if f.get("delay"):
        import time
        time.sleep(float(f["delay"]))
    if f.get("exit") is not None:
        if f.get("stdout"):
            sys.stdout.write(line(f["stdout"]))
            sys.stdout.flush()
        if f.get("stderr"):
            sys.stderr.write(line(f["stderr"]))
            sys.stderr.flush()
        sys.exit(int(f["exit"]))
    for key, stream in (("stdout", sys.stdout), ("stderr", sys.stderr)):
        if f.get(key) is not None:
            stream.write(line(f[key]))
            stream.flush()
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, stream.fileno())
            os.close(null)


def line(text):
    return text if not text or text.endswith("\n") else text + "\n"


def log(program, args, **extra):
    entry = {"program": program, "args": list(args)}
    entry.update(extra)
    request({"op": "log", "entry": entry})
