#!/usr/bin/env python3
"""The directory scan's helper mode against find, on one generated tree, in one run.

    ours:       EXECUTABLE --forensic-directory-scan TREE   (as root, report to /dev/null)
    reference:  find TREE -printf '%s %p\\n'                 (output to /dev/null)

The tree: about 100,000 files in about 2,000 folders at depths 1 to 12, with a mix of
extensions (upper-case ones too), hidden files, files without an extension, sizes
from 0 bytes to 64 MiB (sparse) and a few symbolic links. Both commands run warm: one
untimed run of each first, then rounds of one run each, the order reversed every
other round; the ratio is taken within each round. Prints both times, the ratio
(find's time over ours: our speed as a share of find's) and the executable's start
alone (the application loads its window libraries before the helper check runs), each
as the median [min-max]. Not a test: it never fails on speed.

    bench/directory_scan_bench.py [--files 100000] [--folders 2000] [--runs 7]
                                  [--executable PATH] [--keep DIR]
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
from bench_support import alternating, spread  # noqa: E402
BIN = REPO / "build" / "bin"
EXTENSIONS = ["txt", "jpg", "JPG", "png", "pdf", "PDF", "mp3", "docx", "c", "h", "py", "json", "tar.gz", "log",
              "dat", "html", "Über", "plist", "db", "mov"]


def build_tree(root, files, folders, seed=34):
    rnd = random.Random(seed)
    dirs = [(root, 0)]
    for i in range(folders - 1):
        # Parents drawn from the newer half lean the tree towards depth.
        if rnd.random() < 0.5:
            parent, depth = dirs[rnd.randrange(len(dirs) // 2, len(dirs))]
        else:
            parent, depth = rnd.choice(dirs)
        if depth >= 12:
            parent, depth = root, 0
        name = ("." if rnd.random() < 0.03 else "") + "folder-%04d" % i
        path = os.path.join(parent, name)
        os.mkdir(path)
        dirs.append((path, depth + 1))
    for i in range(files):
        folder = dirs[rnd.randrange(len(dirs))][0]
        roll = rnd.random()
        if roll < 0.05:
            name = ".hidden-%06d" % i
        elif roll < 0.10:
            name = "README-%06d" % i
        else:
            name = "file-%06d.%s" % (i, rnd.choice(EXTENSIONS))
        path = os.path.join(folder, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        size = rnd.choice([0, 100, 4096, 50_000, 1 << 20]) if rnd.random() < 0.999 else rnd.randrange(1 << 26)
        if size:
            os.ftruncate(fd, size)
        os.close(fd)
    for i in range(50):
        folder = dirs[rnd.randrange(len(dirs))][0]
        os.symlink(rnd.choice(["/etc", "..", "missing-target", dirs[rnd.randrange(len(dirs))][0]]),
                   os.path.join(folder, "link-%02d" % i))


def executable(chosen):
    if chosen:
        return chosen
    for name in ("quelmor-to-usb", "quelmor-harness"):
        if (BIN / name).exists():
            return str(BIN / name)
    raise SystemExit("no built executable in %s (scripts/build)" % BIN)


def timed(argv):
    start = time.monotonic()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], r.returncode, r.stderr.decode(errors="replace")))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--folders", type=int, default=2_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--executable")
    parser.add_argument("--keep", help="build the tree here and leave it")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the helper mode runs as root: start this benchmark as root")

    exe = executable(args.executable)
    root = args.keep or tempfile.mkdtemp(prefix="quelmor-scan-bench-")
    try:
        if not os.listdir(root):
            start = time.monotonic()
            build_tree(root, args.files, args.folders)
            print("tree: %d files, %d folders in %s (built in %.1f s)" %
                  (args.files, args.folders, root, time.monotonic() - start))
        report = json.loads(subprocess.run([exe, "--forensic-directory-scan", root], check=True,
                                           capture_output=True).stdout)
        print("scan report: %d files, %d folders, %d links, complete %s" %
              (report["file_count"], report["directory_count"], report["symlink_count"],
               report["scan_quality"]["complete"]))
        ours_argv = [exe, "--forensic-directory-scan", root]
        find_argv = ["find", root, "-printf", "%s %p\n"]
        # The executable's start alone (a path that does not exist): what loading it costs
        # before the walk begins.
        start_argv = [exe, "--forensic-directory-scan", os.path.join(root, "does-not-exist")]
        for argv in (ours_argv, find_argv, start_argv):
            timed(argv)
        rounds = alternating(args.runs, {"ours": lambda: timed(ours_argv), "find": lambda: timed(find_argv),
                                         "start": lambda: timed(start_argv)})
        print("%d alternating rounds, load average %.1f %.1f %.1f: median [min-max]" % ((args.runs,) +
                                                                                  os.getloadavg()))
        print("  helper mode (%s): %s ms" % (os.path.basename(exe),
                                           spread([r["ours"] * 1000 for r in rounds], "%.1f")))
        print("    of which the executable's start: %s ms" % spread([r["start"] * 1000 for r in rounds], "%.1f"))
        print("  find -printf '%%s %%p\\n': %s ms" % spread([r["find"] * 1000 for r in rounds], "%.1f"))
        print("  speed ours/find (find's time over ours): %s" % spread([r["find"] / r["ours"] for r in rounds]))
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
