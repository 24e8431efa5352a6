"""Disk discovery, target safety and image inspection inside the simulated Mac.

Drives the real command dispatcher (quelmor-harness) and, for the functions that
are no page command, quelmor-disk-probe. Both run as the simulated user.
"""
import json
import lzma
import os
import pathlib
import sys
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simlib  # noqa: E402
from harness_support import past_a_stalled_tool  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(REPO / "build" / "bin")))
HARNESS = BIN / "quelmor-harness"
PROBE = BIN / "quelmor-disk-probe"

REFUSAL = "Refusing to operate on '{}': only external or removable devices are permitted"
NO_NAMES = {"MediaName": None, "IORegistryEntryName": None, "VolumeName": None}
NO_SIZES = {"TotalSize": None, "Size": None}


def harness(world, *requests, root_setup=None):
    """Runs the harness on JSON requests (sync commands: replies in request order);
    returns (reply lines, Result)."""
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    if root_setup:
        # Root inside the private sandbox changes the sandbox only, then becomes the user.
        command = "%s && exec setpriv --reuid=%d --regid=%d --clear-groups %s" % (
            root_setup, simlib.USER_UID, simlib.USER_GID, HARNESS)
        r = simlib.run(command, world, input=lines, root=True)
    else:
        r = simlib.run([HARNESS], world, input=lines)
    replies = [obj for obj in map(json.loads, r.stdout.splitlines()) if "cmd" in obj]
    return replies, r


def probe(world, *args):
    r = simlib.run([PROBE] + [str(a) for a in args], world)
    if r.returncode != 0 or not r.stdout.strip():
        raise AssertionError("probe failed: %r" % (r,))
    return json.loads(r.stdout), r


def card_reader(ident="disk2", **keys):
    """A medium in the built-in card reader: internal, removable."""
    return simlib.usb_stick(ident, size="128MiB", filesystem="ExFAT", name="SDCARD", mounted=False,
                            media_name="Built In SDXC Reader", internal=True, protocol="Secure Digital", **keys)


def listing_world(faults=None):
    """Two external drives, a card in the built-in reader and the fixed internal disk.

    The card has no RemovableMedia key and says "YES" in its Removable string; the
    internal disk says "Removable" there but its RemovableMedia is false."""
    fixed = simlib.internal_disk("disk0")
    fixed["plist_overrides"] = {"Removable": "Removable"}
    return simlib.world(disks=[
        fixed,
        card_reader("disk2", plist_overrides={"RemovableMedia": None, "Removable": "YES"}),
        simlib.usb_stick("disk4", size="15931539456"),
        simlib.usb_stick("disk5", size="8MiB", plist_overrides=dict(NO_NAMES, **NO_SIZES)),
    ], faults=faults)


