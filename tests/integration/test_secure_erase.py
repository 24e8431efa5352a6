"""secure_erase inside the simulated Mac, through the harness: what each level writes,
its progress texts, cancellation and refusals. Drive contents are read as root
before and after (harness_driver.py)."""
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402

HARNESS = (os.path.join(os.environ["QUELMOR_BIN_DIR"], "quelmor-harness") if "QUELMOR_BIN_DIR" in os.environ
           else str(simlib.HARNESS))
DRIVER = (HERE / "harness_driver.py").read_text()
PW = "erase-pw"
MIB = 1024 * 1024
BLOCK = 8 * MIB

# The levels' passes as the user sees them: Z zeros, R random, P pattern (zeros).
LEVELS = {
    0: ("1x Zeros", "Z"),
    1: ("1x Random", "R"),
    2: ("DoD 7-Pass", "ZRZRZRZ"),
    3: ("Gutmann 35-Pass", "RRRRR" + "PR" * 13 + "RRRR"),
    4: ("DoE 3-Pass", "RZR"),
}
LABELS = {"Z": "Zeros", "R": "Random", "P": "Pattern"}
PASS_STATUS = re.compile(r"^Pass (\d+)/(\d+): (\w+) \((\d+)/(\d+)\)$")


class Session:
    """One sandbox run: the harness's replies and events, and the drives' reads."""

    def __init__(self, result):
        self.result = result
        self.lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]

    def replies(self, cmd):
        return [line for line in self.lines if line.get("cmd") == cmd]

    def read(self, disk, when):
        return next(line for line in self.lines if line.get("read") == disk and line.get("when") == when)

    def segments(self):
        """Per secure_erase command: (its events, its reply line)."""
        out, events = [], []
        for line in self.lines:
            if "event" in line:
                events.append(line)
            elif line.get("cmd") == "secure_erase":
                out.append((events, line))
                events = []
        return out


def progress(events):
    return [(e["payload"]["percent"], e["payload"]["status"]) for e in events if e["event"] == "progress"]


def passes_seen(events):
    """[(p, T, label)] in the order of their first status."""
    seen = []
    for _, status in progress(events):
        m = PASS_STATUS.match(status)
        if m and (int(m[1]), int(m[2]), m[3]) not in seen:
            seen.append((int(m[1]), int(m[2]), m[3]))
    return seen


