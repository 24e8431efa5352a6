"""forensic_analysis inside the simulated Mac, through quelmor-harness: golden reports
(timestamp masked) of small worlds, the checks before any probe, the registration,
and the password kept off every command line. One sandbox per world; the analyses of
a world run one after another in it (harness_driver.py).

Golden reports: forensic_reports/WORLD.json. After an intended change of the report,
QUELMOR_REGENERATE_GOLDEN=1 rewrites them; review the diff."""
import json
import os
import pathlib
import re
import shlex
import unittest

from harness_support import HARNESS, ProcessScan, Session, simlib

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = (HERE / "harness_driver.py").read_text()
GOLDEN = HERE / "forensic_reports"
PW = "Fo-rensic'$ 7 \\ ü"
E2FSPROGS = "/opt/homebrew/opt/e2fsprogs/sbin/"
TOOLS = {"e2label": [E2FSPROGS + "e2label"], "tune2fs": [E2FSPROGS + "tune2fs"]}
EXT_DRIVER = ["UFSD_EXTFS", "UFSD_EXTFS3", "UFSD_EXTFS4"]
WRONG_PASSWORD = "Falsches Passwort. Bitte geben Sie Ihr Admin-Passwort korrekt ein."
BUSY = "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten."


def analysis(disk, password=PW):
    return {"cmd": "forensic_analysis", "args": {"diskId": disk, "password": password}}


def uuid(n):
    return "00000000-0000-4000-8000-%012d" % n


def part(filesystem="MS-DOS FAT32", name="", size=None, uuid_n=None, **keys):
    p = {"filesystem": filesystem, "name": name}
    if size:
        p["size"] = size
    if uuid_n is not None:
        p["uuid"] = uuid(uuid_n)
    p.update(keys)
    return p


def disk(ident, partitions, scheme="GPT", size="64MiB", **keys):
    d = {"id": ident, "media_name": "Test Drive " + ident, "size": size, "scheme": scheme, "removable": True,
         "partitions": partitions}
    if scheme == "GPT":
        d["disk_uuid"] = uuid(int(ident[4:]) * 100)
    d.update(keys)
    return d


def efi(n):
    return part("MS-DOS FAT16", "EFI", "16MiB", n, type="EFI")


def masked(report):
    report = dict(report)
    if "timestamp" in report:
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", report["timestamp"]), report["timestamp"]
        report["timestamp"] = "<masked>"
    for section in ("content_analysis", "filesystem_details"):
        if isinstance(report.get(section), dict):
            report[section] = masked_scan(report[section])
    # Superblock times are the sandbox's mkfs and mount times.
    if "linux_filesystem_details" in report:
        found = []
        for entry in report["linux_filesystem_details"]["filesystems"]:
            entry = dict(entry)
            for key in ("last_mounted_at", "last_written_at", "last_checked_at"):
                if key in entry:
                    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry[key]), entry[key]
                    entry[key] = "<masked>"
            found.append(entry)
        report["linux_filesystem_details"] = {"filesystems": found}
    return report


def masked_scan(section):
    """The directory scan's keys in a section: how long the walk took, the order of files
    modified within the same instant and the file system's order of directory entries
    (ext4 hashes names with a seed of its own) differ from run to run."""
    section = dict(section)
    quality = section.get("scan_quality")
    if isinstance(quality, dict) and "duration_ms" in quality:
        assert isinstance(quality["duration_ms"], int) and quality["duration_ms"] >= 0, quality
        section["scan_quality"] = dict(quality, duration_ms="<masked>")
    for key in ("recently_modified", "top_level_items", "hidden_files"):
        if isinstance(section.get(key), list):
            section[key] = sorted(section[key])
    return section


