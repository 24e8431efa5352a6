"""system_profiler, ioreg and smartctl: the world's hardware as the forensic report reads it,
and every call in the log with its caller's uid."""
import json
import unittest
from pathlib import Path

import _path  # noqa: F401
import simlib

PW = simlib.DEMO_PASSWORD
T7 = simlib.REPO / "sim" / "worlds" / "fixtures" / "smartctl" / "samsung-t7"
SUDO = "printf '%s\\n' '" + PW + "' | sudo -k -S -p '' "
REPORT = "-j -H -i -c -A -l error -l selftest -l scttemp"

DEMO_COMMANDS = [
    "system_profiler SPCardReaderDataType -json",                                  # 0
    "system_profiler SPUSBHostDataType -json",                                     # 1
    "system_profiler SPStorageDataType -json",                                     # 2
    "system_profiler SPUSBDataType 2>/dev/null | grep -w -B30 disk4 | head -35",   # 3
    "system_profiler SPUSBDataType 2>/dev/null | grep -B30 disk5 | head -35",      # 4
    "system_profiler SPNoSuchDataType -json; system_profiler SPNoSuchDataType",    # 5
    "ioreg -r -c IOMedia -l | grep -A50 '\"BSD Name\" = \"disk4\"' | head -60",   # 6
    "ioreg -r -c IOMedia -l | grep -A50 '\"BSD Name\" = \"disk5\"' | head -60",   # 7
    "smartctl -i /dev/disk5",                                                      # 8
    "smartctl %s /dev/disk5" % REPORT,                                             # 9
    "smartctl -H -A /dev/disk5",                                                   # 10
    "smartctl -i /dev/disk4",                                                      # 11
    SUDO + "/opt/homebrew/opt/e2fsprogs/sbin/e2label /dev/disk5s3",                # 12
    SUDO + "/bin/sh -c '/opt/homebrew/opt/e2fsprogs/sbin/tune2fs -l /dev/disk5s3 | grep \"Filesystem volume name\"'",
    "printf '' | md5",                                                             # 14
    SUDO + "md5",                                                                  # 15: md5 reads what follows the password
    SUDO + "/usr/sbin/system_profiler SPStorageDataType -json >/dev/null",         # 16
    SUDO + "/usr/sbin/ioreg -r -c IOMedia -l >/dev/null",                           # 17
    SUDO + "/opt/homebrew/bin/smartctl -i /dev/disk5 >/dev/null",                   # 18
    "ioreg -r -c IOMedia -l | grep -A50 '\"BSD Name\" = \"disk7\"' | grep -m1 '\"Size\"'",  # 19
]


def items(tree):
    for item in tree:
        yield item
        yield from items(item.get("_items", []))


