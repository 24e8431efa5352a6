"""Raw and file-system backups inside the simulated Mac, driven through quelmor-harness
as the simulated user (uid 501)."""
import json
import os
import pathlib
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest

from harness_support import Session, harness, is_reply, processes_mentioning, progress_of, reply_of, simlib

PASSWORD = "pw-Backup"
MIB = 1024 * 1024
NO_ISO = "Kein gültiges ISO-9660-Dateisystem zur Extraktion gefunden"
CANCELLED = "Vorgang abgebrochen; Schreibprozess beendet."
BAD_PASSWORD = "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."
DEMO_PASSWORD = "quelmor-demo"


def raw_request(destination, disk="disk4", password=PASSWORD, **extra):
    args = {"diskId": disk, "destination": str(destination), "diskSize": 1, "password": password}
    args.update(extra)
    return {"cmd": "backup_usb_raw", "args": args}


def fs_request(mount_point, destination, name="STICK"):
    return {"cmd": "backup_usb_filesystem",
            "args": {"mountPoint": mount_point, "destination": str(destination), "volumeName": name}}


def random_image(directory, size):
    path = pathlib.Path(directory) / "drive.img"
    path.write_bytes(os.urandom(size))
    return path


def raw_drive(image, ident="disk4"):
    """A stick whose whole content is `image` (no partition table, nothing to mount)."""
    return {"id": ident, "media_name": "Raw Stick", "size": os.path.getsize(image), "internal": False,
            "removable": True, "protocol": "USB", "scheme": "none", "filesystem": None,
            "image_file": str(image)}


def make_iso(directory):
    src = pathlib.Path(directory) / "iso-src"
    src.mkdir()
    (src / "README.TXT").write_text("backup test\n")
    (src / "DATA.BIN").write_bytes(os.urandom(300000))
    iso = pathlib.Path(directory) / "test.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "BACKUPISO", "-o", str(iso), str(src)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def iso_length(iso):
    with open(iso, "rb") as f:
        f.seek(32768)
        pvd = f.read(2048)
    return struct.unpack_from("<I", pvd, 80)[0] * struct.unpack_from("<H", pvd, 128)[0]


def mount_states(world):
    """Whether each partition, disk-level volume and APFS volume is mounted."""
    states = {}
    for d in world.get("disks", []):
        states[d["id"]] = d.get("mounted")
        for p in d.get("partitions", []):
            states[p["id"]] = p.get("mounted")
    for c in world.get("apfs_containers", []):
        for v in c.get("volumes", []):
            states[v["id"]] = v.get("mounted")
    return states


@simlib.skip_unless_available
class InternalDisks(unittest.TestCase):
    def test_raw_backup_and_volume_query_never_touch_an_internal_disk(self):
        # The demo Mac: disk0 internal (disk1 and the Recovery container disk3 on it).
        requests = [raw_request("/tmp/never-%d.img" % n, disk=disk, password=password)
                    for n, (disk, password) in enumerate((("disk0", "wrong"), ("disk0", ""), ("disk0", DEMO_PASSWORD),
                                                          ("disk3", DEMO_PASSWORD)))]
        requests += [{"cmd": "get_volume_info", "args": {"diskId": d}} for d in ("disk0", "disk0s1", "disk0s2", "disk3")]
        before = simlib.run(["/bin/true"], None).world  # the demo world as the sandbox exports it
        session = Session(json.loads(simlib.DEMO_WORLD.read_text()))
        replies = []
        try:
            for request in requests:  # one after the other: a second disk operation would be refused as busy
                session.send(request)
                reply = session.until(is_reply(request["cmd"]))
                replies.append(reply.get("reply", reply.get("error")))
        finally:
            after = session.close()
        refused = "Refusing to operate on '%s': only external or removable devices are permitted"
        self.assertEqual(replies, [refused % "disk0"] * 3 + [refused % "disk3"] + [None] * 4)
        log = after.get("log", [])
        self.assertEqual([c["args"][0] for c in log if c["program"] == "diskutil" and c["args"][0] != "info"], [])
        self.assertEqual([c for c in log if c["program"] == "sudo"], [], "no password is tried on a refused disk")
        self.assertFalse(simlib.Result(0, "", "", after).disk("disk0")["image_modified"])
        self.assertEqual(mount_states(after), mount_states(before))


