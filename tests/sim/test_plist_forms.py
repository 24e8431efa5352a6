"""Every property list the stand-ins print parses with plistlib, holds one element per line,
and carries the world's facts; verbs take both identifier forms."""
import json
import plistlib
import re
import unittest

import _path  # noqa: F401
import simlib

ELEMENT = re.compile(r"^(<\?xml [^>]*\?>|<!DOCTYPE [^>]*>|<plist version=\"1\.0\">|</plist>|<dict>|</dict>|<dict/>|"
                     r"<array>|</array>|<array/>|<key>[^<]*</key>|<string>[^<]*</string>|<integer>-?\d+</integer>|"
                     r"<real>[^<]*</real>|<true/>|<false/>|<date>[^<]*</date>|<data>|</data>|[A-Za-z0-9+/=]+)$")

COMMANDS = [
    ["list", "-plist"],
    ["list", "-plist", "disk4"],
    ["list", "-plist", "/dev/disk4"],
    ["list", "-plist", "external", "physical"],
    ["list", "-plist", "disk6"],
    ["info", "-plist", "disk4"],
    ["info", "-plist", "/dev/disk4"],
    ["info", "-plist", "disk4s1"],
    ["info", "-plist", "/dev/disk4s1"],
    ["info", "-plist", "disk0"],
    ["info", "-plist", "disk2"],
    ["info", "-plist", "disk5s2"],
    ["info", "-plist", "disk6"],
    ["info", "-plist", "disk6s1"],
    ["info", "-plist", "disk5s3"],
    ["info", "-plist", "/Volumes/QUELMOR"],
    ["apfs", "list", "-plist"],
    ["listFilesystems", "-plist"],
]

DUMP = """
import json, subprocess, sys
out = []
for args in json.loads(sys.argv[1]):
    p = subprocess.run(["/usr/sbin/diskutil"] + args, capture_output=True, text=True)
    out.append({"args": args, "rc": p.returncode, "stdout": p.stdout, "stderr": p.stderr})
print(json.dumps(out))
"""


@simlib.skip_unless_available
class PlistForms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r = simlib.python(DUMP, None, json.dumps(COMMANDS))
        assert r.returncode == 0, r
        cls.outputs = {" ".join(o["args"]): o for o in json.loads(r.stdout)}
        with open(simlib.DEMO_WORLD) as f:
            cls.world = json.load(f)

    def plist(self, args):
        o = self.outputs[args]
        self.assertEqual(o["rc"], 0, o)
        return plistlib.loads(o["stdout"].encode())

    def test_every_plist_parses_and_has_one_element_per_line(self):
        for args, o in self.outputs.items():
            with self.subTest(args=args):
                self.assertEqual(o["rc"], 0, o["stderr"])
                plistlib.loads(o["stdout"].encode())
                for line in o["stdout"].splitlines():
                    self.assertRegex(line.strip(), ELEMENT, "line of diskutil %s" % args)
                    self.assertTrue(line == "" or not line.startswith(" "), "tabs, not blanks: %r" % line)

    def test_info_carries_the_worlds_facts(self):
        cases = {  # identifier: (Internal, RemovableMedia, TotalSize)
            "disk0": (True, False, 500277790720),
            "disk2": (True, True, 128 * 1024 * 1024),
            "disk4": (False, True, 64 * 1024 * 1024),
        }
        for ident, (internal, removable, size) in cases.items():
            with self.subTest(ident=ident):
                p = self.plist("info -plist " + ident)
                self.assertIs(p["Internal"], internal)
                self.assertIs(p["RemovableMedia"], removable)
                self.assertEqual(p["TotalSize"], size)
                self.assertEqual(p["DeviceIdentifier"], ident)

    def test_both_identifier_forms_give_the_same_answer(self):
        for verb in ("list -plist", "info -plist"):
            for ident in ("disk4", "disk4s1") if verb.startswith("info") else ("disk4",):
                with self.subTest(verb=verb, ident=ident):
                    self.assertEqual(self.outputs["%s %s" % (verb, ident)]["stdout"],
                                     self.outputs["%s /dev/%s" % (verb, ident)]["stdout"])

    def test_mounted_volume_keys(self):
        p = self.plist("info -plist disk4s1")
        self.assertEqual(p["MountPoint"], "/Volumes/QUELMOR")
        self.assertIs(p["Mounted"], True)
        self.assertEqual(p["VolumeName"], "QUELMOR")
        self.assertEqual(p["FilesystemName"], "MS-DOS FAT32")
        self.assertEqual(p["FilesystemType"], "msdos")
        self.assertIs(p["WritableMedia"], True)
        self.assertEqual(self.plist("info -plist /Volumes/QUELMOR")["DeviceIdentifier"], "disk4s1")

    def test_unmount_check_keys(self):
        """What the backend's fail-closed unmount check reads."""
        listing = self.plist("list -plist disk4")
        self.assertEqual(listing["AllDisks"], ["disk4", "disk4s1"])
        apfs = self.plist("apfs list -plist")
        t7 = [c for c in apfs["Containers"] if c["ContainerReference"] == "disk6"][0]
        self.assertEqual([s["DeviceIdentifier"] for s in t7["PhysicalStores"]], ["disk5s2"])
        self.assertEqual([v["DeviceIdentifier"] for v in t7["Volumes"]], ["disk6s1"])
        self.assertEqual(self.plist("info -plist disk5s2")["APFSContainerReference"], "disk6")
        vol = self.plist("info -plist disk6s1")
        self.assertEqual(vol["MountPoint"], "/Volumes/T7 Data")
        self.assertEqual([s["APFSPhysicalStore"] for s in vol["APFSPhysicalStores"]], ["disk5s2"])

    def test_read_only_volume_for_every_volume(self):
        for ident, value in (("disk4s1", False), ("disk6s1", False), ("disk5s3", False)):
            with self.subTest(ident=ident):
                self.assertIs(self.plist("info -plist " + ident)["ReadOnlyVolume"], value)
        self.assertNotIn("ReadOnlyVolume", self.plist("info -plist disk4"))
        w = simlib.world(disks=[simlib.usb_stick(filesystem="NTFS", name="WIN")])  # read-only without Paragon
        r = simlib.run(["diskutil", "info", "-plist", "disk4s1"], w)
        self.assertIs(plistlib.loads(r.stdout.encode())["ReadOnlyVolume"], True)

    def test_line_scanner_reads_values_on_the_next_line(self):
        """The backend reads a key's value from the line after it."""
        text = self.outputs["info -plist disk4"]["stdout"].splitlines()
        i = text.index("\t<key>TotalSize</key>")
        self.assertEqual(text[i + 1], "\t<integer>67108864</integer>")
        i = text.index("\t<key>Internal</key>")
        self.assertEqual(text[i + 1], "\t<false/>")


if __name__ == "__main__":
    unittest.main()
