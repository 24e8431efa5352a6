"""repair_disk inside the simulated Mac: one root repair per slice, the result lines,
a failing target, a cancel between targets and a drive without slices."""
import unittest

from format_repair_support import PASSWORD, command, command_cancelled_at, simlib


def two_partition_drive():
    return {"id": "disk4", "media_name": "SanDisk Ultra", "size": "96MiB", "internal": False, "removable": True,
            "ejectable": True, "protocol": "USB", "scheme": "MBR",
            "partitions": [{"filesystem": "MS-DOS FAT32", "name": "ONE", "size": "48MiB", "mounted": True,
                            "files": {"a.txt": "first\n"}},
                           {"filesystem": "ExFAT", "name": "TWO", "size": "rest", "mounted": True,
                            "files": {"b.txt": "second\n"}}]}


ARGS = {"diskId": "disk4", "password": PASSWORD}
START = [(5, "Starting disk repair..."), (10, "Found 2 partition(s)"),
         (15, "Repairing disk4s1 (MS-DOS FAT32)..."), (50, "Repairing disk4s2 (ExFAT)...")]


@simlib.skip_unless_available
class RepairTest(unittest.TestCase):
    def test_every_slice_is_repaired_as_root_and_remounted(self):
        out = command(simlib.world(disks=[two_partition_drive()], password=PASSWORD), "repair_disk", ARGS)
        self.assertIsNone(out.error)
        self.assertEqual(out.reply, "Repair completed:\n✓ disk4s1: OK\n✓ disk4s2: OK")
        self.assertEqual(out.events[0], ("operation_start", 1))
        self.assertEqual(out.progress, START + [(100, "Repair complete!")])
        self.assertEqual(out.diskutil("repairVolume", uid=0),
                         [["repairVolume", "/dev/disk4s1"], ["repairVolume", "/dev/disk4s2"]])
        self.assertEqual(out.diskutil("mount", uid=simlib.USER_UID), [["mount", "/dev/disk4s1"], ["mount", "/dev/disk4s2"]])
        # The drive is unmounted before each target, so only the last remount stands.
        self.assertFalse(out.result.volume("disk4s1")["mounted"])
        self.assertTrue(out.result.volume("disk4s2")["mounted"])
        self.assertEqual(out.result.volume("disk4s2")["files"], {"b.txt": "second\n"})

    def test_a_failing_second_target_keeps_the_first_line_and_is_not_remounted(self):
        world = simlib.world(disks=[two_partition_drive()], password=PASSWORD, faults={"diskutil": {"repairVolume": {
            "disk": "disk4s2", "exit": 1, "stderr": "Error: -69845: File system verify or repair failed"}}})
        out = command(world, "repair_disk", ARGS)
        self.assertIsNone(out.reply)
        lines = out.error.split("\n")
        self.assertEqual(lines[:3], ["Repair failed:", "✓ disk4s1: OK",
                                     "✗ disk4s2: Vorgang fehlgeschlagen: Error: -69845: File system verify or repair failed"])
        self.assertEqual(out.progress, START + [(100, "Repair complete!")])
        self.assertEqual(out.diskutil("mount"), [["mount", "/dev/disk4s1"]])
        self.assertFalse(out.result.volume("disk4s2")["mounted"])

    def test_cancel_between_targets_stops_before_the_next_one(self):
        # The remount of the first target lasts; the cancel arrives while it runs.
        world = simlib.world(disks=[two_partition_drive()], password=PASSWORD,
                             faults={"diskutil": {"mount": {"disk": "disk4s1", "delay": 3}}})
        out = command_cancelled_at(world, "repair_disk", ARGS, ["mount", "/dev/disk4s1"])
        self.assertEqual(out.error, "Reparatur abgebrochen")
        self.assertEqual(out.progress, START)  # no 100 %
        self.assertEqual(out.diskutil("repairVolume"), [["repairVolume", "/dev/disk4s1"]])

    def test_a_drive_without_slices_gets_the_disk_repair(self):
        bare = {"id": "disk4", "media_name": "Blank", "size": "32MiB", "internal": False, "removable": True,
                "protocol": "USB", "scheme": "GPT", "partitions": []}
        out = command(simlib.world(disks=[bare], password=PASSWORD), "repair_disk", ARGS)
        self.assertEqual(out.reply, "Repair completed:\n✓ disk4: OK")
        self.assertEqual(out.progress, [(5, "Starting disk repair..."), (10, "Found 0 partition(s)"),
                                        (15, "Repairing disk4 (Unknown)..."), (100, "Repair complete!")])
        self.assertEqual(out.diskutil("repairDisk", uid=0), [["repairDisk", "/dev/disk4"]])

    def test_wrong_password_is_the_failed_target_line(self):
        out = command(simlib.world(disks=[two_partition_drive()], password=PASSWORD), "repair_disk",
                      dict(ARGS, password="wrong"))
        self.assertEqual(out.error, "Repair failed:\n✗ disk4s1: "
                                    "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.")
        self.assertEqual(out.diskutil("repairVolume"), [])


if __name__ == "__main__":
    unittest.main()
