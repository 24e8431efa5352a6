"""Mounting and unmounting: real, size-limited mounts; unmountDisk force; the stays-mounted fault."""
import json
import unittest

import _path  # noqa: F401
import simlib

MOUNTED = r"""
import json, os, plistlib, subprocess
def info(ident):
    return plistlib.loads(subprocess.run(["/usr/sbin/diskutil", "info", "-plist", ident],
                                         capture_output=True).stdout)
mounts = [line.split()[1] for line in open("/proc/self/mounts")]
print(json.dumps({"disk4s1": [info("disk4s1").get("MountPoint"), info("disk4s1").get("Mounted")],
                  "kernel": [m for m in mounts if m.startswith("/Volumes/")],
                  "listing": subprocess.run(["/sbin/mount"], capture_output=True, text=True).stdout}))
"""


def state(r):
    return json.loads(r.stdout.strip().splitlines()[-1])


@simlib.skip_unless_available
class Unmount(unittest.TestCase):
    def test_unmount_disk_force_leaves_nothing_of_the_disk_mounted(self):
        r = simlib.run("diskutil unmountDisk force /dev/disk4 && /.qsim/python3 -I -c '%s'" % MOUNTED.replace("'", "'\\''"))
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Forced unmount of all volumes on disk4 was successful", r.stdout)
        s = state(r)
        self.assertEqual(s["disk4s1"], ["", False])
        self.assertEqual(sorted(s["kernel"]), ["/Volumes/FLASH64", "/Volumes/T7\\040Data"])
        self.assertNotIn("disk4", s["listing"])
        self.assertFalse(r.volume("disk4s1")["mounted"])

    def test_unmount_disk_of_an_apfs_store_unmounts_the_synthesized_volumes(self):
        r = simlib.run("diskutil unmountDisk disk5 && grep -c Volumes /proc/self/mounts")
        self.assertEqual(r.stdout.splitlines()[-1], "2", "QUELMOR and FLASH64 stay")
        self.assertFalse(r.volume("disk6s1")["mounted"])

    def test_stays_mounted_fault_reports_success_and_keeps_the_volume(self):
        w = simlib.world(disks=[simlib.usb_stick("disk4", name="STICK")],
                         faults={"diskutil": {"unmountDisk": {"stays_mounted": True}}})
        r = simlib.run("diskutil unmountDisk force disk4; echo rc=$?; mount", w)
        self.assertIn("rc=0", r.stdout)
        self.assertIn("/dev/disk4s1 on /Volumes/STICK (msdos, local, nodev, nosuid, noowners)", r.stdout)
        self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_failure_fault_and_counted_fault(self):
        w = simlib.world(disks=[simlib.usb_stick()], faults={"diskutil": {"unmountDisk": {
            "exit": 1, "stderr": "Unmount of disk4 failed: at least one volume could not be unmounted",
            "times": 1}}})
        r = simlib.run("diskutil unmountDisk force disk4; echo rc=$?; diskutil unmountDisk force disk4; echo rc=$?", w)
        self.assertEqual([ln for ln in r.stdout.splitlines() if ln.startswith("rc=")], ["rc=1", "rc=0"])
        self.assertIn("Unmount of disk4 failed", r.stderr)
        self.assertFalse(r.volume("disk4s1")["mounted"])

    def test_busy_volume_needs_force(self):
        w = simlib.world(disks=[simlib.usb_stick(name="BUSY")])
        r = simlib.run("cd /Volumes/BUSY && { diskutil unmountDisk disk4; echo rc=$?; "
                       "diskutil unmountDisk force disk4; echo rc=$?; }", w)
        self.assertEqual([ln for ln in r.stdout.splitlines() if ln.startswith("rc=")], ["rc=1", "rc=0"])
        self.assertIn("Unmount of disk4 failed: at least one volume could not be unmounted", r.stderr)


# The backend's fail-closed unmount check, as the backend runs it (as the user).
UNMOUNT_CHECK = r"""
import plistlib, subprocess, sys
def tool(*args):
    p = subprocess.run(["/usr/sbin/diskutil"] + list(args), capture_output=True, timeout=30)
    if p.returncode != 0:
        raise RuntimeError(p.stderr.decode())
    return plistlib.loads(p.stdout)
def check(disk):
    all_disks = tool("list", "-plist", disk)["AllDisks"]
    if disk not in all_disks:
        return "Datentraegerliste unvollstaendig"
    targets = {t for t in all_disks if t == disk or t.startswith(disk + "s")}
    for c in tool("apfs", "list", "-plist")["Containers"]:
        if any(s["DeviceIdentifier"] == disk or s["DeviceIdentifier"].startswith(disk + "s")
               for s in c.get("PhysicalStores", [])):
            targets |= {v["DeviceIdentifier"] for v in c.get("Volumes", [])}
    for t in sorted(targets):
        info = tool("info", "-plist", t)
        if info["DeviceIdentifier"] != t:
            return "changed"
        if info.get("MountPoint") or info.get("Mounted") is True:
            return "mounted " + t
    return "ok"
for step in sys.argv[1:]:
    if step.startswith("diskutil "):
        subprocess.run(step.split(), capture_output=True)
    else:
        print(step, check(step))
"""


@simlib.skip_unless_available
class UnmountCheck(unittest.TestCase):
    def test_the_backends_unmount_check_sees_synthesized_apfs_volumes(self):
        r = simlib.python(UNMOUNT_CHECK, None, "disk5", "disk4", "diskutil unmountDisk force /dev/disk5", "disk5",
                          "diskutil unmountDisk force /dev/disk4", "disk4")
        self.assertEqual(r.stdout.splitlines(), ["disk5 mounted disk6s1", "disk4 mounted disk4s1", "disk5 ok",
                                                 "disk4 ok"])