class ForensicCase(unittest.TestCase):
    maxDiff = None

    def run_analyses(self, world, steps, before="", after=""):
        """The steps one after another in one sandbox; `before` is shell text run first
        (its standard input: PW and a line feed), `after` shell text run last. Returns
        (replies in order, Result)."""
        plan = json.dumps({"password": PW, "steps": steps})
        command = " ".join(shlex.quote(a) for a in ("/.qsim/python3", "-I", "-c", DRIVER, str(HARNESS), plan))
        r = simlib.run(before + command + after, world, input=PW + "\n", timeout=600)
        self.assertEqual(r.returncode, 0, r)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        self.assertEqual([line for line in lines if "event" in line], [], "the analysis announces nothing")
        replies = [line for line in lines if line.get("cmd") == "forensic_analysis"]
        self.assertEqual(len(replies), len(steps), r)
        self.assertNotIn(PW, r.stdout + json.dumps(r.world, ensure_ascii=False))
        return replies, r

    def reports(self, replies):
        for reply in replies:
            self.assertIn("reply", reply)
        return [reply["reply"] for reply in replies]

    def check_golden(self, name, reports):
        path = GOLDEN / (name + ".json")
        actual = [masked(report) for report in reports]
        if os.environ.get("QUELMOR_REGENERATE_GOLDEN"):
            GOLDEN.mkdir(exist_ok=True)
            path.write_text(json.dumps(actual, indent=1, ensure_ascii=False, sort_keys=True) + "\n")
        self.assertEqual(actual, json.loads(path.read_text()), "golden report %s" % path.name)
        for report in reports:
            self.assertEqual(list(report), sorted(report), "keys in byte order")


@simlib.skip_unless_available
class DisksAndPartitions(ForensicCase):
    """No third-party drivers; e2label and tune2fs at Homebrew's e2fsprogs paths."""

    def test_reports(self):
        stick = simlib.usb_stick("disk4", name="QUELMOR", files={"a.txt": "hello"}, disk_uuid=None)
        stick["partitions"][0]["uuid"] = uuid(41)
        gpt = disk("disk5", [efi(51), part(name="DATA", uuid_n=52)], removable=False)
        ext = disk("disk6", [part("ext4", "LINUXLBL", uuid_n=61)], scheme="MBR")
        efi_only = disk("disk7", [efi(71)])
        hidden_second = part(name="HIDDEN", size="16MiB", uuid_n=82, info_overrides={"Device Identifier": None})
        slices_1_and_3 = disk("disk8", [part(name="FIRST", size="16MiB", uuid_n=81), hidden_second,
                                        part(name="THIRD", size="16MiB", uuid_n=83)], scheme="MBR", size="52MiB")
        odd = {"Whole": "yes", "Virtual": "Yes (Unlocked)", "Bootable": "Yes", "Solid State": "YES",
               "Removable Media": "removable"}
        codes = disk("disk9", [part(name="TYPE AFTER", size="16MiB", uuid_n=91,
                                    info_overrides={"Partition Type": "0x0B"}),
                               part(name="TYPE BEFORE", uuid_n=92,
                                    info_overrides={"Partition Type": "0x0B",
                                                    "File System Personality": "MS-DOS FAT32"})],
                     scheme="MBR", info_overrides=odd)
        failing = disk("disk10", [part(name="F", uuid_n=101)], scheme="MBR")
        world = simlib.world(disks=[stick, gpt, ext, efi_only, slices_1_and_3, codes, failing], password=PW,
                             tools=TOOLS, faults={"diskutil": {"info": {"exit": 1, "disk": "disk10"}}})
        ids = ["disk4", "disk5", "disk6", "disk7", "disk8", "disk9", "disk10", "disk12"]
        replies, r = self.run_analyses(world, [analysis(d) for d in ids])
        reports = self.reports(replies)
        self.check_golden("disks_and_partitions", reports)
        by_id = dict(zip(ids, reports))

        # The stick: the slice's volume facts go to the disk, which names no volume.
        stick_report = by_id["disk4"]
        info = stick_report["disk_info"]
        self.assertEqual((info["volume_name"], info["mount_point"], info["filesystem"], info["filesystem_name"]),
                         ("QUELMOR", "/Volumes/QUELMOR", "MS-DOS FAT32", "MS-DOS (FAT32)"))
        slice1 = stick_report["partitions"][0]
        for key in ("total_space", "free_space", "used_space"):
            self.assertEqual(info[key], slice1[key])
        self.assertEqual([(p["partition_id"], p["size"]) for p in stick_report["partitions"]],
                         [("disk4s1", "66.1 MB (66060288 Bytes) (exactly 129024 512-Byte-Units)")])
        self.assertTrue(info["removable"])
        self.assertTrue(stick_report["partition_layout"].startswith("/dev/disk4 (external, physical):\n"))
        self.assertTrue(stick_report["partition_layout"].endswith("disk4s1"))
        self.assertEqual(stick_report["paragon_drivers"],
                         {"extfs": False,
                          "extfs_description": "Paragon extFS nicht installiert - kein ext2/3/4 Zugriff",
                          "ntfs": False,
                          "ntfs_description": "Paragon NTFS nicht installiert - nur Lesezugriff auf NTFS"})
        self.assertEqual(stick_report["analysis_quality"],
                         {"mode": "read_only", "sources": ["diskutil", "raw disk header", "mounted filesystem metadata"],
                          "limitations": ["smart_unavailable"],
                          "sections_collected": 15})

        # GPT: the EFI slice is never the main partition, not even alone.
        self.assertEqual(by_id["disk5"]["disk_info"]["volume_name"], "DATA")
        self.assertFalse(by_id["disk5"]["disk_info"]["removable"], "Fixed")
        self.assertEqual(by_id["disk7"]["disk_info"]["volume_name"], "Not applicable (no file system)")
        self.assertNotIn("mount_point", by_id["disk7"]["disk_info"])

        # An unnamed ext4 slice (no driver: diskutil names no volume) takes e2label's label.
        self.assertEqual(by_id["disk6"]["partitions"][0]["volume_name"], "LINUXLBL")
        self.assertEqual(by_id["disk6"]["disk_info"]["volume_name"], "LINUXLBL")

        # Slices 1 and 3: two objects, the first of two equal sizes is main; all ten tried.
        self.assertEqual([p["partition_id"] for p in by_id["disk8"]["partitions"]], ["disk8s1", "disk8s3"])
        self.assertEqual(by_id["disk8"]["disk_info"]["volume_name"], "FIRST")
        root_infos = [c["args"][1] for c in r.calls("diskutil") if c["uid"] == 0 and c["args"][0] == "info"]
        self.assertEqual([a for a in root_infos if a.startswith("disk8")],
                         ["disk8"] + ["disk8s%d" % n for n in range(1, 11)])

        # Booleans only for exactly "Yes"; removable only for exactly "Removable".
        odd_info = by_id["disk9"]["disk_info"]
        self.assertEqual({k: odd_info[k] for k in ("is_whole_disk", "is_virtual", "bootable", "is_ssd",
                                                  "os_installable", "read_only", "removable")},
                         {"is_whole_disk": False, "is_virtual": False, "bootable": True, "is_ssd": False,
                          "os_installable": False, "read_only": False, "removable": False})
        # Type code 0x0B with the FAT32 personality, in either line order.
        self.assertEqual([(p["partition_type"], p["filesystem"]) for p in by_id["disk9"]["partitions"]],
                         [("0x0B", "MS-DOS FAT32"), ("0x0B", "MS-DOS FAT32")])

        # A diskutil that runs but fails: an empty disk_info, no partitions, a layout.
        failed = by_id["disk10"]
        self.assertEqual(failed["disk_info"], {})
        self.assertNotIn("partitions", failed)
        self.assertIn("disk10s1", failed["partition_layout"])
        self.assertEqual(failed["analysis_quality"]["sections_collected"], 11)

        # An identifier of a disk that is not there passes the check.
        self.assertEqual((by_id["disk12"]["disk_id"], by_id["disk12"]["disk_info"]), ("disk12", {}))


