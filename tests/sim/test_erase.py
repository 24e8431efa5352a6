"""Verbs that change drives: eraseDisk and eraseVolume write real tables and file systems,
repair runs the real checkers, APFS encryption, and raw writes are seen like macOS sees them."""
import json
import shutil
import subprocess
import unittest

import _path  # noqa: F401
import simlib

PW = "pw"
SUDO = "printf '%%s\\n' %s | /usr/bin/sudo -k -S -p '' " % PW


def world(**kw):
    return simlib.world(disks=[simlib.usb_stick("disk4", **kw)], password=PW,
                        personalities=["UFSD_NTFS", "UFSD_EXTFS", "UFSD_EXTFS3", "UFSD_EXTFS4"])


def blkid(ident):
    return "/usr/sbin/blkid -p -o value -s TYPE /dev/%s" % ident


@simlib.skip_unless_available
class Erase(unittest.TestCase):
    def test_one_stage_format_command_of_the_backend(self):
        cmd = 'diskutil eraseDisk "MS-DOS FAT32" "MeinStick202" MBR /dev/disk4'
        r = simlib.run(SUDO + "/bin/sh -c '%s'; echo rc=$?; %s/bin/sh -c '%s'; ls /Volumes" % (
            cmd, SUDO, blkid("disk4s1")), world())
        self.assertIn("rc=0", r.stdout)
        self.assertIn("Finished erase on disk4", r.stdout)
        self.assertIn("vfat\nMEINSTICK202\n", r.stdout.replace("MEINSTICK20\n", "MEINSTICK202\n"))
        part = r.volume("disk4s1")
        self.assertEqual((part["filesystem"], part["type"], part["mounted"]), ("MS-DOS FAT32", "DOS_FAT_32", True))

    def test_two_stage_format_with_a_paragon_personality(self):
        cmd = ('diskutil eraseDisk "MS-DOS FAT32" "LNX" GPT /dev/disk4 && printf \'QUELMOR_FORMAT_FINAL_STAGE\\n\' '
               '&& sleep 1 && echo "y" | diskutil eraseVolume UFSD_EXTFS4 "LNX" /dev/disk4s2')
        r = simlib.run([
            "/bin/sh", "-c", SUDO + "/bin/sh -c \"$1\"; echo rc=$?; " + SUDO + "/bin/sh -c \"$2\"; "
            "touch /Volumes/LNX/user-file && echo writable", "sh", cmd,
            "%s; /usr/sbin/sfdisk -d /dev/disk4 | grep -c 'disk4'" % blkid("disk4s2")], world())
        self.assertIn("QUELMOR_FORMAT_FINAL_STAGE\n", r.stdout)
        self.assertIn("rc=0", r.stdout)
        self.assertIn("ext4\n", r.stdout)
        self.assertIn("writable", r.stdout)
        self.assertEqual(r.volume("disk4s1")["type"], "EFI")
        self.assertEqual((r.volume("disk4s2")["filesystem"], r.volume("disk4s2")["type"]),
                         ("UFSD_EXTFS4", "Linux Filesystem"))

    def test_third_party_erase_needs_y_and_the_driver(self):
        r = simlib.run("echo n | diskutil eraseVolume UFSD_NTFS X disk4s1; echo rc=$?", world())
        self.assertIn("rc=1", r.stdout)
        self.assertIn("not confirmed", r.stderr)
        w = simlib.world(disks=[simlib.usb_stick()])
        r = simlib.run("echo y | diskutil eraseVolume UFSD_NTFS X disk4s1; echo rc=$?", w)
        self.assertIn("rc=1", r.stdout)
        self.assertIn('Unrecognized file system personality "UFSD_NTFS"', r.stderr)
        r = simlib.run("echo y | diskutil eraseVolume UFSD_NTFS WIN disk4s1; ls /Volumes; mount | grep disk4", world())
        self.assertIn("WIN\n/dev/disk4s1 on /Volumes/WIN (ufsd_NTFS", r.stdout)

    def test_apfs_erase_and_encryption_as_the_backend_finds_the_volume(self):
        find = r"""
import plistlib, subprocess
def du(*a):
    return plistlib.loads(subprocess.run(["/usr/sbin/diskutil"] + list(a), capture_output=True).stdout)
ids = [p["DeviceIdentifier"] for e in du("list", "-plist", "disk4")["AllDisksAndPartitions"] for p in e.get("Partitions", [])]
ref = [du("info", "-plist", i).get("APFSContainerReference") for i in ids]
c = [x for x in ref if x][0]
vol = [i for i in du("list", "-plist", c)["AllDisks"] if i.startswith(c + "s")][0]
p = subprocess.run(["/usr/sbin/diskutil", "apfs", "encryptVolume", vol, "-user", "disk", "-stdinpassphrase"],
                   input=b"s3cr3t-fr4se\n", capture_output=True)
print(c, vol, p.returncode, du("info", "-plist", vol)["FileVault"])
"""
        r = simlib.run(["/bin/sh", "-c", "diskutil eraseDisk APFS Safe GPT disk4 >/dev/null && "
                        "/.qsim/python3 -I -c \"$1\" && ls /Volumes", "sh", find], world())
        container, volume, rc, filevault = r.stdout.splitlines()[0].split()
        self.assertNotEqual(container, "disk4")
        self.assertEqual((volume, rc, filevault), (container + "s1", "0", "True"))
        self.assertEqual(r.stdout.splitlines()[1:], ["Safe"])
        self.assertTrue(r.volume(volume)["encrypted"])
        self.assertNotIn("s3cr3t-fr4se", json.dumps(r.world))

    def test_repair_runs_the_file_system_checker(self):
        r = simlib.run(SUDO + "/usr/sbin/diskutil repairVolume /dev/disk4s1; echo rc=$?; "
                       "diskutil unmountDisk disk4; " + SUDO + "/bin/sh -c 'dd if=/dev/zero of=/dev/rdisk4s1 bs=4096 "
                       "count=8 conv=fsync 2>/dev/null'; " + SUDO + "/usr/sbin/diskutil repairVolume /dev/disk4s1; "
                       "echo rc=$?; " + SUDO + "/usr/sbin/diskutil repairDisk /dev/disk4; echo rc=$?", world())
        self.assertEqual([ln for ln in r.stdout.splitlines() if ln.startswith("rc=")], ["rc=0", "rc=1", "rc=0"])
        self.assertIn("Performing fsck_msdos -y /dev/rdisk4s1", r.stdout)
        self.assertIn("Restoring the original state found as mounted", r.stdout)
        self.assertIn("Unrecognized file system", r.stderr)
        self.assertIn("The partition map appears to be OK", r.stdout)


