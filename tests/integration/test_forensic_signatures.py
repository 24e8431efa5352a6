"""forensic_analysis's file-system signatures and Linux file-system details inside the
simulated Mac: golden reports of fixture drives (ext images from mke2fs, crafted
LUKS, XFS, Btrfs and ISO 9660 headers), the ext name correction under the third-party
ext driver, and what runs as root (the call log's sudo entries).

Golden reports: forensic_reports/signatures_*.json (QUELMOR_REGENERATE_GOLDEN=1)."""
import json
import os
import re
import shlex
import shutil
import struct
import tempfile
import unittest
import uuid as uuidlib

import volume_fixtures as vf
from harness_support import simlib
from test_forensic_analysis import EXT_DRIVER, PW, TOOLS, ForensicCase, analysis, disk, part, uuid

MIB = vf.MIB
FIXED_PYTHONS = {"/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"}
HOSTILE = "disk10x\"'\\{DEVICE}"


def root_lines(r):
    """The shell lines that sudo ran as root, in order."""
    return [c["args"][-1] for c in r.calls("sudo") if c.get("result") == "run"]


def image_disk(ident, image, size, scheme="none", **volume):
    """A stick whose whole disk (scheme none) holds an image that diskutil knows nothing of."""
    entity = dict({"filesystem": None, "name": "", "mounted": False, "image_file": image}, **volume)
    d = {"id": ident, "media_name": "Fixture " + ident, "size": size, "scheme": scheme, "removable": True}
    d.update(entity)
    return d


def image_part(image, size):
    return {"filesystem": None, "name": "", "mounted": False, "image_file": image, "size": size}


def signatures(report):
    return report.get("filesystem_signatures", {}).get("detected_filesystems")


def linux(report):
    return report.get("linux_filesystem_details", {}).get("filesystems", [])


# The Btrfs image's UUID as the golden reports give it.
BTRFS_UUID = "889fdabe-f60d-4699-9238-2a32d699bbfe"


