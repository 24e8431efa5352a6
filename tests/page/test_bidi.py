"""Names from drives, volumes, files and SMART data under bidirectional text: a name
that holds a right-to-left override (U+202E) or right-to-left letters must not turn
the text around it. In plain texts (list entries, log lines, confirmations) a name
stands between U+2068 and U+2069; in markup it is an element of its own that
isolates (bdi, `unicode-bidi: isolate`, or a block of its own)."""
import unittest

import forensic_fixtures as fx
from pagetest import PageTestCase
from page_services import CHOOSE_DRIVE, answer_confirm, boot, log

RLO = "\u202e"
FSI, PDI = "\u2068", "\u2069"
OVERRIDE = f"Backup Stick{RLO}"
HEBREW = "גיבוי 2024"
ARABIC = "نسخة احتياطية"
DRIVES = [
    {"id": "disk4", "name": OVERRIDE, "size": "62.3 GB", "bytes": 62264442880},
    {"id": "disk5", "name": HEBREW, "size": "31.0 GB", "bytes": 31000000000},
]

# The occurrences of each name (args[1]) below the element args[0] that are not
# isolated: a text node holding the name between U+2068 and U+2069, or whose first
# isolating ancestor (bdi, unicode-bidi isolate or plaintext, anything not inline)
# holds the name and nothing else, passes.
NOT_ISOLATED = r"""(() => {
  const root = typeof args[0] === 'string' ? document.querySelector(args[0]) : args[0];
  const isolating = (e) => e.localName === 'bdi'
    || ['isolate', 'isolate-override', 'plaintext'].includes(getComputedStyle(e).unicodeBidi)
    || !getComputedStyle(e).display.startsWith('inline');
  const count = (text, part) => text.split(part).length - 1;
  const failures = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const name of args[1]) {
      const found = count(node.data, name);
      if (found === 0 || count(node.data, '\u2068' + name + '\u2069') === found) continue;
      let e = node.parentElement;
      while (e !== root && !isolating(e)) e = e.parentElement;
      if (e.textContent.replace(/[\u2068\u2069]/g, '') !== name) failures.push([name, e.textContent]);
    }
  }
  return failures;
})()"""


def plain(text, *names):
    """Whether every name in the plain text stands between U+2068 and U+2069."""
    return all(text.count(name) > 0 and text.count(name) == text.count(FSI + name + PDI) for name in names)


class BidiPage(PageTestCase):
    def open_tab(self, tab, select, drives=DRIVES):
        self.fake.on("list_disks", drives)
        self.fake.on("get_disk_info", lambda args: f"Device Identifier: {args['diskId']}")
        boot(self.page, self.fake, lang="en")
        if tab != "burn":
            self.page.click(f'.tab-btn[data-tab="{tab}"]')
        self.page.wait_for("document.getElementById(args[0]).options.length === args[1]", select, len(drives) + 1)

    def choose(self, select, log_id, disk_id):
        lines = len(log(self.page, log_id))
        self.page.run(CHOOSE_DRIVE, select, disk_id)
        self.page.wait_for("document.getElementById(args[0]).children.length > args[1]", log_id, lines)
        return log(self.page, log_id)[lines][1]

    def options(self, select):
        return self.page.eval("Array.from(document.getElementById(args[0]).options).slice(1)"
                              ".map((o) => o.textContent)", select)

    def dismiss_confirm(self):
        return answer_confirm(self.page, False)


class DriveLists(BidiPage):
    def test_list_entries_and_selection_lines_isolate_the_name(self):
        self.fake.on("get_smart_data", {"available": False, "error_message": ""})
        self.fake.on("list_f3_volumes", [])
        for tab, select, log_id in (("burn", "burn-disk-select", "burn-log"),
                                    ("backup", "backup-disk-select", "backup-log"),
                                    ("diagnose", "diagnose-disk-select", "diagnose-log"),
                                    ("tools", "tools-disk-select", "tools-log"),
                                    ("forensic", "forensic-disk-select", "forensic-log")):
            with self.subTest(tab=tab):
                self.fake.reset()
                self.fake.on("get_smart_data", {"available": False, "error_message": ""})
                self.fake.on("list_f3_volumes", [])
                if tab == "backup":
                    self.fake.on("get_volume_info", None)
                if tab == "tools":
                    self.fake.on("check_paragon_drivers", {"ntfs": False, "extfs": False})
                self.open_tab(tab, select)
                self.assertEqual(self.options(select), [f"disk4 - {FSI}{OVERRIDE}{PDI} (62.3 GB)",
                                                        f"disk5 - {FSI}{HEBREW}{PDI} (31.0 GB)"])
                for disk, name in (("disk4", OVERRIDE), ("disk5", HEBREW)):
                    line = self.choose(select, log_id, disk)
                    self.assertTrue(plain(line, name), line)