@simlib.skip_unless_available
class ApfsAndExtLabels(ForensicCase):
    def test_apfs_containers_and_tune2fs_labels(self):
        # Only the NTFS driver; e2label missing, so an ext label comes through tune2fs.
        ext = disk("disk4", [part("ext4", "TUNED", uuid_n=41)], scheme="MBR")
        one = disk("disk5", [efi(51), {"type": "Apple_APFS"}])
        unmounted = disk("disk7", [{"type": "Apple_APFS"}])
        two = disk("disk9", [{"type": "Apple_APFS"}])
        containers = [
            simlib.apfs_container("disk6", "disk5s2", [{"name": "Data", "mounted": True, "files": {"a": "x"}}]),
            simlib.apfs_container("disk8", "disk7s1", [{"name": "Offline", "mounted": False}]),
            simlib.apfs_container("disk10", "disk9s1", [{"name": "First", "mounted": True},
                                                        {"name": "Second", "mounted": False, "filevault": True}]),
        ]
        for c in containers:
            c["uuid"] = uuid(int(c["id"][4:]) * 100 + 1)
        world = simlib.world(disks=[ext, one, unmounted, two], containers=containers, password=PW,
                             personalities=["UFSD_NTFS"], tools={"e2label": [], "tune2fs": TOOLS["tune2fs"]})
        replies, r = self.run_analyses(world, [analysis(d) for d in ("disk4", "disk5", "disk7", "disk9")])
        ext_report, one_report, unmounted_report, two_report = self.reports(replies)
        self.check_golden("apfs_and_ext_labels", [ext_report, one_report, unmounted_report, two_report])

        self.assertEqual(ext_report["partitions"][0]["volume_name"], "TUNED")
        self.assertEqual((ext_report["paragon_drivers"]["ntfs"], ext_report["paragon_drivers"]["extfs"]),
                         (True, False))

        store = one_report["partitions"][1]
        self.assertEqual(store["filesystem"], "APFS Container")
        self.assertEqual((store["volume_name"], store["mount_point"]), ("Data (Case-insensitive)", "/Volumes/Data"))
        self.assertRegex(store["used_space"], r"^\d+ B \(.*\) \(\d+\.\d% used\)$")
        self.assertRegex(store["free_space"], r"^\d+ B \(.*\) \(\d+\.\d% free\)$")
        self.assertEqual(one_report["disk_info"]["mount_point"], "/Volumes/Data")
        # Listed as the user, not as root.
        self.assertTrue([c for c in r.calls("diskutil") if c["args"] == ["apfs", "list", "disk6"] and c["uid"] == 501])

        # An unmounted first volume ("Not Mounted") leaves the mount point out: a whole report.
        offline = unmounted_report["partitions"][0]
        self.assertEqual(offline["apfs_volumes"][0]["mount_point"], "Not Mounted")
        self.assertEqual(offline["volume_name"], "Offline (Case-insensitive)")
        self.assertNotIn("mount_point", offline)
        self.assertNotIn("mount_point", unmounted_report["disk_info"])

        # Two volumes: the first one's lines stand behind the listing's "|" continuation.
        store = two_report["partitions"][0]
        self.assertEqual([sorted(v) for v in store["apfs_volumes"]],
                         [["filevault", "mount_point", "name", "used", "volume_id"]] * 2)
        self.assertEqual([(v["volume_id"], v["name"], v["filevault"]) for v in store["apfs_volumes"]],
                         [("disk10s1", "First (Case-insensitive)", "No"),
                          ("disk10s2", "Second (Case-insensitive)", "Yes")])
        self.assertEqual((store["volume_name"], store["mount_point"]), ("First (Case-insensitive)", "/Volumes/First"))

    def test_an_unlabelled_mounted_ext4_volume_is_named_after_its_mount_point(self):
        ext = disk("disk4", [part("ext4", "", uuid_n=41, mounted=True)], scheme="MBR")
        world = simlib.world(disks=[ext], password=PW, personalities=EXT_DRIVER, tools=TOOLS)
        replies, r = self.run_analyses(world, [analysis("disk4")])
        (report,) = self.reports(replies)
        self.check_golden("unlabelled_ext4", [report])
        self.assertEqual(report["partitions"][0]["mount_point"], "/Volumes/Untitled")
        self.assertEqual(report["partitions"][0]["volume_name"], "Untitled")
        self.assertEqual((report["paragon_drivers"]["ntfs"], report["paragon_drivers"]["extfs"]), (False, True))
        # e2label printed no label, tune2fs "<none>": both were asked, as root.
        asked = [c["args"][-1] for c in r.calls("sudo") if "e2fsprogs" in c["args"][-1]]
        self.assertEqual(len(asked), 2, asked)
        self.assertIn("/usr/bin/grep 'Filesystem volume name'", asked[1])