@simlib.skip_unless_available
class DemoHardware(unittest.TestCase):
    """Everything the forensic report reads of the demo Mac's hardware, in one sandbox."""

    @classmethod
    def setUpClass(cls):
        cls.r, cls.each = simlib.run_each(DEMO_COMMANDS)

    def out(self, i):
        got = self.each[i]
        self.assertEqual(got["rc"], 0, got)
        return got["stdout"]

    def test_profiles_parse_as_json_with_the_worlds_entries(self):
        readers = json.loads(self.out(0))["SPCardReaderDataType"]
        card = readers[0]["_items"][0]
        self.assertEqual(readers[0]["spcardreader_vendor-id"], "0x14e4")
        self.assertEqual((card["bsd_name"], card["smart_status"], card["spcardreader_card_manufacturer-id"]),
                         ("disk2", "Verified", "0x03"))
        for key in ("_name", "spcardreader_card_productname", "spcardreader_card_serialnumber", "size",
                    "spcardreader_card_manufacturing_date", "spcardreader_card_productrevision",
                    "spcardreader_card_specversion"):
            self.assertIsInstance(card[key], str, key)

        tree = json.loads(self.out(1))["SPUSBHostDataType"]
        self.assertEqual([bus["_name"] for bus in tree], ["USB 3.1 Bus", "USB 3.0 Bus", "USB 2.0 Bus"])
        by_name = {i["_name"]: i for i in items(tree)}
        stick, hub, bridge = by_name["Cruzer Blade"], by_name["USB3.0 Hub"], by_name["ASM235CM SATA Bridge"]
        self.assertEqual(stick["USBKeyHardwareType"], "Removable")
        self.assertEqual(stick["USBDeviceKeyVendorID"], "0x0781")
        self.assertEqual(stick["Media"][0]["bsd_name"], "disk4")
        self.assertNotIn("USBKeyHardwareType", hub)
        self.assertEqual(hub["_items"], [bridge])
        self.assertEqual((bridge["USBKeyHardwareType"], bridge["Media"][0]["bsd_name"]), ("Removable", "disk5"))
        self.assertEqual(bridge["USBKeyLocationID"], "0x02110000")
        fake = by_name["USB Flash Disk"]["Media"][0]
        self.assertEqual((fake["bsd_name"], fake["size_in_bytes"]), ("disk7", 64 * 1024 * 1024), "the claimed size")

        storage = {e["bsd_name"]: e for e in json.loads(self.out(2))["SPStorageDataType"]}
        self.assertEqual(list(storage)[:2], ["disk1s1", "disk1s2"], "system volumes first")
        quelmor = storage["disk4s1"]
        self.assertEqual((quelmor["_name"], quelmor["writable"], quelmor["ignore_ownership"]), ("QUELMOR", "yes", "yes"))
        self.assertIsInstance(quelmor["size_in_bytes"], int)
        self.assertLess(quelmor["free_space_in_bytes"], quelmor["size_in_bytes"])
        self.assertEqual(storage["disk1s1"]["ignore_ownership"], "no")
        self.assertIn("disk6s1", storage)
        self.assertNotIn("disk2s1", storage, "an unmounted volume has no storage entry")

    def test_usb_text_window_holds_the_bus_and_controller_lines(self):
        for i, bus, controller in ((3, "USB 3.1 Bus:", "AppleUSBXHCITR"), (4, "USB 3.0 Bus:", "AppleUSBXHCIFL1100")):
            with self.subTest(bus=bus):
                lines = [ln.strip() for ln in self.out(i).splitlines()]
                self.assertIn(bus, lines)
                self.assertIn("Host Controller Driver: " + controller, lines)
                for label in ("PCI Device ID:", "PCI Vendor ID:", "PCI Revision ID:"):
                    self.assertEqual(len([ln for ln in lines if ln.startswith(label)]), 1, label)
                disk = "disk4" if i == 3 else "disk5"
                names = [ln for ln in lines if ln.startswith("BSD Name: " + disk)]
                self.assertEqual(names[0], "BSD Name: " + disk, "the disk before its slices")
                # the report takes the last of each line, so the disk's own bus must come last
                self.assertEqual([ln for ln in lines if ln.startswith("USB") and "Bus" in ln][-1], bus)
                self.assertEqual([ln for ln in lines if "Host Controller" in ln][-1],
                                 "Host Controller Driver: " + controller)

    def test_unknown_data_type_prints_nothing(self):
        self.assertEqual(self.each[5], {"rc": 0, "stdout": "", "stderr": ""})

    def test_ioreg_window_starts_at_the_disks_own_object(self):
        for i, size, removable in ((6, 64 * 1024 * 1024, "Yes"), (7, 256 * 1024 * 1024, "No")):
            with self.subTest(i=i):
                lines = [ln.strip(" |") for ln in self.out(i).splitlines()]
                self.assertEqual(lines[0], '"BSD Name" = "disk%d"' % (4 if i == 6 else 5))
                first = {}
                for ln in lines:
                    key = ln.split(" = ")[0].strip('"')
                    first.setdefault(key, ln.split(" = ", 1)[-1])
                self.assertEqual(first["Size"], str(size))
                self.assertEqual((first["Preferred Block Size"], first["Physical Block Size"]), ("512", "512"))
                self.assertEqual((first["Removable"], first["Whole"]), (removable, "Yes"))
                self.assertIn("Ejectable", first)

    def test_the_counterfeit_stick_claims_its_size(self):
        self.assertEqual(self.out(19).strip(" |\n"), '"Size" = %d' % (64 * 1024 * 1024))

    def test_smartctl_prints_the_fixtures_of_each_call(self):
        for i, call in ((8, "info"), (9, "report"), (10, "health")):
            with self.subTest(call=call):
                self.assertEqual(self.each[i], {"rc": 0, "stdout": (T7 / (call + ".stdout")).read_text(), "stderr": ""})
        report = json.loads(self.each[9]["stdout"])
        self.assertEqual((report["device"]["type"], report["smart_status"]["passed"]), ("sat", True))
        self.assertEqual(self.each[11]["rc"], 2)
        self.assertEqual(self.each[11]["stdout"], "")
        self.assertIn("/dev/disk4", self.each[11]["stderr"])

    def test_ext_label_through_sudo(self):
        self.assertEqual(self.out(12).strip(), "T7 LINUX")
        self.assertEqual(self.out(13).split(":", 1)[1].strip(), "T7 LINUX")

    def test_md5_of_empty_input_also_through_sudo(self):
        self.assertEqual(self.out(14), "d41d8cd98f00b204e9800998ecf8427e\n")
        self.assertEqual(self.out(15), "d41d8cd98f00b204e9800998ecf8427e\n")

    def test_calls_are_logged_with_the_callers_uid(self):
        for program, args_start in (("system_profiler", ["SPStorageDataType"]), ("ioreg", ["-r"]),
                                    ("smartctl", ["-i"])):
            with self.subTest(program=program):
                calls = [(c["uid"], c["args"]) for c in self.r.calls(program)]
                uids = {uid for uid, args in calls if args[:1] == args_start}
                self.assertEqual(uids, {0, simlib.USER_UID}, calls)
        self.assertIn({"program": "smartctl", "args": ["-H", "-A", "/dev/disk5"], "uid": simlib.USER_UID, "rc": 0},
                      [{k: c[k] for k in ("program", "args", "uid", "rc")} for c in self.r.calls("smartctl")])


