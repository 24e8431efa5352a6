"""Fault drives: a drive whose bytes come through our FUSE driver (sim/lib/fusedrive.c).

    loop devices (/dev/diskN, /dev/diskNsM)
        -> FUSE_ROOT/diskN/drive          the driver, direct I/O: unreadable ranges, zero ranges,
                                          wrap-around above the real size
            -> IMAGES/diskN.img           the real storage (real_size bytes, sparse, in tmpfs)

The daemon starts one driver per fault drive before it makes the drive; process 1 ends
them at teardown, after the loop devices are gone (qsim_init.py).  DRIVERS lists them,
one "PID MOUNT_POINT" line each.  A driver that stops answering cannot hold the teardown:
process 1 aborts its connection through the fusectl file system (connections()).
"""
import os
import subprocess
import time

from qsim import sysapi
from qsim.host import IMAGES, Q

FUSE_ROOT = Q + "/fuse"
DRIVER = Q + "/build/fusedrive"
DRIVERS = Q + "/run/fusedrives"


def ranges_argument(disk):
    words = ["u:%d:%d" % tuple(r) for r in disk["unreadable"]] + ["z:%d:%d" % tuple(r) for r in disk["reads_as_zero"]]
    return ",".join(words) or "-"


def start(disk, tag):
    """Serve the drive through the driver; returns the path the loop devices and sfdisk use."""
    mount_point = os.path.join(FUSE_ROOT, disk["id"])
    os.makedirs(mount_point, mode=0o700, exist_ok=True)
    image = os.path.join(IMAGES, disk["id"] + ".img")
    with open(image, "wb") as f:
        f.truncate(disk["real_size"])
    # A session of its own: a signal to the caller's job (Ctrl-C, Ctrl-Z, a SIGSTOP of the process
    # group) must not end or freeze the drive under its loop devices; only the teardown ends it.
    proc = subprocess.Popen([DRIVER, tag, image, str(disk["real_size"]), str(disk["size"]), ranges_argument(disk),
                             mount_point], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, cwd="/", start_new_session=True)
    with open(DRIVERS, "a") as f:
        f.write("%d %s\n" % (proc.pid, mount_point))
    end = time.time() + 10
    while not sysapi.is_mount_point(mount_point):
        if proc.poll() is not None or time.time() > end:
            err = proc.stderr.read().decode("utf-8", "replace").strip() if proc.poll() is not None else "time-out"
            raise RuntimeError("the fault drive %s did not start: %s" % (disk["id"], err))
        time.sleep(0.01)
    proc.stderr.close()
    return os.path.join(mount_point, "drive")


def connections(mount_points):
    """FUSE connection numbers (fusectl's folder names) of the given mount points, read from the
    mount table: a stat of the mount point would itself be a request to the driver."""
    wanted = set(mount_points)
    found = []
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            fields = line.split(b" ")
            if sysapi.unescape(fields[4].decode("utf-8", "surrogateescape")) in wanted:
                found.append(int(fields[2].split(b":")[1]))  # an anonymous device, major 0
    return found


def drivers():
    """(pid, mount point) of every driver started in this sandbox."""
    try:
        with open(DRIVERS) as f:
            return [(int(pid), mp) for pid, mp in (ln.split(" ", 1) for ln in f.read().splitlines() if ln)]
    except OSError:
        return []
