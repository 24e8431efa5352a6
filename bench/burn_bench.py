#!/usr/bin/env python3
"""Image write + verify of the supervisor's burn mode against reference tools and
against the drive's own limit, on simulated drives of one sandbox run.

    ours:       the supervisor's "burn" mode (write in 8 MiB blocks with SHA-256, flush,
                read back and compare), started as the runner starts it
    reference:  dd bs=8M conv=fsync, drop the drive's cached pages, then compare drive
                and image in 8 MiB pieces (xz: xz -dc | dd ... conv=fsync, drop, compare)
    limit:      dd if=/dev/zero bs=8M oflag=direct plus dd of=/dev/null bs=8M iflag=direct
                of the same size: the least time any write + read-back can take

Ours and the reference alternate (their order swapping each round); ratios are taken
pair by pair, and each figure is printed as the median with [min-max]. The plain image
is random data; the xz image is compressible (text and repeated binary stretches, as a
file system holds them), so the decoder does real work. A round of the plain image is
also run pinned to one core (taskset -c 0). Peak memory is the sum of the largest
resident sizes of the mode's processes (supervisor, worker, decoder). Not a test: it
never fails on speed.

    bench/burn_bench.py [--size-mib 1024] [--runs 5]      (size a multiple of 8)
"""
import argparse
import itertools
import json
import os
import pathlib
import random
import resource
import runpy
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
from bench_support import random_image as make_random_image  # noqa: E402
# The supervisor as the build joins it from its pieces.
SUPERVISOR_TEXT = runpy.run_path(str(REPO / "backend" / "src" / "process_runner" / "scripts" / "supervisor" /
                                     "join.py"))["join"]()
MIB = 1024 * 1024
OURS_DEVICE = "/dev/rdisk4"
REFERENCE_DEVICE = "/dev/rdisk5"
ONE_CORE = ["/usr/bin/taskset", "-c", "0"]

# Compares two files in 8 MiB pieces (cmp itself reads 4 KiB at a time).
COMPARE = """
import sys
a, b, size = open(sys.argv[1], "rb", 0), open(sys.argv[2], "rb", 0), int(sys.argv[3])
x, y = bytearray(8 << 20), bytearray(8 << 20)
while size > 0:
    n = min(size, len(x))
    if a.readinto(memoryview(x)[:n]) != n or b.readinto(memoryview(y)[:n]) != n or x[:n] != y[:n]:
        sys.exit("differ")
    size -= n
"""