@simlib.skip_unless_available
class SmartSection(ForensicCase):
    def test_smartctl_form_at_its_place_and_in_the_quality_record(self):
        fixtures = str(simlib.SIM / "worlds" / "fixtures" / "smartctl" / "samsung-t7")
        with_smart = disk("disk4", [part()], scheme="MBR", smartctl=fixtures)
        world = simlib.world(disks=[with_smart, disk("disk6", [part()], scheme="MBR")], password=PW,
                             tools=dict(TOOLS, smartctl=["/opt/homebrew/bin/smartctl"]))
        replies, r = self.run_analyses(world, [analysis("disk4"), analysis("disk6")])
        with_report, without_report = self.reports(replies)
        smart = with_report["smart_info"]
        self.assertEqual((smart["source"], smart["smart_supported"]), ("smartctl", True))
        self.assertTrue(smart["attributes_table"], "the fixture's attributes as rows")
        self.assertEqual(set(smart["attributes_table"][0]),
                         {"id", "name", "value", "worst", "threshold", "raw_value", "flags", "prefailure"})
        self.assertIn("SMART / smartctl", with_report["analysis_quality"]["sources"])
        self.assertNotIn("smart_unavailable", with_report["analysis_quality"]["limitations"])
        # A disk without SMART data: no section, and the quality record says so.
        self.assertNotIn("smart_info", without_report)
        self.assertIn("smart_unavailable", without_report["analysis_quality"]["limitations"])
        # smartctl ran as the user on the whole disk, never through sudo.
        self.assertEqual({tuple(c["args"][-1:]) for c in r.calls("smartctl")}, {("/dev/disk4",), ("/dev/disk6",)})
        self.assertEqual({c["uid"] for c in r.calls("smartctl")}, {501})


