"""Image writing inside the simulated Mac, driven through quelmor-harness as the
simulated user: the drive's bytes, the events and the reply."""
import json
import os
import pathlib
import shlex
import subprocess
import tempfile
import unittest

from harness_support import HARNESS, Session, harness, is_reply, processes_mentioning, reply_of, simlib

PASSWORD = "pw-Burn'$x"
MIB = 1024 * 1024
DISK_SIZE = 20 * MIB
REAL_XZ = "/.qsim/host/usr/bin/xz"
TOO_LARGE = "Leeres oder zu großes Image"


def burn_request(image, disk="disk4", verify=True, eject=False, password=PASSWORD):
    return {"cmd": "burn_iso", "args": {"isoPath": str(image), "diskId": disk, "password": password,
                                        "verify": verify, "eject": eject}}


def stick(size=DISK_SIZE, **keys):
    return simlib.usb_stick("disk4", size=size, files={"old.txt": "old content"}, **keys)


def stick_image(path, size=DISK_SIZE):
    """The drive as the sandbox builds it (table and FAT volume), with random bytes in its free
    space: written back, it mounts again, and every block differs from the old content."""
    with simlib.user_dir() as d:
        out = d / "stick.bin"
        r = simlib.run(["/bin/sh", "-c", "/bin/dd if=/dev/rdisk4 of=%s bs=1M status=none" % out],
                       simlib.world(disks=[stick(size=size, mounted=False)]), root=True)
        assert r.returncode == 0, r
        data = bytearray(out.read_bytes())
    data[size - 4 * MIB:size - MIB] = os.urandom(3 * MIB)
    path.write_bytes(bytes(data))
    return path


def read_drive_after(world, requests, count):
    """Runs the harness on `requests`, then reads the first `count` bytes of /dev/rdisk4 as
    root in the same sandbox. Returns (harness output objects, drive bytes, Result)."""
    with simlib.user_dir() as d:
        (d / "requests.jsonl").write_text("".join(json.dumps(r) + "\n" for r in requests))
        (d / "pw").write_text(PASSWORD + "\n")
        script = ("%s < %s > %s; /usr/bin/sudo -S -p '' /bin/dd if=/dev/rdisk4 of=%s bs=1M count=%d "
                  "iflag=count_bytes status=none < %s" % (
                      shlex.quote(str(HARNESS)), d / "requests.jsonl", d / "out.jsonl", d / "drive.bin", count,
                      d / "pw"))
        r = simlib.run(["/bin/sh", "-c", script], world, timeout=300)
        objects = [json.loads(line) for line in (d / "out.jsonl").read_text().splitlines()]
        data = (d / "drive.bin").read_bytes() if (d / "drive.bin").exists() else b""
    return objects, data, r


def events(objects):
    return [(o["event"], o["payload"]) for o in objects if "event" in o]