@simlib.skip_unless_available
class ListDisks(unittest.TestCase):
    def setUp(self):
        if not HARNESS.exists():
            self.skipTest("%s is not built" % HARNESS)

    def test_external_then_removable_internal_never_the_fixed_disk(self):
        replies, r = harness(listing_world(), {"cmd": "list_disks"})
        self.assertEqual(replies, [{"cmd": "list_disks", "reply": [
            {"id": "disk4", "name": "SanDisk Cruzer Blade", "size": "15.9 GB", "bytes": 15931539456},
            {"id": "disk5", "name": "Unknown Device", "size": "Unknown Size", "bytes": None},
            {"id": "disk2", "name": "Built In SDXC Reader", "size": "134.2 MB", "bytes": 134217728},
        ]}], r)
        # The fixed disk was asked about (and left out); no disk was ever unmounted.
        verbs = [c["args"] for c in r.calls("diskutil")]
        self.assertIn(["info", "-plist", "disk0"], verbs)
        self.assertFalse([v for v in verbs if v[0] not in ("list", "info")])

    def test_names_with_xml_special_characters_read_as_written(self):
        # diskutil's property lists write "&", "<" and ">" as entities.
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="8MiB", media_name="Kingston & Co <K>", name="A&B")])
        replies, r = harness(world, {"cmd": "list_disks"}, {"cmd": "get_volume_info", "args": {"diskId": "disk4"}})
        listed, volume = [o.get("reply") for o in replies]
        self.assertEqual(listed[0]["name"], "Kingston & Co <K>", r)
        self.assertEqual((volume["name"], volume["mount_point"]), ("A&B", "/Volumes/A&B"), r)

    def test_a_failing_info_still_lists_the_drive_and_duplicates_are_listed_once(self):
        external = ("/dev/disk4 (external, physical):\n"
                    "   0:     FDisk_partition_scheme                        *15.9 GB    disk4\n"
                    "  /dev/disk5 (external, physical):\n"
                    "/dev/disk4 (external, physical):\n")
        faults = {"diskutil": {
            "list": {"stdout": external, "times": 1},
            "info": {"disk": "disk4", "exit": 1, "stderr": "Could not find disk: disk4"},
        }}
        replies, r = harness(listing_world(faults), {"cmd": "list_disks"})
        self.assertEqual(replies[0].get("reply"), [
            {"id": "disk4", "name": "Unknown Device", "size": "Unknown Size", "bytes": None},
            {"id": "disk2", "name": "Built In SDXC Reader", "size": "134.2 MB", "bytes": 134217728},
        ], r)

    def test_a_diskutil_that_cannot_start_fails_the_listing(self):
        replies, r = harness(listing_world(), {"cmd": "list_disks"}, {"cmd": "get_disk_info", "args": {"diskId": "disk4"}},
                             root_setup="rm /usr/sbin/diskutil")
        error = "diskutil Fehler: No such file or directory (os error 2)"
        self.assertEqual(replies, [{"cmd": "list_disks", "error": error}, {"cmd": "get_disk_info", "error": error}], r)

    def test_get_disk_info_is_diskutils_text(self):
        replies, r = harness(listing_world(), {"cmd": "get_disk_info", "args": {"diskId": "disk4"}},
                             {"cmd": "get_disk_info", "args": {}})
        self.assertEqual(len(replies), 2, r)
        self.assertIn("SanDisk Cruzer Blade", replies[0]["reply"])
        self.assertIn(["info", "disk4"], [c["args"] for c in r.calls("diskutil")])
        self.assertEqual(replies[1], {"cmd": "get_disk_info", "error": "invalid args `diskId` for command "
                                      "`get_disk_info`: command get_disk_info missing required key diskId"})


# diskutil's time limit, and room for a machine loaded to twice its cores.
DISKUTIL_LIMIT = 60
MARGIN = 30


@simlib.skip_unless_available
class StalledDiskutil(unittest.TestCase):
    def test_an_info_that_never_answers_is_ended_and_the_next_command_runs(self):
        # Only the first "info" of disk4 hangs: the listing behind it asks again.
        world = listing_world({"diskutil": {"info": {"disk": "disk4", "delay": 600, "times": 1}}})
        reply, seconds, left, listing = past_a_stalled_tool(
            world, {"cmd": "get_disk_info", "args": {"diskId": "disk4"}}, "diskutil\0info\0disk4\0",
            DISKUTIL_LIMIT + MARGIN)
        self.assertEqual(reply, {"cmd": "get_disk_info", "error": "diskutil Fehler: keine Antwort nach 60 s, abgebrochen"})
        self.assertGreaterEqual(seconds, DISKUTIL_LIMIT)
        self.assertLess(seconds, DISKUTIL_LIMIT + MARGIN)
        self.assertEqual(left, [])
        self.assertEqual([d["id"] for d in listing.get("reply", [])], ["disk4", "disk5", "disk2"], listing)


@simlib.skip_unless_available
class DiskSize(unittest.TestCase):
    def setUp(self):
        if not PROBE.exists():
            self.skipTest("%s is not built" % PROBE)

    def test_total_size_or_its_error_texts(self):
        world = simlib.world(disks=[
            simlib.usb_stick("disk4", size="64MiB"),
            simlib.usb_stick("disk5", plist_overrides={"TotalSize": 0}),
            simlib.usb_stick("disk6", plist_overrides={"TotalSize": None}),  # "Size" is not consulted
            simlib.usb_stick("disk7"),
        ], faults={"diskutil": {"info": {"disk": "disk7", "exit": 1, "stderr": "boom"}}})
        script = " ; ".join("%s size %s" % (PROBE, d) for d in ("disk4", "disk5", "disk6", "disk7"))
        r = simlib.run(script, world)
        got = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(got, [{"ok": 67108864},
                               {"error": "Ungültige Datenträgergröße"},
                               {"error": "Ungültige Datenträgergröße"},
                               {"error": "Datenträgergröße konnte nicht gelesen werden"}], r)


