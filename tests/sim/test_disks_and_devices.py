"""Listings and raw devices: what the application may see and touch, and how."""
import json
import unittest

import _path  # noqa: F401
import simlib

PW = simlib.DEMO_PASSWORD


@simlib.skip_unless_available
class Listings(unittest.TestCase):
    def test_external_physical_lists_external_drives_only(self):
        r = simlib.run(["diskutil", "list", "external", "physical"])
        self.assertEqual(r.returncode, 0, r)
        headers = [ln for ln in r.stdout.splitlines() if ln.startswith("/dev/disk")]
        self.assertEqual(headers, ["/dev/disk4 (external, physical):", "/dev/disk5 (external, physical):",
                                   "/dev/disk7 (external, physical):"])
        self.assertNotIn("disk0", r.stdout)
        self.assertNotIn("disk2", r.stdout)
        self.assertIn("disk4s1", r.stdout)

    def test_internal_physical_holds_the_fixed_disk_and_the_card_reader(self):
        r = simlib.run("diskutil list internal physical; diskutil info -plist disk2 | grep -A1 RemovableMedia")
        headers = [ln for ln in r.stdout.splitlines() if ln.startswith("/dev/disk")]
        self.assertEqual(headers, ["/dev/disk0 (internal, physical):", "/dev/disk2 (internal, physical):"])
        self.assertIn("<true/>", r.stdout.split("RemovableMedia")[1])

    def test_unknown_disk_fails_like_macos(self):
        r = simlib.run("diskutil info disk9; echo rc=$?; diskutil list disk9; echo rc=$?; diskutil info -plist disk9")
        self.assertEqual(r.stdout.splitlines(), ["rc=1", "rc=1"])
        self.assertEqual(r.stderr.count("Could not find disk: disk9"), 3)

    def test_info_text_labels(self):
        r = simlib.run("diskutil info disk4s1; echo @@; diskutil info disk4; echo @@; diskutil info disk5s2")
        stick_volume, stick, store = r.stdout.split("@@\n")
        labels = {ln.split(":", 1)[0].strip() for ln in r.stdout.splitlines() if ":" in ln}
        # every label the forensic disk section reads
        for label in ("Whole", "Mounted", "Virtual", "Protocol", "Bootable", "Disk Size", "Boot Disk", "Media Type",
                      "Device Node", "Volume Name", "Mount Point", "Solid State", "Volume UUID", "SMART Status",
                      "Part of Whole", "Type (Bundle)", "Partition Type", "Read-Only Media", "Device Location",
                      "Removable Media", "Read-Only Volume", "Device Identifier", "Device Block Size",
                      "Volume Free Space", "Volume Used Space", "Volume Total Space", "Device / Media Name",
                      "Content (IOContent)", "Name (User Visible)", "OS Can Be Installed", "Allocation Block Size",
                      "Disk / Partition UUID", "File System Personality", "APFS Container"):
            self.assertIn(label, labels)
        self.assertIn("   File System Personality:   MS-DOS FAT32\n", stick_volume)
        self.assertIn("   Disk Size:                 67.1 MB (67108864 Bytes) (exactly 131072 512-Byte-Units)\n",
                      stick)
        self.assertIn("   Removable Media:           Removable\n", stick)
        self.assertIn("   SMART Status:              Not Supported\n", stick)
        for line in ("   Volume Name:               Not applicable (no file system)\n",
                     "   Partition Type:            Apple_APFS\n", "   APFS Container:            disk6\n",
                     "   Removable Media:           Fixed\n", "   SMART Status:              Verified\n",
                     "   Disk Size:                 201.3 MB (201326592 Bytes) (exactly 393216 512-Byte-Units)\n"):
            self.assertIn(line, store)

    def test_list_of_an_apfs_store_disk_goes_on_with_its_container(self):
        r = simlib.run("diskutil list disk5")
        lines = r.stdout.splitlines()
        rows = [ln for ln in lines if ln[:5].strip().rstrip(":").isdigit()]
        self.assertEqual([ln.split()[-1] for ln in rows], ["disk5", "disk5s1", "disk5s2", "disk5s3", "disk6", "disk6s1"])
        self.assertIn("/dev/disk6 (synthesized):", lines)
        self.assertIn("Physical Store disk5s2", r.stdout)
        self.assertIn("\u2068T7 Data\u2069", r.stdout)

    def test_apfs_list_of_a_container_marks_every_volume_but_the_last(self):
        w = simlib.world(disks=[{"id": "disk5", "size": "128MiB", "scheme": "GPT",
                                 "partitions": [{"type": "Apple_APFS", "size": "rest"}]}],
                         containers=[simlib.apfs_container("disk6", "disk5s1", [
                             {"name": "First", "mounted": True}, {"name": "Second", "filevault": True}])])
        r = simlib.run(["diskutil", "apfs", "list", "disk6"], w)
        lines = r.stdout.splitlines()
        starts = [i for i, ln in enumerate(lines) if ln.strip().startswith("+-> Volume ")]
        self.assertEqual([lines[i].split()[2] for i in starts], ["disk6s1", "disk6s2"])
        first, last = lines[starts[0] + 1:starts[1]], lines[starts[1] + 1:]
        labels = ("Name:", "FileVault:", "Mount Point:", "Capacity Consumed:")
        for label in labels:
            self.assertTrue([ln for ln in first if ln.strip().startswith("|") and label in ln], label)
            self.assertTrue([ln for ln in last if ln.strip().startswith(label)], label)
        self.assertIn("Name:                      Second (Case-insensitive)", r.stdout)
        self.assertIn("Mount Point:               /Volumes/First", r.stdout)
        for label in ("Capacity In Use By Volumes:", "Capacity Not Allocated:"):
            self.assertEqual(len([ln for ln in lines if ln.strip().startswith(label)]), 1, label)

    def test_list_filesystems_names_the_installed_third_party_personalities(self):
        demo = simlib.run(["diskutil", "listFilesystems"])
        self.assertIn("UFSD_NTFS", demo.stdout)
        self.assertIn("UFSD_EXTFS", demo.stdout)
        bare = simlib.run(["diskutil", "listFilesystems"], simlib.world(disks=[simlib.usb_stick()]))
        self.assertIn("MS-DOS FAT32", bare.stdout)
        self.assertNotIn("UFSD", bare.stdout)