def stick(ident, name):
    return simlib.usb_stick(ident, name=name, size="%dMiB" % (32 if ident == "disk4" else 48))


WINDOW_WORLD = simlib.world(
    disks=[stick("disk41", "FORTYONE"), stick("disk4", "FOUR")],
    usb_buses=[{"name": "USB 3.1 Bus", "host_controller": "XHCI-ONE",
                "devices": [{"name": "Other Stick", "disk": "disk41"}]},
               {"name": "USB 2.0 Bus", "host_controller": "EHCI-TWO", "pci_device_id": "0x1e26",
                "devices": [{"name": "Cruzer Blade", "disk": "disk4"}]}],
    tools={"smartctl": []},
)


@simlib.skip_unless_available
class NeighbouringDisks(unittest.TestCase):
    def test_disk4_and_disk41(self):
        r, each = simlib.run_each([
            "system_profiler SPUSBDataType 2>/dev/null | grep -w -B30 disk4 | head -35",
            "ioreg -r -c IOMedia -l | grep -A50 '\"BSD Name\" = \"disk4\"' | head -60",
            "for p in /opt/homebrew/bin /usr/local/bin /usr/bin /usr/sbin; do test -e $p/smartctl && echo $p; done;"
            " command -v smartctl; echo done",
        ], WINDOW_WORLD)
        window = [ln.strip() for ln in each[0]["stdout"].splitlines()]
        # the report takes the last of each line: disk4's bus, not disk41's before it
        self.assertEqual([ln for ln in window if ln.startswith("USB") and "Bus" in ln][-1], "USB 2.0 Bus:")
        self.assertEqual([ln for ln in window if "Host Controller" in ln][-1], "Host Controller Driver: EHCI-TWO")
        self.assertEqual([ln for ln in window if ln.startswith("PCI Device ID")][-1], "PCI Device ID: 0x1e26")
        self.assertEqual(window[-1], "BSD Name: disk4")
        ioreg = [ln.strip(" |") for ln in each[1]["stdout"].splitlines()]
        self.assertEqual(ioreg[0], '"BSD Name" = "disk4"')
        self.assertEqual([ln for ln in ioreg if ln.startswith('"Size"')][0], '"Size" = %d' % (32 * 1024 * 1024))
        self.assertEqual(each[2]["stdout"], "done\n", "no smartctl anywhere")

    def test_inline_smartctl_fixtures_and_faults(self):
        disk = stick("disk4", "FOUR")
        disk["smartctl"] = {"info": {"stdout": "SMART support is: Unavailable\n", "stderr": "warn\n", "exit": 4}}
        w = simlib.world(disks=[disk], tools={"smartctl": ["/usr/local/bin/smartctl"]},
                         faults={"system_profiler": {"SPStorageDataType": {"exit": 1, "stderr": "profiler broke"}},
                                 "ioreg": {"registry": {"stdout": "replaced"}}})
        smartctl = "/usr/local/bin/smartctl "
        r, each = simlib.run_each([smartctl + "-i /dev/disk4", smartctl + "-H -A /dev/disk4",
                                   smartctl + "-i disk4 extra", "system_profiler SPStorageDataType -json",
                                   "ioreg -r -c IOMedia -l", "ioreg -z"], w)
        self.assertEqual(each[0], {"rc": 4, "stdout": "SMART support is: Unavailable\n", "stderr": "warn\n"})
        self.assertEqual(each[1]["rc"], 2, "a call without fixtures: not found")
        self.assertEqual(each[2]["rc"], 1)
        self.assertEqual(each[3], {"rc": 1, "stdout": "", "stderr": "profiler broke\n"})
        self.assertEqual(each[4], {"rc": 0, "stdout": "replaced\n", "stderr": ""})
        self.assertEqual(each[5]["rc"], 1)
        self.assertTrue(each[5]["stderr"].startswith("ioreg: illegal option -- z\n"), each[5])


if __name__ == "__main__":
    unittest.main()
