"""get_volume_info inside the simulated Mac, through the harness.

Drives hold the images of volume_fixtures.py (image_file in the world), so the
signature path reads bytes made by the file systems' own tools.
"""
import json
import os
import pathlib
import shutil
import struct
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
sys.path.insert(0, str(HERE))
import simlib  # noqa: E402
import volume_fixtures  # noqa: E402

HARNESS = (os.path.join(os.environ["QUELMOR_BIN_DIR"], "quelmor-harness") if "QUELMOR_BIN_DIR" in os.environ
           else str(simlib.HARNESS))
MIB = 1024 * 1024


def format_bytes(n):
    for unit, scale in (("TB", 1 << 40), ("GB", 1 << 30), ("MB", 1 << 20)):
        if n >= scale:
            return "%.2f %s" % (n / scale, unit)
    return "%.2f KB" % (n / 1024) if n > 1023 else "%d B" % n


def query(*disk_ids):
    return "".join(json.dumps({"cmd": "get_volume_info", "args": {"diskId": d}}) + "\n" for d in disk_ids)


def replies(result):
    return [json.loads(line) for line in result.stdout.splitlines() if '"cmd"' in line]


def fixture_disk(ident, image, size, scheme="MBR", **volume):
    """A USB stick whose one partition (or, with scheme none, the whole disk) holds image."""
    disk = {"id": ident, "media_name": "Fixture Stick", "size": size, "scheme": scheme, "removable": True}
    entity = dict({"filesystem": None, "name": "", "mounted": False}, image_file=image, **volume)
    if scheme == "none":
        disk.update(entity)
    else:
        disk["partitions"] = [entity]
    return disk


def disk_size_for(path):
    # room for the image behind the 1 MiB that the partition table keeps free
    return (os.path.getsize(path) + MIB - 1) // MIB * MIB + MIB