CHECK = r"""
import json, os, struct, sys
out = {}
try:
    os.open("/dev/rdisk4", os.O_WRONLY)
    out["user_write"] = "opened"
except OSError as e:
    out["user_write"] = e.strerror
try:
    os.open("/dev/rdisk4", os.O_RDONLY)
    out["user_read"] = "opened"
except OSError as e:
    out["user_read"] = e.strerror
st = os.stat("/dev/rdisk4")
out["owner"] = [st.st_uid, oct(st.st_mode & 0o777)]
print(json.dumps(out))
"""

ROOT_PART = r"""
import json, os, struct
with open("/dev/rdisk4", "rb") as f:
    mbr = f.read(512)
    start = struct.unpack_from("<I", mbr, 446 + 8)[0]
    sectors = struct.unpack_from("<I", mbr, 446 + 12)[0]
    f.seek(start * 512)
    at_offset = f.read(4096)
with open("/dev/rdisk4s1", "rb") as f:
    part = f.read(4096)
    f.seek(0, 2)
    size = f.tell()
print(json.dumps({"same": part == at_offset, "fat32": part[0x52:0x5a].decode("latin-1"),
                  "start": start, "size": size, "table_size": sectors * 512}))
"""


@simlib.skip_unless_available
class RawDevices(unittest.TestCase):
    def test_user_cannot_open_raw_devices(self):
        r = simlib.python(CHECK)
        out = json.loads(r.stdout)
        self.assertEqual(out["user_write"], "Permission denied")
        self.assertEqual(out["user_read"], "Permission denied")
        self.assertEqual(out["owner"], [0, "0o640"])

    def test_root_through_sudo_can_write_raw_devices(self):
        script = ("printf '%s\\n' {pw} | /usr/bin/sudo -k -S -p '' /bin/sh -c "
                  "'printf QUELMOR-RAW | dd of=/dev/rdisk4 bs=512 seek=100 conv=notrunc,fsync 2>/dev/null "
                  "&& dd if=/dev/rdisk4 bs=512 skip=100 count=1 2>/dev/null | head -c 11'").format(pw=PW)
        r = simlib.run(script)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, "QUELMOR-RAW")
        self.assertTrue(r.disk("disk4")["image_modified"])
        self.assertFalse(r.disk("disk0")["image_modified"])

    def test_partition_device_reads_the_bytes_at_the_tables_offset(self):
        r = simlib.run(["/.qsim/python3", "-I", "-c", ROOT_PART], root=True)
        self.assertEqual(r.returncode, 0, r)
        out = json.loads(r.stdout)
        self.assertTrue(out["same"])
        self.assertEqual(out["fat32"], "FAT32   ")
        self.assertEqual(out["start"], 2048)
        self.assertEqual(out["size"], out["table_size"])
        part = r.volume("disk4s1")
        self.assertEqual(part["offset"], 2048 * 512)
        self.assertEqual(part["size"], out["size"])


if __name__ == "__main__":
    unittest.main()