@simlib.skip_unless_available
class RawBackup(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.TemporaryDirectory(prefix="backup-fixtures-")
        self.addCleanup(self.files.cleanup)
        os.chmod(self.files.name, 0o755)

    def user_dir(self):
        d = simlib.user_dir()
        path = d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        return path

    def test_copy_is_the_drive_byte_for_byte_owned_by_the_user(self):
        image = random_image(self.files.name, 24 * MIB + 512)
        dest = self.user_dir() / "stick.img"
        objects, r = harness(simlib.world(disks=[raw_drive(image)], password=PASSWORD), raw_request(dest))
        self.assertEqual(reply_of(objects, "backup_usb_raw"), {"cmd": "backup_usb_raw",
                                                              "reply": "Sicherung vollständig abgeschlossen"}, r)
        self.assertEqual(dest.read_bytes(), image.read_bytes())
        info = os.stat(dest)
        self.assertEqual((info.st_uid, info.st_gid), (simlib.USER_UID, simlib.USER_GID))
        self.assertEqual(os.listdir(dest.parent), ["stick.img"])

        [start] = [o["payload"] for o in objects if o.get("event") == "operation_start"]
        events = progress_of(objects)
        self.assertTrue(all(e["operation"] == "backup" and e["operation_id"] == start for e in events), events)
        *copying, last = events
        self.assertGreaterEqual(len(copying), 2)
        percents = [e["percent"] for e in copying]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual([e["status"] for e in copying], ["%d%% gesichert" % p for p in percents])
        self.assertEqual(percents[-1], 100)
        self.assertEqual(last, {"percent": 100, "status": "Sicherung vollständig", "operation": "backup",
                                "operation_id": start})

    def test_mounted_stick_is_unmounted_for_the_copy_and_mounted_again(self):
        dest = self.user_dir() / "stick.img"
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="16MiB", files={"a.txt": "hi"})],
                             password=PASSWORD)
        objects, r = harness(world, raw_request(dest))
        self.assertEqual(reply_of(objects, "backup_usb_raw")["reply"], "Sicherung vollständig abgeschlossen", r)
        self.assertEqual(os.path.getsize(dest), 16 * MIB)
        verbs = [c["args"][0] for c in r.calls("diskutil")]
        self.assertLess(verbs.index("unmountDisk"), verbs.index("mountDisk"))
        self.assertEqual(r.calls("diskutil")[-1]["args"], ["mountDisk", "/dev/disk4"])
        self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_iso_option_copies_exactly_the_iso_volume(self):
        if not shutil.which("xorriso"):
            self.skipTest("xorriso is missing (bash scripts/setup)")
        iso = make_iso(self.files.name)
        drive = {"id": "disk4", "media_name": "ISO Stick", "size": "4MiB", "internal": False, "removable": True,
                 "protocol": "USB", "scheme": "none", "filesystem": "ISO 9660", "name": "BACKUPISO",
                 "image_file": str(iso), "mounted": True}
        dest = self.user_dir() / "restored.iso"
        objects, r = harness(simlib.world(disks=[drive], password=PASSWORD),
                             raw_request(dest, extractIso=True))
        self.assertEqual(reply_of(objects, "backup_usb_raw")["reply"], "Sicherung vollständig abgeschlossen", r)
        self.assertEqual(os.path.getsize(dest), iso_length(iso))
        self.assertEqual(dest.read_bytes(), iso.read_bytes()[:iso_length(iso)])
        self.assertEqual(progress_of(objects)[-2]["status"], "100% gesichert")
        self.assertTrue(r.volume("disk4")["mounted"])
        # The password check first, then the probe: root's interpreter isolated, and
        # never on a cached sudo credential.
        check, probe = [c["args"] for c in r.calls("sudo")[:2]]
        self.assertEqual(check, ["-k", "-S", "-p", "", "--", "/usr/bin/true"])
        self.assertEqual(probe[:8], ["-k", "-S", "-p", "", "--", "/usr/bin/python3", "-I", "-c"])
        self.assertIn("ISO_SIZE:", probe[8])
        self.assertEqual(probe[9:], ["/dev/rdisk4"])  # the device as the probe's argument
        self.assertNotIn(PASSWORD, json.dumps(r.log))

    def test_iso_option_without_an_iso_volume_or_with_a_wrong_password_leaves_the_drive_mounted(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="16MiB")], password=PASSWORD)
        for name, request, error in (
                ("no ISO 9660", raw_request("/tmp/never.img", extractIso=True), NO_ISO),
                ("wrong password", raw_request("/tmp/never.img", password="wrong", extractIso=True), BAD_PASSWORD),
                ("wrong password, whole drive", raw_request("/tmp/never.img", password="wrong"), BAD_PASSWORD)):
            with self.subTest(name):
                objects, r = harness(world, request)
                self.assertEqual(reply_of(objects, "backup_usb_raw"), {"cmd": "backup_usb_raw", "error": error}, r)
                self.assertNotIn("unmountDisk", [c["args"][0] for c in r.calls("diskutil")])
                self.assertTrue(r.volume("disk4s1")["mounted"])
                self.assertEqual(progress_of(objects), [])
                self.assertFalse(os.path.lexists("/tmp/never.img.partial"))

    def test_iso_length_of_zero_or_beyond_the_drive_is_refused_before_unmounting(self):
        for name, blocks in (("zero length", 0), ("longer than the drive", 4 * MIB // 2048 + 1)):
            with self.subTest(name):
                pvd = bytearray(2048)
                pvd[0:6] = b"\x01CD001"
                struct.pack_into("<I", pvd, 80, blocks)
                struct.pack_into("<H", pvd, 128, 2048)
                image = pathlib.Path(self.files.name) / "claims.img"
                image.write_bytes(bytes(32768) + bytes(pvd) + bytes(4 * MIB - 32768 - 2048))
                objects, r = harness(simlib.world(disks=[raw_drive(image)], password=PASSWORD),
                                     raw_request("/tmp/never.img", extractIso=True))
                self.assertEqual(reply_of(objects, "backup_usb_raw"), {"cmd": "backup_usb_raw", "error": NO_ISO}, r)
                self.assertNotIn("unmountDisk", [c["args"][0] for c in r.calls("diskutil")])

    def test_existing_destination_or_partial_is_refused_untouched_and_the_drive_remounted(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="16MiB")], password=PASSWORD)
        for existing in ("stick.img", "stick.img.partial"):
            with self.subTest(existing):
                folder = self.user_dir()
                dest = folder / "stick.img"
                (folder / existing).write_bytes(b"rescued data")
                os.chown(folder / existing, simlib.USER_UID, simlib.USER_GID)
                objects, r = harness(world, raw_request(dest))
                error = reply_of(objects, "backup_usb_raw")["error"]
                if existing == "stick.img":
                    self.assertEqual(error, "Vorgang fehlgeschlagen: ERROR: %s" % dest)
                else:
                    self.assertEqual(error, "Vorgang fehlgeschlagen: ERROR: [Errno 17] File exists: '%s.partial'"
                                     % dest)
                self.assertEqual(os.listdir(folder), [existing])
                self.assertEqual((folder / existing).read_bytes(), b"rescued data")
                self.assertEqual(r.calls("diskutil")[-1]["args"], ["mountDisk", "/dev/disk4"])
                self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_cancel_during_the_copy_ends_the_script_and_removes_its_partial_file(self):
        dest = self.user_dir() / "big.img"
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="1GiB")], password=PASSWORD)
        session = Session(world)
        try:
            session.send(raw_request(dest))
            session.until(lambda o: o.get("event") == "progress")
            session.send({"cmd": "cancel_backup", "args": {}})
            self.assertEqual(session.until(is_reply("cancel_backup")), {"cmd": "cancel_backup", "reply": None})
            reply = session.until(is_reply("backup_usb_raw"))
            self.assertTrue(reply.get("error", "").startswith(CANCELLED), reply)
            self.assertIn("abgebrochen", reply["error"])
            self.assertEqual(processes_mentioning(str(dest)), [])
        finally:
            world_after = session.close()
        # Nothing is left in the way of the same backup.
        self.assertEqual(os.listdir(dest.parent), [])
        disk4s1 = [p for d in world_after["disks"] for p in d["partitions"] if p["id"] == "disk4s1"][0]
        self.assertTrue(disk4s1["mounted"])


