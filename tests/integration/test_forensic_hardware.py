"""The hardware identity of forensic reports inside the simulated Mac: usb_info (a card in
a reader, a USB device found by name, a bridge), hardware_info from the I/O registry,
controller_info from the USB profile's text and storage_info from the storage profile,
each read as the user. Golden reports: forensic_reports/hardware_*.json."""
import json
import unittest

from harness_support import simlib
from test_forensic_analysis import PW, ForensicCase, analysis, disk, part, uuid

SMART_FIXTURES = str(simlib.SIM / "worlds" / "fixtures" / "smartctl" / "samsung-t7")
SMARTCTL = {"smartctl": ["/opt/homebrew/bin/smartctl"]}


def stick(ident, media_name, **keys):
    return disk(ident, [part(name=ident.upper(), uuid_n=int(ident[4:]))], scheme="MBR", media_name=media_name,
                **keys)


def fixed_uuids(world):
    """UUIDs are random unless the world names them: fixed ones for the goldens."""
    for n, d in enumerate(world["disks"], start=1):
        d.setdefault("disk_uuid", uuid(2000 + n))
        for m, p in enumerate(d.get("partitions", []), start=1):
            p.setdefault("disk_uuid", uuid(2000 + 100 * n + m))
    volumes = [p for d in world["disks"] for p in d.get("partitions", [])]
    volumes += [v for c in world.get("apfs_containers", []) for v in c["volumes"]]
    for n, volume in enumerate(volumes, start=1):
        volume.setdefault("uuid", uuid(n))
    for n, container in enumerate(world.get("apfs_containers", []), start=1):
        container.setdefault("uuid", uuid(1000 + n))
    return world


def device(name, ident, **keys):
    d = {"name": name, "disk": ident}
    d.update(keys)
    return d


def profiles_per_analysis(r):
    """The data types system_profiler was asked for, one list per analysis (each begins
    with the card-reader profile), with the uid that asked."""
    runs = []
    for call in r.calls("system_profiler"):
        kinds = [a for a in call["args"] if a.startswith("SP")]
        if kinds == ["SPCardReaderDataType"]:
            runs.append([])
        runs[-1].append((kinds[0], call["uid"]))
    return runs


@simlib.skip_unless_available
class DemoHardware(ForensicCase):
    def test_card_stick_bridge_and_counterfeit_of_the_demo_world(self):
        world = json.loads((simlib.SIM / "worlds" / "demo.json").read_text())
        world["user"]["password_hash"] = simlib.hash_password(PW, iterations=2000)
        fixed_uuids(world)
        ids = ["disk2", "disk4", "disk5", "disk7"]
        replies, r = self.run_analyses(world, [analysis(d) for d in ids])
        reports = self.reports(replies)
        self.check_golden("hardware_demo", reports)
        card, stick_report, ssd, fake = reports

        # The card in the built-in reader: its card form, its SMART status, no diskutil one.
        self.assertEqual(card["usb_info"]["hardware_type"], "SD Card")
        self.assertEqual(card["usb_info"]["manufacturer"], "SanDisk")
        self.assertEqual(card["smart_info"]["health_status"], "Verified ✅")
        self.assertNotIn("smart_status", card["disk_info"])
        self.assertIn("system_profiler", card["analysis_quality"]["sources"])

        # The stick by its name, with the vendor table's manufacturer; its bus and volume.
        usb = stick_report["usb_info"]
        self.assertEqual((usb["product_name"], usb["manufacturer"], usb["serial_number"]),
                         ("Cruzer Blade", "SanDisk Corporation", "4C530001230518101484"))
        self.assertNotIn("note", usb)
        self.assertEqual(stick_report["controller_info"]["usb_bus"], "USB 3.1 Bus:")
        self.assertEqual(stick_report["storage_info"]["storage_name"], "QUELMOR")
        self.assertEqual(stick_report["hardware_info"]["exact_size_bytes"], str(64 << 20))
        self.assertEqual(stick_report["disk_info"]["smart_status"], "Not Supported")

        # The SSD's media name matches no device: the bridge it sits behind, noted.
        self.assertEqual((ssd["usb_info"]["product_name"], ssd["usb_info"]["note"]),
                         ("ASM235CM SATA Bridge", "USB-SATA Bridge Controller"))
        self.assertEqual(ssd["controller_info"]["host_controller"], "AppleUSBXHCIFL1100")

        # The counterfeit stick: a vendor of the table, no serial ("Not Provided").
        self.assertEqual(fake["usb_info"]["manufacturer"], "GEMBIRD")
        self.assertNotIn("serial_number", fake["usb_info"])
        self.assertEqual(fake["controller_info"]["usb_bus"], "USB 2.0 Bus:")

        # Only the disks without a card asked the USB host profile; nothing ran as root.
        self.assertEqual([[kind for kind, _ in run] for run in profiles_per_analysis(r)],
                         [["SPCardReaderDataType", "SPUSBDataType", "SPStorageDataType"]] +
                         [["SPCardReaderDataType", "SPUSBHostDataType", "SPUSBDataType", "SPStorageDataType"]] * 3)
        self.assertEqual({c["uid"] for c in r.calls("system_profiler") + r.calls("ioreg")}, {501})


