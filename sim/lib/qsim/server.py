"""The disk daemon's socket server: the stand-ins' requests, the world's fault switches.

diskutil runs entirely in the daemon (so a diskutil started by the unprivileged user
can still mount and unmount); the other stand-ins ask it for faults and log their calls.

Socket protocol: diskutil and mount send the plain frame of qsim/client.py run();
every other request is one JSON line, answered by one JSON line:
  {"op": "run", "program": "diskutil", "args": [...], "stdin": "..."|null}
      -> {"rc": int, "stdout": str, "stderr": str}
  {"op": "fault", "program": "hdiutil", "verb": "create", "target": null}
      -> {"fault": {...}|null}          (consumes one use of a counted fault)
  {"op": "log", "entry": {...}}         -> {"ok": true}
  {"op": "shutdown"}                    -> {"ok": true}   (root only)
"""
import json
import os
import socket
import struct
import sys
import threading
import time
import traceback

from qsim import client, hardware, verbs
from qsim import world as W
from qsim.daemon import DiskDaemon
from qsim.host import SOCKET, DiskutilError
from qsim.state import LIVE_WORLD, append_log


class Server:
    def __init__(self, daemon):
        self.d = daemon
        self.running = True
        self.fault_counted = False

    def serve(self, ready_fd=None):
        os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
        try:
            os.unlink(SOCKET)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(SOCKET)
        os.chmod(SOCKET, 0o666)
        srv.listen(64)
        if ready_fd is not None:
            os.write(ready_fd, b"ready\n")
            os.close(ready_fd)
        while self.running:
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        data = b""
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pid, uid, gid = struct.unpack("3i", creds)
            chunks = []
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if chunk.endswith(b"\n") and chunks[0].startswith(b"{"):
                    break
            data = b"".join(chunks)
            if data.startswith(b"RUN\0"):
                # the stand-ins' fast frame (qsim/client.py run())
                _, program, count, rest = data.split(b"\0", 3)
                parts = rest.split(b"\0", int(count))
                args = [a.decode("utf-8", "surrogateescape") for a in parts[:int(count)]]
                tail = parts[int(count)] if int(count) < len(parts) else b"0"
                stdin = tail[1:].decode("utf-8", "replace") if tail[:1] == b"1" else None
                reply = self.run_program(program.decode(), args, stdin, uid, pid)
                conn.sendall(run_reply(reply["rc"], reply["stdout"], reply["stderr"]))
                return
            req = json.loads(data.decode("utf-8"))
            reply = self.dispatch(req, uid, pid)
            conn.sendall((json.dumps(reply) + "\n").encode("utf-8"))
            if req.get("op") == "shutdown" and uid == 0:
                self.running = False
                os._exit(0)
        except Exception as e:
            # answered in the caller's frame, so its stand-in can print the line as it is
            program = data.split(b"\0")[1].decode("utf-8", "replace") if data.count(b"\0") > 1 else "qsim"
            line = client.failure_line(program, e)
            try:
                if data.startswith(b"RUN\0"):
                    conn.sendall(run_reply(1, "", line))
                else:
                    conn.sendall((json.dumps({"rc": 1, "stdout": "", "stderr": line}) + "\n").encode())
            except OSError:
                pass
        finally:
            conn.close()

    def dispatch(self, req, uid, pid):
        op = req.get("op")
        if op == "run":
            return self.run_program(req.get("program"), req.get("args", []), req.get("stdin"), uid, pid)
        if op == "fault":
            with self.d.lock:
                fault = self.take_fault(req["program"], req.get("verb"), req.get("target"))
                if fault is not None and self.fault_counted:
                    self.d.save()
            return {"fault": fault}
        if op == "log":
            entry = dict(req.get("entry", {}))
            entry["uid"] = uid
            append_log(entry)  # the exported world gets the log at the end (and with each save)
            return {"ok": True}
        if op == "shutdown" and uid == 0:
            with self.d.lock:
                self.d.save()
            return {"ok": True}
        return {"rc": 1, "stdout": "", "stderr": "unknown request\n"}

    # ------------------------------------------------------------ faults

    def take_fault(self, program, verb, target=None):
        table = self.d.w.get("faults", {}).get(program, {})
        for key in (verb, "*"):
            if key is None or key not in table:
                continue
            entries = table[key] if isinstance(table[key], list) else [table[key]]
            for f in entries:
                if f.get("disk") and target and not (target == f["disk"] or target.startswith(f["disk"] + "s")):
                    continue
                if f.get("disk") and not target:
                    continue
                times = f.get("times")
                self.fault_counted = times is not None
                if times is not None:
                    if times <= 0:
                        continue
                    f["times"] = times - 1
                return {k: v for k, v in f.items() if k != "times"}
        return None

    def run_program(self, program, args, stdin, uid, pid):
        if program == "diskutil":
            verb = verb_of(args)
            target = None
            if args:
                cand = args[-1]
                r = None
                with self.d.lock:
                    try:
                        r = self.d.resolve(cand)
                    except Exception:
                        r = None
                if r:
                    target = r[0]
            with self.d.lock:
                fault = self.take_fault("diskutil", verb, target)
            if fault and fault.get("delay"):
                time.sleep(float(fault["delay"]))
            trace = None
            with self.d.lock:
                if fault and not fault.get("stays_mounted") and fault.get("exit") is not None:
                    rc, out, err = int(fault["exit"]), fault.get("stdout", ""), fault.get("stderr", "")
                else:
                    rc, out, err, trace = self.diskutil(args, stdin, uid, fault or {})
                    out, err = printed_instead(fault, out, err)
                entry = {"program": "diskutil", "args": args, "uid": uid, "rc": rc}
                if trace:
                    entry["trace"] = trace
                append_log(entry)
                if verb not in READ_ONLY_VERBS or fault or trace:
                    self.d.save()
            return {"rc": rc, "stdout": client.line(out), "stderr": client.line(err)}
        if program == "mount":
            with self.d.lock:
                fault = self.take_fault("mount", "list")
                append_log({"program": "mount", "args": args, "uid": uid, "rc": 0})
                if fault:
                    self.d.save()
            if fault and fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault and fault.get("exit") is not None:
                return {"rc": int(fault["exit"]), "stdout": fault.get("stdout", ""), "stderr": fault.get("stderr", "")}
            with self.d.lock:
                out, err = printed_instead(fault, self.d.mount_listing(), "")
            return {"rc": 0, "stdout": client.line(out), "stderr": client.line(err)}
        if program in HARDWARE:
            return self.hardware(program, args, uid)
        return {"rc": 1, "stdout": "", "stderr": "unknown program %s\n" % program}

    def hardware(self, program, args, uid):
        """system_profiler, ioreg, smartctl: the world's hardware; output as it is (fixtures byte
        for byte), a fault's texts as lines."""
        verb, target = hardware.verb_of(program, args)
        with self.d.lock:
            fault = self.take_fault(program, verb, target)
        if fault and fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault and fault.get("exit") is not None:
            rc, out, err = int(fault["exit"]), client.line(fault.get("stdout", "")), client.line(fault.get("stderr", ""))
        else:
            with self.d.lock:
                rc, out, err = HARDWARE[program](self.d, list(args))
            if fault:
                out = out if fault.get("stdout") is None else client.line(fault["stdout"])
                err = err if fault.get("stderr") is None else client.line(fault["stderr"])
        with self.d.lock:
            append_log({"program": program, "args": list(args), "uid": uid, "rc": rc})
            if fault:
                self.d.save()
        return {"rc": rc, "stdout": out, "stderr": err}

    def diskutil(self, args, stdin, uid, fault):
        """(rc, stdout, stderr, trace); trace is the Python trace of a failure of the simulation."""
        try:
            out = verbs.run(self.d, list(args), stdin, uid, fault)
            return 0, out, "", None
        except DiskutilError as e:
            return e.rc, e.stdout, e.message, None
        except W.WorldError as e:
            return 1, "", "Error: %s" % e, None
        except Exception as e:
            # one line for the caller (an application shows it as it is); the trace goes to the log
            return 1, "", client.failure_line("diskutil", e), traceback.format_exc()