@simlib.skip_unless_available
class Mounts(unittest.TestCase):
    def test_demo_fat32_volume_is_limited_to_its_partition(self):
        code = ("import os, json\n"
                "st = os.statvfs('/Volumes/QUELMOR')\n"
                "err = None\n"
                "try:\n"
                "    with open('/Volumes/QUELMOR/fill.bin', 'wb') as f:\n"
                "        while True: f.write(b'\\0' * (1 << 20)); f.flush()\n"
                "except OSError as e: err = e.strerror\n"
                "print(json.dumps([st.f_blocks * st.f_frsize, err]))\n")
        r = simlib.python(code)
        total, err = json.loads(r.stdout)
        part = r.volume("disk4s1")
        self.assertLessEqual(total, part["size"])
        self.assertGreater(total, part["size"] * 0.9)
        self.assertEqual(err, "No space left on device")

    def test_mount_mountdisk_and_files_survive_a_remount(self):
        w = simlib.world(disks=[simlib.usb_stick(name="KEEP", files={"a.txt": "one"})])
        r = simlib.run("echo two > /Volumes/KEEP/b.txt && diskutil unmount disk4s1 && test ! -e /Volumes/KEEP "
                       "&& diskutil mountDisk /dev/disk4 && cat /Volumes/KEEP/a.txt /Volumes/KEEP/b.txt", w)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.stdout.endswith("onetwo\n"), r.stdout)

    def test_file_systems_mount_for_real(self):
        w = simlib.world(personalities=["UFSD_NTFS", "UFSD_EXTFS4"], disks=[
            simlib.usb_stick("disk4", filesystem="ExFAT", name="EXF", files={"x": "exfat"}),
            simlib.usb_stick("disk5", filesystem="UFSD_NTFS", name="NTF", files={"x": "ntfs"}),
            simlib.usb_stick("disk6", filesystem="UFSD_EXTFS4", name="EXT", files={"x": "ext4"}),
            simlib.usb_stick("disk7", filesystem="MS-DOS FAT16", name="F16", size="32MiB", files={"x": "fat16"}),
        ])
        r = simlib.run("for v in EXF NTF EXT F16; do cat /Volumes/$v/x; echo; done; mount; "
                       "grep -E ' /Volumes/' /proc/self/mounts | cut -d' ' -f3", w)
        self.assertEqual(r.returncode, 0, r)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:4], ["exfat", "ntfs", "ext4", "fat16"])
        self.assertIn("/dev/disk4s1 on /Volumes/EXF (exfat, local, nodev, nosuid, noowners)", lines)
        self.assertIn("/dev/disk5s1 on /Volumes/NTF (ufsd_NTFS, local, nodev, nosuid, noowners)", lines)
        self.assertIn("/dev/disk6s1 on /Volumes/EXT (ufsd_ExtFS, local, nodev, nosuid, noowners)", lines)
        self.assertEqual(sorted(lines[-4:]), ["ext4", "fuseblk", "fuseblk", "tmpfs"])

    def test_ext_without_the_paragon_driver_does_not_mount(self):
        w = simlib.world(disks=[simlib.usb_stick(filesystem="ext4", name="LNX", mounted=False)])
        r = simlib.run("diskutil mountDisk disk4; echo rc=$?; diskutil info disk4s1 | grep -E 'File System|Partition Type'", w)
        self.assertIn("rc=1", r.stdout)
        self.assertIn("Partition Type:            Linux", r.stdout)

    def test_whole_disk_volume_and_read_only_ntfs_with_files(self):
        w = simlib.world(disks=[
            {"id": "disk4", "size": "48MiB", "scheme": "none", "filesystem": "MS-DOS FAT32", "name": "FLOPPY",
             "mounted": True, "files": {"a": "fat"}},
            simlib.usb_stick("disk5", filesystem="ntfs", name="WIN", files={"n.txt": "ntfs"})])
        r = simlib.run("cat /Volumes/FLOPPY/a /Volumes/WIN/n.txt; touch /Volumes/WIN/x 2>/dev/null || echo ro; mount", w)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "fatntfsro")
        self.assertIn("/dev/disk4 on /Volumes/FLOPPY (msdos, local, nodev, nosuid, noowners)", lines)
        self.assertIn("/dev/disk5s1 on /Volumes/WIN (ntfs, local, nodev, nosuid, read-only, noowners)", lines)

    def test_read_only_volume(self):
        w = simlib.world(disks=[simlib.usb_stick(name="RO")])
        w["disks"][0]["partitions"][0]["writable"] = False
        r = simlib.run("touch /Volumes/RO/x; echo rc=$?; mount", w)
        self.assertIn("rc=1", r.stdout)
        self.assertIn("(msdos, local, read-only, nodev, nosuid, noowners)", r.stdout)

    def test_eject_removes_the_disk(self):
        r = simlib.run("diskutil eject disk4 && ls /dev/disk4 /dev/rdisk4s1; diskutil list disk4; echo rc=$?")
        self.assertIn("Disk disk4 ejected", r.stdout)
        self.assertIn("rc=1", r.stdout)
        self.assertIn("Could not find disk: disk4", r.stderr)
        self.assertTrue(r.disk("disk4")["ejected"])


if __name__ == "__main__":
    unittest.main()
