"""The mounted-content analysis and the file-system statistics of forensic_analysis
inside the simulated Mac: golden reports of volumes filled by the test (Windows, Linux
and macOS marker trees), hostile entries made on ext4 volumes before the harness runs,
a nested mount, and a disk without a mount point.

Golden reports: forensic_reports/content_*.json (QUELMOR_REGENERATE_GOLDEN=1 rewrites
them; review the diff)."""
import base64
import shlex
import unittest

from harness_support import simlib
from test_forensic_analysis import EXT_DRIVER, PW, ForensicCase, analysis, uuid

SCAN_OPTION = "--forensic-directory-scan"
LINUX_DETAIL_KEYS = {"linux_distribution", "linux_system_info", "linux_home_users", "installed_packages_dpkg",
                     "kernel_files"}
# Read as the simulated user, who passes the password to sudo through a variable.
AS_ROOT = "printf '%s\\n' \"$pw\" | /usr/bin/sudo -S -p '' "


def stick(ident, name, files, filesystem="MS-DOS FAT32", **keys):
    s = simlib.usb_stick(ident, name=name, files=files, filesystem=filesystem, **keys)
    s["partitions"][0]["uuid"] = uuid(int(ident[4:]) * 10 + 1)
    return s


def folders(*paths):
    return {path: {"dir": True} for path in paths}


def scan_calls(r):
    """The mount points the directory scan was started on, in order."""
    return [c["args"][-1] for c in r.calls("sudo") if SCAN_OPTION in c.get("args", [])]


def mount_point(report):
    return report["disk_info"]["mount_point"]