def random_disk(ident, path, size):
    """A whole drive holding the random bytes of `path` (no partition table)."""
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    os.chmod(path, 0o644)
    return {"id": ident, "media_name": "Erase Stick", "size": "%dMiB" % (size // MIB), "scheme": "none",
            "removable": True, "filesystem": None, "name": "", "mounted": False, "image_file": str(path)}


@simlib.skip_unless_available
class SecureErase(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quelmor-erase-"))
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def session(self, disks, steps, read=(), password=PW, timeout=300):
        plan = {"password": PW, "steps": steps, "read_before": list(read), "read_after": list(read)}
        world = simlib.world(disks=disks, password=password)
        r = simlib.python(DRIVER, world, HARNESS, json.dumps(plan), timeout=timeout)
        self.assertEqual(r.returncode, 0, r)
        return Session(r)

    def erase(self, disk, level, password=PW, cancel_on=None):
        step = {"cmd": "secure_erase", "args": {"diskId": disk, "level": level, "password": password}}
        if cancel_on is not None:
            step["cancel_on"] = cancel_on
        return step

    def test_level_zero_zeroes_a_mounted_stick_with_the_computed_progress(self):
        size = 10 * BLOCK
        stick = simlib.usb_stick("disk4", size="80MiB", files={"a.txt": "old content\n" * 1000})
        s = self.session([stick], [self.erase("disk4", 0)], read=["disk4"])
        ((events, reply),) = s.segments()
        self.assertEqual(reply, {"cmd": "secure_erase", "reply": "USB securely erased (1x Zeros)"})
        before, after = s.read("disk4", "before"), s.read("disk4", "after")
        self.assertFalse(before["zero"])
        self.assertEqual((after["size"], after["zero"]), (size, True))

        steps = progress(events)
        self.assertEqual(steps[:2], [(2, "Preparing secure erase (1x Zeros)..."), (5, "Starting 1x Zeros erase...")])
        self.assertEqual(steps[2], (14, "Pass 1/1: Zeros (%d/%d)" % (BLOCK, size)))  # 5 + 90 * 0.1
        self.assertEqual(steps[-2:], [(95, "Pass 1/1: Zeros (%d/%d)" % (size, size)), (100, "Secure erase complete!")])
        percents = [p for p, _ in steps]
        self.assertEqual(percents, sorted(percents))
        # One operation: announced first, every progress payload carries its id.
        self.assertEqual(events[0]["event"], "operation_start")
        ids = {e["payload"]["operation_id"] for e in events if e["event"] == "progress"}
        self.assertEqual(ids, {events[0]["payload"]})
        self.assertEqual({e["payload"]["operation"] for e in events if e["event"] == "progress"}, {"tools"})
        self.assertFalse(s.result.volume("disk4s1") and s.result.volume("disk4s1")["mounted"])

    def test_each_level_writes_its_passes_in_order(self):
        size = 3 * MIB
        levels = [1, 2, 4, 3]
        disks = [random_disk("disk%d" % (4 + i), self.dir / ("d%d.img" % i), size) for i in range(len(levels))]
        s = self.session(disks, [self.erase(d["id"], level) for d, level in zip(disks, levels)],
                         read=[d["id"] for d in disks])
        for (events, reply), disk, level in zip(s.segments(), disks, levels):
            name, kinds = LEVELS[level]
            with self.subTest(level=level):
                self.assertEqual(reply.get("reply"), "USB securely erased (%s)" % name, reply)
                total = len(kinds)
                self.assertEqual(passes_seen(events), [(p, total, LABELS[k]) for p, k in enumerate(kinds, 1)])
                # The last line of pass p reports the whole drive: 5 + 90 * p / T, truncated.
                ends = [pc for pc, st in progress(events) if st.endswith("(%d/%d)" % (size, size))]
                self.assertEqual(ends, [int(5 + 90 * p / total) for p in range(1, total + 1)])
                before, after = s.read(disk["id"], "before"), s.read(disk["id"], "after")
                self.assertEqual(after["size"], size)
                if kinds[-1] == "R":
                    # Fresh random data: no 64 KiB chunk is left as it was, none is zero.
                    self.assertFalse(after["zero"])
                    self.assertTrue(all(a != b for a, b in zip(before["chunks"], after["chunks"])))
                    self.assertEqual(len(set(after["chunks"])), len(after["chunks"]))
                else:
                    self.assertTrue(after["zero"])
        ends_dod = [pc for pc, st in progress(s.segments()[1][0]) if st.startswith("Pass 3/7") and "(%d/" % size in st]
        self.assertEqual(ends_dod, [43])

    def test_unknown_level_is_refused_after_the_unmount(self):
        stick = simlib.usb_stick("disk4", size="64MiB", files={"keep.txt": "keep\n"})
        s = self.session([stick], [self.erase("disk4", 7)])
        ((events, reply),) = s.segments()
        self.assertEqual(reply, {"cmd": "secure_erase", "error": "Unknown erase level: 7"})
        # No pass ran: the only progress is the preparation, naming the level "Unknown".
        self.assertEqual(progress(events), [(2, "Preparing secure erase (Unknown)..."), (5, "Starting Unknown erase...")])
        self.assertFalse(s.result.volume("disk4s1")["mounted"])
        self.assertEqual(s.result.volume("disk4s1")["filesystem"], "MS-DOS FAT32")

    def test_cancel(self):
        # (level, cancel when a status contains, error, drive unchanged)
        cases = [
            (2, "Preparing", "Secure erase cancelled", True),  # looked at before pass 1
            (3, "Preparing", "Secure erase cancelled", True),
            (0, "Preparing", "Vorgang vor dem Start abgebrochen.", True),  # no look before pass 1
            (4, "Preparing", "Vorgang vor dem Start abgebrochen.", True),
            (4, "Pass 1/3", "Vorgang abgebrochen; Schreibprozess beendet.", False),  # during the pass
        ]
        disks = [random_disk("disk%d" % (4 + i), self.dir / ("c%d.img" % i), 256 * MIB if i == 4 else 2 * MIB)
                 for i in range(len(cases))]
        steps = [self.erase(d["id"], level, cancel_on=on) for d, (level, on, _, _) in zip(disks, cases)]
        s = self.session(disks, steps, read=[d["id"] for d in disks])
        for (events, reply), disk, (level, on, error, unchanged) in zip(s.segments(), disks, cases):
            with self.subTest(level=level, cancel_on=on):
                self.assertTrue(reply.get("error", "").startswith(error), reply)
                before, after = s.read(disk["id"], "before"), s.read(disk["id"], "after")
                self.assertEqual(before["chunks"] == after["chunks"], unchanged)
                labels = [p for p in passes_seen(events)]
                self.assertEqual(labels, [] if unchanged else [(1, 3, "Random")])
                self.assertNotIn(100, [p for p, _ in progress(events)])
        self.assertEqual(len(s.replies("cancel_tools")), len(cases))

    def test_wrong_password_stops_before_anything_is_written(self):
        disk = random_disk("disk4", self.dir / "w.img", 2 * MIB)
        s = self.session([disk], [self.erase("disk4", 2, password="wrong")], read=["disk4"])
        ((events, reply),) = s.segments()
        self.assertEqual(reply["error"],
                         "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.")
        self.assertEqual(s.read("disk4", "before")["chunks"], s.read("disk4", "after")["chunks"])
        self.assertEqual(passes_seen(events), [])
        self.assertNotIn("wrong", s.result.stdout + s.result.stderr)


if __name__ == "__main__":
    unittest.main()