@simlib.skip_unless_available
class Burn(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.TemporaryDirectory(prefix="burn-fixtures-")
        self.addCleanup(self.files.cleanup)
        os.chmod(self.files.name, 0o755)

    def path(self, name):
        return pathlib.Path(self.files.name) / name

    def test_plain_and_xz_images_reach_the_drive_byte_for_byte_with_events_in_order(self):
        image = stick_image(self.path("disk.img"))  # exactly the drive's size
        packed = self.path("disk.img.xz")
        subprocess.run(["xz", "-k", "-T2", str(image)], check=True)
        for source in (image, packed):
            with self.subTest(source=source.name):
                objects, data, r = read_drive_after(simlib.world(disks=[stick()], password=PASSWORD),
                                                    [burn_request(source)], DISK_SIZE)
                self.assertEqual(reply_of(objects, "burn_iso")["reply"],
                                 {"written": True, "verified": True, "warning": None}, r)
                self.assertTrue(data == image.read_bytes(), "drive differs from the image")
                seen = events(objects)
                start = seen[0]
                self.assertEqual(start[0], "operation_start")
                phases = [p for name, p in seen if name == "burn_phase"]
                self.assertEqual(phases, ["writing", "verifying", "finalizing"])
                # Progress between the phases: SCHREIBEN rising to 100, then VERIFIZIEREN.
                order = [p if name == "burn_phase" else p["status"].split(":")[0] for name, p in seen[1:]]
                self.assertEqual(order[0], "writing")
                w, v, f = order.index("writing"), order.index("verifying"), order.index("finalizing")
                self.assertTrue(set(order[w + 1:v]) == {"SCHREIBEN"} and set(order[v + 1:f]) == {"VERIFIZIEREN"},
                                order)
                progress = [p for name, p in seen if name == "progress"]
                writing = [p["percent"] for p in progress if p["status"].startswith("SCHREIBEN")]
                self.assertEqual(writing, sorted(writing))
                self.assertEqual(writing[-1], 100)
                self.assertTrue(all(p["operation"] == "burn" and p["operation_id"] == start[1] for p in progress))
                self.assertTrue(all(p["status"] == "%s: %d%%" % (p["status"].split(":")[0], p["percent"])
                                    for p in progress))
                self.assertTrue(r.volume("disk4s1")["mounted"])
                self.assertEqual(r.calls("diskutil")[-1]["args"], ["mountDisk", "/dev/disk4"])
                self.assertNotIn(PASSWORD, r.stdout + r.stderr + json.dumps(objects))

    def test_one_read_of_the_disks_facts_and_one_proof_of_the_unmount_per_burn(self):
        image = self.path("small.img")
        image.write_bytes(os.urandom(MIB))
        objects, r = harness(simlib.world(disks=[stick()], password=PASSWORD), burn_request(image))
        self.assertTrue(reply_of(objects, "burn_iso")["reply"]["verified"], r)
        calls = [c["args"] for c in r.calls("diskutil")]
        unmount = calls.index(["unmountDisk", "force", "/dev/disk4"])
        # Before the unmount, the disk's facts are read once: the target check and the size.
        self.assertEqual(calls[:unmount], [["info", "-plist", "disk4"]])
        # After it, the runner's device gate proves the unmount, once, before the write:
        # the listings and the whole disk side by side, then the slices the listing named.
        proof = [c for c in calls[unmount + 1:] if c[0] in ("list", "info", "apfs")]
        self.assertEqual(sorted(proof[:3]), [["apfs", "list", "-plist"], ["info", "-plist", "disk4"],
                                             ["list", "-plist", "disk4"]])
        self.assertEqual(proof[3:], [["info", "-plist", "disk4s1"]])

    def test_eject_true_ejects_the_drive(self):
        image = stick_image(self.path("disk.img"))
        objects, r = harness(simlib.world(disks=[stick()], password=PASSWORD),
                             burn_request(image, verify=False, eject=True))
        self.assertEqual(reply_of(objects, "burn_iso")["reply"], {"written": True, "verified": False, "warning": None},
                         r)
        self.assertTrue(r.disk("disk4")["ejected"])
        self.assertNotIn("verifying", [p for n, p in events(objects) if n == "burn_phase"])
        self.assertFalse([p for n, p in events(objects) if n == "progress" and "VERIFIZIEREN" in p["status"]])

    def test_empty_and_oversized_images_are_refused_before_anything_is_unmounted(self):
        empty = self.path("empty.img")
        empty.write_bytes(b"")
        big = self.path("big.img")
        big.write_bytes(b"\0" * (DISK_SIZE + 1))
        missing = self.path("missing.img")
        for image, error in ((empty, TOO_LARGE), (big, TOO_LARGE),
                             (missing, "No such file or directory (os error 2)")):
            with self.subTest(image=image.name):
                objects, r = harness(simlib.world(disks=[stick()], password=PASSWORD), burn_request(image))
                self.assertEqual(reply_of(objects, "burn_iso")["error"], error)
                self.assertNotIn("unmountDisk", [c["args"][0] for c in r.calls("diskutil")])
                self.assertFalse([n for n, _ in events(objects) if n == "burn_phase"])
                self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_an_image_that_is_no_regular_file_answers_at_once_and_frees_the_registry(self):
        fifo = self.path("image.iso")
        os.mkfifo(fifo)  # nothing ever writes: an open that waits would never return
        os.chmod(fifo, 0o666)
        refused = "Image konnte nicht geprüft werden: Invalid argument (os error 22)"
        session = Session(simlib.world(disks=[stick()], password=PASSWORD))
        try:
            for attempt in (1, 2):  # the second is refused for its image again, not as busy
                session.send(burn_request(fifo))
                # About a second on a quiet machine (the target check runs diskutil
                # first); an open that waits for a writer never answers.
                reply = session.until(is_reply("burn_iso"), timeout=30)
                self.assertEqual(reply.get("error"), refused, attempt)
        finally:
            world_after = session.close()
        self.assertNotIn("unmountDisk", [c["args"][0] for c in world_after["log"] if c["program"] == "diskutil"])

    def test_decoder_delivering_fewer_or_more_bytes_fails_without_finalizing(self):
        data = os.urandom(3 * MIB)
        image = self.path("disk.img")
        image.write_bytes(data)
        subprocess.run(["xz", "-k", str(image)], check=True)
        # The decoder run by the supervisor ("--threads=2 -dc") is cut short or pads its output;
        # listing and version checks go to the real xz.
        for cut, error in (("| /usr/bin/head -c 1000000", "Unerwartetes Dateiende: 2145728 Bytes fehlen"),
                           ("; printf extra", "Image ist seit der Größenprüfung gewachsen")):
            with self.subTest(error=error):
                wrapper = ('#!/bin/sh\ncase "$1" in\n  --threads=*) %s "$@" %s; exit 0;;\n'
                           '  *) exec %s "$@";;\nesac\n' % (REAL_XZ, cut, REAL_XZ))
                world = simlib.world(disks=[stick()], password=PASSWORD,
                                     tools={"xz": [{"path": "/usr/bin/xz", "script": wrapper}]})
                objects, r = harness(world, burn_request(self.path("disk.img.xz")))
                self.assertEqual(reply_of(objects, "burn_iso")["error"], "Vorgang fehlgeschlagen: ERROR: " + error, r)
                phases = [p for n, p in events(objects) if n == "burn_phase"]
                self.assertEqual(phases, ["writing", "error"])

    def test_failing_eject_or_remount_is_a_warning_of_a_good_write(self):
        image = stick_image(self.path("disk.img"))
        cases = [
            (True, {"eject": {"exit": 1, "stderr": "Disk disk4 couldn't be ejected\n"}},
             {"action": "eject", "detail": "Disk disk4 couldn't be ejected"}),
            (False, {"mountDisk": {"exit": 1, "stderr": ""}},
             {"action": "mount", "detail": "mountDisk: exit status: 1"}),
        ]
        for eject, fault, warning in cases:
            with self.subTest(warning=warning):
                world = simlib.world(disks=[stick()], password=PASSWORD, faults={"diskutil": fault})
                objects, r = harness(world, burn_request(image, eject=eject))
                self.assertEqual(reply_of(objects, "burn_iso")["reply"],
                                 {"written": True, "verified": True, "warning": warning}, r)

    def test_internal_disk_and_wrong_password_are_refused(self):
        image = stick_image(self.path("disk.img"))
        world = simlib.world(disks=[stick(), simlib.internal_disk("disk0")], password=PASSWORD)
        objects, r = harness(world, burn_request(image, disk="disk0"))
        self.assertEqual(reply_of(objects, "burn_iso")["error"],
                         "Refusing to operate on 'disk0': only external or removable devices are permitted")
        self.assertFalse(r.disk("disk0")["image_modified"])
        self.assertFalse([p for n, p in events(objects) if n == "burn_phase"])

        # sudo -S takes each line as another attempt, and what follows the accepted
        # line would reach the script's control channel: a password is one line.
        for password in ("wrong", "wrong\n" + PASSWORD, PASSWORD + "\nCANCEL", PASSWORD + "\r", PASSWORD + "\0"):
            with self.subTest(password=password.replace(PASSWORD, "PASSWORD")):
                objects, r = harness(world, burn_request(image, password=password))
                self.assertEqual(reply_of(objects, "burn_iso")["error"],
                                 "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.")
                self.assertFalse(r.disk("disk4")["image_modified"])
                self.assertEqual([p for n, p in events(objects) if n == "burn_phase"], ["writing", "error"])
                self.assertNotIn("run", [c.get("result") for c in r.calls("sudo")])

    def test_cancel_during_the_write_stops_every_process_of_the_run(self):
        size = 64 * MIB
        image = self.path("disk.img")
        image.write_bytes(os.urandom(size))
        subprocess.run(["xz", "-0", "-k", "-T4", str(image)], check=True)
        # A slow decoder keeps the write running long enough to cancel it.
        wrapper = ('#!/bin/sh\ncase "$1" in\n  --threads=*) %s "$@" | while :; do /bin/dd bs=1M count=1 '
                   'iflag=fullblock status=none || exit 0; sleep 0.2; done;;\n  *) exec %s "$@";;\nesac\n'
                   % (REAL_XZ, REAL_XZ))
        world = simlib.world(disks=[stick(size=size)], password=PASSWORD,
                             tools={"xz": [{"path": "/usr/bin/xz", "script": wrapper}]})
        session = Session(world)
        try:
            session.send(burn_request(self.path("disk.img.xz")))
            session.until(lambda o: o.get("event") == "progress")
            session.send({"cmd": "cancel_burn", "args": {}})
            # The decoder alone needs over ten seconds for the image: a cancelled write ends first.
            reply = session.until(is_reply("burn_iso"))
            self.assertTrue(reply["error"].startswith("Vorgang abgebrochen; Schreibprozess beendet."), reply)
            self.assertFalse(processes_mentioning(str(self.path("disk.img.xz"))))
        finally:
            world_after = session.close()
        verbs = [c["args"][0] for c in world_after["log"] if c["program"] == "diskutil"]
        self.assertNotIn("eject", verbs)
        self.assertNotIn("mountDisk", verbs)


if __name__ == "__main__":
    unittest.main()
