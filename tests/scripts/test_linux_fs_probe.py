"""The Linux file-system probe, run the way the backend runs it: its text with the raw
device and the partition filled in as JSON string literals, through "python3 -I -c".
Expected ext values come from dumpe2fs, never from the probe's own arithmetic."""
import contextlib
import io
import json
import os
import re
import resource
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import volume_fixtures as vf  # noqa: E402
from script_loader import script_path

with open(script_path("linux_fs_probe.py"), encoding="utf-8") as f:
    TEXT = f.read()

UUID = "12345678-9abc-def0-1234-56789abcdef0"
WHEN = "2024-01-31T12:00:00Z"


# The figures that rest on the ext block size.
EXT_SIZE_KEYS = {"block_size_bytes", "total_bytes", "free_bytes", "used_bytes", "used_percent"}
# What a crafted superblock may cost the root probe at most: processor time (a busy
# machine stretches the wall time, not this), and memory.
PROBE_CPU_SECONDS = 3
PROBE_PEAK_BYTES = 100 * 1024 * 1024
# A runaway probe stops here instead of taking the machine's memory.
ADDRESS_SPACE_CAP = 1024 * 1024 * 1024


def probe_text(device, partition="disk4s1"):
    # One pass, as the backend fills them: a value is never searched for placeholders.
    values = {"{DEVICE}": json.dumps(device), "{PARTITION}": json.dumps(partition)}
    return re.sub(r"\{DEVICE\}|\{PARTITION\}", lambda m: values[m.group(0)], TEXT)