@simlib.skip_unless_available
class ChecksAndRegistration(ForensicCase):
    def test_identifier_and_password_checks_come_before_any_probe(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4")], password=PW)
        # sudo -v with the right password first: the analysis's sudo must not ride on it.
        validate = "read -r right; printf '%s\\n' \"$right\" | /usr/bin/sudo -S -p '' -v && echo validated; "
        steps = [analysis(d) for d in ("disk", "disk4s1", "Disk4", "/dev/disk4")]
        steps += [analysis("disk4", password="not-the-password"), analysis("disk4")]
        replies, r = self.run_analyses(world, steps, before=validate)
        self.assertTrue(r.stdout.startswith("validated\n"), r)
        self.assertEqual([reply.get("error") for reply in replies[:5]],
                         ["Invalid disk identifier"] * 4 + [WRONG_PASSWORD])
        self.assertIn("reply", replies[5], "a failed analysis leaves the disk free for the next one")
        # Up to the last analysis's first probe: the validation, the refused check, its check.
        first_probe = next(i for i, c in enumerate(r.log) if c["program"] == "diskutil")
        self.assertEqual([(c["program"], c.get("args", [None])[-1], c["result"]) for c in r.log[:first_probe]],
                         [("sudo", "-v", "validated"), ("sudo", None, "authentication failed"),
                          ("sudo", "true", "run")])

    def test_an_analysis_holds_the_registry_and_no_process_sees_the_password(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4")], password=PW, personalities=["UFSD_NTFS"] + EXT_DRIVER,
                             faults={"diskutil": {"info": {"delay": 10, "times": 1}}})
        probe = b"/usr/sbin/diskutil info 'disk4'"
        with ProcessScan(PW.encode(), lambda cmdline: probe in cmdline) as scan:
            session = Session(world)
            try:
                session.send(analysis("disk4"))
                # The analysis runs: its whole-disk diskutil info waits 10 s, while the two
                # requests below are refused at once.
                self.assertTrue(scan.matched.wait(60), "the scan never saw the analysis's probe")
                session.send({"cmd": "burn_iso", "args": {"isoPath": "/tmp/none.iso", "diskId": "disk5",
                                                          "password": PW, "verify": False, "eject": False}})
                session.send(analysis("disk4"))
                # The two refusals come at once, in either order; the report when the analysis ends.
                replies = [session.until(lambda o: "cmd" in o) for _ in range(3)]
            finally:
                world_after = session.close()
        refusals, last = replies[:2], replies[2]
        self.assertEqual(sorted((o["cmd"], o.get("error")) for o in refusals),
                         [("burn_iso", BUSY), ("forensic_analysis", BUSY)])
        self.assertEqual(last["cmd"], "forensic_analysis")
        report = last["reply"]
        self.assertEqual(report["paragon_drivers"]["ntfs_description"],
                         "Paragon NTFS installiert - voller NTFS Lese-/Schreibzugriff")
        self.assertEqual(report["paragon_drivers"]["extfs_description"],
                         "Paragon extFS installiert - voller ext2/3/4 Lese-/Schreibzugriff")
        self.assertFalse([o for o in session.seen if "event" in o], "no operation_start")
        self.assertTrue(scan.matched.is_set(), "the scan never saw the analysis's probe")
        self.assertEqual(scan.found, [])
        self.assertNotIn(PW, json.dumps(session.seen, ensure_ascii=False) + json.dumps(world_after, ensure_ascii=False))


if __name__ == "__main__":
    unittest.main()