def printed_instead(fault, out, err):
    """A fault's stdout and stderr without exit: the call ran, and prints these instead."""
    if fault and fault.get("exit") is None:
        out = out if fault.get("stdout") is None else fault["stdout"]
        err = err if fault.get("stderr") is None else fault["stderr"]
    return out, err


def run_reply(rc, out, err):
    """The answer to a RUN frame: len(stdout) \\0 rc \\0 stdout stderr."""
    out = out.encode("utf-8", "surrogateescape")
    return b"%d\0%d\0" % (len(out), rc) + out + err.encode("utf-8", "surrogateescape")


HARDWARE = {"system_profiler": hardware.system_profiler, "ioreg": hardware.ioreg, "smartctl": hardware.smartctl}

# Verbs that change nothing: the world is saved after the others (and at the end).
READ_ONLY_VERBS = {None, "list", "info", "information", "apfs list", "listFilesystems", "listfilesystems",
                   "verifyVolume", "verifyvolume"}


def verb_of(args):
    rest = [a for a in args if not a.startswith("-")]
    if not rest:
        return None
    if rest[0] == "apfs" and len(rest) > 1:
        return "apfs " + rest[1]
    return rest[0]


def main():
    cfg = json.loads(sys.argv[1])
    ready_fd = cfg.get("ready_fd")
    os.umask(0o022)
    try:
        w = W.load(LIVE_WORLD + ".in")
        d = DiskDaemon(w, cfg["tag"], cfg.get("export"))
        d.setup()
    except Exception as e:
        msg = str(e) if isinstance(e, (W.WorldError, DiskutilError)) else traceback.format_exc()
        if isinstance(e, DiskutilError):
            msg = e.message
        os.write(ready_fd, ("error " + msg.replace("\n", "\n      ") + "\n").encode())
        sys.exit(1)
    Server(d).serve(ready_fd)


if __name__ == "__main__":
    main()
