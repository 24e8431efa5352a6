#!/usr/bin/env python3
"""Surface scan throughput through the real command against dd reading the same
simulated drive, in one sandbox run.

    ours:       diagnose_surface_scan through quelmor-harness (sudo stand-in,
                supervisor "surface" mode: 8 MiB reads, each after dropping the
                cached pages of its region)
    reference:  dd if=/dev/rdisk4 of=/dev/null bs=8M, as root

The drive holds random bytes. Before every measured run of either, the cached pages
of the device and of its image file are dropped (the image lives in a tmpfs, which
has no cache apart from its contents). Runs alternate (ours, dd, dd, ours, ...), and
each pair gives one ratio. Prints MiB/s of the scan from its own elapsed_seconds and
from the command's wall time, dd's MiB/s and the ratios, as medians with their
spread. Not a test: it never fails on speed.

    bench/scan_bench.py [--size-mib 1024] [--runs 5]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
from bench_support import Harness, random_image  # noqa: E402
MIB = 1024 * 1024
DEVICE = "/dev/rdisk4"
IMAGE = "/.qsim/images/disk4.img"

# Run as root through sudo: drop the caches, then (for "dd") time dd alone.
ROOT_HELPER = r"""
import fcntl, os, subprocess, sys, time
BLKFLSBUF = 0x1261
device, image, what = sys.argv[1:4]
for path in (device, image):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        if path.startswith("/dev/"):
            fcntl.ioctl(fd, BLKFLSBUF)
    finally:
        os.close(fd)
if what == "dd":
    start = time.monotonic()
    subprocess.run(["/bin/dd", "if=" + device, "of=/dev/null", "bs=8M", "status=none"], check=True)
    print(time.monotonic() - start)
"""


def as_root(password, what):
    r = subprocess.run(["/usr/bin/sudo", "-k", "-S", "-p", "", "--", "/usr/bin/python3", "-I", "-c", ROOT_HELPER,
                        DEVICE, IMAGE, what], input=password + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("root helper failed: %s" % r.stderr)
    return float(r.stdout) if what == "dd" else None


def scan(harness, password):
    """(seconds from the request to the reply, the reply's elapsed_seconds)."""
    wall, obj, _ = harness.call("diagnose_surface_scan", {"diskId": "disk4", "password": password})
    if "reply" not in obj or not obj["reply"]["success"]:
        raise SystemExit("scan failed: %r" % obj)
    return wall, obj["reply"]["details"]["elapsed_seconds"]


def inner(args):
    harness = Harness([args.harness])
    rows = []
    try:
        for i in range(args.runs):
            row = {}
            for what in (("scan", "dd") if i % 2 == 0 else ("dd", "scan")):
                if what == "dd":
                    row["dd"] = as_root(args.password, "dd")
                else:
                    as_root(args.password, "drop")
                    row["wall"], row["elapsed"] = scan(harness, args.password)
            rows.append(row)
    finally:
        harness.close()
    print(json.dumps(rows))


def spread(values, form="%7.1f"):
    return ("median %s  (min %s, max %s)" % (form, form, form)) % (statistics.median(values), min(values), max(values))


def outer(args):
    sys.path.insert(0, str(REPO / "sim"))
    import simlib

    size = args.size_mib * MIB
    password = "scan-bench"
    with tempfile.TemporaryDirectory(prefix="scan-bench-") as d:
        os.chmod(d, 0o755)
        image = random_image(d, "drive.img", args.size_mib)
        drive = {"id": "disk4", "media_name": "Bench Stick", "size": size, "internal": False, "removable": True,
                 "protocol": "USB", "scheme": "none", "filesystem": None, "image_file": str(image)}
        world = simlib.world(disks=[drive], password=password)
        r = simlib.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inner",
                        str(simlib.HARNESS), "--password", password, "--runs", str(args.runs)],
                       world, timeout=7200)
    if r.returncode != 0:
        raise SystemExit("benchmark failed in the sandbox:\n%s" % r.stderr)
    rows = json.loads(r.stdout.strip().splitlines()[-1])
    mib = size / MIB
    scan_elapsed = [mib / row["elapsed"] for row in rows]
    scan_wall = [mib / row["wall"] for row in rows]
    dd = [mib / row["dd"] for row in rows]
    print("surface scan of %d MiB of random data, %d alternating pairs" % (args.size_mib, args.runs))
    print("  scan (elapsed_seconds)   MiB/s %s" % spread(scan_elapsed))
    print("  scan (command wall)      MiB/s %s" % spread(scan_wall))
    print("  dd bs=8M                 MiB/s %s" % spread(dd))
    print("  ratio scan/dd (elapsed)        %s" % spread([row["dd"] / row["elapsed"] for row in rows], "%7.2f"))
    print("  ratio scan/dd (wall)           %s" % spread([row["dd"] / row["wall"] for row in rows], "%7.2f"))
    print("  command outside the scan   s   %s" % spread([row["wall"] - row["elapsed"] for row in rows], "%7.2f"))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--inner", metavar="HARNESS", dest="harness")
    p.add_argument("--password")
    args = p.parse_args()
    (inner if args.harness else outer)(args)


if __name__ == "__main__":
    main()