def run_probe(device, partition="disk4s1"):
    r = subprocess.run([sys.executable, "-I", "-c", probe_text(device, partition)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.endswith("\n"), r
    return json.loads(r.stdout)


def run_measured(device):
    """The probe's list, its processor time and its peak resident memory in bytes."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))

    with subprocess.Popen([sys.executable, "-I", "-c", probe_text(device)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, preexec_fn=cap) as p:
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0 and out.endswith(b"\n"), (p.returncode, out[-300:])
    return json.loads(out), usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def expected_ext(fields, filesystem, label):
    block = int(fields["Block size"])
    total = int(fields["Block count"]) * block
    free = int(fields["Free blocks"]) * block
    used = total - free
    words = fields["Filesystem features"].split()
    entry = {
        "filesystem": filesystem, "partition": "disk4s1", "block_size_bytes": block,
        "total_bytes": total, "free_bytes": free, "used_bytes": used, "used_percent": round(used * 100 / total, 1),
        "uuid": fields["Filesystem UUID"], "label": label, "last_written_at": WHEN, "last_checked_at": WHEN,
        "inode_size_bytes": int(fields["Inode size"]), "inode_count": int(fields["Inode count"]),
        "free_inodes": int(fields["Free inodes"]), "mount_count": int(fields["Mount count"]),
        "max_mount_count": int(fields["Maximum mount count"]), "state": "clean", "has_errors": False,
        "needs_recovery": False, "has_journal": "has_journal" in words,
        "features": [name for word, name in vf.EXT_FEATURE_NAMES if word in words],
    }
    return {k: v for k, v in entry.items() if v is not None}


class LinuxProbe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def ext(self, name, tool, options=(), label="lbl"):
        path = self.path(name)
        return path, vf.make_ext_variant(path, tool, options, label=label, uuid=UUID)

    def test_ext_images(self):
        table = [
            ("ext2", "mkfs.ext2", [], "ext2"),
            ("ext3", "mkfs.ext3", [], "ext3"),
            ("ext4", "mkfs.ext4", [], "ext4"),
            ("ext4_no_journal", "mkfs.ext4", ["-O", "^has_journal"], "ext4"),
            ("ext4_32bit", "mkfs.ext4", ["-O", "^64bit,^metadata_csum"], "ext4"),
            ("ext4_4k_blocks", "mkfs.ext4", ["-b", "4096"], "ext4"),
            # metadata_csum alone (ro_compat 0x400) makes it ext4 here.
            ("ext2_metadata_csum", "mkfs.ext2", ["-O", "metadata_csum"], "ext4"),
            ("ext3_plain", "mkfs.ext4", ["-O", "^extent,^64bit,^flex_bg,^huge_file,^dir_nlink,^extra_isize,"
                                         "^metadata_csum"], "ext3"),
        ]
        for name, tool, options, filesystem in table:
            with self.subTest(name):
                path, fields = self.ext(name, tool, options)
                self.assertEqual(run_probe(path), [expected_ext(fields, filesystem, "lbl")])

    def test_ext_values(self):
        path, _ = self.ext("values", "mkfs.ext4", label="Caf\u00e9 \u2713")
        (entry,) = run_probe(path)
        self.assertEqual(entry["label"], "Caf\u00e9 \u2713")
        self.assertEqual(entry["uuid"], UUID)
        self.assertEqual(entry["features"], ["journal", "directory-index", "extents", "64-bit",
                                             "flexible-block-groups", "metadata-checksums"])
        self.assertNotIn("last_mounted_at", entry, "never mounted: a zero time is left out")
        self.assertIsInstance(entry["used_percent"], float)
        # A label that is no UTF-8 is shown with replacement characters.
        path, _ = self.ext("latin1", "mkfs.ext2", label=b"Caf\xe9")
        self.assertEqual(run_probe(path)[0]["label"], "Caf\ufffd")
        self.assertEqual(entry["used_percent"], round(entry["used_bytes"] * 100 / entry["total_bytes"], 1))

    def test_superblock_fields_set_by_hand(self):
        sb = 1024
        cases = [
            # (name, options, patches, expected changes)
            ("high_halves_64bit", ["-O", "64bit"], [(sb + 0x150, struct.pack("<I", 1)), (sb + 0x158, struct.pack("<I", 1))],
             "high"),
            ("high_halves_ignored_without_64bit", ["-O", "^64bit,^metadata_csum"],
             [(sb + 0x150, struct.pack("<I", 1)), (sb + 0x158, struct.pack("<I", 1))], "low"),
            ("not_clean_with_errors", [], [(sb + 0x3A, struct.pack("<H", 0x02))], "state"),
            ("mounted_time_inode_size_zero", [], [(sb + 0x2C, struct.pack("<I", vf.FIXED_TIME)),
                                                  (sb + 0x58, struct.pack("<H", 0))], "misc"),
        ]
        for name, options, patches, kind in cases:
            with self.subTest(name):
                path, fields = self.ext(name, "mkfs.ext4", options)
                for offset, data in patches:
                    vf.patch(path, offset, data)
                (entry,) = run_probe(path)
                block = int(fields["Block size"])
                low_total, low_free = int(fields["Block count"]), int(fields["Free blocks"])
                if kind == "high":
                    self.assertEqual(entry["total_bytes"], ((1 << 32) + low_total) * block)
                    self.assertEqual(entry["free_bytes"], ((1 << 32) + low_free) * block)
                elif kind == "low":
                    self.assertEqual((entry["total_bytes"], entry["free_bytes"]), (low_total * block, low_free * block))
                elif kind == "state":
                    self.assertEqual((entry["state"], entry["has_errors"]), ("not cleanly unmounted", True))
                else:
                    self.assertEqual((entry["last_mounted_at"], entry["inode_size_bytes"]), (WHEN, 128))

    def test_free_above_total_gives_zero_used_and_zero_total_no_percent(self):
        path, fields = self.ext("odd", "mkfs.ext2", ["-O", "^metadata_csum"])
        vf.patch(path, 1024 + 0x0C, struct.pack("<I", int(fields["Block count"]) + 5))
        (entry,) = run_probe(path)
        self.assertEqual((entry["used_bytes"], entry["used_percent"]), (0, 0.0))
        vf.patch(path, 1024 + 0x04, struct.pack("<I", 0))
        (entry,) = run_probe(path)
        self.assertEqual(entry["total_bytes"], 0)
        self.assertNotIn("used_percent", entry)

    def test_crafted_ext_geometry_reduces_the_entry_quickly_and_in_little_memory(self):
        sb = 1024
        high = lambda total, free: [(sb + 0x150, struct.pack("<I", total)), (sb + 0x158, struct.pack("<I", free))]  # noqa: E731
        log = lambda value: [(sb + 0x18, struct.pack("<I", value))]  # noqa: E731
        low = lambda total, free: [(sb + 0x04, struct.pack("<I", total)), (sb + 0x0C, struct.pack("<I", free))]  # noqa: E731
        table = [
            # (name, patches, keys left out, figures expected)
            ("largest_blocks_64k", log(6), set(), "64k"),
            ("log_block_size_7", log(7), EXT_SIZE_KEYS, None),
            ("log_block_size_all_ones", log(0xFFFFFFFF), EXT_SIZE_KEYS, None),
            ("blocks_2_to_40", high(1 << 8, 0) + low(0, 0), set(), "2^40"),
            # Counts near 2^64 of 64 KiB: totals beyond 64 bits are no size at all.
            ("figures_beyond_64_bits", log(6) + high(0xFFFFFFFF, 0), {"total_bytes", "used_bytes", "used_percent"},
             None),
        ]
        for name, patches, left_out, figures in table:
            with self.subTest(name):
                path, fields = self.ext(name, "mkfs.ext4", ["-O", "64bit"])
                (full,) = run_probe(path)
                for offset, data in patches:
                    vf.patch(path, offset, data)
                found, cpu, peak = run_measured(path)
                (entry,) = found
                self.assertLess(cpu, PROBE_CPU_SECONDS)
                self.assertLess(peak, PROBE_PEAK_BYTES)
                self.assertEqual({k: v for k, v in entry.items() if k not in EXT_SIZE_KEYS},
                                 {k: v for k, v in full.items() if k not in EXT_SIZE_KEYS})
                self.assertEqual(EXT_SIZE_KEYS - set(entry), left_out)
                free = int(fields["Free blocks"])
                if figures == "64k":
                    self.assertEqual((entry["block_size_bytes"], entry["free_bytes"]), (65536, free * 65536))
                elif figures == "2^40":
                    block = int(fields["Block size"])
                    self.assertEqual((entry["total_bytes"], entry["free_bytes"], entry["used_bytes"]),
                                     ((1 << 40) * block, 0, (1 << 40) * block))

    def test_xfs_total_beyond_64_bits_is_left_out(self):
        path = self.path("xfs_huge")
        vf.write_image(path, 1 * vf.MIB, [(0, vf.xfs_superblock(block=0xFFFFFFFF)), (8, struct.pack(">Q", (1 << 64) - 1))])
        (entry,) = run_probe(path)
        self.assertEqual(entry["block_size_bytes"], 0xFFFFFFFF)
        self.assertNotIn("total_bytes", entry)

    def test_an_entry_that_cannot_be_printed_ends_the_tests_and_the_list_still_prints(self):
        # No on-disk field gives such a value any more; a decode of the future might.
        path = self.path("luks")
        vf.write_image(path, 1 * vf.MIB, [(0, vf.luks_header())])
        probe = {"__name__": "linux_fs_probe"}
        exec(compile(probe_text(path), "linux_fs_probe", "exec"), probe)
        unprintable = (lambda d: True, lambda d: {"filesystem": "crafted", "figure": 10 ** 5000})
        probe["TESTS"] = [probe["TESTS"][0], unprintable, (lambda d: True, lambda d: {"filesystem": "after"})]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            probe["main"]()
        self.assertEqual([e["filesystem"] for e in json.loads(out.getvalue())], ["LUKS encrypted container"])

    def test_crafted_headers(self):
        luks = {"filesystem": "LUKS encrypted container", "partition": "disk4s1", "luks_version": 1, "cipher": "aes",
                "cipher_mode": "xts-plain64", "hash": "sha256", "payload_offset_sectors": 4096,
                "uuid": "5c3a9f7e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"}
        xfs = {"filesystem": "XFS", "partition": "disk4s1", "uuid": "10111213-1415-1617-1819-1a1b1c1d1e1f",
               "label": "xfs-label", "block_size_bytes": 4096, "inode_size_bytes": 512,
               "total_bytes": 4096 * 4096, "allocation_groups": 4, "version": 5}
        btrfs = {"filesystem": "Btrfs", "partition": "disk4s1", "uuid": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf",
                 "label": "btrfs-label", "sectorsize_bytes": 4096, "nodesize_bytes": 16384, "total_bytes": 1 << 30,
                 "used_bytes": 3 << 20, "free_bytes": (1 << 30) - (3 << 20),
                 "used_percent": round((3 << 20) * 100 / (1 << 30), 1), "device_count": 1, "generation": 7}
        table = [
            ("luks", [(0, vf.luks_header())], [luks]),
            ("xfs", [(0, vf.xfs_superblock())], [xfs]),
            ("btrfs", [(65536, vf.btrfs_superblock())], [btrfs]),
            # One device, two superblocks: each test is independent, in the probe's order.
            ("xfs_and_btrfs", [(0, vf.xfs_superblock()), (65536, vf.btrfs_superblock())], [xfs, btrfs]),
            ("btrfs_used_above_total", [(65536, vf.btrfs_superblock(total=10, used=20))],
             [dict(btrfs, total_bytes=10, used_bytes=20, free_bytes=0, used_percent=200.0)]),
            ("unlabelled_xfs", [(0, vf.xfs_superblock(label=b""))], [{k: v for k, v in xfs.items() if k != "label"}]),
            ("blank", [], []),
        ]
        for name, parts, expected in table:
            with self.subTest(name):
                path = self.path(name)
                vf.write_image(path, 1 * vf.MIB, parts)
                self.assertEqual(run_probe(path), expected)

    def test_luks_object_holds_header_fields_only(self):
        path = self.path("luks")
        vf.write_image(path, 1 * vf.MIB, [(0, vf.luks_header())])
        (entry,) = run_probe(path)
        self.assertEqual(set(entry), {"filesystem", "partition", "luks_version", "cipher", "cipher_mode", "hash",
                                      "payload_offset_sectors", "uuid"})

    def test_short_reads_and_missing_devices(self):
        header = vf.luks_header()
        table = [
            ("luks_207", header[:207], []),
            ("luks_208", header[:208], ["LUKS encrypted container"]),
            ("xfs_263", vf.xfs_superblock()[:263], []),
            ("btrfs_69631", bytes(65536) + vf.btrfs_superblock()[:4095], []),
        ]
        for name, data, names in table:
            with self.subTest(name):
                path = self.path(name)
                with open(path, "wb") as f:
                    f.write(data)
                self.assertEqual([e["filesystem"] for e in run_probe(path)], names)
        self.assertEqual(run_probe(self.path("missing")), [])

    def test_identifiers_are_data_not_code(self):
        path = self.path("q\"'\\{PARTITION}.img")
        vf.write_image(path, 1 * vf.MIB, [(0, vf.xfs_superblock())])
        partition = "disk\"'\\{DEVICE}"
        (entry,) = run_probe(path, partition)
        self.assertEqual(entry["partition"], partition)


if __name__ == "__main__":
    unittest.main()