@simlib.skip_unless_available
class HardwareEdges(ForensicCase):
    def test_cards_names_buses_and_neighbouring_disk_numbers(self):
        disks = [
            stick("disk1", "Kingston DataTraveler"),
            stick("disk2", "Built In SDXC Reader", internal=True, smart_status="Verified"),
            stick("disk3", "Built In SDXC Reader", internal=True, smart_status="Verified", smartctl=SMART_FIXTURES),
            stick("disk4", "SANDISK", ioreg_overrides={"Removable": False, "Physical Block Size": 4096}),
            stick("disk5", "Samsung T7", info_overrides={"Device / Media Name": None}),
            stick("disk12", "Ultra Fit USB Device"),
            stick("disk41", "Transcend JetFlash", ioreg_overrides={"Physical Block Size": 2048, "Size": 1}),
        ]
        buses = [
            # disk12's bus right after disk1's: a grep for disk1 that also took disk12's lines
            # would end with disk12's bus and controller.
            {"name": "USB 2.0 Bus", "host_controller": "AppleUSBEHCI", "pci_device_id": "0x1e26",
             "pci_vendor_id": "0x8086", "pci_revision_id": "0x0004",
             "devices": [device("DataTraveler", "disk1", vendor_id="0X0951", vendor_name="Kingston",
                                serial_number="")]},
            {"name": "USB 3.1 Bus", "host_controller": "AppleUSBXHCITR", "pci_device_id": "0x15f0",
             "pci_vendor_id": "0x8086", "pci_revision_id": "0x0006",
             "devices": [device("ULTRA FIT", "disk12", vendor_id="0x0781", vendor_name="SanDisk")]},
            {"name": "USB 3.0 Bus", "host_controller": "AppleUSBXHCIFL1100",
             "devices": [device("SanDisk", "disk4", vendor_id="0x9999", vendor_name="  Own Brand  "),
                         device("JetFlash", "disk41", vendor_id="0x8564"),
                         {"name": None, "hardware_type": "Removable",
                          "json_overrides": {"_name": None}},
                         device("ASM1153E SATA Bridge", "disk5", vendor_id="0x174c"),
                         device("JMS578 SATA", None, hardware_type="Removable")]},
        ]
        readers = [
            {"name": "Built in SD Card Reader", "vendor_id": "0x14e4", "link_speed": "",
             "cards": [{"disk": "disk2", "product_name": "SD64", "manufacturer_id": "0x1B",
                        "json_overrides": {"smart_status": None}}]},
            {"name": "Second Reader", "vendor_id": "0x1234", "link_speed": "5 GT/s",
             "cards": [{"disk": "disk3", "product_name": "SD32", "manufacturer_id": "3", "spec_version": "3.0"}]},
        ]
        world = simlib.world(disks=disks, password=PW, tools=SMARTCTL, usb_buses=buses, card_readers=readers)
        ids = ["disk1", "disk2", "disk3", "disk4", "disk5", "disk12", "disk41"]
        replies, r = self.run_analyses(world, [analysis(d) for d in ids])
        reports = self.reports(replies)
        self.check_golden("hardware_edges", reports)
        by_id = dict(zip(ids, reports))

        # disk1 and disk12 on different buses: each its own bus and controller.
        self.assertEqual((by_id["disk1"]["controller_info"]["usb_bus"],
                          by_id["disk1"]["controller_info"]["host_controller"]), ("USB 2.0 Bus:", "AppleUSBEHCI"))
        self.assertEqual((by_id["disk12"]["controller_info"]["usb_bus"],
                          by_id["disk12"]["controller_info"]["host_controller"]), ("USB 3.1 Bus:", "AppleUSBXHCITR"))
        # Names: rule 2 (disk1), rule 4 (disk12: "Ultra Fi"), rule 3 (disk4); an upper-case
        # vendor id finds its row and stays as it was; an empty serial is left out.
        one = by_id["disk1"]["usb_info"]
        self.assertEqual((one["product_name"], one["vendor_id"], one["manufacturer"]),
                         ("DataTraveler", "0X0951", "Kingston Technology"))
        self.assertNotIn("serial_number", one)
        self.assertEqual(by_id["disk12"]["usb_info"]["product_name"], "ULTRA FIT")
        self.assertEqual((by_id["disk4"]["usb_info"]["product_name"], by_id["disk4"]["usb_info"]["manufacturer"]),
                         ("SanDisk", "Own Brand"))

        # The card without a SMART status: its usb_info, no smart_info, no reader link speed,
        # an upper-case manufacturer id kept without a manufacturer.
        card = by_id["disk2"]
        self.assertEqual(card["usb_info"]["hardware_type"], "SD Card")
        self.assertEqual(card["usb_info"]["manufacturer_id"], "0x1B")
        for key in ("manufacturer", "reader_link_speed", "smart_status"):
            self.assertNotIn(key, card["usb_info"])
        self.assertNotIn("smart_info", card)
        self.assertNotIn("smart_status", card["disk_info"])
        # The card that smartctl also reads ends with smartctl's form.
        read = by_id["disk3"]
        self.assertEqual((read["usb_info"]["hardware_type"], read["usb_info"]["manufacturer"]), ("SD Card", "SanDisk"))
        self.assertEqual(read["smart_info"]["source"], "smartctl")
        self.assertNotIn("sd_spec_version", read["smart_info"])
        self.assertNotIn("smart_status", read["disk_info"])
        runs = profiles_per_analysis(r)
        self.assertEqual([any(kind == "SPUSBHostDataType" for kind, _ in run) for run in runs],
                         [True, False, False, True, True, True, True])

        # No media name: only a bridge can answer, the first one, although an unnamed
        # removable device comes before it.
        self.assertNotIn("media_name", by_id["disk5"]["disk_info"])
        self.assertEqual((by_id["disk5"]["usb_info"]["product_name"], by_id["disk5"]["usb_info"]["note"]),
                         ("ASM1153E SATA Bridge", "USB-SATA Bridge Controller"))

        # disk4 and disk41: each its own media object, the disk's lines before its slices'.
        self.assertEqual(by_id["disk4"]["hardware_info"],
                         {"exact_size_bytes": str(64 << 20), "preferred_block_size": "512",
                          "physical_block_size": "4096", "hardware_removable": False, "ejectable": True,
                          "is_whole_disk": True})
        self.assertEqual((by_id["disk41"]["hardware_info"]["exact_size_bytes"],
                          by_id["disk41"]["hardware_info"]["physical_block_size"]), ("1", "2048"))
        # Unmounted sticks: no volume in the storage profile.
        for ident in ids:
            self.assertNotIn("storage_info", by_id[ident])