@simlib.skip_unless_available
class RawWrites(unittest.TestCase):
    def test_a_zeroed_drive_has_no_partitions_afterwards(self):
        r = simlib.run("diskutil unmountDisk force disk4 >/dev/null; " + SUDO + "/bin/sh -c "
                       "'dd if=/dev/zero of=/dev/rdisk4 bs=1M count=2 conv=fsync 2>/dev/null'; diskutil list disk4; "
                       "diskutil mountDisk disk4; echo rc=$?", world())
        self.assertNotIn("disk4s1", r.stdout)
        self.assertIn("rc=1", r.stdout)
        self.assertEqual(r.disk("disk4")["partitions"], [])

    @unittest.skipUnless(shutil.which("xorriso"), "xorriso is not installed")
    def test_a_burned_iso_is_mounted_like_on_a_mac(self):
        with simlib.user_dir() as d:
            (d / "src" / "boot").mkdir(parents=True)
            (d / "src" / "boot" / "readme.txt").write_text("inside the iso\n")
            subprocess.run(["xorriso", "-as", "mkisofs", "-r", "-J", "-V", "INSTALLER", "-o", str(d / "i.iso"),
                            str(d / "src")], check=True, capture_output=True)
            (d / "i.iso").chmod(0o644)
            r = simlib.run("diskutil unmountDisk force disk4 >/dev/null; " + SUDO + "/bin/sh -c "
                           "'dd if=%s/i.iso of=/dev/rdisk4 bs=1M conv=fsync 2>/dev/null'; diskutil mountDisk /dev/disk4; "
                           "cat /Volumes/INSTALLER/boot/readme.txt; mount | grep disk4" % d, world())
        self.assertIn("Volume(s) mounted successfully\ninside the iso\n", r.stdout)
        self.assertIn("/dev/disk4 on /Volumes/INSTALLER (cd9660, local, nodev, nosuid, read-only, noowners)", r.stdout)
        self.assertEqual(r.disk("disk4")["filesystem"], "ISO 9660")


if __name__ == "__main__":
    unittest.main()
