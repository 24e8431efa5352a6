"""format_disk inside the simulated Mac: the erase really changes the drive, the
progress sequence, the two-stage driver formats, APFS encryption, and the checks
that come before the drive is touched."""
import json
import sys
import unittest

from format_repair_support import PASSWORD, command, command_cancelled_at, simlib

sys.path.insert(0, str(simlib.SIM / "lib"))
from qsim.world import check_password  # noqa: E402


def stick(**keys):
    return simlib.usb_stick("disk4", files={"old.txt": "old data\n"}, **keys)


def args(filesystem, scheme="MBR", name="Mein Stick! 2024", **extra):
    a = {"diskId": "disk4", "filesystem": filesystem, "name": name, "scheme": scheme, "password": PASSWORD}
    a.update(extra)
    return a


@simlib.skip_unless_available
class FormatTest(unittest.TestCase):
    def test_fat32_on_mbr_leaves_the_new_volume_mounted_under_its_name(self):
        out = command(simlib.world(disks=[stick()], password=PASSWORD), "format_disk", args("FAT32"))
        self.assertIsNone(out.error)
        self.assertEqual(out.reply, "USB formatted as FAT32 (MeinStick20)")

        self.assertEqual(out.events[0], ("operation_start", 1))
        progress = out.progress
        self.assertEqual(progress[0], (5, "Formatting USB drive..."))
        stage = progress[1:-2]
        self.assertGreater(len(stage), 1)
        self.assertTrue(all(percent == 50 for percent, _ in stage), stage)
        self.assertIn("Started erase on disk4", [s for _, s in stage])  # diskutil's own lines
        self.assertEqual(stage[-1], (50, "DONE"))
        self.assertEqual(progress[-2:], [(95, "Mounting volume..."), (100, "Format complete!")])

        self.assertEqual(out.diskutil("eraseDisk", uid=0), [["eraseDisk", "MS-DOS FAT32", "MeinStick20", "MBR", "/dev/disk4"]])
        self.assertEqual(out.diskutil("mountDisk", uid=simlib.USER_UID), [["mountDisk", "/dev/disk4"]])
        disk = out.result.disk("disk4")
        self.assertEqual(disk["scheme"], "MBR")
        [volume] = disk["partitions"]
        self.assertEqual(volume["filesystem"], "MS-DOS FAT32")
        self.assertEqual(volume["name"], "MEINSTICK20")  # FAT labels are stored in capitals
        self.assertTrue(volume["mounted"])
        self.assertEqual(volume["files"], {})

    def test_driver_formats_erase_to_fat32_then_reformat_the_data_slice(self):
        for filesystem, scheme, slice_id, personality in (("NTFS", "GPT", "disk4s2", "UFSD_NTFS"),
                                                           ("ext4", "MBR", "disk4s1", "UFSD_EXTFS4")):
            with self.subTest(filesystem=filesystem, scheme=scheme):
                world = simlib.world(disks=[stick()], password=PASSWORD, personalities=[personality])
                out = command(world, "format_disk", args(filesystem, scheme=scheme, name="Daten"))
                self.assertIsNone(out.error)
                self.assertEqual(out.reply, "USB formatted as %s (Daten)" % filesystem)
                self.assertEqual(out.progress, [(5, "format:prepare:%s" % filesystem),
                                                (70, "format:final:%s" % filesystem),
                                                (95, "Mounting volume..."), (100, "Format complete!")])
                self.assertEqual(out.diskutil("eraseDisk", uid=0),
                                 [["eraseDisk", "MS-DOS FAT32", "Daten", scheme, "/dev/disk4"]])
                self.assertEqual(out.diskutil("eraseVolume", uid=0),
                                 [["eraseVolume", personality, "Daten", "/dev/%s" % slice_id]])
                volume = out.result.volume(slice_id)
                self.assertEqual(volume["filesystem"], personality)
                self.assertEqual(volume["name"], "Daten")
                self.assertTrue(volume["mounted"])

    def test_driver_format_without_the_driver_fails_after_the_first_stage(self):
        out = command(simlib.world(disks=[stick()], password=PASSWORD), "format_disk", args("NTFS", scheme="GPT"))
        self.assertIsNone(out.reply)
        self.assertTrue(out.error.startswith("Vorgang fehlgeschlagen: "), out.error)
        self.assertIn("UFSD_NTFS", out.error)  # diskutil's complaint about the personality
        self.assertEqual(out.progress, [(5, "format:prepare:NTFS"), (70, "format:final:NTFS")])
        self.assertEqual(out.diskutil("mountDisk"), [])  # not remounted
        self.assertEqual(out.result.volume("disk4s2")["filesystem"], "MS-DOS FAT32")

    def test_encrypted_apfs_passphrase_reaches_diskutil_only_on_standard_input(self):
        passphrase = "Tresor-Passphrase 42"
        out = command(simlib.world(disks=[stick()], password=PASSWORD), "format_disk",
                      args("APFS", scheme="GPT", name="Tresor", encrypted=True, encryptionPassword=passphrase))
        self.assertIsNone(out.error)
        self.assertEqual(out.reply, "USB verschlüsselt als APFS formatiert (Tresor). "
                                    "Die Verschlüsselung läuft im Hintergrund weiter.")
        self.assertEqual(out.progress[-2:], [(95, "Mounting volume..."), (100, "Format complete!")])
        [container] = [c for c in out.result.world["apfs_containers"] if c["physical_stores"] == ["disk4s2"]]
        [volume] = container["volumes"]
        self.assertEqual(volume["name"], "Tresor")
        self.assertTrue(volume["encrypted"])
        self.assertTrue(check_password(passphrase.encode(), volume["passphrase_hash"]))
        self.assertEqual([a for a in out.diskutil("apfs", uid=simlib.USER_UID) if a[1] == "encryptVolume"],
                         [["apfs", "encryptVolume", volume["id"], "-user", "disk", "-stdinpassphrase"]])
        # No process of the run (diskutil, sudo and what sudo started) had it in its
        # arguments, and no event carried it.
        for call in out.result.log:
            self.assertNotIn(passphrase, json.dumps(call.get("args", []), ensure_ascii=False))
        self.assertNotIn(passphrase, out.result.stdout.replace(out.reply, ""))

    def test_refusals_before_the_drive_is_touched(self):
        cases = [
            (args("fat32"), "Nicht unterstütztes Dateisystem: fat32"),
            (args("HFS+", encrypted=True, encryptionPassword="x"),
             "Verschlüsseltes HFS+ wird von macOS nicht mehr unterstützt. Bitte APFS als Dateisystem wählen."),
            (args("FAT32", encrypted=True, encryptionPassword="x"),
             "Verschlüsselung ist für FAT32 nicht möglich. Bitte APFS wählen."),
            (dict(args("FAT32"), diskId="disk0"),
             "Refusing to operate on 'disk0': only external or removable devices are permitted"),
        ]
        world = simlib.world(disks=[simlib.internal_disk("disk0"), stick()], password=PASSWORD)
        for a, error in cases:
            with self.subTest(error=error):
                out = command(world, "format_disk", a)
                self.assertEqual(out.error, error)
                self.assertIn(["info", "-plist", a["diskId"]], out.diskutil("info"))  # the target check came first
                self.assertEqual(out.progress, [])
                self.assertEqual(out.diskutil("unmountDisk"), [])
                self.assertEqual(out.result.calls("sudo"), [])
                self.assertTrue(out.result.volume("disk4s1")["mounted"])

    def test_missing_passphrase_is_refused_after_the_unmount_and_before_the_erase(self):
        for passphrase, error in ((None, "Verschlüsselungspasswort erforderlich"),
                                  ("", "Verschlüsselungspasswort erforderlich"),
                                  ("ab\0cd", "Passphrase konnte nicht übergeben werden: Invalid argument (os error 22)")):
            with self.subTest(passphrase=passphrase):
                out = command(simlib.world(disks=[stick()], password=PASSWORD), "format_disk",
                              args("APFS", scheme="GPT", encrypted=True, encryptionPassword=passphrase))
                self.assertEqual(out.error, error)
                self.assertEqual(out.progress, [(5, "Formatting USB drive...")])
                self.assertEqual(out.diskutil("unmountDisk"), [["unmountDisk", "force", "/dev/disk4"]])
                self.assertEqual(out.result.calls("sudo"), [])
                volume = out.result.volume("disk4s1")
                self.assertFalse(volume["mounted"])
                self.assertEqual((volume["filesystem"], volume["name"]), ("MS-DOS FAT32", "STICK"))
                self.assertIn("old.txt", volume["files"])

    def test_wrong_administrator_password_erases_nothing(self):
        out = command(simlib.world(disks=[stick()], password=PASSWORD), "format_disk",
                      dict(args("FAT32"), password="wrong"))
        self.assertEqual(out.error, "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.")
        self.assertEqual(out.diskutil("eraseDisk"), [])
        self.assertEqual(out.diskutil("mountDisk"), [])
        self.assertIn("old.txt", out.result.volume("disk4s1")["files"])

    def test_cancel_while_erasing_ends_the_run_and_skips_the_remount(self):
        world = simlib.world(disks=[stick()], password=PASSWORD,
                             faults={"diskutil": {"eraseDisk": {"disk": "disk4", "delay": 5}}})
        out = command_cancelled_at(world, "format_disk", args("FAT32"),
                                   ["eraseDisk", "MS-DOS FAT32", "MeinStick20", "MBR", "/dev/disk4"])
        self.assertTrue(out.error.startswith("Vorgang abgebrochen; Schreibprozess beendet. "), out.error)
        self.assertEqual(out.progress, [(5, "Formatting USB drive...")])
        self.assertEqual(out.diskutil("mountDisk"), [])


if __name__ == "__main__":
    unittest.main()