@simlib.skip_unless_available
class VolumeInfo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if volume_fixtures.missing_tools():
            raise unittest.SkipTest("missing tools: %s" % " ".join(volume_fixtures.missing_tools()))
        cls.dir = tempfile.mkdtemp(prefix="quelmor-volumes-")
        cls.expected = volume_fixtures.make_all(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def image(self, name):
        return os.path.join(self.dir, name + ".img")

    def test_diskutil_and_signature_paths_give_the_exact_records(self):
        # What diskutil says of a volume it knows without a mount (declared file system
        # and name); None: diskutil knows nothing of the bytes.
        declared = {"ntfs": ("NTFS", "WINDATA"), "exfat": ("ExFAT", "EXLABEL")}
        signature_disks = [n for n in self.expected if n not in ("iso", "ext4")]
        disks = [
            simlib.usb_stick("disk4", filesystem="MS-DOS FAT32", name="STICK", mounted=True),
            # an optical image on a stick, mounted; VolumeTotalSpace beats TotalSize
            fixture_disk("disk5", self.image("iso"), MIB, scheme="none", filesystem="ISO 9660",
                         name="QUELMOR_ISO", mounted=True,
                         plist_overrides={"VolumeTotalSpace": self.expected["iso"]["total"]}),
            # no partition table: only the whole disk is examined
            fixture_disk("disk6", self.image("ext4"), 16 * MIB, scheme="none"),
        ]
        ids = {}
        for number, name in enumerate(signature_disks, start=7):
            fs, label = declared.get(name, (None, ""))
            disks.append(fixture_disk("disk%d" % number, self.image(name), disk_size_for(self.image(name)),
                                      filesystem=fs, name=label))
            ids[name] = "disk%d" % number
        world = simlib.world(disks=disks, raw_device_mode="0644")

        r = simlib.run([HARNESS], world, input=query("disk4", "disk5", "disk6", *ids.values()), timeout=300)
        self.assertEqual(r.returncode, 0, r)
        got = [reply.get("reply", reply.get("error")) for reply in replies(r)]
        self.assertEqual(len(got), 3 + len(ids), r)

        self.assertEqual(got[0], {"identifier": "disk4s1", "mount_point": "/Volumes/STICK",
                                  "filesystem": "MS-DOS FAT32", "name": "STICK",
                                  "bytes": r.volume("disk4s1")["size"]})
        self.assertEqual(got[1], {"identifier": "disk5", "mount_point": "/Volumes/QUELMOR_ISO",
                                  "filesystem": "ISO:ISO 9660", "name": "QUELMOR_ISO",
                                  "bytes": self.expected["iso"]["total"]})
        ext4 = self.expected["ext4"]
        self.assertEqual(got[2], {"identifier": "disk6", "mount_point": "",
                                  "filesystem": "EXT4 (%s / %s belegt)" % (format_bytes(ext4["used"]),
                                                                           format_bytes(ext4["total"])),
                                  "name": "stick4", "bytes": ext4["total"]})

        for reply, (name, ident) in zip(got[3:], ids.items()):
            want = self.expected[name]
            if want is None:
                self.assertIsNone(reply, name)
                continue
            fs = want["filesystem"]
            if want["total"] is not None and want["used"] is not None:
                shown = "%s (%s / %s belegt)" % (fs, format_bytes(want["used"]), format_bytes(want["total"]))
            elif want["total"] is not None:
                shown = "%s (%s)" % (fs, format_bytes(want["total"]))
            else:
                shown = fs
            volume_name = declared.get(name, (None, ""))[1]
            self.assertEqual(reply, {
                "identifier": ident + "s1",
                "mount_point": "",
                "filesystem": shown,
                "name": want["label"] or volume_name or fs + " Volume",
                "bytes": want["total"] if want["total"] is not None else r.volume(ident + "s1")["size"],
            }, name)

    def test_an_ntfs_boot_sector_with_an_impossible_geometry_gives_no_size(self):
        # (bytes per sector, sectors per cluster, sectors, the size shown or None)
        table = {
            "plausible": (512, 8, 8000, 8000 * 512),
            "wraps": (0xFFFF, 8, (1 << 64) - 1, None),
            "no_cluster_size": (512, 0, 8000, None),
            "beyond_the_device": (512, 8, 1 << 40, None),
        }
        disks, ids = [], {}
        for number, (name, (sector, cluster, sectors, _)) in enumerate(table.items(), start=4):
            path = os.path.join(self.dir, "ntfs_%s.img" % name)
            boot = b"\xebR\x90NTFS    " + struct.pack("<HB", sector, cluster)
            volume_fixtures.write_image(path, 4 * MIB, [(0, boot), (0x28, struct.pack("<Q", sectors))])
            disks.append(fixture_disk("disk%d" % number, path, disk_size_for(path)))
            ids[name] = "disk%d" % number
        r = simlib.run([HARNESS], simlib.world(disks=disks, raw_device_mode="0644"), input=query(*ids.values()))
        self.assertEqual(r.returncode, 0, r)
        for reply, (name, ident) in zip(replies(r), ids.items()):
            size = table[name][3]
            self.assertEqual(reply.get("reply"), {
                "identifier": ident + "s1", "mount_point": "",
                "filesystem": "NTFS (%s)" % format_bytes(size) if size else "NTFS", "name": "NTFS Volume",
                "bytes": size or r.volume(ident + "s1")["size"]}, name)

    def test_a_busy_registry_answers_before_any_diskutil_call(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4", mounted=False)])
        commands = (json.dumps({"cmd": "reserve_update", "args": {}}) + "\n" + query("disk4"))
        r = simlib.run([HARNESS], world, input=commands)
        self.assertEqual([reply.get("reply", reply.get("error")) for reply in replies(r)], [
            None, "Ein Vorgang läuft bereits (Update). Bitte dessen Abschluss abwarten."])
        self.assertEqual(r.calls("diskutil"), [])

    def test_an_unreadable_raw_device_leaves_only_diskutil_and_nothing_found_is_null(self):
        # Raw devices belong to root (0640) as on a Mac: the unmounted FAT32 volume is
        # not seen; the query checks the disk is a removable target, mounts nothing,
        # lists, and asks diskutil about the partition and the whole disk.
        world = simlib.world(disks=[fixture_disk("disk4", self.image("fat32"), disk_size_for(self.image("fat32")))])
        r = simlib.run([HARNESS], world, input=query("disk4"))
        self.assertEqual([reply.get("reply", "error") for reply in replies(r)], [None], r)
        self.assertEqual([c["args"] for c in r.calls("diskutil")], [
            ["info", "-plist", "disk4"], ["mount", "disk4"], ["list", "disk4"], ["info", "-plist", "disk4s1"],
            ["info", "-plist", "disk4"]])


if __name__ == "__main__":
    unittest.main()
