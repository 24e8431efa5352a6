"""Fuzzes the Linux file-system probe the way the backend runs it: each run writes a
device image whose superblock fields (ext above all, LUKS, XFS and Btrfs too) hold
random and edge values, runs the probe text through "python3 -I -c" with its own
memory capped, and checks what it prints. Not part of the suite; run by hand:

    python3 fuzz_linux_fs_probe.py [RUNS] [WORKERS] [SEED]

A finding is a run that exits non-zero, writes to standard error, prints anything but
one JSON list of objects, or carries an integer outside 0 .. 2^64-1 (the signed mount
count aside). Prints the figures: runs, findings, the slowest run and the largest
peak memory, and the first findings' images are kept for a look.
"""
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import volume_fixtures as vf  # noqa: E402
from script_loader import script_path  # noqa: E402

with open(script_path("linux_fs_probe.py"), encoding="utf-8") as f:
    TEXT = f.read()

READ_SIZE = 131072
CAP = 1024 * 1024 * 1024
MAX_FIGURE = (1 << 64) - 1
SIGNED = {"max_mount_count"}

# (offset from the superblock's start, struct format) of the fields the probe reads.
EXT_FIELDS = [(0x00, "<I"), (0x04, "<I"), (0x0C, "<I"), (0x10, "<I"), (0x18, "<I"), (0x2C, "<I"), (0x30, "<I"),
              (0x34, "<H"), (0x36, "<H"), (0x3A, "<H"), (0x40, "<I"), (0x58, "<H"), (0x5C, "<I"), (0x60, "<I"),
              (0x64, "<I"), (0x150, "<I"), (0x158, "<I")]
XFS_FIELDS = [(4, ">I"), (8, ">Q"), (88, ">I"), (100, ">H"), (104, ">H")]
BTRFS_FIELDS = [(0x48, "<Q"), (0x70, "<Q"), (0x78, "<Q"), (0x88, "<Q"), (0x90, "<I"), (0x94, "<I")]
LUKS_FIELDS = [(6, ">H"), (104, ">I")]


def probe_text(device):
    values = {"{DEVICE}": json.dumps(device), "{PARTITION}": json.dumps("disk4s1")}
    return re.sub(r"\{DEVICE\}|\{PARTITION\}", lambda m: values[m.group(0)], TEXT)


def edge_value(rng, fmt):
    bits = struct.calcsize(fmt) * 8
    top = (1 << bits) - 1
    kind = rng.randrange(6)
    if kind == 0:
        return rng.choice([0, 1, 2, 6, 7, 31, 32, 63, 64, top, top - 1, top >> 1, (top >> 1) + 1])
    if kind == 1:
        return 1 << rng.randrange(bits)
    if kind == 2:
        return rng.randrange(64)
    return rng.randrange(top + 1)


def mutate(rng, image, base, fields):
    for _ in range(rng.randrange(1, len(fields) + 1)):
        at, fmt = rng.choice(fields)
        struct.pack_into(fmt, image, base + at, edge_value(rng, fmt))


def craft(rng, bases):
    image = bytearray(bases["blank"])
    kind = rng.random()
    if kind < 0.7:
        image[:] = bases["ext"]
        if rng.random() < 0.1:  # a superblock of noise around the magic
            image[1024:2048] = rng.randbytes(1024)
            image[1080:1082] = b"\x53\xef"
        mutate(rng, image, 1024, EXT_FIELDS)
    elif kind < 0.8:
        image[0:512] = vf.xfs_superblock()
        mutate(rng, image, 0, XFS_FIELDS)
    elif kind < 0.9:
        image[65536:69632] = vf.btrfs_superblock()
        mutate(rng, image, 65536, BTRFS_FIELDS)
    else:
        image[0:1024] = vf.luks_header()
        mutate(rng, image, 0, LUKS_FIELDS)
    if rng.random() < 0.05:  # a short device
        del image[rng.randrange(len(image)):]
    return bytes(image)


def fault(returncode, out, err):
    if returncode != 0 or err:
        return "exit %d: %s" % (returncode, err[-300:].decode("utf-8", "replace"))
    if not out.endswith(b"\n"):
        return "no line end"
    try:
        found = json.loads(out)
    except ValueError as e:
        return "not JSON: %s" % e
    if not isinstance(found, list) or not all(isinstance(e, dict) for e in found):
        return "not a list of objects"
    for entry in found:
        for key, value in entry.items():
            if isinstance(value, int) and not isinstance(value, bool) and key not in SIGNED:
                if not 0 <= value <= MAX_FIGURE:
                    return "%s out of range: %d digits" % (key, len(str(value)))
    return None


def cap():
    resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))


def worker(job):
    index, runs, seed, bases, folder = job
    rng = random.Random("%d/%d" % (seed, index))
    path = os.path.join(folder, "device-%d.img" % index)
    text = probe_text(path)
    slowest, largest, findings = 0.0, 0, []
    for n in range(runs):
        image = craft(rng, bases)
        with open(path, "wb") as f:
            f.write(image)
        start = time.monotonic()
        with subprocess.Popen([sys.executable, "-I", "-c", text], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=cap) as p:
            out, err = p.communicate()
            # communicate() has reaped the child; its figures are in the children's total.
        elapsed = time.monotonic() - start
        slowest = max(slowest, elapsed)
        largest = max(largest, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
        problem = fault(p.returncode, out, err)
        if problem:
            kept = os.path.join(folder, "finding-%d-%d.img" % (index, n))
            shutil.copyfile(path, kept)
            findings.append((problem, kept))
    return runs, slowest, largest, findings


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    folder = tempfile.mkdtemp(prefix="fuzz-linux-fs-probe-")
    ext = os.path.join(folder, "ext.img")
    vf.make_ext_variant(ext, "mkfs.ext4", ["-O", "64bit"], label="fuzz")
    with open(ext, "rb") as f:
        bases = {"ext": f.read(READ_SIZE), "blank": bytes(READ_SIZE)}
    share, rest = divmod(runs, workers)
    jobs = [(i, share + (i < rest), seed, bases, folder) for i in range(workers)]
    start = time.monotonic()
    with multiprocessing.Pool(workers) as pool:
        results = pool.map(worker, jobs)
    done = sum(r[0] for r in results)
    findings = [f for r in results for f in r[3]]
    print("runs %d in %.0f s, findings %d, slowest run %.3f s, largest peak memory %.1f MiB"
          % (done, time.monotonic() - start, len(findings), max(r[1] for r in results),
             max(r[2] for r in results) / 1048576))
    for problem, kept in findings[:20]:
        print("  %s  (%s)" % (problem, kept))
    if not findings:
        shutil.rmtree(folder)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
