#!/usr/bin/env python3
"""The burn_iso command as a user meets it, against the drive's limit and against the
tools a user could run instead, on a RAM-backed simulated drive in one sandbox run.

    ours:       burn_iso (verify on, no eject) through quelmor-harness running as the
                simulated user, timed from the request to the reply: checks, unmount,
                sudo, device gate, write, flush, read-back, remount
    limit:      fio on the same drive: O_DIRECT, io_uring, 4 MiB transfers, 4 in
                flight; a sequential write of the image's size, then its read (fio's
                own transfer times: the least any write + read-back can take)
    reference:  dd bs=8M oflag=direct conv=fsync, then the drive read back by
                dd bs=8M iflag=direct into cmp with the image (xz: xz -T0 -dc | dd
                ..., then the same compare with the decompressed image); cmp reading
                the drive itself, 4 KiB at a time through the cache, takes several
                times as long and varies widely: the direct read-back is the best a
                user could run

Each round runs every step once, in the reverse order every other round; each ratio
is taken within its round and printed as the median [min-max] over the rounds. The
ratios are speeds: the other's time over ours (a share of the limit's speed, or of
the reference's).

Figures:
- the share of the limit at each plain size (default 256 MiB, 1 GiB and 4 GiB of
  random data), our time per GiB at each size and, round by round, the smallest
  size's time per GiB over the largest's (a fixed cost per burn shows there);
- the time from the request to the first block written (the first progress event of
  the write) and to the "writing" phase (checks and unmount done);
- ours against dd + cmp;
- xz: a compressible image of 1,024 xz blocks (xz -0 -T0) and the same as a single
  block (xz -0 -T1), each against xz -T0 -dc | dd + cmp;
- one core: the plain 1 GiB image with the harness (so everything it starts) and the
  reference pinned to the same core (taskset);
- the peak memory of the burn's process tree (sudo, supervisor, worker, decoder: the
  largest sum of their proportional set sizes, sampled every 20 ms).

Not a test: it never fails on speed. Needs root (the simulated Mac) and fio.

    bench/burn_bench.py [--runs 7] [--sizes-mib 256,1024,4096] [--xz-mib 1024]
"""
import argparse
import itertools
import json
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "sim"))
from bench_support import MIB, Harness, alternating, random_image, spread  # noqa: E402
import simlib  # noqa: E402

GIB = 1024 * MIB
DISK = "disk4"
DEVICE = "/dev/r" + DISK
PASSWORD = "burn-bench"
TASKSET = "/usr/bin/taskset"
USER_ENV = {"HOME": "/Users/quelmor", "USER": "quelmor", "LOGNAME": "quelmor", "SHELL": "/bin/sh",
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}


# --- inside the sandbox, as root ---------------------------------------------------

