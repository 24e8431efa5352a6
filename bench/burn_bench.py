#!/usr/bin/env python3
"""Image write + verify throughput of the supervisor's burn mode against the reference
tools, on simulated drives of the same kind, in one sandbox run.

    ours:       supervisor "burn" mode (write in 8 MiB blocks with SHA-256, fsync,
                drop the device's cached pages, read back and compare)
    reference:  dd bs=8M conv=fsync, drop the cache, cmp against the image
                (xz: xz -dc | dd ... conv=fsync, drop, cmp)

Prints MiB/s of both and ours/reference, the median of several runs. Not a test: it
never fails on speed.

    bench/burn_bench.py [--size-mib 1024] [--runs 3]
"""
import argparse
import json
import os
import pathlib
import runpy
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
from bench_support import random_image  # noqa: E402
# The supervisor as the build joins it from its pieces.
SUPERVISOR_TEXT = runpy.run_path(str(REPO / "backend" / "src" / "process_runner" / "scripts" / "supervisor" /
                                     "join.py"))["join"]()
MIB = 1024 * 1024


def drop_cache(device):
    fd = os.open(device, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def ours(image, size, xz):
    job = {"device": "/dev/rdisk4", "mode": "burn", "size": size, "source": str(image), "verify": True,
           "xz": "/usr/bin/xz" if xz else None}
    # Started as the runner starts it; the control channel stays open while the job runs
    # (its end of input would cancel the job).
    proc = subprocess.Popen(["/usr/bin/python3", "-I", "-u", "-c", SUPERVISOR_TEXT,
                             json.dumps(job, sort_keys=True, separators=(",", ":"))],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait()
    proc.stdin.close()
    if proc.returncode != 0 or not out.endswith(b"VERIFY_SUCCESS\nDONE\n"):
        raise SystemExit("burn mode failed: %r %r" % (proc.returncode, err[-500:]))


def reference(image, size, xz):
    device = "/dev/rdisk5"
    if xz:
        subprocess.run("/usr/bin/xz --threads=2 -dc -- '%s' | /bin/dd of=%s bs=8M iflag=fullblock conv=fsync "
                       "status=none" % (image, device), shell=True, check=True)
    else:
        subprocess.run(["/bin/dd", "if=%s" % image, "of=%s" % device, "bs=8M", "conv=fsync", "status=none"],
                       check=True)
    drop_cache(device)
    plain = str(image)[:-3] if xz else str(image)
    subprocess.run(["/usr/bin/cmp", "-n", str(size), plain, device], check=True)


def inner(args):
    size = args.size_mib * MIB
    results = {}
    for kind, image in (("plain", args.image), ("xz", args.image + ".xz")):
        times = {"ours": [], "reference": []}
        for _ in range(args.runs):
            times["ours"].append(timed(lambda: ours(image, size, kind == "xz")))
            times["reference"].append(timed(lambda: reference(image, size, kind == "xz")))
        results[kind] = {k: statistics.median(v) for k, v in times.items()}
    print(json.dumps(results))


def outer(args):
    sys.path.insert(0, str(REPO / "sim"))
    import simlib

    size = args.size_mib * MIB
    with tempfile.TemporaryDirectory(prefix="burn-bench-") as d:
        os.chmod(d, 0o755)
        image = random_image(d, "image.img", args.size_mib)
        subprocess.run(["xz", "-0", "-k", "-T0", str(image)], check=True)
        drive = lambda ident: {"id": ident, "media_name": "Bench Stick", "size": size + 16 * MIB,
                               "internal": False, "removable": True, "protocol": "USB", "scheme": "none",
                               "filesystem": None}
        world = simlib.world(disks=[drive("disk4"), drive("disk5")])
        r = simlib.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inner", str(image),
                        "--size-mib", str(args.size_mib), "--runs", str(args.runs)],
                       world, root=True, timeout=7200)
        if r.returncode != 0:
            raise SystemExit("benchmark failed in the sandbox:\n%s" % r.stderr)
        results = json.loads(r.stdout.strip().splitlines()[-1])
    print("image write + verify, %d MiB, median of %d runs" % (args.size_mib, args.runs))
    for kind, t in results.items():
        o, ref = size / MIB / t["ours"], size / MIB / t["reference"]
        label = "plain" if kind == "plain" else "xz   "
        print("  %s  ours %7.1f MiB/s   reference %7.1f MiB/s   ratio %.2f" % (label, o, ref, o / ref))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--inner", metavar="IMAGE", dest="image")
    args = p.parse_args()
    (inner if args.image else outer)(args)


if __name__ == "__main__":
    main()
