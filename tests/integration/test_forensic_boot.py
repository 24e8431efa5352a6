"""forensic_analysis inside the simulated Mac: the boot structures, partition tables,
sector checksums and special structures of fixture drives (forensic_boot_fixtures.py:
tables by sfdisk, ISO images by xorriso, odd cases written byte by byte), as golden
reports (forensic_reports/boot_*.json; QUELMOR_REGENERATE_GOLDEN=1 rewrites them)."""
import hashlib
import pathlib
import shlex
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import boot_fixtures  # noqa: E402
import forensic_boot_fixtures as fixtures  # noqa: E402
from test_forensic_analysis import PW, ForensicCase, analysis, disk, efi, part, simlib, uuid  # noqa: E402

ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
PROTECTIVE_ENTRY = {"number": 1, "bootable": False, "type_hex": "EE", "type_name": "GPT Protective MBR"}
EMPTY_MD5 = hashlib.md5(b"").hexdigest()
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
# Shell words that run no program of their own.
SHELL_BUILTINS = {"true"}


def fixture_disk(ident, image, **keys):
    """A drive whose whole content is the image (no table of the simulation's own)."""
    d = {"id": ident, "media_name": "Boot Fixture " + ident, "size": "4MiB", "scheme": "none", "removable": True,
         "filesystem": None, "name": "", "mounted": False, "image_file": str(image)}
    d.update(keys)
    return d


def programs_of(command_line):
    """The first word of every command of a shell line (after "|", ";", "&&", "||")."""
    lexer = shlex.shlex(command_line, posix=True, punctuation_chars=True)
    programs, expect_program = [], True
    for token in lexer:
        if token in ("|", ";", "&&", "||"):
            expect_program = True
        elif expect_program:
            programs.append(token)
            expect_program = False
    return programs