def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(name))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kib_of(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class TreePeak:
    """While active: the largest sum of the proportional set sizes (pages shared
    between processes counted once) of `root`'s descendants, and the largest single
    resident set among them, sampled every 20 ms."""

    def __init__(self, root):
        self.root = root
        self.peak_kib = self.largest_kib = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.done.wait(0.02):
            pids = descendants(self.root)
            self.peak_kib = max(self.peak_kib, sum(kib_of("/proc/%d/smaps_rollup" % p, "Pss:") for p in pids))
            self.largest_kib = max([self.largest_kib] + [kib_of("/proc/%d/status" % p, "VmHWM:") for p in pids])

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def user_harness(pin=None):
    """The harness as the simulated user, as the application runs (pinned: everything
    it starts inherits the one core)."""
    argv = ([TASKSET, "-c", str(pin)] if pin is not None else []) + [str(simlib.HARNESS)]
    return Harness(argv, user=simlib.USER_UID, group=simlib.USER_GID, extra_groups=[simlib.USER_GID],
                   env=USER_ENV, cwd=USER_ENV["HOME"])


def ours(harness, image):
    with TreePeak(harness.proc.pid) as peak:
        seconds, reply, events = harness.call("burn_iso", {"isoPath": str(image), "diskId": DISK,
                                                           "password": PASSWORD, "verify": True, "eject": False})
    if not reply.get("reply", {}).get("verified"):
        raise SystemExit("burn_iso failed: %r" % reply)
    first = [t for t, e in events if e["event"] == "progress" and e["payload"]["status"].startswith("SCHREIBEN")]
    writing = [t for t, e in events if e["event"] == "burn_phase" and e["payload"] == "writing"]
    return {"seconds": seconds, "first_block": first[0], "writing": writing[0], "peak_kib": peak.peak_kib,
            "largest_kib": peak.largest_kib}


def fio(rw, size):
    """fio's own transfer time of a sequential O_DIRECT pass over the drive."""
    r = subprocess.run(["/usr/bin/fio", "--name=limit", "--filename=" + DEVICE, "--rw=" + rw, "--bs=4M",
                        "--iodepth=4", "--ioengine=io_uring", "--direct=1", "--size=%d" % size,
                        "--output-format=json"], check=True, capture_output=True, text=True)
    done = json.loads(r.stdout)["jobs"][0][rw]
    return done["io_bytes"] / done["bw_bytes"]


def limit(size):
    return {"write": fio("write", size), "read": fio("read", size)}


def piped(first, second, **run):
    """first | second; fails unless both succeed."""
    head = subprocess.Popen(first, stdout=subprocess.PIPE)
    subprocess.run(second, stdin=head.stdout, check=True, **run)
    head.stdout.close()
    if head.wait() != 0:
        raise SystemExit("%s failed" % first[0])


def reference(image, size, plain=None, xz=False, pin=None):
    """dd, then dd's direct read-back into cmp (xz: the decoder in front of the first
    dd, cmp with the plain image)."""
    pinned = [TASKSET, "-c", str(pin)] if pin is not None else []
    dd = pinned + ["/bin/dd", "bs=8M", "status=none"]
    start = time.monotonic()
    if xz:
        piped(pinned + ["/usr/bin/xz", "-T0", "-dc", "--", str(image)],
              dd + ["of=" + DEVICE, "iflag=fullblock", "oflag=direct", "conv=fsync"])
    else:
        subprocess.run(dd + ["if=" + str(image), "of=" + DEVICE, "oflag=direct", "conv=fsync"], check=True)
    piped(dd + ["if=" + DEVICE, "iflag=direct,count_bytes", "count=%d" % size],
          pinned + ["/usr/bin/cmp", "-n", str(size), "-", str(plain or image)])
    return {"seconds": time.monotonic() - start}


def inner(args):
    images = json.loads(args.inner)
    sizes = [int(s) for s in images["plain"]]
    harness = user_harness()
    pinned = user_harness(pin=args.pin)
    try:
        # Untimed: every block of the drive written once (a RAM-backed drive takes its
        # memory on the first write), and each command run once.
        fio("write", images["drive_size"])
        smallest = min(sizes)
        ours(harness, images["plain"][str(smallest)])
        reference(images["plain"][str(smallest)], smallest * MIB)
        steps = {}
        for size in sizes:
            image = images["plain"][str(size)]
            steps["ours %d" % size] = lambda image=image: ours(harness, image)
            steps["limit %d" % size] = lambda size=size: limit(size * MIB)
            steps["reference %d" % size] = lambda image=image, size=size: reference(image, size * MIB)
        plain = alternating(args.runs, steps)
        text, text_size = images["text"], images["text_size"]
        xz = alternating(args.runs, {
            "ours multi": lambda: ours(harness, images["multi"]),
            "reference multi": lambda: reference(images["multi"], text_size, text, xz=True),
            "ours single": lambda: ours(harness, images["single"]),
            "reference single": lambda: reference(images["single"], text_size, text, xz=True),
        })
        core_image, core_size = images["plain"][str(images["one_core"])], images["one_core"] * MIB
        one_core = alternating(args.runs, {
            "ours": lambda: ours(pinned, core_image),
            "reference": lambda: reference(core_image, core_size, pin=args.pin),
        })
    finally:
        harness.close()
        pinned.close()
    print(json.dumps({"plain": plain, "xz": xz, "one_core": one_core}))


# --- on the host --------------------------------------------------------------------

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
    os.chmod(path, 0o644)


def xz_blocks(path):
    listing = subprocess.run(["xz", "--robot", "--list", str(path)], check=True, capture_output=True,
                             text=True).stdout
    return int(next(line.split("\t")[2] for line in listing.splitlines() if line.startswith("file\t")))


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    sha = " (SHA extensions)" if any(" sha_ni" in line for line in open("/proc/cpuinfo")) else ""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
    return "%s%s, %d cores, %.0f GiB, kernel %s" % (model, sha, os.cpu_count(), memory, platform.release())


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def outer(args):
    sizes = [int(s) for s in args.sizes_mib.split(",")]
    if any(s <= 0 or s % 8 for s in sizes + [args.xz_mib]):
        raise SystemExit("sizes: positive multiples of 8 MiB")
    one_core = 1024 if 1024 in sizes else sizes[0]
    with tempfile.TemporaryDirectory(prefix="burn-bench-") as d:
        os.chmod(d, 0o755)
        images = {"plain": {str(s): str(random_image(d, "random-%d.img" % s, s)) for s in sizes}}
        text = pathlib.Path(d) / "text.img"
        write_compressible(text, args.xz_mib)
        multi, single = pathlib.Path(d) / "multi.img.xz", pathlib.Path(d) / "single.img.xz"
        for path, threads in ((multi, "-T0"), (single, "-T1")):
            with open(path, "wb") as out:
                subprocess.run(["xz", "-0", threads, "-c", str(text)], stdout=out, check=True)
            os.chmod(path, 0o644)
        drive = {"id": DISK, "media_name": "Bench Stick", "size": (max(sizes + [args.xz_mib]) + 16) * MIB,
                 "internal": False, "removable": True, "protocol": "USB", "scheme": "none", "filesystem": None}
        images.update(text=str(text), text_size=args.xz_mib * MIB, multi=str(multi), single=str(single),
                      one_core=one_core, drive_size=drive["size"])
        load_before = load()
        r = simlib.run(["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--inner", json.dumps(images),
                        "--runs", str(args.runs), "--pin", str(args.pin)],
                       simlib.world(disks=[drive], password=PASSWORD), root=True, timeout=7200)
        if r.returncode != 0:
            raise SystemExit("benchmark failed in the sandbox:\n%s" % r.stderr)
        results = json.loads(r.stdout.strip().splitlines()[-1])
        compression = {name: (args.xz_mib * MIB / os.path.getsize(path), xz_blocks(path))
                       for name, path in (("multi", multi), ("single", single))}
    report(results, args, sizes, one_core, compression, load_before, load())


def report(results, args, sizes, one_core, compression, load_before, load_after):
    plain = results["plain"]
    print("burn_iso (verify, no eject) through the harness, %d alternating rounds: median [min-max]" % args.runs)
    print("  machine: %s; load average %s before, %s after" % (machine(), load_before, load_after))
    print("  ratios are speeds: the other's time over ours")
    for size in sizes:
        o, l, ref = ["%s %d" % (kind, size) for kind in ("ours", "limit", "reference")]
        print("  %5d MiB  ours %s s (%s s/GiB)  limit write %s s + read %s s  share of the limit %s  "
              "dd+cmp %s s, ours/dd+cmp speed %s" % (
                  size, spread([p[o]["seconds"] for p in plain]),
                  spread([p[o]["seconds"] * 1024 / size for p in plain]),
                  spread([p[l]["write"] for p in plain], "%.3f"), spread([p[l]["read"] for p in plain], "%.3f"),
                  spread([(p[l]["write"] + p[l]["read"]) / p[o]["seconds"] for p in plain]),
                  spread([p[ref]["seconds"] for p in plain]),
                  spread([p[ref]["seconds"] / p[o]["seconds"] for p in plain])))
    small, large = min(sizes), max(sizes)
    print("  time per GiB at %d MiB over that at %d MiB: %s" % (small, large, spread(
        [(p["ours %d" % small]["seconds"] / small) / (p["ours %d" % large]["seconds"] / large) for p in plain])))
    burns = [p["ours %d" % s] for p in plain for s in sizes]
    print("  request to the first block written: %s s (to the \"writing\" phase: %s s)" % (
        spread([b["first_block"] for b in burns], "%.3f"), spread([b["writing"] for b in burns], "%.3f")))
    xz = results["xz"]
    for name, label in (("multi", "xz, %d blocks" % compression["multi"][1]),
                        ("single", "xz, %d block" % compression["single"][1])):
        print("  %-15s (%.1f:1)  ours %s s  xz -T0 -dc | dd + cmp %s s  speed ours/reference %s" % (
            label, compression[name][0], spread([p["ours " + name]["seconds"] for p in xz]),
            spread([p["reference " + name]["seconds"] for p in xz]),
            spread([p["reference " + name]["seconds"] / p["ours " + name]["seconds"] for p in xz])))
    pinned = results["one_core"]
    print("  one core (taskset -c %d), %d MiB: ours %s s  dd+cmp %s s  speed ours/reference %s" % (
        args.pin, one_core, spread([p["ours"]["seconds"] for p in pinned]),
        spread([p["reference"]["seconds"] for p in pinned]),
        spread([p["reference"]["seconds"] / p["ours"]["seconds"] for p in pinned])))
    every = burns + [p[k] for p in xz for k in ("ours multi", "ours single")] + [p["ours"] for p in pinned]
    xz_burns = [p[k] for p in xz for k in ("ours multi", "ours single")]
    print("  peak memory of the burn's process tree: %.0f MiB (plain %.0f, xz %.0f; largest process %.0f MiB)" % (
        max(b["peak_kib"] for b in every) / 1024, max(b["peak_kib"] for b in burns) / 1024,
        max(b["peak_kib"] for b in xz_burns) / 1024, max(b["largest_kib"] for b in every) / 1024))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--sizes-mib", default="256,1024,4096")
    p.add_argument("--xz-mib", type=int, default=1024)
    p.add_argument("--pin", type=int, default=0, help="the core of the one-core round")
    p.add_argument("--inner", metavar="IMAGES")
    args = p.parse_args()
    if args.runs < 1:
        p.error("--runs: at least 1")
    (inner if args.inner else outer)(args)


if __name__ == "__main__":
    main()
