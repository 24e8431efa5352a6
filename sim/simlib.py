"""Helpers for tests that run programs inside the simulated Mac (sim/run).

Import it with the repository's sim/ folder on sys.path:

    import sys, pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "sim"))
    import simlib

    world = simlib.world(disks=[simlib.usb_stick("disk4", files={"a.txt": "hi"})], password="pw")
    r = simlib.run(["/usr/sbin/diskutil", "list", "external", "physical"], world)
    r.returncode, r.stdout, r.stderr      # COMMAND's exit status and output (text)
    r.world                               # the world after the run (mounts, erases, ejects ...)
    r.log                                 # calls of the stand-ins: diskutil, sudo, open, hdiutil ...
    r.volume("disk4s1")["mounted"]        # a disk, partition or APFS volume of the final world

    # the backend's harness, fed JSON lines on standard input, as the simulated user:
    r = simlib.run([simlib.HARNESS], world, input='{"cmd": "list_disks", "args": {}}\\n')

    # several shell commands in one sandbox, each with its own status and output:
    r, each = simlib.run_each(["diskutil unmount disk4s1", "mount"], world)
    each[0]["rc"], each[1]["stdout"]

Everything runs as root (sim/run needs it); skip_unless_available() turns a
missing root or Debian package into a skipped test.  The simulated user is uid
501, gid 20, home /Users/quelmor unless the world says otherwise; give it
files with user_dir().
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SIM = Path(__file__).resolve().parent
REPO = SIM.parent
RUN = SIM / "run"
DEMO_WORLD = SIM / "worlds" / "demo.json"
DEMO_PASSWORD = "quelmor-demo"
HARNESS = REPO / "build" / "bin" / "quelmor-harness"
USER_UID = 501
USER_GID = 20

import sys  # noqa: E402

sys.path.insert(0, str(SIM / "lib"))
from qsim.world import hash_password  # noqa: E402,F401


# ------------------------------------------------------------------ worlds

def world(disks=(), password="secret", containers=(), personalities=(), tools=None, faults=None,
          homebrew_in_path=False, **extra):
    """A small world: the given disks, the administrator password (stored hashed), no internal disk.

    tools: {"python3": [paths], "xz": [...], ...} (absent: Debian's programs where they are);
    faults: {"diskutil": {"unmountDisk": {"exit": 1, "stderr": "..."}}} (see sim/README.md).
    """
    w = {
        "user": {"name": "quelmor", "uid": USER_UID, "gid": USER_GID, "admin": True,
                 "password_hash": hash_password(password, iterations=2000)},
        "personalities": list(personalities),
        "homebrew_in_path": homebrew_in_path,
        "disks": [dict(d) for d in disks],
        "apfs_containers": [dict(c) for c in containers],
    }
    if tools is not None:
        w["tools"] = tools
    if faults is not None:
        w["faults"] = faults
    w.update(extra)
    return w


def usb_stick(ident="disk4", size="64MiB", filesystem="MS-DOS FAT32", name="STICK", mounted=True, files=None,
              scheme="MBR", media_name="SanDisk Cruzer Blade", **disk_keys):
    """An external, removable USB stick with one partition (filesystem None: an unformatted partition)."""
    part = {"filesystem": filesystem, "name": name, "mounted": mounted, "files": files or {}}
    disk = {"id": ident, "media_name": media_name, "size": size, "internal": False, "removable": True,
            "ejectable": True, "protocol": "USB", "scheme": scheme, "partitions": [part]}
    disk.update(disk_keys)
    return disk


def internal_disk(ident="disk0", size="128GiB"):
    """The Mac's own fixed disk (GPT, EFI + an APFS store); add apfs_container(...) for its volumes."""
    return {"id": ident, "media_name": "APPLE SSD AP0512Q", "size": size, "internal": True,
            "removable": False, "ejectable": False, "protocol": "Apple Fabric", "solid_state": True,
            "smart_status": "Verified", "scheme": "GPT",
            "partitions": [{"type": "EFI", "filesystem": "MS-DOS FAT32", "name": "EFI", "size": "300MiB"},
                           {"type": "Apple_APFS", "size": "rest"}]}


def apfs_container(ident, store, volumes):
    """An APFS container (synthesized disk ident) on the partition store, e.g. "disk0s2"."""
    return {"id": ident, "physical_stores": [store], "volumes": [dict(v) for v in volumes]}


def write_world(w, path):
    path = Path(path)
    path.write_text(json.dumps(w, indent=2))
    return path


# ------------------------------------------------------------------ running

class Result:
    def __init__(self, returncode, stdout, stderr, world_after):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.world = world_after or {}
        self.log = self.world.get("log", [])

    def disk(self, ident):
        for d in self.world.get("disks", []):
            if d["id"] == ident:
                return d
        for c in self.world.get("apfs_containers", []):
            if c["id"] == ident:
                return c
        return None

    def volume(self, ident):
        """A partition, disk-level volume or APFS volume of the final world, by identifier."""
        for d in self.world.get("disks", []):
            if d["id"] == ident:
                return d
            for p in d.get("partitions", []):
                if p["id"] == ident:
                    return p
        for c in self.world.get("apfs_containers", []):
            for v in c.get("volumes", []):
                if v["id"] == ident:
                    return v
        return None

    def calls(self, program):
        return [e for e in self.log if e.get("program") == program]

    def __repr__(self):
        return "Result(returncode=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout[-2000:],
                                                                self.stderr[-2000:])


