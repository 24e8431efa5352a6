"""diagnose_full_test inside the simulated Mac, through quelmor-harness: a whole run
on a small drive, a fault drive that loses what was written, the refused internal
disk, and a cancel in the second write pass with the drive read back as root."""
import hashlib
import json
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402
from harness_support import HARNESS, Session, is_reply, reply_of  # noqa: E402

DRIVER = (HERE / "harness_driver.py").read_text()
PW = "full-Pw-7'$\\ ü"
MIB = 1024 * 1024
SECTOR = 512
CANCELLED = "Vorgang abgebrochen; Schreibprozess beendet. "


def full(disk, password=PW):
    return {"cmd": "diagnose_full_test", "args": {"diskId": disk, "password": password}}


def diskutil_verbs(world, *verbs):
    return [(e["args"][0], e["args"][-1]) for e in world.get("log", [])
            if e.get("program") == "diskutil" and e["args"] and e["args"][0] in verbs]


def sudo_jobs(world):
    """The supervisor jobs sudo ran (the drive reads of the drivers left out)."""
    return [json.loads(e["args"][-1]) for e in world.get("log", [])
            if e.get("program") == "sudo" and e.get("result") == "run" and "-c" in e["args"]
            and e["args"][-1].startswith("{")]


def progress_payloads(lines):
    return [o["payload"] for o in lines if o.get("event") == "diagnose_progress"]


def phase_runs(payloads):
    """The phases in order, consecutive repeats collapsed."""
    phases = [p["phase"] for p in payloads]
    return [ph for i, ph in enumerate(phases) if i == 0 or phases[i - 1] != ph]


def run_plan(world, plan, timeout=300):
    r = simlib.python(DRIVER, world, HARNESS, json.dumps(dict(plan, password=PW)), timeout=timeout)
    return r, [json.loads(line) for line in r.stdout.splitlines()]


