"""diagnose_surface_scan and diagnose_speed_test inside the simulated Mac, through
quelmor-harness: events and replies of real runs, the job the runner hands to sudo,
refusals before anything is touched, cancellation, and the order in which a run's
outcomes win (quelmor-diagnose-probe with test scripts in place of the supervisor)."""
import json
import os
import pathlib
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402
from harness_support import (BIN, HARNESS, Session, harness, is_reply, processes_mentioning, reply_of,  # noqa: E402
                             sudo_jobs)

PROBE = BIN / "quelmor-diagnose-probe"
DRIVER = (HERE / "harness_driver.py").read_text()
PW = "diag-Pw-9'$\\ ü"
MIB = 1024 * 1024
GIB = 1024 * MIB
SECTOR = 512

SURFACE_OK = "Vollständiger Surface Scan ohne bleibende Lesefehler beendet."
SAMPLE_OK = "Stichprobe ohne Lesefehler beendet. Dies ist kein vollständiger Surface Scan."
UNREADABLE = "Scan beendet: Nicht lesbare Bereiche gefunden. Details beachten."
SPEED_DONE = "Geschwindigkeitstest abgeschlossen; gewichteter Gesamtdurchsatz und Einzelmessungen verfügbar."
BAD_MODE = "Ungültiger Diagnosemodus"
BAD_ID = "Invalid disk identifier"
BAD_PASSWORD = "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."
CANCELLED = "Vorgang abgebrochen; Schreibprozess beendet. "


def busy(disk):
    return "Ein Vorgang läuft bereits (%s). Bitte dessen Abschluss abwarten." % disk


def scan(disk, password=PW, **extra):
    return {"cmd": "diagnose_surface_scan", "args": dict({"diskId": disk, "password": password}, **extra)}


def speed(disk, password=PW, **extra):
    return {"cmd": "diagnose_speed_test", "args": dict({"diskId": disk, "password": password}, **extra)}


def bare_drive(ident, size, **keys):
    """A whole removable drive without partitions: nothing to mount or remount."""
    return dict({"id": ident, "media_name": "Scan Stick", "size": size, "internal": False, "removable": True,
                 "protocol": "USB", "scheme": "none", "filesystem": None}, **keys)