class Confirmations(BidiPage):
    def test_the_write_confirmation_and_the_chosen_image_isolate_their_names(self):
        image = f"/Users/quelmor/{ARABIC}{RLO}.iso"
        self.fake.dialogs.next_open(image)
        self.open_tab("burn", "burn-disk-select")
        lines = len(log(self.page, "burn-log"))
        self.page.click("#select-iso-btn")
        self.page.wait_for("document.getElementById('burn-log').children.length > args[0]", lines)
        self.assertTrue(plain(log(self.page, "burn-log")[lines][1], image))
        self.choose("burn-disk-select", "burn-log", "disk4")
        self.page.click("#burn-btn")
        title, message, ok, cancel = self.dismiss_confirm()
        self.assertEqual(message, f'All data on "{FSI}{OVERRIDE}{PDI}" (disk4) will be PERMANENTLY deleted!\n\nContinue?')

    def test_format_and_erase_confirmations_isolate_the_name(self):
        self.fake.on("check_paragon_drivers", {"ntfs": False, "extfs": False})
        self.open_tab("tools", "tools-disk-select")
        for disk, name in (("disk4", OVERRIDE), ("disk5", HEBREW)):
            with self.subTest(name=name):
                self.choose("tools-disk-select", "tools-log", disk)
                self.page.click("#format-btn")
                self.page.wait_for("!document.getElementById('confirm-modal').classList.contains('hidden')")
                if disk == "disk4":
                    # The whole window with the confirmation, for the eye, once it has faded in
                    # (build/page-screenshots, with the other screenshots of the page tests).
                    self.page.wait_for("document.getAnimations().every((a) => a.playState !== 'running')")
                    self.page.screenshot("format-confirm")
                title, message, ok, cancel = self.dismiss_confirm()
                self.assertTrue(plain(message, name), message)
                self.assertTrue(message.startswith(f'All data on "{FSI}{name}{PDI}" will be PERMANENTLY deleted!'),
                                message)
                self.page.click("#secure-erase-btn")
                title, message, ok, cancel = self.dismiss_confirm()
                self.assertTrue(plain(message, name), message)

    def test_diagnose_confirmations_and_volume_entries_isolate_their_names(self):
        volume = {"id": "disk5s1", "uuid": "U-1", "name": ARABIC, "mount_point": f"/Volumes/{OVERRIDE}",
                  "free_bytes": 1073741824}
        self.fake.on("get_smart_data", {"available": False, "error_message": ""})
        self.fake.on("list_f3_volumes", [volume])
        self.open_tab("diagnose", "diagnose-disk-select")
        self.choose("diagnose-disk-select", "diagnose-log", "disk4")
        self.page.run("document.querySelector('input[name=\"diagnose-mode\"][value=\"full\"]').click();")
        self.page.click("#diagnose-btn")
        title, message, ok, cancel = self.dismiss_confirm()
        self.assertTrue(plain(message, OVERRIDE), message)

        self.page.run("document.querySelector('input[name=\"diagnose-mode\"][value=\"f3\"]').click();")
        self.page.wait_for("document.getElementById('f3-volume-select').options.length === 2")
        entry = self.page.eval("document.getElementById('f3-volume-select').options[1].textContent")
        self.assertTrue(plain(entry, ARABIC, volume["mount_point"]), entry)
        self.page.click("#diagnose-btn")
        title, message, ok, cancel = self.dismiss_confirm()
        self.assertTrue(plain(message, ARABIC, volume["mount_point"]), message)


SMART = {
    "available": True, "health_status": f"{HEBREW}{RLO}", "source": "smartctl", "device_model": OVERRIDE,
    "model_family": ARABIC, "serial_number": f"SN{RLO}42", "firmware_version": "1.0", "protocol": "ATA",
    "attributes": [{"id": 5, "name": f"Reallocated{RLO}_Sector_Ct", "value": 100, "worst": 100, "threshold": 10,
                    "raw_value": "0", "flags": "PO--CK", "prefailure": True, "status": "ok"}],
}
SMART_NAMES = [SMART["health_status"], OVERRIDE, ARABIC, SMART["serial_number"], "Reallocated\u202e Sector Ct"]