@simlib.skip_unless_available
class FilesystemBackup(unittest.TestCase):
    FILES = {"a.txt": "first file\n", "docs/b.txt": "second file, one folder down\n"}

    def world(self, **faults):
        return simlib.world(disks=[simlib.usb_stick("disk4", size="64MiB", files=self.FILES)], password=PASSWORD,
                            faults=faults or None)

    def user_dir(self):
        d = simlib.user_dir()
        path = d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        return path

    def test_image_of_the_mounted_volume_made_as_the_user_without_sudo(self):
        dest = self.user_dir() / "stick.dmg"
        objects, r = harness(self.world(), fs_request("/Volumes/STICK", dest))
        self.assertEqual(reply_of(objects, "backup_usb_filesystem"),
                         {"cmd": "backup_usb_filesystem", "reply": "Dateibasierte Sicherung abgeschlossen"}, r)
        self.assertEqual(r.calls("sudo"), [])
        [create] = r.calls("hdiutil")
        self.assertEqual(create["args"], ["create", "-puppetstrings", "-format", "UDZO", "-volname", "STICK",
                                          "-srcfolder", "/Volumes/STICK", str(dest) + ".partial.dmg"])
        self.assertEqual(os.listdir(dest.parent), ["stick.dmg"])
        info = os.stat(dest)
        self.assertEqual((info.st_uid, info.st_gid), (simlib.USER_UID, simlib.USER_GID))
        with tarfile.open(dest) as image:
            for name, content in self.FILES.items():
                self.assertEqual(image.extractfile("STICK/" + name).read().decode(), content)
        self.assertTrue(r.volume("disk4s1")["mounted"])

        [start] = [o["payload"] for o in objects if o.get("event") == "operation_start"]
        events = progress_of(objects)
        self.assertTrue(all(e["operation"] == "backup" and e["operation_id"] == start for e in events), events)
        *creating, last = events
        self.assertEqual(creating[0], {"percent": 0, "status": "-1% erstellt", "operation": "backup",
                                       "operation_id": start})
        self.assertEqual(creating[-1]["status"], "100% erstellt")
        self.assertEqual(creating[-1]["percent"], 100)
        self.assertEqual(last["status"], "Sicherung vollständig")

    def test_existing_destination_or_partial_is_refused_before_hdiutil_runs(self):
        for existing in ("stick.dmg", "stick.dmg.partial.dmg"):
            with self.subTest(existing):
                folder = self.user_dir()
                dest = folder / "stick.dmg"
                (folder / existing).write_bytes(b"keep")
                objects, r = harness(self.world(), fs_request("/Volumes/STICK", dest))
                self.assertEqual(reply_of(objects, "backup_usb_filesystem")["error"],
                                 "Vorgang fehlgeschlagen: ERROR: %s" % dest)
                self.assertEqual(r.calls("hdiutil"), [])
                self.assertEqual((folder / existing).read_bytes(), b"keep")
                self.assertEqual(os.listdir(folder), [existing])

    def test_failing_hdiutil_reports_its_messages(self):
        dest = self.user_dir() / "gone.dmg"
        objects, r = harness(self.world(), fs_request("/Volumes/NOSUCH", dest))
        error = reply_of(objects, "backup_usb_filesystem")["error"]
        self.assertTrue(error.startswith("Vorgang fehlgeschlagen: hdiutil: create failed - "), error)
        self.assertIn("ERROR: Command '['/usr/bin/hdiutil', 'create'", error)
        self.assertIn("returned non-zero exit status 1", error)
        self.assertFalse(dest.exists())

    def test_registered_under_the_mount_point_and_cancel_ends_hdiutil(self):
        dest = self.user_dir() / "slow.dmg"
        session = Session(self.world(hdiutil={"create": {"progress_delay": 0.3}}))
        try:
            session.send(fs_request("/Volumes/STICK", dest))
            session.until(lambda o: o.get("event") == "progress")
            session.send(raw_request(self.user_dir() / "other.img"))
            self.assertEqual(session.until(is_reply("backup_usb_raw")),
                             {"cmd": "backup_usb_raw",
                              "error": "Ein Vorgang läuft bereits (/Volumes/STICK). Bitte dessen Abschluss abwarten."})
            self.assertTrue(processes_mentioning(str(dest) + ".partial.dmg"))
            session.send({"cmd": "cancel_backup", "args": {}})
            reply = session.until(is_reply("backup_usb_filesystem"))
            self.assertTrue(reply.get("error", "").startswith(CANCELLED), reply)
            self.assertEqual(processes_mentioning(str(dest)), [])
        finally:
            session.close()
        self.assertFalse(dest.exists())

    def test_cancelled_or_failed_backup_leaves_nothing_and_runs_again(self):
        def cancel(session, dest):
            session.send({"cmd": "cancel_backup", "args": {}})

        def destination_appears(session, dest):
            dest.write_bytes(b"saved meanwhile")
            os.chown(dest, simlib.USER_UID, simlib.USER_GID)

        cases = {
            "cancelled while hdiutil runs": (cancel, CANCELLED),
            "publishing refused": (destination_appears, "Vorgang fehlgeschlagen: ERROR: [Errno 17] File exists: "),
        }
        for name, (interrupt, error) in cases.items():
            with self.subTest(name):
                dest = self.user_dir() / "stick.dmg"
                session = Session(self.world(hdiutil={"create": {"progress_delay": 0.5}}))
                try:
                    session.send(fs_request("/Volumes/STICK", dest))
                    # hdiutil has written the first file into its image.
                    session.until(lambda o: o.get("event") == "progress" and o["payload"]["percent"] > 0)
                    interrupt(session, dest)
                    reply = session.until(is_reply("backup_usb_filesystem"))
                    self.assertTrue(reply.get("error", "").startswith(error), reply)
                    self.assertFalse(os.path.lexists(str(dest) + ".partial.dmg"))
                    if dest.exists():
                        self.assertEqual(dest.read_bytes(), b"saved meanwhile")
                        dest.unlink()
                    session.send(fs_request("/Volumes/STICK", dest))
                    self.assertEqual(session.until(is_reply("backup_usb_filesystem")),
                                     {"cmd": "backup_usb_filesystem", "reply": "Dateibasierte Sicherung abgeschlossen"})
                finally:
                    session.close()
                self.assertEqual(os.listdir(dest.parent), ["stick.dmg"])
                with tarfile.open(dest) as image:
                    self.assertEqual(image.extractfile("STICK/a.txt").read().decode(), self.FILES["a.txt"])


if __name__ == "__main__":
    unittest.main()