@simlib.skip_unless_available
class BootStructures(ForensicCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = boot_fixtures.fixture_folder("quelmor-forensic-boot-", fixtures.IMAGES, fixtures.write_image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_fixture_drives(self):
        names = list(fixtures.IMAGES)
        disks = [fixture_disk("disk%d" % (4 + i), self.dir / (name + ".img")) for i, name in enumerate(names)]
        # A drive whose first 128 KiB cannot be read (a fault drive).
        disks.append(fixture_disk("disk%d" % (4 + len(names)), self.dir / "sfdisk_gpt.img",
                                  unreadable=[[0, "128KiB"]]))
        names.append("unreadable")
        world = simlib.world(disks=disks, password=PW)
        replies, r = self.run_analyses(world, [analysis(d["id"]) for d in disks])
        reports = self.reports(replies)
        self.check_golden("boot_fixture_drives", reports)
        by_name = dict(zip(names, reports))

        blank = by_name["blank"]
        self.assertEqual(blank["boot_info"], {"has_mbr_signature": False, "mbr_partitions": "none",
                                              "has_gpt": False, "is_iso9660": False})
        self.assertEqual(blank["mbr_analysis"], {"mbr_signature": "0000", "valid_mbr": False, "partition_entries": []})
        self.assertNotIn("gpt_analysis", blank)
        self.assertEqual(blank["sector_checksums"], {"mbr_md5": hashlib.md5(bytes(512)).hexdigest(),
                                                     "mbr_sha256": hashlib.sha256(bytes(512)).hexdigest()})

        gpt = by_name["sfdisk_gpt"]
        self.assertEqual(gpt["mbr_analysis"]["partition_entries"], [PROTECTIVE_ENTRY])
        self.assertEqual(gpt["boot_info"]["mbr_partitions"], "1:type=0xee,boot=N")
        self.assertEqual((gpt["gpt_analysis"]["gpt_revision"], gpt["gpt_analysis"]["header_size_hex"]),
                         ("00000100", "5c000000"))
        self.assertEqual(gpt["boot_info"]["gpt_disk_guid"], fixtures.DISK_GUID.upper())
        self.assertTrue(gpt["boot_info"]["has_efi"])
        self.assertEqual(gpt["boot_info"]["gpt_partitions"].split(";"),
                         ["1:EFI System Partition:" + ESP,
                          "2:Microsoft reserved partition:" + fixtures.MS_RESERVED,
                          "3:Data  one  two:" + fixtures.BASIC_DATA,
                          "4:-:" + fixtures.LINUX_DATA])

        mbr = by_name["sfdisk_mbr"]
        self.assertEqual(mbr["mbr_analysis"]["partition_entries"],
                         [{"number": 2, "bootable": True, "type_hex": "0C", "type_name": "FAT32"}])
        self.assertEqual(mbr["boot_info"]["mbr_partitions"], "2:type=0xc,boot=Y")
        self.assertEqual(by_name["mbr_odd"]["mbr_analysis"]["partition_entries"],
                         [{"number": 1, "bootable": False, "type_hex": "9F", "type_name": "Unknown"}])

        for name in ("gpt_table_beyond_64k", "gpt_entry_size_0", "gpt_entry_size_1025"):
            with self.subTest(name):
                info = by_name[name]["boot_info"]
                self.assertEqual((info["has_gpt"], info["has_efi"], info["gpt_partitions"]), (True, False, "none"))

        for name, label, el_torito in [("iso_plain", "QUELMOR ISO", False), ("iso_eltorito", "QUELMOR BOOT", True),
                                       ("hybrid_iso", "FIXTURE", True)]:
            with self.subTest(name):
                info = by_name[name]["boot_info"]
                self.assertEqual((info["is_iso9660"], info["iso_volume_label"], info["has_el_torito_boot"]),
                                 (True, label, el_torito))

        unreadable = by_name["unreadable"]
        self.assertEqual(unreadable["boot_info"], {})
        for key in ("raw_header_hex", "mbr_analysis", "gpt_analysis"):
            self.assertNotIn(key, unreadable)
        self.assertEqual(unreadable["sector_checksums"], {"mbr_md5": EMPTY_MD5, "mbr_sha256": EMPTY_SHA256})

        for name, report in by_name.items():
            if name == "unreadable":
                continue
            with self.subTest(name):
                header = report["raw_header_hex"]
                self.assertEqual(header, header.strip())
                self.assertEqual(len(header.split("\n")), 8)
                self.assertTrue(header.startswith("00000000: "), header)
                self.assertRegex(report["sector_checksums"]["mbr_sha256"], "^[0-9a-f]{64}$")

        # Every root command line names its programs by absolute path.
        lines = [c["args"][-1] for c in r.calls("sudo") if c["args"][-3:-1] == ["/bin/sh", "-c"]]
        self.assertTrue(any("/usr/bin/shasum -a 256" in line for line in lines), lines)
        for line in set(lines):
            for program in programs_of(line):
                if program not in SHELL_BUILTINS:
                    self.assertTrue(program.startswith("/"), (program, line[:120]))

    def test_no_root_interpreter_leaves_boot_info_empty(self):
        # Python only where the user may replace it: root runs none of it.
        world = simlib.world(disks=[fixture_disk("disk4", self.dir / "sfdisk_gpt.img")], password=PW,
                             tools={"python3": ["/opt/homebrew/bin/python3"]}, homebrew_owned_by_user=True)
        replies, r = self.run_analyses(world, [analysis("disk4")])
        (report,) = self.reports(replies)
        self.assertEqual(report["boot_info"], {})
        self.assertEqual(report["gpt_analysis"]["gpt_revision"], "00000100", "the other sections stand")
        self.assertFalse([c for c in r.calls("sudo") if "python3" in c["args"][-1]])


@simlib.skip_unless_available
class SpecialStructures(ForensicCase):
    def test_special_partitions_and_recovery_folders(self):
        windows = disk("disk4", [efi(41), part(None, "", "16MiB", 42, type="Microsoft Reserved"),
                                 part("ExFAT", "WIN", uuid_n=43)])
        plain = disk("disk5", [part(name="PLAIN", uuid_n=51, mounted=True, files={"a.txt": "x"})], scheme="MBR")
        # A mount point holding " (" itself.
        folder = disk("disk6", [part(name="REC (1)", uuid_n=61, mounted=True,
                                     files={"RECOVERY": {"dir": True}})], scheme="MBR")
        plain_file = disk("disk7", [part(name="FILE", uuid_n=71, mounted=True, files={"RECOVERY": "not a folder"})],
                          scheme="MBR")
        # " on " and " (" inside the mount point, a folder in lower case.
        odd_name = disk("disk10", [part("ExFAT", "r on (x)", uuid_n=101, mounted=True,
                                        files={"recovery": {"dir": True}})], scheme="MBR")
        apfs = disk("disk8", [{"type": "Apple_APFS"}])
        container = simlib.apfs_container("disk9", "disk8s1", [{"name": "Data", "mounted": True,
                                                                "files": {"Recovery": {"dir": True}}}])
        container["uuid"] = uuid(901)
        world = simlib.world(disks=[windows, plain, folder, plain_file, apfs, odd_name], containers=[container],
                             password=PW)
        ids = ["disk4", "disk5", "disk6", "disk7", "disk8", "disk10"]
        replies, r = self.run_analyses(world, [analysis(d) for d in ids])
        reports = self.reports(replies)
        self.check_golden("boot_special_structures", reports)
        by_id = dict(zip(ids, reports))

        partitions = by_id["disk4"]["special_structures"]["special_partitions"]
        self.assertEqual([line.split()[0] for line in partitions], ["1:", "2:"], partitions)
        self.assertIn("EFI", partitions[0])
        self.assertIn("Microsoft Reserved", partitions[1])
        self.assertTrue(partitions[0].endswith("disk4s1") and partitions[1].endswith("disk4s2"), partitions)
        self.assertNotIn("has_windows_recovery", by_id["disk4"]["special_structures"])

        # No special partition and no recovery folder: no section; the folder on disk6
        # belongs to another disk.
        self.assertNotIn("special_structures", by_id["disk5"])
        self.assertEqual(by_id["disk6"]["special_structures"], {"has_windows_recovery": True})
        self.assertNotIn("special_structures", by_id["disk7"])
        # The container's volume (/dev/disk9s1) counts for the disk of its physical store.
        self.assertEqual(by_id["disk8"]["special_structures"], {"has_windows_recovery": True})
        self.assertEqual(by_id["disk10"]["special_structures"], {"has_windows_recovery": True})
        asked = [c["args"] for c in r.calls("diskutil") if c["args"][:2] == ["info", "-plist"]]
        self.assertIn(["info", "-plist", "disk9s1"], asked)
        self.assertEqual({c["uid"] for c in r.calls("diskutil") if c["args"][:2] == ["info", "-plist"]}, {501})
        self.assertEqual({c["uid"] for c in r.calls("mount")}, {501})


if __name__ == "__main__":
    unittest.main()