class Markup(BidiPage):
    def test_the_smart_panel_isolates_every_text_of_the_report(self):
        self.fake.on("get_smart_data", SMART)
        self.fake.on("list_f3_volumes", [])
        self.open_tab("diagnose", "diagnose-disk-select")
        self.choose("diagnose-disk-select", "diagnose-log", "disk4")
        self.page.wait_for("!document.getElementById('smart-data').classList.contains('hidden')"
                           " && document.getElementById('smart-attributes-body').children.length === 1")
        self.assertEqual(self.page.eval(NOT_ISOLATED, "#smart-section", SMART_NAMES), [])
        self.assertIn(FSI + SMART["health_status"] + PDI, log(self.page, "diagnose-log")[-1][1])

    def test_f3_details_isolate_volume_and_mount_point(self):
        self.open_tab("burn", "burn-disk-select")
        result = {"success": True, "message": "", "details": {
            "kind": "f3", "volume": ARABIC, "mount_point": f"/Volumes/{OVERRIDE}", "bytes_checked": 1048576,
            "good_bytes": 1048576, "corrupted_sectors": 0, "changed_sectors": 0, "overwritten_sectors": 0}}
        self.page.run("""
            const box = document.createElement('div');
            box.id = 'bidi-details';
            box.innerHTML = core.renderDiagnosticDetails(args[0], core.t);
            document.body.append(box);""", result)
        self.assertEqual(self.page.eval(NOT_ISOLATED, "#bidi-details", [ARABIC, f"/Volumes/{OVERRIDE}"]), [])

    def test_every_text_of_a_forensic_report_is_isolated_in_the_view_and_the_export(self):
        # The full report, and one without partition cards (the layout text shows) from an ISO image.
        layout = fx.full_report()
        del layout["partitions"]
        layout["boot_info"]["is_iso9660"] = True
        cases = [(fx.full_report(), {"boot_info.iso_volume_label", "partition_layout"}),
                 (layout, set())]
        self.open_tab("burn", "burn-disk-select")
        self.page.eval_async("window.forensic = await import('./main.js');")
        for index, (fixture, not_shown) in enumerate(cases):
            with self.subTest(index=index):
                report, names = bidi_report(fixture)
                html = self.page.eval("window.forensic.renderForensicReport(args[0])", report)
                self.page.run("""
                    document.getElementById('bidi-report')?.remove();
                    const box = document.createElement('div');
                    box.id = 'bidi-report';
                    box.innerHTML = args[0];
                    document.body.append(box);""", html)
                shown = self.page.eval("document.getElementById('bidi-report').textContent")
                # The overview names the device by its first name; the identifier shows elsewhere.
                hidden = fx.NOT_SHOWN | not_shown | {"disk_id"}
                self.assertEqual([path for path, name in names.items() if path not in hidden and name not in shown], [])
                self.assertEqual(self.page.eval(NOT_ISOLATED, "#bidi-report", list(names.values())), [])
        # The export's title names the device.
        document = self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);", report)
        title = document.split("<title>", 1)[1].split("</title>", 1)[0]
        self.assertTrue(plain(title, report["disk_info"]["device_id"]), title)


def bidi_report(report):
    """(report, names): every text of the report, and every key of the sections that
    show their keys, replaced by a distinct name ending in U+202E, Hebrew or Arabic
    letters by turns; names maps each path to its name."""
    names = {}
    letters = [RLO, " " + HEBREW, " " + ARABIC]

    def name(path):
        text = f"{path}{letters[len(names) % 3]}{RLO}"
        names[path] = text
        return text

    def walk(value, path, keys_shown):
        if isinstance(value, dict):
            return {(name(f"{path}.{key}-key".replace("_", "-")) if keys_shown else key): walk(item, f"{path}.{key}", False)
                    for key, item in value.items()}
        if isinstance(value, list):
            return [walk(item, f"{path}[{i}]", False) for i, item in enumerate(value)]
        if isinstance(value, str):
            return name(path)
        return value

    out = {key: walk(value, key, key in fx.SHOWN_KEYS) for key, value in report.items()}
    names.pop("boot_info.gpt_partitions", None)
    out["boot_info"]["gpt_partitions"] = f"{name('gpt.index')}:{name('gpt.name')}:{fx.BASIC_DATA_GUID}"
    return out, names


if __name__ == "__main__":
    unittest.main()