@simlib.skip_unless_available
class FullRuns(unittest.TestCase):
    def test_a_24_mib_stick_ends_all_0xff_and_is_mounted_again(self):
        size = 24 * MIB
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="24MiB", files={"a.txt": "gone\n"})], password=PW)
        r, lines = run_plan(world, {"steps": [full("disk4")], "read_after": ["disk4"]})
        self.assertEqual(r.returncode, 0, r)
        reply = reply_of(lines, "diagnose_full_test")
        result = reply.get("reply")
        self.assertIsNotNone(result, reply)
        self.assertEqual(list(result), ["success", "total_sectors", "sectors_checked", "errors_found", "bad_sectors",
                                        "read_speed_mbps", "write_speed_mbps", "message", "details"])
        self.assertEqual({k: v for k, v in result.items() if not k.endswith("_mbps")},
                         {"success": True, "total_sectors": size // SECTOR, "sectors_checked": size // SECTOR,
                          "errors_found": 0, "bad_sectors": [], "message": "Alle angeforderten Bytes geprüft.",
                          "details": None})
        self.assertGreater(result["read_speed_mbps"], 0)
        self.assertGreater(result["write_speed_mbps"], 0)

        starts = [o["payload"] for o in lines if o.get("event") == "operation_start"]
        payloads = progress_payloads(lines)
        percents = [p["percent"] for p in payloads]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual((min(percents) >= 0, percents[-1]), (True, 100))
        self.assertEqual(phase_runs(payloads), ["writing", "reading", "writing", "reading"])
        self.assertIn(25, percents)
        self.assertIn(75, percents)
        for p in payloads:
            self.assertEqual((p["operation_id"], p["errors_found"], p["read_speed_mbps"], p["write_speed_mbps"],
                              p["details"]), (starts[0], 0, 0.0, 0.0, None))
        self.assertEqual(payloads[-1]["status"], "read: %d/%d Bytes" % (size, size))
        self.assertEqual(payloads[-1]["sectors_checked"], size // SECTOR)

        after = next(o for o in lines if o.get("read") == "disk4")
        ff = hashlib.sha256(b"\xff" * 65536).hexdigest()[:16]
        self.assertEqual((after["size"], set(after["chunks"]), len(after["chunks"])), (size, {ff}, size // 65536))
        self.assertEqual(sudo_jobs(r.world), [{"device": "/dev/rdisk4", "mode": "full", "size": size}])
        # Unmounted for the test, mounted again after it (nothing left to mount: the
        # stick holds no partition table any more).
        self.assertEqual(diskutil_verbs(r.world, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk4"), ("mountDisk", "disk4")])
        self.assertNotIn(PW, r.stdout + json.dumps(r.world))

    def test_a_drive_that_loses_written_bytes_fails_in_the_255_read_pass(self):
        # Bytes from 12 MiB + 1234 on read as zero, whatever was written. The 0 passes
        # cannot tell; the 255 read pass finds the range's first byte. Without the
        # cache drop after each write pass this run passes: the read pass would
        # compare the page cache, which still holds the 0xFF just written.
        size, start = 24 * MIB, 12 * MIB + 1234
        drive = {"id": "disk5", "media_name": "Lossy Stick", "size": size, "internal": False, "removable": True,
                 "protocol": "USB", "scheme": "none", "filesystem": None, "reads_as_zero": [[start, 4096]]}
        r, lines = run_plan(simlib.world(disks=[drive], password=PW), {"steps": [full("disk5")]})
        self.assertEqual(r.returncode, 0, r)
        reply = reply_of(lines, "diagnose_full_test")
        self.assertEqual(reply.get("error"), "Vorgang fehlgeschlagen: ERROR: Datenfehler an Byte %d (Sektor %d)"
                         % (start, start // SECTOR), reply)
        payloads = progress_payloads(lines)
        self.assertEqual(phase_runs(payloads), ["writing", "reading", "writing", "reading"])
        last = payloads[-1]
        self.assertEqual((last["phase"], last["status"]), ("reading", "read: %d/%d Bytes" % (8 * MIB, size)))
        self.assertEqual(last["percent"], 83)
        self.assertEqual(diskutil_verbs(r.world, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk5"), ("mountDisk", "disk5")])

    def test_a_read_error_ends_the_test_with_the_systems_error(self):
        drive = {"id": "disk5", "media_name": "Failing Stick", "size": 24 * MIB, "internal": False,
                 "removable": True, "protocol": "USB", "scheme": "none", "filesystem": None,
                 "unreadable": [[20 * MIB, 4096]]}
        r, lines = run_plan(simlib.world(disks=[drive], password=PW), {"steps": [full("disk5")]})
        self.assertEqual(r.returncode, 0, r)
        reply = reply_of(lines, "diagnose_full_test")
        self.assertEqual(reply.get("error"), "Vorgang fehlgeschlagen: ERROR: [Errno 5] Input/output error", reply)
        # Found in the first read pass: no further pass ran.
        self.assertEqual(phase_runs(progress_payloads(lines)), ["writing", "reading"])
        self.assertEqual(diskutil_verbs(r.world, "mountDisk"), [("mountDisk", "disk5")])

    def test_refusals_before_anything_is_written(self):
        # The fixed internal disk, malformed identifiers and a wrong or empty password
        # are all refused before anything of a drive is unmounted.
        odd = ["disk4s1", "disk", "Disk4", "disk\u0664", "", "/dev/disk4", "disk4\n", "disk4;true", "../disk4"]
        requests = [full("disk0")] + [full(i) for i in odd] + [full("disk4", password="wrong-one"),
                                                              full("disk4", password="")]
        world = simlib.world(disks=[simlib.internal_disk("disk0", size="1GiB"), simlib.usb_stick("disk4")],
                             password=PW)
        session = Session(world)
        try:
            replies = []
            for request in requests:  # one at a time: a running one would make the next busy
                session.send(request)
                replies.append(session.until(is_reply("diagnose_full_test")))
        finally:
            after = session.close()
        objects = session.seen
        self.assertEqual([o.get("error") for o in replies],
                         ["Refusing to operate on 'disk0': only external or removable devices are permitted"] +
                         ["Invalid disk identifier"] * len(odd) +
                         ["Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."] * 2)
        # Each one registered and announced, none with a progress event.
        self.assertEqual([o["event"] for o in objects if "event" in o], ["operation_start"] * len(requests))
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk", "unmount"), [])
        self.assertEqual(sudo_jobs(after), [])
        r = simlib.Result(0, "", "", after)
        self.assertFalse(r.disk("disk0")["image_modified"])
        self.assertFalse(r.disk("disk4")["image_modified"])
        self.assertTrue(r.volume("disk4s1")["mounted"])


# Inside the sandbox, as the simulated user: the harness runs a full test and gets
# cancel_diagnose at the first progress of the second write pass; then the processes
# of the run still alive, and the drive read back as root: where the 0xFF end, and
# whether only 0x00 follows.
CANCEL_DRIVER = r"""
import json, os, subprocess, sys
harness, disk, password = sys.argv[1], sys.argv[2], sys.argv[3]
READER = r'''
import json, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
boundary = None
rest_zero = True
offset = 0
while True:
    data = os.read(fd, 8 << 20)
    if not data:
        break
    if boundary is None:
        ff = len(data) - len(data.lstrip(b"\xff"))
        if ff < len(data):
            boundary = offset + ff
            rest_zero = data[ff:].count(0) == len(data) - ff
    else:
        rest_zero = rest_zero and data.count(0) == len(data)
    offset += len(data)
print(json.dumps({"size": offset, "boundary": offset if boundary is None else boundary, "rest_zero": rest_zero}))
'''
h = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def send(cmd, args):
    h.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
    h.stdin.flush()
send("diagnose_full_test", {"diskId": disk, "password": password})
cancelled = False
for line in h.stdout:
    sys.stdout.write(line)
    item = json.loads(line)
    p = item.get("payload") if item.get("event") == "diagnose_progress" else None
    if p and not cancelled and p["phase"] == "writing" and p["percent"] >= 50:
        send("cancel_diagnose", {})
        cancelled = True
    if item.get("cmd") == "diagnose_full_test":
        break
left = []
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        cmdline = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
    except (OSError, ValueError):
        continue
    if b'"mode":"full"' in b" ".join(cmdline) or cmdline[0] == b"/usr/bin/sudo":
        left.append(pid)
h.stdin.close()
h.wait()
r = subprocess.run(["/usr/bin/sudo", "-k", "-S", "-p", "", "/usr/bin/python3", "-I", "-c", READER, "/dev/r" + disk],
                   input=password + "\n", capture_output=True, text=True)
print(json.dumps({"left": left, "read": json.loads(r.stdout) if r.returncode == 0 else r.stderr}))
"""


@simlib.skip_unless_available
class Cancellation(unittest.TestCase):
    def test_cancel_in_the_second_write_pass(self):
        # Large enough that the cancel, sent at the pass's first progress, arrives
        # while the pass still writes (it lands near the middle here).
        size = 1024 * MIB
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="1GiB")], password=PW)
        r = simlib.python(CANCEL_DRIVER, world, HARNESS, "disk4", PW, timeout=300)
        self.assertEqual(r.returncode, 0, r)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        reply = reply_of(lines, "diagnose_full_test")
        self.assertTrue(reply.get("error", "").startswith(CANCELLED), reply)
        payloads = progress_payloads(lines)
        self.assertEqual(phase_runs(payloads), ["writing", "reading", "writing"])
        # DIAG lines come at most every 0.1 s, so the last one lags the real write
        # position: the boundary lies at or after it, never assumed at it.
        reached = int(payloads[-1]["status"].split(": ")[1].split("/")[0])
        self.assertGreaterEqual(payloads[-1]["percent"], 50)
        after = lines[-1]
        self.assertEqual(after["left"], [])
        drive = after["read"]
        self.assertEqual(drive["size"], size, drive)
        self.assertGreaterEqual(drive["boundary"], reached)
        self.assertTrue(drive["rest_zero"], drive)
        self.assertEqual(diskutil_verbs(r.world, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk4"), ("mountDisk", "disk4")])
        self.assertEqual(sudo_jobs(r.world), [{"device": "/dev/rdisk4", "mode": "full", "size": size}])


if __name__ == "__main__":
    unittest.main()
