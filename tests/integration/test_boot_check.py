"""check_bootable inside the simulated Mac, through the harness: fixture drives made
byte by byte (boot_fixtures.py), sticks partitioned by the simulated diskutil, and
the failures."""
import json
import os
import pathlib
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
sys.path.insert(0, str(HERE))
import boot_fixtures  # noqa: E402
import simlib  # noqa: E402

HARNESS = (os.path.join(os.environ["QUELMOR_BIN_DIR"], "quelmor-harness") if "QUELMOR_BIN_DIR" in os.environ
           else str(simlib.HARNESS))
DRIVER = (HERE / "harness_driver.py").read_text()
PW = "boot-pw"


def fixture_disk(ident, image):
    """A stick whose whole content is the image (no table of the simulation's own)."""
    return {"id": ident, "media_name": "Boot Fixture", "size": "1MiB", "scheme": "none", "removable": True,
            "filesystem": None, "name": "", "mounted": False, "image_file": str(image)}


def expected_record(name):
    mbr, gpt, efi, boot, iso, eltorito, boot_type = boot_fixtures.BUILT_WITH[name]
    return {"boot_type": boot_type, "bootable": bool(gpt or boot or eltorito or efi),
            "has_bootable_flag": bool(boot), "has_efi": bool(efi), "has_el_torito": bool(eltorito),
            "has_gpt": bool(gpt), "has_mbr": bool(mbr), "is_iso": bool(iso)}


def check(disk, password=PW):
    return {"cmd": "check_bootable", "args": {"diskId": disk, "password": password}}


@simlib.skip_unless_available
class BootCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = boot_fixtures.fixture_folder("quelmor-boot-", boot_fixtures.BUILT_WITH, boot_fixtures.write_image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def replies(self, disks, steps, password=PW):
        world = simlib.world(disks=disks, password=password)
        plan = {"password": password, "steps": steps}
        r = simlib.python(DRIVER, world, HARNESS, json.dumps(plan))
        self.assertEqual(r.returncode, 0, r)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        self.assertFalse([line for line in lines if "event" in line], "the boot check announces nothing")
        return [line for line in lines if line.get("cmd") == "check_bootable"], r

    def test_fixture_drives_give_their_records(self):
        names = list(boot_fixtures.BUILT_WITH)
        disks = [fixture_disk("disk%d" % (4 + i), self.dir / (name + ".img")) for i, name in enumerate(names)]
        replies, _ = self.replies(disks, [check(d["id"]) for d in disks])
        self.assertEqual(len(replies), len(names))
        for name, reply in zip(names, replies):
            with self.subTest(name):
                self.assertEqual(reply.get("reply"), expected_record(name), reply)

    def test_sticks_partitioned_by_diskutil(self):
        # Tables written by the partitioning tools, not by our fixture builder.
        mbr_stick = simlib.usb_stick("disk4", size="64MiB", filesystem="MS-DOS FAT32", mounted=True)
        gpt_stick = {"id": "disk5", "media_name": "GPT Stick", "size": "64MiB", "removable": True, "scheme": "GPT",
                     "partitions": [{"type": "EFI", "filesystem": "MS-DOS FAT16", "name": "EFI", "size": "16MiB"},
                                    {"filesystem": "MS-DOS FAT32", "name": "DATA", "size": "rest"}]}
        replies, _ = self.replies([mbr_stick, gpt_stick], [check("disk4"), check("disk5")])
        mbr, gpt = (r["reply"] for r in replies)
        self.assertEqual((mbr["has_mbr"], mbr["has_gpt"], mbr["is_iso"]), (True, False, False))
        self.assertEqual((gpt["boot_type"], gpt["has_gpt"], gpt["has_efi"], gpt["bootable"]),
                         ("UEFI (GPT)", True, True, True))

    def test_failures_and_the_registration_ends_with_each_reply(self):
        disk = fixture_disk("disk4", self.dir / "mbr_boot.img")
        replies, r = self.replies([disk], [check("disk4", password="not-the-password"), check("disk4s1"),
                                           check("disk4")])
        wrong, partition, ok = replies
        self.assertTrue(wrong["error"].startswith("Bootcheck failed: "), wrong)
        self.assertGreater(len(wrong["error"]), len("Bootcheck failed: "), "sudo's own message follows")
        self.assertNotIn("not-the-password", r.stdout + r.stderr)
        self.assertEqual(partition, {"cmd": "check_bootable", "error": "Invalid disk identifier"})
        self.assertEqual(ok["reply"]["boot_type"], "Legacy (MBR)")

    def test_an_unreadable_drive_reports_the_probe_error(self):
        # A drive that is not there (pulled out): the probe cannot open it.
        replies, _ = self.replies([], [check("disk9")])
        (reply,) = replies
        self.assertTrue(reply["error"].startswith("Bootcheck failed: [Errno 2] No such file or directory"), reply)


if __name__ == "__main__":
    unittest.main()