@simlib.skip_unless_available
class HardwareFaults(ForensicCase):
    BUS = [{"name": "USB 3.1 Bus", "host_controller": "AppleUSBXHCITR",
            "devices": [device("Cruzer Blade", "disk4", vendor_id="0x0781")]}]

    def analyse(self, faults, **extra):
        stick_disk = simlib.usb_stick("disk4", name="QUELMOR")
        world = fixed_uuids(simlib.world(disks=[stick_disk], password=PW, usb_buses=self.BUS, faults=faults, **extra))
        replies, r = self.run_analyses(world, [analysis("disk4")])
        (report,) = self.reports(replies)
        return report

    def test_a_broken_tool_leaves_only_its_own_key_out(self):
        report = self.analyse({"system_profiler": {"SPUSBHostDataType": {"stdout": "not json"}},
                               "ioreg": {"registry": {"exit": 1}}})
        self.assertEqual(sorted(k for k in report if k in ("usb_info", "hardware_info", "controller_info",
                                                            "storage_info")),
                         ["controller_info", "storage_info"])
        self.assertNotIn("system_profiler", report["analysis_quality"]["sources"])

        # A card-reader profile that is no JSON matches no card: the USB search runs.
        card_reader = [{"name": "Reader", "cards": [{"disk": "disk4", "smart_status": "Verified"}]}]
        report = self.analyse({"system_profiler": {"SPStorageDataType": {"stdout": "not json"},
                                                   "SPCardReaderDataType": {"stdout": '{"SPCardReaderDataType": ['}}},
                              card_readers=card_reader)
        self.assertEqual(sorted(k for k in report if k in ("usb_info", "hardware_info", "controller_info",
                                                            "storage_info")),
                         ["controller_info", "hardware_info", "usb_info"])
        self.assertEqual(report["usb_info"]["hardware_type"], "USB Storage Device")
        self.assertNotIn("smart_info", report)
        self.check_golden("hardware_faults", [report])


if __name__ == "__main__":
    unittest.main()
