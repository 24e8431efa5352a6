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
        self.assertEqual(headers, ["/dev/disk4 (external, physical):", "/dev/disk5 (external, physical):"])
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
        r = simlib.run("diskutil info disk4s1; diskutil info disk4")
        for label in ("Device Identifier:", "Device Node:", "Whole:", "Part of Whole:", "Volume Name:",
                      "Mounted:", "Mount Point:", "Partition Type:", "File System Personality:", "Type (Bundle):",
                      "Name (User Visible):", "Protocol:", "SMART Status:", "Volume UUID:", "Disk Size:",
                      "Device Block Size:", "Volume Total Space:", "Volume Free Space:", "Read-Only Media:",
                      "Device Location:", "Removable Media:", "Solid State:", "Device / Media Name:",
                      "Content (IOContent):", "Virtual:"):
            self.assertIn("   " + label, r.stdout)
        self.assertIn("File System Personality:   MS-DOS FAT32", r.stdout)
        self.assertIn("Disk Size:                 67.1 MB (67108864 Bytes) (exactly 131072 512-Byte-Units)",
                      r.stdout)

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