@simlib.skip_unless_available
class OperatingSystems(ForensicCase):
    def test_markers_and_details(self):
        windows = folders("Windows/System32", "Windows/SystemApps", "Users/Public", "Users/Default",
                          "Users/Default User", "Users/All Users", "Users/Alice",
                          *["Program Files/App %02d" % n for n in range(1, 26)])
        windows["Users/desktop.ini"] = "[.ShellClassInfo]\r\n"
        kernels = ["vmlinuz-6.1.0-%d" % n for n in (1, 2, 3)] + ["initrd.img-6.1.0-%d" % n for n in (1, 2, 3, 4)]
        linux = {"etc/os-release": 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME=\'Debian\'\n'
                                   'VERSION_ID="12"\nVERSION="12 (bookworm)"\nID=debian\n',
                 "var/lib/dpkg/status": "", "boot/config-6.1.0-1": "x",
                 **folders("home/alice", "home/bob", "boot/grub", "bin"),
                 **{"boot/" + k: "k" for k in kernels}}
        bad_utf8 = {"etc/os-release": {"base64": base64.b64encode(b'PRETTY_NAME="Bad \xff"\n').decode()},
                    "var/lib/dpkg/status": "Package: a\n", **folders("home/alice")}
        disks = [
            # Quoted in every command: a single quote and a blank in both mount points.
            stick("disk4", "WIN'S DISK", windows),
            stick("disk5", "TUX'S ROOT", linux, filesystem="ext4"),
            stick("disk6", "BOOTMGR", {"bootmgr": "boot"}),
            stick("disk7", "WINFILE", {"Windows": "not a folder"}),
            stick("disk8", "DUAL", {"etc/os-release": "ID=dual\n", **folders("Windows/System32")}),
            stick("disk9", "BADUTF8", bad_utf8),
            stick("disk10", "MACOS", folders("System/Library/CoreServices")),
            stick("disk11", "INSTALLER", folders("Install macOS Sonoma.app/Contents")),
            stick("disk12", "OFFLINE", {"bootmgr": "boot"}, mounted=False),
        ]
        world = simlib.world(disks=disks, password=PW, personalities=EXT_DRIVER)
        ids = [d["id"] for d in disks]
        replies, r = self.run_analyses(world, [analysis(d) for d in ids])
        reports = self.reports(replies)
        self.check_golden("content_systems", reports)
        by_id = dict(zip(ids, reports))
        content = {d: by_id[d].get("content_analysis") for d in ids}

        win = content["disk4"]
        self.assertEqual(mount_point(by_id["disk4"]), "/Volumes/WIN'S DISK")
        self.assertEqual(win["detected_os"], ["Windows"])
        self.assertEqual(win["windows_system_info"]["version_hint"], "Windows 10/11")
        self.assertEqual(win["windows_system_info"]["user_profiles"], ["Alice"])
        self.assertEqual(win["windows_system_info"]["installed_programs"], ["App %02d" % n for n in range(1, 21)])

        tux = content["disk5"]
        self.assertEqual(mount_point(by_id["disk5"]), "/Volumes/TUX'S ROOT")
        self.assertEqual(tux["detected_os"], ["Linux"])
        self.assertEqual(tux["linux_distribution"], "Debian GNU/Linux 12 (bookworm)")
        self.assertEqual(tux["linux_system_info"], {"id": "debian", "name": "'Debian'", "version": "12 (bookworm)",
                                                    "pretty_name": "Debian GNU/Linux 12 (bookworm)"})
        self.assertEqual(tux["linux_home_users"], ["alice", "bob"])
        self.assertEqual(tux["installed_packages_dpkg"], "0")
        self.assertEqual(tux["kernel_files"], sorted(kernels)[:5])

        self.assertEqual(content["disk6"]["detected_os"], ["Windows"])
        self.assertNotIn("windows_system_info", content["disk6"])
        self.assertNotIn("detected_os", content["disk7"])
        self.assertEqual(content["disk7"]["windows_system_info"], {"is_windows_system": True})
        self.assertEqual(content["disk8"]["detected_os"], ["Windows", "Linux"])
        self.assertNotIn("installed_packages_dpkg", content["disk8"], "no status file")
        self.assertEqual(content["disk9"]["detected_os"], ["Linux"])
        self.assertFalse(LINUX_DETAIL_KEYS & set(content["disk9"]), "os-release is no UTF-8 text")
        self.assertEqual(content["disk10"]["detected_os"], ["macOS"])
        self.assertNotIn("detected_os", content["disk11"], "'Install macOS' is a literal name")

        # No mount point: neither section, and no scan started.
        self.assertNotIn("mount_point", by_id["disk12"]["disk_info"])
        self.assertIsNone(content["disk12"])
        self.assertNotIn("filesystem_details", by_id["disk12"])
        self.assertIn("filesystem_metadata_unavailable", by_id["disk12"]["analysis_quality"]["limitations"])
        self.assertEqual(scan_calls(r), [mount_point(by_id[d]) for d in ids[:-1]])

        for d in ids[:-1]:
            details = by_id[d]["filesystem_details"]
            # The figures and every scan key side by side.
            for key, value in content[d].items():
                if key in ("scan_quality", "file_count", "top_level_items", "largest_files"):
                    self.assertEqual(details[key], value, key)
            self.assertEqual(details["used_blocks"], details["total_blocks"] - details["free_blocks"])
            self.assertRegex(details["capacity_percent"], r"^\d+%$")
            self.assertIn("mounted filesystem metadata", by_id[d]["analysis_quality"]["sources"])
            self.assertNotIn("filesystem_scan_incomplete", by_id[d]["analysis_quality"]["limitations"])
        self.assertIn("total_inodes", by_id["disk5"]["filesystem_details"], "ext4 counts inodes")

    def test_a_nested_mount_makes_the_scan_incomplete(self):
        nested = stick("disk4", "NESTED", {"a.txt": "a", **folders("inner", "other")})
        world = simlib.world(disks=[nested], password=PW)
        before = ("read -r pw; for d in inner other; do " + AS_ROOT + "/usr/bin/mount -t tmpfs -o size=1m nested "
                  "/Volumes/NESTED/$d || exit 9; done; ")
        replies, r = self.run_analyses(world, [analysis("disk4")], before=before)
        (report,) = self.reports(replies)
        quality = report["content_analysis"]["scan_quality"]
        self.assertEqual((quality["complete"], quality["skipped_mounts"]), (False, 2))
        self.assertEqual(report["analysis_quality"]["limitations"], ["smart_unavailable", "filesystem_scan_incomplete"])
        self.assertEqual(report["filesystem_details"]["scan_quality"], quality)