@simlib.skip_unless_available
class TargetSafety(unittest.TestCase):
    def setUp(self):
        if not PROBE.exists():
            self.skipTest("%s is not built" % PROBE)

    def world(self, faults=None):
        stick = simlib.usb_stick("disk4")
        ssd = simlib.usb_stick("disk5", removable=False, plist_overrides={"RemovableMedia": None})
        return simlib.world(disks=[simlib.internal_disk("disk0"), card_reader("disk2"), stick, ssd],
                            faults=faults)

    def test_writable_targets(self):
        ids = ["disk0", "disk2", "disk4", "disk5", "disk99"]
        r = simlib.run(" ; ".join("%s writable %s" % (PROBE, d) for d in ids), self.world())
        got = dict(zip(ids, (json.loads(l) for l in r.stdout.splitlines())))
        self.assertEqual(got, {
            "disk0": {"error": REFUSAL.format("disk0")},   # the fixed internal disk
            "disk2": {"ok": None},                         # internal, removable medium
            "disk4": {"ok": None},                         # external
            "disk5": {"ok": None},                         # external, RemovableMedia unknown
            "disk99": {"error": REFUSAL.format("disk99")},  # names no disk
        }, r)
        self.assertIn(["info", "-plist", "disk0"], [c["args"] for c in r.calls("diskutil")])

    def test_invalid_identifiers_are_refused_before_any_tool_runs(self):
        bad = ["disk", "disk4s1", "Disk4", "disk\u0664", "", "/dev/disk4"]
        r = simlib.run(" ; ".join("%s writable '%s'" % (PROBE, d) for d in bad), self.world())
        got = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(got, [{"error": "Invalid disk identifier"}] * len(bad), r)
        self.assertEqual(r.calls("diskutil"), [])

    def test_unmount_unmounts_and_is_verified(self):
        got, r = probe(self.world(), "unmount", "disk4")
        self.assertEqual(got, {"ok": None}, r)
        self.assertFalse(r.volume("disk4s1")["mounted"])
        self.assertIn(["unmountDisk", "force", "/dev/disk4"], [c["args"] for c in r.calls("diskutil")])

    def test_a_failing_unmount_gives_diskutils_trimmed_error(self):
        faults = {"diskutil": {"unmountDisk": {
            "disk": "disk4", "exit": 1,
            "stderr": "  Unmount of disk4 failed: at least one volume could not be unmounted\n\n"}}}
        got, r = probe(self.world(faults), "unmount", "disk4")
        self.assertEqual(got, {"error": "Aushängen fehlgeschlagen: "
                                        "Unmount of disk4 failed: at least one volume could not be unmounted"}, r)

    def test_a_volume_that_stays_mounted_is_caught_by_the_gate(self):
        faults = {"diskutil": {"unmountDisk": {"disk": "disk4", "stays_mounted": True}}}
        got, r = probe(self.world(faults), "unmount", "disk4")
        self.assertEqual(got, {"error": "Aushängen konnte nicht bestätigt werden: "
                                        "Volume weiterhin eingehängt: disk4s1"}, r)
        self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_unmount_that_cannot_start(self):
        r = simlib.run("rm /usr/sbin/diskutil && exec setpriv --reuid=%d --regid=%d --clear-groups %s unmount disk4"
                       % (simlib.USER_UID, simlib.USER_GID, PROBE), self.world(), root=True)
        self.assertEqual(json.loads(r.stdout), {
            "error": "diskutil unmountDisk konnte nicht gestartet werden: No such file or directory (os error 2)"}, r)