def drop_cache(device):
    fd = os.open(device, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


class Measured:
    """Wall seconds and CPU seconds (user + system of every process waited for) of one step."""

    def __init__(self):
        self.start = time.monotonic()
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu = usage.ru_utime + usage.ru_stime

    def done(self):
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return time.monotonic() - self.start, usage.ru_utime + usage.ru_stime - self.cpu


def _tree(root):
    """root and its descendants, from the sandbox's own /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(name)] = int(fields[1])
            except (OSError, IndexError, ValueError):
                pass
    found = {root}
    grew = True
    while grew:
        more = {pid for pid, parent in parents.items() if parent in found} - found
        found |= more
        grew = bool(more)
    return found


def _peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def ours(image, size, xz, pin=False):
    job = {"device": OURS_DEVICE, "mode": "burn", "size": size, "source": str(image), "verify": True,
           "xz": "/usr/bin/xz" if xz else None}
    measured = Measured()
    # Started as the runner starts it; the control channel stays open while the job runs
    # (its end of input would cancel the job).
    proc = subprocess.Popen((ONE_CORE if pin else []) +
                            ["/usr/bin/python3", "-I", "-u", "-c", SUPERVISOR_TEXT,
                             json.dumps(job, sort_keys=True, separators=(",", ":"))],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
    peaks = {}
    finished = threading.Event()

    def watch():
        while not finished.wait(0.02):
            for pid in _tree(proc.pid):
                peaks[pid] = max(peaks.get(pid, 0), _peak_kib(pid))

    watcher = threading.Thread(target=watch)
    watcher.start()
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait()
    seconds, cpu = measured.done()
    proc.stdin.close()
    finished.set()
    watcher.join()
    if proc.returncode != 0 or not out.endswith(b"VERIFY_SUCCESS\nDONE\n"):
        raise SystemExit("burn mode failed: %r %r" % (proc.returncode, err[-500:]))
    return {"seconds": seconds, "cpu": cpu, "peak_kib": sum(peaks.values()),
            "largest_kib": max(peaks.values(), default=0)}


def reference(image, plain, size, xz, pin=False):
    pin_text = " ".join(ONE_CORE) + " " if pin else ""
    measured = Measured()
    if xz:
        subprocess.run("%s/usr/bin/xz --threads=2 -dc -- '%s' | %s/bin/dd of=%s bs=8M iflag=fullblock "
                       "conv=fsync status=none" % (pin_text, image, pin_text, REFERENCE_DEVICE), shell=True,
                       check=True)
    else:
        subprocess.run((ONE_CORE if pin else []) + ["/bin/dd", "if=%s" % image, "of=%s" % REFERENCE_DEVICE,
                                                    "bs=8M", "conv=fsync", "status=none"], check=True)
    drop_cache(REFERENCE_DEVICE)
    subprocess.run((ONE_CORE if pin else []) + ["/usr/bin/python3", "-I", "-c", COMPARE, str(plain),
                                                REFERENCE_DEVICE, str(size)], check=True)
    seconds, cpu = measured.done()
    return {"seconds": seconds, "cpu": cpu}


def limit(size):
    count = str(size // (8 * MIB))
    start = time.monotonic()
    subprocess.run(["/bin/dd", "if=/dev/zero", "of=%s" % OURS_DEVICE, "bs=8M", "count=" + count, "oflag=direct",
                    "status=none"], check=True)
    middle = time.monotonic()
    subprocess.run(["/bin/dd", "if=%s" % OURS_DEVICE, "of=/dev/null", "bs=8M", "count=" + count, "iflag=direct",
                    "status=none"], check=True)
    return {"write": middle - start, "read": time.monotonic() - middle}


def paired(runs, first, second):
    """Alternating rounds, the order swapped each round: [(first's result, second's)]."""
    pairs = []
    for round_ in range(runs):
        if round_ % 2 == 0:
            a = first()
            b = second()
        else:
            b = second()
            a = first()
        pairs.append((a, b))
    return pairs


def inner(args):
    size = args.size_mib * MIB
    random_image, text_image = args.image.split(",")
    results = {}
    limits = []

    def plain_ours():
        limits.append(limit(size))  # the drive's limit in the same round as ours
        return ours(random_image, size, False)

    results["plain"] = paired(args.runs, plain_ours, lambda: reference(random_image, random_image, size, False))
    results["limit"] = limits
    results["xz"] = paired(args.runs, lambda: ours(text_image + ".xz", size, True),
                           lambda: reference(text_image + ".xz", text_image, size, True))
    results["one_core"] = paired(args.runs, lambda: ours(random_image, size, False, pin=True),
                                 lambda: reference(random_image, random_image, size, False, pin=True))
    print(json.dumps(results))


def write_compressible(path, size_mib):
    """Text and repeated binary stretches of 1 MiB, three to one, as a file system
    holding documents and programs looks; xz -0 makes it at least three times smaller."""
    rng = random.Random(45)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    words = ["".join(rng.choice(letters[:rng.randint(8, 26)]) for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    frequency = list(itertools.accumulate(1 / rank for rank in range(1, len(words) + 1)))
    lines = []
    length = 0
    while length < 8 * MIB:
        # words as often as in a language: the n-th most common one n times rarer
        line = " ".join(rng.choices(words, cum_weights=frequency, k=rng.randint(4, 14))) + ".\n"
        lines.append(line)
        length += len(line)
    text = "".join(lines).encode()
    with open(path, "wb") as f:
        for index in range(size_mib):
            if index % 4 == 3:
                # a small random record repeated with a counter, as tables and code are
                record = os.urandom(4096)
                f.write(b"".join(record[:4088] + n.to_bytes(8, "little") for n in range(MIB // 4096)))
            else:
                # the text, each stretch with its letters swapped differently
                table = bytes.maketrans(letters.encode(), bytes(rng.sample(letters.encode(), 26)))
                start = rng.randrange(0, len(text) - MIB)
                f.write(text[start:start + MIB].translate(table))


def outer(args):
    sys.path.insert(0, str(REPO / "sim"))
    import simlib

    size = args.size_mib * MIB
    with tempfile.TemporaryDirectory(prefix="burn-bench-") as d:
        os.chmod(d, 0o755)
        random_image = make_random_image(d, "random.img", args.size_mib)
        text_image = pathlib.Path(d) / "text.img"
        write_compressible(text_image, args.size_mib)
        subprocess.run(["xz", "-0", "-k", "-T0", str(text_image)], check=True)
        compression = size / os.path.getsize(str(text_image) + ".xz")
        drive = lambda ident: {"id": ident, "media_name": "Bench Stick", "size": size + 16 * MIB,
                               "internal": False, "removable": True, "protocol": "USB", "scheme": "none",
                               "filesystem": None}
        world = simlib.world(disks=[drive("disk4"), drive("disk5")])
        r = simlib.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inner",
                        "%s,%s" % (random_image, text_image), "--size-mib", str(args.size_mib),
                        "--runs", str(args.runs)], world, root=True, timeout=7200)
        if r.returncode != 0:
            raise SystemExit("benchmark failed in the sandbox:\n%s" % r.stderr)
        results = json.loads(r.stdout.strip().splitlines()[-1])
    report(results, args, size, compression)


def spread(values, form="%.2f"):
    return (form + " [" + form + "-" + form + "]") % (statistics.median(values), min(values), max(values))


def report(results, args, size, compression):
    mib = size / MIB
    print("image write + verify, %d MiB, %d paired runs: median [min-max]" % (args.size_mib, args.runs))
    for kind, label in (("plain", "plain"), ("xz", "xz   ")):
        pairs = results[kind]
        print("  %s  ours %s MiB/s   reference %s MiB/s   ratio %s   CPU ours/reference %s" % (
            label, spread([mib / o["seconds"] for o, _ in pairs], "%.0f"),
            spread([mib / r["seconds"] for _, r in pairs], "%.0f"),
            spread([r["seconds"] / o["seconds"] for o, r in pairs]),
            spread([o["cpu"] / r["cpu"] for o, r in pairs])))
    limits = results["limit"]
    shares = [(l["write"] + l["read"]) / o["seconds"] for (o, _), l in zip(results["plain"], limits)]
    print("  limit  write %s s + read %s s (dd 8 MiB direct); plain ours %s s = share %s of the limit" % (
        spread([l["write"] for l in limits]), spread([l["read"] for l in limits]),
        spread([o["seconds"] for o, _ in results["plain"]]), spread(shares)))
    print("  xz image compressed %.1f:1" % compression)
    pairs = results["one_core"]
    print("  one core (taskset -c 0), plain: ours %s s, reference %s s, time ours/reference %s" % (
        spread([o["seconds"] for o, _ in pairs]), spread([r["seconds"] for _, r in pairs]),
        spread([o["seconds"] / r["seconds"] for o, r in pairs])))
    runs = [o for kind in ("plain", "xz", "one_core") for o, _ in results[kind]]
    print("  peak memory of the burn mode's processes: %.0f MiB (largest single process %.0f MiB)" % (
        max(o["peak_kib"] for o in runs) / 1024, max(o["largest_kib"] for o in runs) / 1024))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--inner", metavar="IMAGES", dest="image")
    args = p.parse_args()
    if args.size_mib <= 0 or args.size_mib % 8:
        p.error("--size-mib: a positive multiple of 8 (the 8 MiB blocks of dd)")
    (inner if args.image else outer)(args)


if __name__ == "__main__":
    main()
