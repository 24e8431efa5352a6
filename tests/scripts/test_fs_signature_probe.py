"""The file-system signature probe, run the way the backend runs it: its text with the
device filled in as a JSON string literal, through "python3 -I -c"."""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import volume_fixtures as vf  # noqa: E402
from script_loader import script_path

with open(script_path("fs_signature_probe.py"), encoding="utf-8") as f:
    TEXT = f.read()


def probe_text(device):
    return TEXT.replace("{DEVICE}", json.dumps(device))


def run_probe(device):
    return subprocess.run([sys.executable, "-I", "-c", probe_text(device)], capture_output=True, text=True)


class SignatureProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.images = {}
        missing = vf.missing_tools()
        if missing:
            raise unittest.SkipTest("missing tools: " + " ".join(missing))
        d = cls.dir.name
        for name in ("ntfs", "fat32", "fat16", "fat12", "exfat", "btrfs", "blank"):
            vf.IMAGES[name](os.path.join(d, name + ".img"))
        cls.images = {name: os.path.join(d, name + ".img") for name in
                      ("ntfs", "fat32", "fat16", "fat12", "exfat", "btrfs", "blank")}

        def ext(name, tool, options=()):
            path = os.path.join(d, name + ".img")
            vf.make_ext_variant(path, tool, options)
            cls.images[name] = path

        ext("ext2", "mkfs.ext2")
        ext("ext3", "mkfs.ext3")
        ext("ext4", "mkfs.ext4")
        ext("ext4_no_journal", "mkfs.ext4", ["-O", "^has_journal"])
        ext("ext2_metadata_csum", "mkfs.ext2", ["-O", "metadata_csum"])
        # ext2 with the "needs recovery" flag (incompat 0x04): ext3 for this probe.
        ext("ext2_recover", "mkfs.ext2")
        with open(cls.images["ext2_recover"], "r+b") as f:
            f.seek(1024 + 0x60)
            incompat = struct.unpack("<I", f.read(4))[0]
            f.seek(1024 + 0x60)
            f.write(struct.pack("<I", incompat | 0x04))
        crafted = {
            "xfs": [(0, vf.xfs_superblock())],
            "hfsplus": [(1024, b"H+\x00\x04")],
            "hfsx": [(1024, b"HX\x00\x05")],
            "apfs": [(32, b"NXSB")],
            "btrfs_crafted": [(65536, vf.btrfs_superblock())],
            "luks": [(0, vf.luks_header())],
        }
        for name, parts in crafted.items():
            path = os.path.join(d, name + ".img")
            vf.write_image(path, 4 * vf.MIB, parts)
            cls.images[name] = path

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def small_file(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_each_image_gives_its_key_then_success(self):
        table = {
            "ntfs": ["FS_NTFS"], "fat32": ["FS_FAT32"], "fat16": ["FS_FAT16"], "fat12": ["FS_FAT12"],
            "exfat": ["FS_EXFAT"], "ext2": ["FS_EXT2"], "ext3": ["FS_EXT3"], "ext4": ["FS_EXT4"],
            "ext4_no_journal": ["FS_EXT4"],
            # metadata_csum (ro_compat 0x400) lies outside this probe's ext4 mask.
            "ext2_metadata_csum": ["FS_EXT2"], "ext2_recover": ["FS_EXT3"],
            "hfsplus": ["FS_HFSPLUS"], "hfsx": ["FS_HFSPLUS"], "apfs": ["FS_APFS"], "btrfs": ["FS_BTRFS"],
            "btrfs_crafted": ["FS_BTRFS"], "xfs": ["FS_XFS"], "luks": [], "blank": [],
        }
        for name, keys in table.items():
            with self.subTest(name):
                r = run_probe(self.images[name])
                self.assertEqual(r.stdout, "".join(k + ":True\n" for k in keys) + "SUCCESS\n", r.stderr)
                self.assertIn("READ_BYTES:131072", r.stderr)

    def test_ext_feature_words_on_standard_error(self):
        r = run_probe(self.images["ext2_recover"])
        self.assertIn("FS_EXT_DETECTED:True\n", r.stderr)
        self.assertRegex(r.stderr, r"EXT_COMPAT:[0-9a-f]{8} INCOMPAT:[0-9a-f]{8} RO_COMPAT:[0-9a-f]{8}\n")

    def test_short_devices(self):
        magic = bytearray(1124)
        magic[1080:1082] = b"\x53\xef"
        fat = bytearray(90)
        fat[82:90] = b"FAT32   "
        table = [
            # The feature words need 1,128 bytes; a shorter file stays ext2, no exception.
            ("ext_1124", bytes(magic), "FS_EXT2:True\nSUCCESS\n"),
            ("ext_1081", bytes(magic[:1081]), "SUCCESS\n"),
            ("fat_90", bytes(fat), "FS_FAT32:True\nSUCCESS\n"),
            ("fat_89", bytes(fat[:89]), "SUCCESS\n"),
            ("empty", b"", "SUCCESS\n"),
        ]
        for name, data, out in table:
            with self.subTest(name):
                r = run_probe(self.small_file(name, data))
                self.assertEqual(r.stdout, out)
                self.assertNotIn("ERROR", r.stderr)

    def test_a_device_that_cannot_be_opened_prints_no_key(self):
        r = run_probe(os.path.join(self.dir.name, "missing"))
        self.assertEqual(r.stdout, "")
        self.assertIn("ERROR:", r.stderr)

    def test_the_device_literal_is_data_not_code(self):
        # A path holding quotes, a backslash and a line end reaches open() unchanged.
        name = "x\"'\\\n{DEVICE}.img"
        path = self.small_file(name, vf.xfs_superblock())
        r = run_probe(path)
        self.assertEqual(r.stdout, "FS_XFS:True\nSUCCESS\n", r.stderr)

    def test_btrfs_through_a_reader_that_refuses_unaligned_reads(self):
        # A macOS raw device: reads must start and end on a 512-byte boundary.
        real_read, real_lseek = os.read, os.lseek

        def aligned_read(fd, n):
            if real_lseek(fd, 0, os.SEEK_CUR) % 512 or n % 512:
                raise OSError(22, "Invalid argument")
            return real_read(fd, n)

        def aligned_lseek(fd, offset, how):
            if how == os.SEEK_SET and offset % 512:
                raise OSError(22, "Invalid argument")
            return real_lseek(fd, offset, how)

        out, err = io.StringIO(), io.StringIO()
        with mock.patch("os.read", aligned_read), mock.patch("os.lseek", aligned_lseek), \
                redirect_stdout(out), redirect_stderr(err):
            exec(compile(probe_text(self.images["btrfs"]), "fs_signature_probe", "exec"), {"__name__": "__main__"})
        self.assertEqual(out.getvalue(), "FS_BTRFS:True\nSUCCESS\n", err.getvalue())


if __name__ == "__main__":
    unittest.main()