def random_drive(ident, path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
    os.chmod(path, 0o644)
    return bare_drive(ident, size, image_file=str(path))


def diskutil_verbs(world, *verbs):
    return [(e["args"][0], e["args"][-1]) for e in world.get("log", [])
            if e.get("program") == "diskutil" and e["args"] and e["args"][0] in verbs]


def run_step(session, request, cancel_on_first_event=False):
    """Sends one request; returns the events and the reply line that followed it."""
    start = len(session.seen)
    session.send(request)
    cancelled = False
    while True:
        obj = session.until(lambda o: True)
        if cancel_on_first_event and not cancelled and obj.get("event") == "diagnose_progress":
            session.send({"cmd": "cancel_diagnose", "args": {}})
            cancelled = True
        if obj.get("cmd") == request["cmd"]:
            return [o for o in session.seen[start:] if "event" in o], obj


def progress_payloads(events):
    return [e["payload"] for e in events if e["event"] == "diagnose_progress"]


def holding(text):
    """Host processes whose command line or environment holds `text`."""
    found = []
    needle = text.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if needle in f.read():
                        found.append((int(pid), part))
            except OSError:
                pass
    return found


@simlib.skip_unless_available
class ScanRuns(unittest.TestCase):
    def test_surface_scan_of_the_demo_stick(self):
        session = Session(json.loads(simlib.DEMO_WORLD.read_text()))
        try:
            events, reply = run_step(session, scan("disk4", simlib.DEMO_PASSWORD))
            free = run_step(session, {"cmd": "reserve_update", "args": {}})[1]
            run_step(session, {"cmd": "release_update", "args": {}})
        finally:
            world = session.close()
        size = 64 * MIB

        self.assertEqual(events[0]["event"], "operation_start")
        op = events[0]["payload"]
        payloads = progress_payloads(events)
        self.assertEqual(len(payloads), len(events) - 1)
        self.assertGreater(len(payloads), 1)
        percents = [p["percent"] for p in payloads]
        self.assertEqual(percents, sorted(percents))
        self.assertLessEqual(max(percents), 99)
        for p in payloads:
            self.assertEqual((p["operation_id"], p["phase"]), (op, "reading"))
            self.assertEqual(list(p["details"]), sorted(p["details"]))
        self.assertEqual(payloads[-1]["sectors_checked"], size // SECTOR)

        result = reply["reply"]
        self.assertEqual({k: result[k] for k in list(result)[:8]},
                         {"success": True, "total_sectors": size // SECTOR, "sectors_checked": size // SECTOR,
                          "errors_found": 0, "bad_sectors": [], "read_speed_mbps": result["read_speed_mbps"],
                          "write_speed_mbps": 0.0, "message": SURFACE_OK})
        self.assertEqual(list(result), ["success", "total_sectors", "sectors_checked", "errors_found", "bad_sectors",
                                        "read_speed_mbps", "write_speed_mbps", "message", "details"])
        self.assertGreater(result["read_speed_mbps"], 0)
        self.assertEqual(result["details"]["kind"], "surface")
        self.assertEqual(free, {"cmd": "reserve_update", "reply": None})
        # Unmounted for the scan, mounted again after it.
        self.assertEqual(diskutil_verbs(world, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk4"), ("mountDisk", "disk4")])
        self.assertTrue(simlib.Result(0, "", "", world).volume("disk4s1")["mounted"])

    def test_sampled_scan_of_a_1_gib_drive(self):
        objects, r = harness(simlib.world(disks=[bare_drive("disk4", GIB)], password=PW),
                             scan("disk4", sampled=True))
        result = reply_of(objects, "diagnose_surface_scan")["reply"]
        details = result["details"]
        self.assertEqual((details["kind"], details["coverage_percent"], details["target_bytes"]),
                         ("sample", 12.5, 128 * MIB))
        self.assertEqual((result["success"], result["total_sectors"], result["sectors_checked"], result["message"]),
                         (True, 2097152, 262144, SAMPLE_OK))
        self.assertEqual(sudo_jobs(r.world), [{"device": "/dev/rdisk4", "mode": "sample", "seconds": 30,
                                              "size": GIB, "speed_profile": "quick"}])

    def test_surface_scan_of_a_drive_with_an_unreadable_range(self):
        # 128 KiB that fail with EIO at 10 MiB, inside the second 8 MiB block: the block
        # fails twice, its 64 KiB pieces are read one by one, two of them fail twice.
        size, bad = 64 * MIB, 10 * MIB
        drive = bare_drive("disk4", size, unreadable=[[bad, 128 * 1024]])
        objects, r = harness(simlib.world(disks=[drive], password=PW), scan("disk4"))
        result = reply_of(objects, "diagnose_surface_scan")["reply"]
        details = result["details"]
        self.assertEqual((result["success"], result["message"], result["errors_found"]), (False, UNREADABLE, 2))
        self.assertEqual(details["bad_ranges"], [{"offset": bad, "length": 65536},
                                                 {"offset": bad + 65536, "length": 65536}])
        self.assertEqual((details["retry_count"], details["unreadable_bytes"]), (3, 131072))
        self.assertEqual((result["total_sectors"], result["sectors_checked"]),
                         (size // SECTOR, (size - 131072) // SECTOR))
        self.assertEqual(result["bad_sectors"], [])

    def test_detailed_speed_test_of_a_64_mib_drive_leaves_zeros(self):
        with simlib.user_dir() as d:
            drive = random_drive("disk4", d / "speed.img", 64 * MIB)
            plan = {"password": PW, "steps": [speed("disk4", profile="detailed")],
                    "read_before": ["disk4"], "read_after": ["disk4"]}
            r = simlib.python(DRIVER, simlib.world(disks=[drive], password=PW), HARNESS, json.dumps(plan),
                              timeout=300)
        self.assertEqual(r.returncode, 0, r)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        result = reply_of(lines, "diagnose_speed_test")["reply"]
        rows = result["details"]["speed_results"]
        self.assertEqual([(row["block_bytes"], row["write_bytes"], row["read_bytes"]) for row in rows],
                         [(b * MIB, 64 * MIB, 64 * MIB) for b in (1, 4, 16)])
        self.assertEqual((result["success"], result["sectors_checked"], result["message"]),
                         (True, 3 * 64 * MIB // SECTOR, SPEED_DONE))
        self.assertGreater(result["write_speed_mbps"], 0)
        phases = [p["phase"] for p in progress_payloads([o for o in lines if "event" in o])]
        first = [ph for i, ph in enumerate(phases) if i == 0 or phases[i - 1] != ph]
        self.assertEqual(first, ["write", "synchronizing", "read"] * 3)
        before = next(o for o in lines if o.get("read") == "disk4" and o["when"] == "before")
        after = next(o for o in lines if o.get("read") == "disk4" and o["when"] == "after")
        self.assertFalse(before["zero"])
        self.assertEqual((after["size"], after["zero"]), (64 * MIB, True))


@simlib.skip_unless_available
class JobsAndRefusals(unittest.TestCase):
    def test_the_job_of_each_request_and_the_refused_vocabulary(self):
        # (request, cancel at its first event, the job it runs or the error it gets)
        d = "disk4"

        def job(mode, profile):
            return {"device": "/dev/rdisk4", "mode": mode, "seconds": 30, "size": 16 * MIB, "speed_profile": profile}

        cases = [
            ({"cmd": "cancel_diagnose", "args": {}}, False, None),  # nothing runs: null, no effect on the next
            (scan(d), False, job("surface", "quick")),
            (scan(d, sampled=False), False, job("surface", "quick")),
            (scan(d, sampled=None), False, job("surface", "quick")),
            (scan(d, sampled=True), False, job("sample", "quick")),
            (speed(d, profile="detailed"), False, job("speed", "detailed")),
            (speed(d, profile="Detailed"), False, BAD_MODE),
            (speed(d, profile=""), False, BAD_MODE),
            (speed(d, profile="quick "), False, BAD_MODE),
            (speed(d, profile=None), True, job("speed", "quick")),  # 30 s a phase: cancelled at once
            (speed(d), True, job("speed", "quick")),
        ]
        session = Session(simlib.world(disks=[bare_drive(d, 16 * MIB)], password=PW))
        try:
            steps = [run_step(session, request, cancel) for request, cancel, _ in cases]
        finally:
            world = session.close()

        ids = []
        for (request, cancel, expected), (events, reply) in zip(cases, steps):
            with self.subTest(request=request):
                starts = [e["payload"] for e in events if e["event"] == "operation_start"]
                if expected is None:
                    self.assertEqual((reply["reply"], events), (None, []))
                elif expected == BAD_MODE:
                    self.assertEqual((reply.get("error"), events), (BAD_MODE, []))
                elif cancel:
                    self.assertTrue(reply.get("error", "").startswith(CANCELLED), reply)
                    ids += starts
                else:
                    self.assertIs(reply["reply"]["success"], True, reply)
                    ids += starts
        # One registration per run: the refused requests took no operation id.
        self.assertEqual(ids, list(range(1, len(ids) + 1)))
        self.assertEqual(sudo_jobs(world), [e for _, _, e in cases if isinstance(e, dict)])

    def test_identifiers_refused_before_anything_is_touched(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4", files={"a.txt": "keep\n"})], password=PW)
        odd = ["disk4s1", "disk", "Disk4", "disk\u0664", "", "disk4 ", " disk4", "/dev/disk4", "rdisk4", "disk4\n",
               "disk4\u0000", "disk+4", "disk-1", "disk4;true", "../disk4", "disk4" * 2000]
        requests = [scan(i) for i in odd] + [speed(i) for i in odd]
        session = Session(world)
        try:
            steps = [run_step(session, request) for request in requests]
            missing = run_step(session, scan("disk99"))
        finally:
            after = session.close()
        for request, (events, reply) in zip(requests, steps):
            with self.subTest(request=request):
                # Registered and announced under the identifier as sent, then refused.
                self.assertEqual([e["event"] for e in events], ["operation_start"])
                self.assertEqual(reply.get("error"), BAD_ID)
        # A disk that is not there is no offered target: the check fails closed.
        self.assertEqual(missing[1]["error"],
                         "Refusing to operate on 'disk99': only external or removable devices are permitted")
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk", "unmount", "mount"), [])
        self.assertEqual(sudo_jobs(after), [])
        self.assertTrue(simlib.Result(0, "", "", after).volume("disk4s1")["mounted"])

    def test_fixed_internal_disk(self):
        # Every mode takes only the drives the page offers: a fixed internal disk is
        # refused, with the right password too, before anything is unmounted or read.
        world = simlib.world(disks=[simlib.internal_disk("disk0", size="1GiB")], password=PW)
        requests = [speed("disk0"), scan("disk0"), scan("disk0", sampled=True)]
        session = Session(world)
        try:
            replies = [run_step(session, request)[1] for request in requests]
        finally:
            after = session.close()
        for request, reply in zip(requests, replies):
            with self.subTest(request=request):
                self.assertEqual(reply.get("error"),
                                 "Refusing to operate on 'disk0': only external or removable devices are permitted")
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk"), [])
        self.assertEqual([e for e in after.get("log", []) if e.get("program") == "sudo"], [])
        self.assertFalse(simlib.Result(0, "", "", after).disk("disk0")["image_modified"])

    def test_wrong_or_empty_password_leaves_the_stick_mounted_and_frees_the_registry(self):
        # The password is checked before anything of the drive is unmounted.
        world = simlib.world(disks=[simlib.usb_stick("disk4")], password=PW)
        requests = [scan("disk4", password="wrong-one"), scan("disk4", password="", sampled=True),
                    speed("disk4", password="wrong-one")]
        session = Session(world)
        try:
            steps = [run_step(session, request) for request in requests]
            free = run_step(session, {"cmd": "reserve_update", "args": {}})[1]
        finally:
            after = session.close()
        for request, (events, reply) in zip(requests, steps):
            with self.subTest(request=request):
                self.assertEqual(reply["error"], BAD_PASSWORD)
                self.assertEqual([e["event"] for e in events], ["operation_start"])
        self.assertEqual(free["reply"], None)
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk"), [])
        self.assertTrue(simlib.Result(0, "", "", after).volume("disk4s1")["mounted"])
        self.assertEqual(sudo_jobs(after), [])


@simlib.skip_unless_available
class Cancellation(unittest.TestCase):
    def test_cancel_before_a_refused_command_still_stops_the_running_scan(self):
        world = simlib.world(disks=[bare_drive("disk4", GIB), simlib.usb_stick("disk5")], password=PW)
        session = Session(world)
        try:
            session.send(scan("disk4"))
            session.until(lambda o: o.get("event") == "diagnose_progress")
            running = processes_mentioning('"device":"/dev/rdisk4"', below=session.proc.pid)
            secrets = holding(PW)
            # The refused command arrives right behind the cancel, within one poll of
            # the runner: had it cleared the flag, the scan would go on.
            session.proc.stdin.write(json.dumps({"cmd": "cancel_diagnose", "args": {}}) + "\n" +
                                     json.dumps(speed("disk5")) + "\n")
            session.proc.stdin.flush()
            refused = session.until(is_reply("diagnose_speed_test"))
            stopped = session.until(is_reply("diagnose_surface_scan"))
            left = processes_mentioning('"device":"/dev/rdisk4"', below=session.proc.pid)
        finally:
            after = session.close()
        self.assertTrue(running, "the supervisor was running")
        self.assertEqual(secrets, [])
        self.assertEqual(refused["error"], busy("disk4"))
        # Cancelled, not ended by itself: the refused command left the flag alone.
        self.assertTrue(stopped.get("error", "").startswith(CANCELLED), stopped)
        self.assertEqual(left, [])
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk4"), ("mountDisk", "disk4")])
        everything = json.dumps(session.seen) + json.dumps(after.get("log", []))
        self.assertNotIn(PW, everything)
        self.assertNotIn(json.dumps(PW)[1:-1], everything)

    def test_cancel_while_the_drive_is_being_unmounted(self):
        # The body does not look at the flag; the runner refuses to start, and the
        # drive that was unmounted is mounted again.
        world = simlib.world(disks=[simlib.usb_stick("disk4")], password=PW,
                             faults={"diskutil": {"unmountDisk": {"delay": 1}}})
        session = Session(world)
        try:
            session.send(speed("disk4", profile="detailed"))
            session.until(lambda o: o.get("event") == "operation_start")
            session.send({"cmd": "cancel_diagnose", "args": {}})
            reply = session.until(is_reply("diagnose_speed_test"))
        finally:
            after = session.close()
        self.assertEqual(reply["error"], "Vorgang vor dem Start abgebrochen.")
        self.assertEqual(diskutil_verbs(after, "unmountDisk", "mountDisk"),
                         [("unmountDisk", "/dev/disk4"), ("mountDisk", "disk4")])
        self.assertTrue(simlib.Result(0, "", "", after).volume("disk4s1")["mounted"])
        self.assertEqual(sudo_jobs(after), [])

    def test_the_harness_killed_mid_scan_leaves_no_root_process(self):
        # The harness dies inside a sandbox that lives on: the supervisor sees its
        # control channel end and stops the scan.
        code = r"""
import json, os, signal, subprocess, sys, time
h = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
h.stdin.write(json.dumps({"cmd": "diagnose_surface_scan", "args": {"diskId": "disk4", "password": sys.argv[2]}}) + "\n")
h.stdin.flush()
for line in h.stdout:
    if '"diagnose_progress"' in line:
        break
def jobs():
    n = 0
    for p in os.listdir("/proc"):
        try:
            n += p.isdigit() and int(p) != os.getpid() and b"/dev/rdisk4" in open("/proc/%s/cmdline" % p, "rb").read()
        except OSError:
            pass
    return n
before = jobs()
h.send_signal(signal.SIGKILL)
h.wait()
deadline = time.monotonic() + 30
while jobs() and time.monotonic() < deadline:
    time.sleep(0.05)
print(json.dumps({"before": before, "after": jobs()}))
"""
        r = simlib.python(code, simlib.world(disks=[bare_drive("disk4", 4 * GIB)], password=PW), HARNESS, PW)
        self.assertEqual(r.returncode, 0, r)
        counts = json.loads(r.stdout.splitlines()[-1])
        self.assertGreater(counts["before"], 0)
        self.assertEqual(counts["after"], 0)


# Test scripts in place of the supervisor: a prelude and the lines each prints.
PRELUDE = r"""
import json, sys
job = json.loads(sys.argv[1])
size = job["size"]
def line(name, **v):
    print(name + ":" + json.dumps(v), flush=True)
def result(**v):
    line("DRESULT", **dict(dict(kind="surface", complete=True, success=True, bytes_checked=size,
                                readable_bytes=size, errors_found=0, read_mib_s=10.0, write_mib_s=0), **v))
"""


@simlib.skip_unless_available
class OutcomePrecedence(unittest.TestCase):
    def test_table(self):
        size = 64 * MIB
        half = size // 2
        malformed = "Ungültige Diagnosemeldung: "
        # (what the script does, the error or the reply's (success, sectors_checked, message))
        cases = [
            ('result(); line("DSTAT", percent=5); print("DSTAT:{", flush=True)\n'
             'sys.stderr.write("ERROR: Lesefehler\\n"); sys.exit(1)', "Vorgang fehlgeschlagen: ERROR: Lesefehler"),
            ('print("DRESULT:{not json", flush=True); result(); print("DONE")', malformed),
            ('result(); print("DSTAT:[1,", flush=True); print("DONE")', malformed),
            ('line("DSTAT", percent=50); print("DONE")', "Diagnose-Ergebnis fehlt"),
            ('print("DRESULTS:{}"); print("dresult:{}"); print("DONE")', "Diagnose-Ergebnis fehlt"),
            ('result(complete=False); print("DONE")', "Diagnose hat kein vollständiges Ergebnis geliefert"),
            ('result(bytes_checked=-1); print("DONE")', "Diagnose hat kein vollständiges Ergebnis geliefert"),
            ('result(kind="full"); print("DONE")', "Unbekanntes Diagnose-Ergebnis"),
            ('result(kind="full"); result(success=False, readable_bytes=%d, errors_found=2); print("DONE")' % half,
             (False, half // SECTOR, UNREADABLE)),
            ('result(success=False); result(); print("DONE")', (True, size // SECTOR, SURFACE_OK)),
        ]
        with simlib.user_dir() as d:
            (d / "pw").write_text(PW + "\n")
            commands = []
            for i, (body, _) in enumerate(cases):
                (d / ("s%d.py" % i)).write_text(PRELUDE + body + "\n")
                commands.append("%s disk4 surface quick %s < %s" % (PROBE, d / ("s%d.py" % i), d / "pw"))
            r, each = simlib.run_each(commands, simlib.world(disks=[simlib.usb_stick("disk4")], password=PW))
        for (body, expected), out in zip(cases, each):
            with self.subTest(script=body):
                lines = [json.loads(x) for x in out["stdout"].splitlines()]
                self.assertEqual(lines[0], {"event": "operation_start", "payload": 1})
                final = lines[-1]
                if isinstance(expected, tuple):
                    got = final.get("reply", {})
                    self.assertEqual((got.get("success"), got.get("sectors_checked"), got.get("message")), expected,
                                     final)
                elif expected == malformed:
                    self.assertTrue(final.get("error", "").startswith(malformed), final)
                    self.assertGreater(len(final["error"]), len(malformed))
                else:
                    self.assertEqual(final, {"error": expected})
        # Whatever the outcome, the drive was mounted again after each run.
        self.assertEqual(diskutil_verbs(r.world, "mountDisk"), [("mountDisk", "disk4")] * len(cases))
        self.assertTrue(r.volume("disk4s1")["mounted"])


if __name__ == "__main__":
    unittest.main()