@simlib.skip_unless_available
class SignatureCase(ForensicCase):
    @classmethod
    def setUpClass(cls):
        if vf.missing_tools():
            raise unittest.SkipTest("missing tools: %s" % " ".join(vf.missing_tools()))
        cls.dir = tempfile.mkdtemp(prefix="quelmor-signatures-")
        os.chmod(cls.dir, 0o755)
        images = {
            "iso_label": [(32768, vf.iso_descriptor(b"LABEL", 1000))],
            "iso_blank": [(32768, vf.iso_descriptor(b"", 0))],
            "luks": [(0, vf.luks_header())],
            "xfs": [(0, vf.xfs_superblock())],
        }
        for name, parts in images.items():
            vf.write_image(cls.image(name), 4 * MIB, parts)
        cls.btrfs_uuid = str(uuidlib.uuid4())
        vf.make_btrfs(cls.image("btrfs"), cls.btrfs_uuid)
        vf.make_ext_variant(cls.image("ext4"), "mkfs.ext4", label="WHOLE", uuid="12345678-9abc-def0-1234-56789abcdef0")
        # Crafted ext geometry: a log block size of all ones, and 2^40 blocks (64-bit counts).
        for name, patches in (("ext_block_size_all_ones", [(0x18, struct.pack("<I", 0xFFFFFFFF))]),
                              ("ext_2_40_blocks", [(0x04, struct.pack("<I", 0)), (0x0C, struct.pack("<I", 0)),
                                                   (0x150, struct.pack("<I", 1 << 8))])):
            vf.make_ext_variant(cls.image(name), "mkfs.ext4", ["-O", "64bit"], label="CRAFTED")
            for offset, data in patches:
                vf.patch(cls.image(name), 1024 + offset, data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def image(cls, name):
        return os.path.join(cls.dir, name + ".img")

    def assert_root_pythons_are_fixed_and_isolated(self, r):
        for line in root_lines(r):
            words = shlex.split(line)
            if any(os.path.basename(w).startswith("python") for w in words):
                self.assertIn(words[0], FIXED_PYTHONS, line[:200])
                self.assertEqual(words[1:3], ["-I", "-c"], line[:200])
            self.assertNotIn("rm -f", line)
            self.assertNotIn("quelmor_fs_", line)


class ExtDriver(SignatureCase):
    """The third-party ext driver serves the ext slices: its personality and names."""

    def test_driver_names_become_the_probed_versions(self):
        one = disk("disk4", [part("ext4", "STICK4", uuid_n=41)], scheme="MBR")
        two = disk("disk5", [part("ext2", "TWO", "24MiB", 51),
                             part("ext3", "THREE", uuid_n=52)], scheme="MBR")
        whole = image_disk("disk6", self.image("ext4"), "16MiB", filesystem="ext4", name="WHOLE", uuid=uuid(600))
        world = simlib.world(disks=[one, two, whole], password=PW, personalities=EXT_DRIVER, tools=TOOLS)
        replies, r = self.run_analyses(world, [analysis(d) for d in ("disk4", "disk5", "disk6")])
        one_report, two_report, whole_report = self.reports(replies)
        self.check_golden("signatures_ext_driver", [one_report, two_report, whole_report])

        # One ext4 slice: the slice and the disk (which copied its names) say ext4.
        for obj in (one_report["partitions"][0], one_report["disk_info"]):
            self.assertEqual((obj["filesystem"], obj["filesystem_name"]), ("ext4", "extFS 4"))
        # The driver's personality named the slice, so it was not probed for signatures.
        self.assertEqual(signatures(one_report), ["ext4 (disk4s1)"])
        self.assertEqual([(e["partition"], e["filesystem"]) for e in linux(one_report)], [("disk4s1", "ext4")])
        self.assertIn("Linux filesystem superblock (read-only)", one_report["analysis_quality"]["sources"])

        # Two versions: each slice its own; the disk names none of them.
        self.assertEqual([(p["filesystem"], p["filesystem_name"]) for p in two_report["partitions"]],
                         [("ext2", "extFS 2"), ("ext3", "extFS 3")])
        self.assertEqual((two_report["disk_info"]["filesystem"], two_report["disk_info"]["filesystem_name"]),
                         ("ext", "extFS"))
        self.assertEqual(signatures(two_report), ["ext2 (disk5s1)", "ext3 (disk5s2)"])

        # ext4 on the whole disk: the bare signature, and the disk's own version.
        self.assertEqual(signatures(whole_report), ["ext4"])
        self.assertEqual(whole_report["disk_info"]["filesystem"], "ext4")
        (entry,) = linux(whole_report)
        self.assertEqual((entry["partition"], entry["label"], entry["uuid"]),
                         ("disk6", "WHOLE", "12345678-9abc-def0-1234-56789abcdef0"))
        self.assertEqual((entry["last_written_at"], entry["state"]), ("2024-01-31T12:00:00Z", "clean"))

        probed = [line for line in root_lines(r) if "fs_signature_probe" in line or "File-system signature" in line]
        self.assertFalse([line for line in probed if "/dev/rdisk4s1" in line], "a named slice is not probed")
        self.assert_root_pythons_are_fixed_and_isolated(r)

    def test_without_an_interpreter_the_names_become_plain(self):
        stick = disk("disk4", [part("ext4", "STICK4", uuid_n=41)], scheme="MBR")
        iso = image_disk("disk5", self.image("iso_label"), "4MiB")
        world = simlib.world(disks=[stick, iso], password=PW, personalities=EXT_DRIVER,
                             tools=dict(TOOLS, python3=[]))
        replies, r = self.run_analyses(world, [analysis("disk4"), analysis("disk5")])
        stick_report, iso_report = self.reports(replies)
        self.check_golden("signatures_no_python", [stick_report, iso_report])
        for obj in (stick_report["partitions"][0], stick_report["disk_info"]):
            self.assertEqual((obj["filesystem"], obj["filesystem_name"]), ("ext", "extFS"))
        self.assertNotIn("linux_filesystem_details", stick_report)
        self.assertNotIn("Linux filesystem superblock (read-only)", stick_report["analysis_quality"]["sources"])
        self.assertEqual(signatures(stick_report), ["ext (disk4s1)"])
        # Neither the signature probe nor the size command ran: the ISO has no size.
        self.assertEqual(signatures(iso_report), ["ISO 9660 'LABEL'"])
        self.assertFalse([line for line in root_lines(r) if "python" in line])


class CraftedSuperblocks(SignatureCase):
    SIZE_KEYS = {"block_size_bytes", "total_bytes", "free_bytes", "used_bytes", "used_percent"}

    def test_crafted_ext_geometry_keeps_the_section_and_little_memory(self):
        sticks = [image_disk("disk4", self.image("ext_block_size_all_ones"), "16MiB"),
                  image_disk("disk5", self.image("ext_2_40_blocks"), "16MiB")]
        world = simlib.world(disks=sticks, password=PW, tools=TOOLS)
        # The largest peak of the whole process tree, the root probes included.
        replies, r = self.run_analyses(world, [analysis("disk4"), analysis("disk5")],
                                       before="/usr/bin/time -f PEAK_KIB:%M ")
        all_ones, huge = self.reports(replies)
        peaks = re.findall(r"^PEAK_KIB:(\d+)$", r.stderr, re.M)
        self.assertEqual(len(peaks), 1, r.stderr[-2000:])
        self.assertLess(int(peaks[0]) * 1024, 100 * MIB)

        for report in (all_ones, huge):
            self.assertEqual(signatures(report), ["ext4"])
            (entry,) = linux(report)
            self.assertEqual((entry["filesystem"], entry["partition"], entry["label"]),
                             ("ext4", report["disk_info"]["device_id"], "CRAFTED"))
        # No block size the format allows: what rests on it is left out, the rest stands.
        (entry,) = linux(all_ones)
        self.assertFalse(self.SIZE_KEYS & set(entry), entry)
        self.assertEqual((entry["state"], entry["features"][:2]), ("clean", ["journal", "directory-index"]))
        (entry,) = linux(huge)
        self.assertEqual((entry["total_bytes"], entry["used_bytes"], entry["free_bytes"], entry["used_percent"]),
                         ((1 << 40) * entry["block_size_bytes"], (1 << 40) * entry["block_size_bytes"], 0, 100.0))


class Signatures(SignatureCase):
    """No third-party drivers: ext slices are unnamed and found by their signatures."""

    def test_reports(self):
        ext = disk("disk4", [part("ext2", "CSUM", "24MiB", 41, mkfs_options=["-O", "metadata_csum"]),
                             part("ext4", "FOUR", uuid_n=42)], scheme="MBR")
        no_personality = {"File System Personality": None}
        fat = disk("disk5", [part(name="ESP", size="40MiB", uuid_n=51,
                                  info_overrides=dict(no_personality, **{"Partition Type": "0xEF"})),
                             part(name="PLAIN", size="40MiB", uuid_n=52, info_overrides=no_personality),
                             part(name="NAMED", uuid_n=53)], scheme="MBR", size="160MiB")
        iso = image_disk("disk6", self.image("iso_label"), "4MiB")
        iso_blank = image_disk("disk7", self.image("iso_blank"), "4MiB")
        btrfs = image_disk("disk8", self.image("btrfs"), "129MiB")
        headers = disk("disk9", [image_part(self.image("luks"), "4MiB"), image_part(self.image("xfs"), "4MiB")],
                       scheme="MBR", size="16MiB")
        unformatted = disk("disk11", [{"filesystem": None}], scheme="MBR")
        apfs = disk("disk12", [part("MS-DOS FAT16", "EFI", "16MiB", 121, type="EFI"), {"type": "Apple_APFS"}])
        container = simlib.apfs_container("disk13", "disk12s2", [{"name": "Data", "mounted": False}])
        container["uuid"] = "00000000-0000-4000-8000-000000001301"
        world = simlib.world(disks=[ext, fat, iso, iso_blank, btrfs, headers, unformatted, apfs],
                             containers=[container], password=PW, tools=TOOLS)
        ids = ["disk4", "disk5", "disk6", "disk7", "disk8", "disk9", "disk11", "disk12"]
        # The user's temporary folder stays empty: no probe file is written for root.
        before = 'T=$(mktemp -d) && export TMPDIR="$T" && '
        after = '; echo "TMPDIR_LEFT:$(ls -A "$T" | wc -l)"; rmdir "$T"'
        replies, r = self.run_analyses(world, [analysis(d) for d in ids], before=before, after=after)
        reports = self.reports(replies)
        # The Btrfs UUID is fresh on every run; the golden report names it as this one.
        reports = json.loads(json.dumps(reports).replace(self.btrfs_uuid, BTRFS_UUID))
        self.check_golden("signatures_fixtures", reports)
        by_id = dict(zip(ids, reports))
        self.assertIn("TMPDIR_LEFT:0\n", r.stdout)

        # metadata_csum is outside the signature probe's ext4 bits; the Linux probe's
        # version wins. A finding that already names the probed version stays.
        self.assertEqual(signatures(by_id["disk4"]), ["ext4 (disk4s1)", "ext4 (disk4s2)"])
        self.assertEqual([(e["partition"], e["filesystem"]) for e in linux(by_id["disk4"])],
                         [("disk4s1", "ext4"), ("disk4s2", "ext4")])
        self.assertEqual(linux(by_id["disk4"])[0]["features"], ["directory-index", "metadata-checksums"])

        # FAT: an EFI-typed slice without personality, a plain one, a named one (not probed).
        self.assertEqual(signatures(by_id["disk5"]), ["FAT32 (disk5s3)", "EFI (FAT32) (disk5s1)", "FAT32 (disk5s2)"])
        self.assertEqual(by_id["disk5"]["partitions"][2].get("filesystem"), "MS-DOS FAT32")
        self.assertNotIn("linux_filesystem_details", by_id["disk5"])

        self.assertEqual(signatures(by_id["disk6"]), ["ISO 9660 'LABEL' (1.95 MB)"])
        self.assertEqual(signatures(by_id["disk7"]), ["ISO 9660"])

        self.assertEqual(signatures(by_id["disk8"]), ["Btrfs"])
        (btrfs_entry,) = linux(by_id["disk8"])
        self.assertEqual((btrfs_entry["filesystem"], btrfs_entry["partition"], btrfs_entry["label"]),
                         ("Btrfs", "disk8", "ignored"))

        self.assertEqual(signatures(by_id["disk9"]), ["XFS (disk9s2)"])
        self.assertEqual([(e["partition"], e["filesystem"]) for e in linux(by_id["disk9"])],
                         [("disk9s1", "LUKS encrypted container"), ("disk9s2", "XFS")])

        # An unformatted slice: nothing found, no section, no Linux source.
        nothing = by_id["disk11"]
        self.assertNotIn("filesystem_signatures", nothing)
        self.assertNotIn("linux_filesystem_details", nothing)
        self.assertEqual(nothing["analysis_quality"]["sources"], ["diskutil", "raw disk header"])

        # A slice named by its personality is not probed; one without is.
        lines = root_lines(r)
        probes = [line for line in lines if "File-system signature probe" in line]
        self.assertFalse([line for line in probes if '"/dev/rdisk5s3"' in line])
        self.assertEqual(len([line for line in probes if '"/dev/rdisk5s2"' in line]), 1)
        # The synthesized container of the listing is probed too.
        self.assertTrue([line for line in lines if '"/dev/rdisk13"' in line and "Linux file-system" in line])
        self.assert_root_pythons_are_fixed_and_isolated(r)

    def test_a_partition_name_cannot_send_the_probes_to_another_disk(self):
        # diskutil lists the name as it is: its line feeds end a line with "disk2".
        other = disk("disk2", [part("ext4", "OTHER", uuid_n=21)], scheme="MBR")
        named = disk("disk4", [part("Journaled HFS+", "x\n disk2\ny", uuid_n=41)])
        # A synthesized disk's listing names its physical store, which is probed with it.
        store = disk("disk5", [{"type": "Apple_APFS"}])
        container = simlib.apfs_container("disk6", "disk5s1", [{"name": "x\n disk2\ny", "mounted": True}])
        world = simlib.world(disks=[other, named, store], containers=[container], password=PW, tools=TOOLS)
        replies, r = self.run_analyses(world, [analysis("disk4"), analysis("disk6")])
        report, synthesized = self.reports(replies)
        self.assertIn(" disk2\n", report["partition_layout"])
        self.assertEqual(signatures(report), ["HFS+ (disk4s1)"])
        self.assertNotIn("linux_filesystem_details", report)
        self.assertIn(" disk2\n", synthesized["partition_layout"])
        self.assertNotIn("linux_filesystem_details", synthesized)
        self.assertFalse([line for line in root_lines(r) if "rdisk2" in line])
        self.assertTrue([line for line in root_lines(r) if '"/dev/rdisk5s1"' in line])

    def test_a_hostile_listing_word_never_reaches_a_root_probe(self):
        stick = simlib.usb_stick("disk10", mounted=False)
        listing = ("/dev/disk10 (external, physical):\n"
                   "   0:     FDisk_partition_scheme                        *67.1 MB    disk10\n"
                   "   1:                 DOS_FAT_32 STICK                   66.1 MB    disk10s1\n"
                   "   1:                 DOS_FAT_32 STICK                   66.1 MB    disk10s1\n"
                   "   7:                      Linux                         1.0 MB    %s\n"
                   "   8:                      Linux                         1.0 MB    disk10n\0z\n" % HOSTILE)
        world = simlib.world(disks=[stick], password=PW, tools=TOOLS,
                             faults={"diskutil": {"list": {"stdout": listing, "disk": "disk10"}}})
        replies, r = self.run_analyses(world, [analysis("disk10")])
        (report,) = self.reports(replies)
        # The slice listed twice gives its finding once; the hostile word finds nothing.
        self.assertEqual(signatures(report), ["FAT32 (disk10s1)"])
        self.assertNotIn("linux_filesystem_details", report)

        # Neither is a slice of the disk: no root line names them, not even escaped.
        for line in root_lines(r):
            self.assertNotIn("disk10x", line, line[:300])
            self.assertNotIn("disk10n", line, line[:300])
        self.assert_root_pythons_are_fixed_and_isolated(r)


if __name__ == "__main__":
    unittest.main()