@simlib.skip_unless_available
class ImageInspection(unittest.TestCase):
    def setUp(self):
        if not PROBE.exists():
            self.skipTest("%s is not built" % PROBE)

    def test_magic_sizes_and_error_texts(self):
        with simlib.user_dir() as d:
            files = {
                "empty.xz": b"",
                "short.xz": b"\xfd7zXZ",
                "plain.iso": b"\0" * 32768 + b"\x01CD001" + b"\0" * 2041,
                "one.img.xz": lzma.compress(b"A" * 1048576),
                "two.xz": lzma.compress(b"B" * 4096) + lzma.compress(b"C" * 5000),
                "nothing.xz": lzma.compress(b""),
                "damaged.xz": b"\xfd7zXZ\0" + b"\x55" * 200,
                "-dash.xz": lzma.compress(b"D" * 100),
            }
            for name, data in files.items():
                (d / name).write_bytes(data)
                os.chown(d / name, simlib.USER_UID, simlib.USER_GID)
            (d / "secret.xz").write_bytes(lzma.compress(b"E" * 10))
            os.chmod(d / "secret.xz", 0o600)  # root's, unreadable for the user

            cases = [
                ("xz-compressed", "empty.xz", {"ok": False}),
                ("xz-compressed", "short.xz", {"ok": False}),
                ("xz-compressed", "plain.iso", {"ok": False}),
                ("xz-compressed", "damaged.xz", {"ok": True}),
                ("xz-compressed", "one.img.xz", {"ok": True}),
                ("xz-compressed", "missing.xz", {"error": "Image nicht lesbar: No such file or directory (os error 2)"}),
                ("xz-compressed", "secret.xz", {"error": "Image nicht lesbar: Permission denied (os error 13)"}),
                ("xz-size", "one.img.xz", {"ok": 1048576}),
                ("xz-size", "two.xz", {"ok": 9096}),
                ("xz-size", "nothing.xz", {"error": "Entpackte Größe des XZ-Images konnte nicht bestimmt werden"}),
                ("xz-size", "damaged.xz", {"error": "XZ-Image ist ungültig: /usr/bin/xz: {}: Compressed data is corrupt"}),
                ("xz-size", "empty.xz", {"error": "XZ-Image ist ungültig: /usr/bin/xz: {}: File is empty"}),
                ("xz-size", "secret.xz", {"error": "XZ-Image ist ungültig: /usr/bin/xz: {}: Permission denied"}),
            ]
            script = []
            for what, name, _ in cases:
                args = ["/usr/bin/xz"] if what == "xz-size" else []
                script.append("%s %s %s %s" % (PROBE, what, " ".join(args), "'%s'" % (d / name)))
            script.append("%s xz-size /nonexistent/xz '%s'" % (PROBE, d / "one.img.xz"))
            # A relative image name that looks like an option stays a file name.
            script.append("cd '%s' && %s xz-size /usr/bin/xz -dash.xz" % (d, PROBE))
            r = simlib.run(" ; ".join(script), simlib.world(disks=[simlib.usb_stick()]))
            got = [json.loads(l) for l in r.stdout.splitlines()]
            self.assertEqual(len(got), len(cases) + 2, r)
            for (what, name, expected), line in zip(cases, got):
                if "error" in expected:
                    expected = {"error": expected["error"].replace("{}", str(d / name))}
                self.assertEqual(line, expected, "%s %s" % (what, name))
            self.assertEqual(got[-2], {"error": "XZ-Prüfung konnte nicht gestartet werden: "
                                                "No such file or directory (os error 2)"})
            self.assertEqual(got[-1], {"ok": 100})

    def test_xz_lookup(self):
        for tools, homebrew, expected in [
            ({"xz": ["/usr/local/bin/xz"]}, False, "/usr/local/bin/xz"),   # fixed path, no search path needed
            ({"xz": ["/opt/homebrew/bin/xz", "/usr/local/bin/xz"]}, True, "/opt/homebrew/bin/xz"),
            ({"xz": ["/usr/bin/xz", "/opt/homebrew/bin/xz"]}, True, "/usr/bin/xz"),
            ({"xz": []}, True, None),
        ]:
            with self.subTest(tools=tools):
                got, r = probe(simlib.world(tools=tools, homebrew_in_path=homebrew), "xz-path")
                self.assertEqual(got, {"ok": expected}, r)


if __name__ == "__main__":
    unittest.main()