def run(command, world_or_path=None, input=None, timeout=120, env=None, keep_env=(), root=False, cwd=None,
        text=True):
    """Run command (a list, or a string for sh -c) inside a fresh simulated Mac; return a Result.

    world_or_path: a world dict (written to a temporary file), a path, or None for the demo world.
    env: extra variables for the command; root: run it as root instead of the simulated user.
    """
    if isinstance(command, str):
        command = ["/bin/sh", "-c", command]
    with tempfile.TemporaryDirectory(prefix="qsim-test-") as tmp:
        if world_or_path is None:
            wpath = DEMO_WORLD
        elif isinstance(world_or_path, (str, Path)):
            wpath = Path(world_or_path)
        else:
            wpath = write_world(world_or_path, Path(tmp) / "world.json")
        out = Path(tmp) / "world-after.json"
        args = [str(RUN), "--world", str(wpath), "--export-world", str(out)]
        if root:
            args.append("--root")
        for k, v in (env or {}).items():
            args += ["--env", "%s=%s" % (k, v)]
        for k in keep_env:
            args += ["--keep-env", k]
        args += ["--"] + [str(c) for c in command]
        p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           cwd=cwd or str(REPO), text=text)
        after = None
        if out.exists():
            try:
                after = json.loads(out.read_text())
            except ValueError:
                after = None
        return Result(p.returncode, p.stdout, p.stderr, after)


def python(code, world_or_path=None, *args, **kw):
    """Run a Python program (text) as the simulated user inside the sandbox; returns a Result."""
    return run(["/.qsim/python3", "-I", "-c", code] + [str(a) for a in args], world_or_path, **kw)


_EACH = r"""
import json, subprocess, sys
done = [subprocess.run(["/bin/sh", "-c", c], capture_output=True, text=True) for c in json.loads(sys.argv[1])]
print(json.dumps([{"rc": p.returncode, "stdout": p.stdout, "stderr": p.stderr} for p in done]))
"""


def run_each(commands, world_or_path=None, **kw):
    """Run shell commands one after another in one sandbox (each as sh -c, as the simulated user
    unless root=True); returns the Result and, per command, {"rc", "stdout", "stderr"}."""
    r = python(_EACH, world_or_path, json.dumps(list(commands)), **kw)
    if r.returncode != 0:
        raise AssertionError("run_each: %r" % r)
    return r, json.loads(r.stdout)


def user_dir(prefix="qsim-user-"):
    """A temporary folder below /tmp that the simulated user owns (for images, backups ...).

    Use it as a context manager; the folder and everything in it are removed afterwards.
    """
    class _Dir:
        def __enter__(self):
            self.path = Path(tempfile.mkdtemp(prefix=prefix))
            os.chmod(self.path, 0o755)
            os.chown(self.path, USER_UID, USER_GID)
            return self.path

        def __exit__(self, *exc):
            shutil.rmtree(self.path, ignore_errors=True)
    return _Dir()


def available():
    """(True, "") when sim/run can work here, else (False, reason)."""
    if os.geteuid() != 0:
        return False, "the simulated Mac needs root"
    for tool in ("unshare", "sfdisk", "mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "gcc"):
        if not any(os.path.exists(os.path.join(d, tool)) for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin")):
            return False, "%s is missing (bash scripts/setup)" % tool
    return True, ""


def skip_unless_available(obj):
    ok, reason = available()
    return obj if ok else unittest.skip(reason)(obj)