@simlib.skip_unless_available
class HostileVolumes(ForensicCase):
    """Entries the simulated user makes on ext4 volumes before the harness runs."""

    def test_files_that_would_hang_or_flood_are_not_used(self):
        names = {"disk4": "ZEROLINK", "disk5": "FIFO", "disk6": "SPARSE", "disk7": "DPKGFIFO"}
        disks = [stick(d, name, {}, filesystem="ext4") for d, name in names.items()]
        world = simlib.world(disks=disks, password=PW, personalities=EXT_DRIVER)
        at = {d: "/Volumes/" + name for d, name in names.items()}
        before = " && ".join([
            "mkdir -p " + " ".join(shlex.quote(p + "/etc") for p in at.values()),
            "ln -s /dev/zero %s/etc/os-release" % at["disk4"],
            "mkfifo %s/etc/os-release" % at["disk5"],
            "truncate -s 1G %s/etc/os-release" % at["disk6"],
            "printf 'ID=hostile\\n' > %s/etc/os-release" % at["disk7"],
            "mkdir -p %s/var/lib/dpkg" % at["disk7"],
            "mkfifo %s/var/lib/dpkg/status" % at["disk7"],
        ]) + " || exit 9; "
        # A read of the FIFO or of /dev/zero would never end: the sandbox's time-out fails it.
        replies, r = self.run_analyses(world, [analysis(d) for d in names], before=before)
        reports = self.reports(replies)
        self.check_golden("content_hostile", reports)
        for d, report in zip(names, reports):
            with self.subTest(d):
                self.assertEqual(report["content_analysis"]["detected_os"], ["Linux"])
                self.assertIn("filesystem_details", report)
        for d in ("disk4", "disk5", "disk6"):
            self.assertFalse(LINUX_DETAIL_KEYS & set(reports[list(names).index(d)]["content_analysis"]), d)
        dpkg = reports[3]["content_analysis"]
        self.assertEqual(dpkg["linux_system_info"], {"id": "hostile"})
        self.assertNotIn("installed_packages_dpkg", dpkg)
        # The scan saw the entries without opening them.
        self.assertEqual(reports[1]["content_analysis"]["file_count"], 0)
        self.assertEqual(reports[0]["content_analysis"]["symlink_count"], 1)


@simlib.skip_unless_available
class RelativeMountPoint(ForensicCase):
    def test_a_refused_scan_ends_the_analysis_with_its_text(self):
        # diskutil names a mount point that is no absolute path: the launcher refuses it.
        odd = stick("disk4", "ODD", {"a": "a"})
        odd["partitions"][0]["info_overrides"] = {"Mount Point": "Volumes/ODD"}
        world = simlib.world(disks=[odd], password=PW)
        replies, r = self.run_analyses(world, [analysis("disk4")])
        self.assertEqual(replies[0], {"cmd": "forensic_analysis",
                                      "error": "Verzeichnisprüfung benötigt einen absoluten Pfad"})
        self.assertEqual(scan_calls(r), [])


@simlib.skip_unless_available
class CutShortMountPoint(ForensicCase):
    def test_a_mount_point_cut_short_by_a_volume_name_is_not_scanned(self):
        # diskutil prints the names as they are: a line feed or trailing blanks cut the
        # Mount Point value to /Volumes/OTHER, where another disk's volume is mounted.
        other = stick("disk2", "OTHER", {"secret.txt": "s"})
        ids = {"disk4": "OTHER\nfoo", "disk5": "OTHER  "}
        disks = [other] + [stick(d, name, {"mine.txt": "m"}, filesystem="Journaled HFS+", scheme="GPT")
                           for d, name in ids.items()]
        world = simlib.world(disks=disks, password=PW)
        replies, r = self.run_analyses(world, [analysis(d) for d in [*ids, "disk2"]])
        reports = self.reports(replies)
        for report in reports[:2]:
            self.assertEqual(mount_point(report), "/Volumes/OTHER")
            self.assertNotIn("content_analysis", report)
            self.assertNotIn("filesystem_details", report)
        # The other disk's own analysis scans its volume.
        self.assertEqual(reports[2]["content_analysis"]["top_level_items"], ["secret.txt"])
        self.assertEqual(scan_calls(r), ["/Volumes/OTHER"])


if __name__ == "__main__":
    unittest.main()
