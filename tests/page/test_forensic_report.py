"""The forensic report view: the helpers main.js hands to the renderer, the sections
in their order with their conditions, the fixture reports of typical drives and the
demo stick's golden report, and a hostile report that must stay plain text. The
renderer runs inside the page with the page's own helpers (main.js exports them)."""
import copy
import json
import unittest

import forensic_fixtures as fx
from pagetest import PageTestCase
from page_services import boot

SETUP = """
window.forensic = await import('./main.js');
const template = (html) => { const t = document.createElement('template'); t.innerHTML = html; return t.content; };
window.reportRoot = (json) => template(window.forensic.renderForensicReport(JSON.parse(json))).firstElementChild;
const rowsOf = (element) => Array.from(element.querySelectorAll('.forensic-item')).map((row) => {
  const value = row.querySelector('.forensic-value');
  return [row.querySelector('.forensic-label').textContent, value ? value.textContent : null,
          value ? value.className : null, row.classList.contains('full-width')];
});
window.reportSections = (json) => Array.from(window.reportRoot(json).children).map((element) => {
  const title = element.querySelector(':scope > h5, :scope > summary, :scope > h4');
  return {tag: element.tagName.toLowerCase(), cls: element.className, title: title ? title.textContent : null,
          open: element.tagName === 'DETAILS' ? element.open : null, rows: rowsOf(element), text: element.textContent,
          html: element.innerHTML};
});
"""

GERMAN_TITLES = [
    None,  # the scan note
    "🔬 Forensik-Analyse", None, None, "🔧 Paragon-Treiber", "📱 Geräteinformationen", "💾 Partitionslayout (2)",
    "🔌 USB-Controller-Daten", "🚀 Boot-Strukturen", "📂 Erkannte Dateisysteme", "🐧 Linux-Dateisystem-Details",
    "📁 Inhaltsanalyse", "🔎 Spezielle Strukturen", "🔧 Hardware-Details", "🎛️ USB-Controller", "💿 Speicher-Details",
    "📀 MBR-Analyse", "📦 GPT-Analyse", "📁 Dateisystem-Details", "🔬 SMART-Daten", "🔐 MBR-Checksummen",
    "🔢 Raw Header (Hex)",
]


def without(report, *keys):
    report = copy.deepcopy(report)
    for key in keys:
        report.pop(key, None)
    return report


class ReportPage(PageTestCase):
    """A German page whose start-up has run, with the report view imported."""

    def setUp(self):
        super().setUp()
        boot(self.page, self.fake)
        self.page.eval_async(SETUP)

    def english(self):
        self.page.eval_async("await window.i18n.loadTranslations('en');")

    def call(self, name, *args):
        return self.page.eval(f"window.forensic.{name}(...args)", *args)

    def sections(self, report):
        return self.page.eval("window.reportSections(args[0])", json.dumps(report))

    def section(self, report, title):
        """The section whose title begins with `title`."""
        found = [s for s in self.sections(report) if (s["title"] or "").startswith(title)]
        self.assertEqual(len(found), 1, f"one section titled {title!r}")
        return found[0]

    def rows(self, report, title):
        return {label: value for label, value, _, _ in self.section(report, title)["rows"]}

    def query(self, report, expression):
        """An expression over `root`, the rendered report element."""
        return self.page.eval(f"((root) => ({expression}))(window.reportRoot(args[0]))", json.dumps(report))


class Helpers(ReportPage):
    def test_count_breakdown_in_both_languages(self):
        cases = [((110, 14), "110 (14 Nutzdaten, 96 System/Index)", "110 (14 user, 96 system/index)"),
                 ((5, 5), 5, 5), ((5, 7), 5, 5), ((5, None), 5, 5), (("110", 14), "110", "110")]
        for args, german, _ in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call("formatCountBreakdown", *args), german)
        self.assertEqual(self.page.eval("window.forensic.formatCountBreakdown(5)"), 5)
        self.english()
        for args, _, english in cases:
            with self.subTest(args=args, lang="en"):
                self.assertEqual(self.call("formatCountBreakdown", *args), english)

    def test_gpt_partition_lines(self):
        cases = [
            ("1:EFI System Partition:c12a7328-f81f-11d2-ba4b-00a0c93ec93b", ["\u20681\u2069: \u2068EFI System Partition\u2069"]),
            ("2:-:7C3457EF-0000-11AA-AA11-00306543ECAC", ["\u20682\u2069: Apple APFS Container"]),
            ("3:Data:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", ["\u20683\u2069: \u2068Data\u2069 — Microsoft Basic Data"]),
            ("4:-:0123abcd-0000-0000-0000-000000000000", ["\u20684\u2069: \u20680123ABCD-0000-0000-0000-000000000000\u2069"]),
            ("none", []), ("", []), (None, []),
            ("1:EFI:C12A7328-F81F-11D2-BA4B-00A0C93EC93B;;:Data:;5", ["\u20681\u2069: \u2068EFI\u2069 — EFI System Partition",
                                                                     "?: \u2068Data\u2069", "\u20685\u2069: "]),
            ("6:constructor:CONSTRUCTOR", ["\u20686\u2069: \u2068constructor\u2069 — \u2068CONSTRUCTOR\u2069"]),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                self.assertEqual(self.call("formatGptPartitions", text), lines)

    def test_labels_limitations_values_and_flags(self):
        cases = [
            ("fieldLabel", ["exact_size_bytes"], "Exakte Größe"),
            ("fieldLabel", ["has_foo_bar"], "has foo bar"),
            ("fieldLabel", ["constructor"], "constructor"),
            ("fieldLabel", ["to_String"], "to String"),
            ("translateLimitation", ["smart_unavailable"], "SMART-Daten wurden vom Gerät oder USB-Adapter nicht bereitgestellt."),
            ("translateLimitation", ["filesystem_scan_incomplete"], "Verzeichnisprüfung unvollständig; Zahlen sind Mindestwerte"),
            ("translateLimitation", ["disk_on_fire"], "disk_on_fire"),
            ("translateLimitation", ["toString"], "toString"),
            ("forensicValue", ["Not applicable"], "—"),
            ("forensicValue", [""], "—"),
            ("forensicValue", [None], "—"),
            ("forensicValue", [None, "-"], "-"),
            ("forensicValue", [True], "Ja"),
            ("forensicValue", [False], "Nein"),
            ("forensicValue", [0], "0"),
            ("forensicValue", ["Not applicable (no file system)"], "Not applicable (no file system)"),
            ("formatBool", [True], "✓ Ja"),
            ("formatBool", [False], "✗ Nein"),
            ("formatBool", ["true"], "✗ Nein"),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.call(name, *args), expected)
        self.assertEqual(self.page.eval("window.forensic.forensicValue(undefined)"), "—")
        self.assertEqual(self.page.eval("window.forensic.fieldLabel('__proto__')"), "  proto  ")
        self.english()
        self.assertEqual([self.call("fieldLabel", "usb_bus"), self.call("forensicValue", True),
                          self.call("formatBool", False), self.call("translateLimitation", "smart_unavailable")],
                         ["USB Bus", "Yes", "✗ No", "SMART data was not provided by the device or USB adapter."])

    def test_tables_resolve_in_both_languages(self):
        tables = self.page.eval("[window.forensic.GPT_TYPE_NAMES, window.forensic.LIMITATION_KEYS,"
                                " window.forensic.FORENSIC_FIELD_KEYS]")
        self.assertEqual([len(table) for table in tables], [13, 3, 18])
        self.assertTrue(all(guid == guid.upper() for guid in tables[0]))
        for lang in ("de", "en"):
            if lang == "en":
                self.english()
            missing = self.page.eval("Object.values(args[0]).filter((key) => window.i18n.t(key) === key)",
                                     {**tables[1], **tables[2]})
            self.assertEqual(missing, [], lang)

    def test_a_row_escapes_its_label_and_value_once(self):
        html = self.call("forensicItem", 'a<b>"&', "&lt;x' <i>", {"className": "mono", "fullWidth": True})
        self.assertEqual(html, '<div class="forensic-item full-width"><span class="forensic-label"><bdi>a&lt;b&gt;&quot;&amp;</bdi>:</span>'
                               '<span class="forensic-value mono"><bdi>&amp;lt;x&#39; &lt;i&gt;</bdi></span></div>')
        self.assertEqual(self.call("forensicItem", "Gerät", None),
                         '<div class="forensic-item"><span class="forensic-label"><bdi>Gerät</bdi>:</span>'
                         '<span class="forensic-value"><bdi>—</bdi></span></div>')


class Sections(ReportPage):
    def test_every_section_in_its_order(self):
        sections = self.sections(fx.full_report())
        self.assertEqual([s["title"] for s in sections], GERMAN_TITLES)
        self.assertEqual([(s["tag"], s["cls"]) for s in sections[:4]],
                         [("aside", "forensic-acquisition"), ("div", "forensic-header"),
                          ("section", "forensic-overview"), ("section", "forensic-acquisition")])
        closed = [s["title"] for s in sections if s["tag"] == "details"]
        self.assertEqual(closed, ["🔧 Hardware-Details", "🎛️ USB-Controller", "💿 Speicher-Details", "📀 MBR-Analyse",
                                  "📦 GPT-Analyse", "🔐 MBR-Checksummen", "🔢 Raw Header (Hex)"])
        self.assertTrue(all(s["open"] is False and s["cls"] == "forensic-section forensic-disclosure"
                            for s in sections if s["tag"] == "details"))
        self.assertTrue(all(s["cls"] == "forensic-section" for s in sections[4:] if s["tag"] == "div"))
        self.assertEqual(self.query(fx.full_report(), "[root.tagName, root.className, root.parentNode.children.length]"),
                         ["DIV", "forensic-report", 1])
        # A bare report: only the three sections that always draw.
        self.assertEqual([s["title"] for s in self.sections({})], ["🔬 Forensik-Analyse", None, "📱 Geräteinformationen"])

    def test_partition_cards_or_the_layout_text(self):
        layout_only = dict(fx.GPT_APFS, partitions=[])
        titles = [s["title"] for s in self.sections(layout_only)]
        self.assertIn("💾 Partitionslayout", titles)
        self.assertNotIn("💾 Partitionslayout (0)", titles)
        self.assertEqual(self.query(layout_only, "[root.querySelector('pre.forensic-partition-raw').textContent,"
                                                 " root.querySelectorAll('.forensic-partitions').length]"),
                         [fx.GPT_APFS["partition_layout"], 0])
        blank = dict(fx.GPT_APFS, partitions=[], partition_layout="  \n ")
        self.assertEqual(self.query(blank, "root.querySelectorAll('.forensic-partition-raw').length"), 0)

        one = dict(fx.GPT_APFS, partitions=fx.GPT_APFS["partitions"][1:])
        titles = [s["title"] for s in self.sections(one)]
        self.assertIn("💾 Partitionslayout (1)", titles)
        self.assertNotIn("💾 Partitionslayout", titles)

        section = self.section(fx.GPT_APFS, "💾 Partitionslayout (2)")
        cards = self.query(fx.GPT_APFS, """Array.from(root.querySelectorAll('.forensic-partitions > .forensic-partition'))
            .map((card) => [card.querySelector(':scope > strong').textContent, card.getAttribute('style'),
                            card.querySelector('.forensic-grid').getAttribute('style')])""")
        self.assertEqual([title for title, _, _ in cards], ["📂 disk5s1 - EFI", "📂 disk5s2"])
        self.assertTrue(all("border: 1px solid #555" in style for _, style, _ in cards))
        self.assertEqual([label_value[:2] for label_value in section["rows"]], [
            ["Dateisystem:", "MS-DOS FAT32"], ["Größe:", "—"], ["Mount-Punkt:", "Nicht gemountet"],
            ["Dateisystem:", "Apple_APFS"], ["Größe:", "499.9 GB (499898105856 Bytes) (exactly 976363488 512-Byte-Units)"],
            ["APFS Container:", "disk6"]])
        volumes = self.query(fx.GPT_APFS, """Array.from(root.querySelectorAll('.forensic-apfs-volumes')).map((block) =>
            [block.firstElementChild.textContent, Array.from(block.querySelectorAll('.forensic-apfs-volume'))
              .map((v) => [v.textContent, v.querySelectorAll('.forensic-apfs-alert').length])])""")
        self.assertEqual(volumes, [["📦 APFS Volumes (2):", [
            ["📁 disk6s1 - T7Mount: /Volumes/T7 | Belegt: 120.4 GB", 0],
            ["📁 disk6s2 - BackupMount: Nicht gemountet | FileVault: Yes (Unlocked)", 1]]]])
        nameless = {"partitions": [{"volume_name": "-", "used_space": "1 GB", "free_space": "2 GB"},
                                   {"apfs_volumes": [{}]}]}
        self.assertEqual(self.section(nameless, "💾")["rows"][:5], [
            ["Dateisystem:", "-", "forensic-value", False], ["Größe:", "—", "forensic-value", False],
            ["Mount-Punkt:", "Nicht gemountet", "forensic-value", False], ["Belegt:", "1 GB", "forensic-value", False],
            ["Frei:", "2 GB", "forensic-value", False]])
        self.assertEqual(self.query(nameless, "Array.from(root.querySelectorAll('.forensic-partition > strong'))"
                                              ".map((e) => e.textContent).concat(root.querySelector('.forensic-apfs-volume').textContent)"),
                         ["📂 Partition 1", "📂 Partition 2", "📁 - - -Mount: Nicht gemountet"])

    def test_a_report_without_disk_info(self):
        report = {"disk_id": "disk9", "timestamp": "2026-12-18 03:00:00", "partitions": "none"}
        cards = self.query(report, """Array.from(root.querySelectorAll('.forensic-overview-card')).map((card) =>
            [card.querySelector('.forensic-overview-label').textContent, card.querySelector('strong').textContent])""")
        self.assertEqual(cards, [["Gerät", "disk9"], ["Größe", "—"], ["Dateisystem", "Unbekannt"],
                                 ["Partitionslayout", "0"], ["SMART", "Unbekannt"],
                                 ["Bootfähig", "— Nein"]])
        self.assertEqual(self.section(report, "🔬")["text"], "🔬 Forensik-AnalyseAnalysezeitpunkt: 2026-12-18 03:00:00")
        device = self.section(report, "📱")
        self.assertEqual((device["rows"], device["html"]), ([], '<h5>📱 Geräteinformationen</h5><div class="forensic-grid"></div>'))
        with_smart = dict(report, smart_info={"health_status": "PASSED ✅"})
        self.assertIn("SMARTPASSED ✅", self.query(with_smart, "root.querySelector('.forensic-overview').textContent"))
        self.assertEqual(self.query({}, "root.querySelector('.forensic-overview-card strong').textContent"), "Unbekannt")
        self.assertEqual(self.query({}, "root.querySelector('.forensic-timestamp').textContent"), "Analysezeitpunkt: —")
        self.assertEqual(self.query({}, "root.querySelector('.forensic-overview').getAttribute('aria-label')"),
                         "Forensik-Überblick")

    def test_the_smart_card_is_critical_only_for_a_failing_drive(self):
        cases = [("FAILED ❌", True), ("FAILING ⚠️", True), ("PASSED ✅", False), ("Verified ✅", False),
                 ("Unbekannt", False)]
        smart_card = "Array.from(root.querySelectorAll('.forensic-overview-card'))[4]"
        for health, critical in cases:
            with self.subTest(health=health):
                self.assertEqual(self.query({"smart_info": {"health_status": health}},
                                            f"[{smart_card}.classList.contains('critical'), {smart_card}.textContent]"),
                                 [critical, "SMART" + health])
        # Without smart_info the disk's own status counts.
        self.assertEqual(self.query({"disk_info": {"smart_status": "Failing"}}, f"{smart_card}.className"),
                         "forensic-overview-card critical")

    def test_boot_structures(self):
        def boot(mbr_partitions="none", entries=(), **flags):
            info = {"has_mbr_signature": False, "has_gpt": False, "has_efi": False, "is_iso9660": False,
                    "has_el_torito_boot": False, "mbr_partitions": mbr_partitions, "gpt_partitions": "none"}
            info.update(flags)
            return {"boot_info": info, "mbr_analysis": {"partition_entries": [{"number": i + 1, "type_hex": t}
                                                                              for i, t in enumerate(entries)]}}

        def protective(text):
            return boot(text, ["EE"], has_mbr_signature=True, has_gpt=True, has_efi=True)

        cases = [
            (protective("1:type=0xee,boot=N"), ["GPT (mit Schutz-MBR)", "✓ (55AA)", "✓", "✓ UEFI (GPT)"], "✓ Ja"),
            (protective("1:TYPE=0XEE,boot=N"), ["GPT (mit Schutz-MBR)", "✓ (55AA)", "✓", "✓ UEFI (GPT)"], "✓ Ja"),
            (protective("1:type=ee,boot=N"), ["GPT (mit Schutz-MBR)", "✓ (55AA)", "✓", "✓ UEFI (GPT)"], "✓ Ja"),
            (boot(has_gpt=True, has_efi=True), ["GPT", "✗", "✓", "✓ UEFI (GPT)"], "✓ Ja"),
            (boot("1:type=0xee,boot=N", has_mbr_signature=True, has_gpt=True),
             ["GPT (mit Schutz-MBR)", "✓ (55AA)", "✗", "✗ GPT (keine EFI-Partition)"], "— Nein"),
            # The section takes an EF entry for EFI only without GPT; the overview takes "EF" with GPT.
            (boot("none", ["EF"], has_gpt=True), ["GPT", "✗", "✗", "✗ GPT (keine EFI-Partition)"], "✓ Ja"),
            (boot("none", ["ef"], has_gpt=True), ["GPT", "✗", "✗", "✗ GPT (keine EFI-Partition)"], "— Nein"),
            (boot("1:type=0xef,boot=N", ["EF"], has_mbr_signature=True), ["MBR", "✓ (55AA)", "✓", "✓ UEFI (MBR)"], "— Nein"),
            (boot("1:type=0xef,boot=N", ["0xef"], has_mbr_signature=True), ["MBR", "✓ (55AA)", "✓", "✓ UEFI (MBR)"], "— Nein"),
            (boot("1:type=0xb,boot=Y", ["0B"], has_mbr_signature=True),
             ["MBR", "✓ (55AA)", "✗", "✓ Legacy BIOS (MBR)"], "— Nein"),
            (boot("1:type=0xb,boot=N", ["0B"], has_mbr_signature=True),
             ["MBR", "✓ (55AA)", "✗", "✓ Legacy BIOS (MBR)"], "— Nein"),
            (boot(), ["—", "✗", "✗", "✗ Nicht bootfähig"], "— Nein"),
            (boot("1:type=0xee,boot=N", ["EE"], has_mbr_signature=True), ["MBR", "✓ (55AA)", "✗", "✗ Nicht bootfähig"],
             "— Nein"),
            (boot(is_iso9660=True, has_el_torito_boot=True), ["—", "✗", "✗", "✓ ISO 9660 + El Torito"], "✓ Ja"),
            (boot(is_iso9660=True), ["—", "✗", "✗", "✓ ISO 9660"], "✓ Ja"),
            (dict(boot(), disk_info={"bootable": True}), ["—", "✗", "✗", "✗ Nicht bootfähig"], "✓ Ja"),
        ]
        for report, rows, overview in cases:
            with self.subTest(report=report):
                section = self.section(report, "🚀")
                self.assertEqual([row[:2] for row in section["rows"][:4]],
                                 [["Partitionsschema:", rows[0]], ["MBR-Signatur:", rows[1]],
                                  ["EFI-System-Partition:", rows[2]], ["Bootfähig:", rows[3]]])
                self.assertEqual(self.query(report, "root.querySelectorAll('.forensic-overview-card strong')[5].textContent"),
                                 overview)

    def test_boot_structure_detail_rows(self):
        rows = self.section(fx.ISO_HYBRID, "🚀")["rows"]
        self.assertEqual(rows[4:], [
            ["ISO 9660:", "✓", "forensic-value", False], ["Volume Label:", "Debian 12 amd64", "forensic-value", False],
            ["El Torito:", "✓", "forensic-value", False],
            ["MBR-Partitionen:", "1:type=0x0,boot=Y;2:type=0xef,boot=N", "forensic-value", True]])
        self.assertEqual(self.section(fx.GPT_APFS, "🚀")["rows"][4:], [
            ["GPT-Partitionen:", "\u20681\u2069: \u2068EFI System Partition\u2069 · \u20682\u2069: Apple APFS Container", "forensic-value", True],
            ["MBR-Partitionen:", "1:type=0xee,boot=N", "forensic-value", True],
            ["GPT Disk GUID:", "6C1F4B52-2D0B-4D8B-9E43-0A5F2B6A7C11", "forensic-value mono", True]])
        iso_without_label = copy.deepcopy(fx.ISO_HYBRID)
        iso_without_label["boot_info"].update(iso_volume_label="", has_el_torito_boot=False)
        self.assertEqual([row[:2] for row in self.section(iso_without_label, "🚀")["rows"][3:6]],
                         [["Bootfähig:", "✓ ISO 9660"], ["ISO 9660:", "✓"], ["El Torito:", "✗"]])

    def test_the_scan_note(self):
        note = self.sections(fx.PERMISSION_SCAN)[0]
        paragraphs = self.query(fx.PERMISSION_SCAN, "Array.from(root.firstElementChild.children).map((e) => [e.tagName, e.textContent])")
        self.assertEqual(note["tag"], "aside")
        self.assertEqual(paragraphs, [
            ["DIV", "Verzeichnisprüfung unvollständig; Zahlen sind Mindestwerte · Zugriff verweigert: 3 · E/A-Fehler: 0"
                    " · Sonstige Prüffehler: 0 · Ausgelassene Mount-Grenzen: 0"],
            ["P", "Listen sind begrenzt: größte Dateien 10, Dateitypen und kürzlich geändert 15, oberste Ebene 30."
                  " Symlinks werden nicht verfolgt."],
            ["P", "Einige Verzeichnisse bleiben zugriffsgeschützt. Prüfe den Festplattenvollzugriff für Quelmor to USB"
                  " unter Systemeinstellungen → Datenschutz & Sicherheit. Verweigerte Zugriffe sind kein Nachweis für"
                  " einen Datenträgerdefekt."],
            ["P", "/.Trashes: Permission denied (os error 13)"],
            ["P", "/private: Operation not permitted (os error 1)"],
            ["P", "/Users/bob: Permission denied (os error 13)"]])
        overflow = "Die Dateitypen-Verteilung wurde wegen zu vieler unterschiedlicher Typen begrenzt."
        # The scan counts files that met a full extension table; a true value counts too.
        for quality, hint, sentence in [({"complete": True, "type_overflow": 7}, False, True),
                                        ({"type_overflow": True, "permission_denied_count": 0}, False, True),
                                        ({"type_overflow": 0, "errors": "x"}, False, False),
                                        ({"type_overflow": False, "permission_denied_count": 1}, True, False)]:
            with self.subTest(quality=quality):
                text = self.sections({"filesystem_details": {"scan_quality": quality}})[0]["text"]
                self.assertEqual(overflow in text, sentence)
                self.assertEqual("Einige Verzeichnisse" in text, hint)
                if quality.get("complete") is True:
                    self.assertTrue(text.startswith("Verzeichnisprüfung vollständig · Zugriff verweigert: 0 · E/A-Fehler: 0"
                                                    " · Sonstige Prüffehler: 0 · Ausgelassene Mount-Grenzen: 0"), text)
        self.assertEqual(self.sections({"filesystem_details": {}})[0]["title"], "🔬 Forensik-Analyse")

    def test_the_device_section(self):
        info = {"media_name": "Stick", "device_id": "disk4", "removable": True, "read_only": False, "is_ssd": False,
                "uuid": "U-1", "volume_uuid": "V-2", "smart_status": "Verified", "filesystem": "Not applicable",
                "content_type": "Not applicable (no file system)", "volume_name": "", "mount_point": None,
                "bootable": True, "media_type": "Generic"}
        rows = self.section({"disk_info": info}, "📱")["rows"]
        self.assertEqual(rows, [
            ["Medienname:", "Stick", "forensic-value", False], ["Identifier:", "disk4", "forensic-value", False],
            ["Wechselmedium:", "Ja", "forensic-value", False], ["Schreibgeschützt:", "Nein", "forensic-value", False],
            ["Solid State:", "Nein", "forensic-value", False], ["UUID:", "U-1", "forensic-value mono", False],
            ["Volume-UUID:", "V-2", "forensic-value mono", False], ["SMART:", "Verified", "forensic-value", False]])
        card = {"disk_info": info, "usb_info": {"hardware_type": "SD Card"}}
        self.assertNotIn("SMART:", [row[0] for row in self.section(card, "📱")["rows"]])
        self.assertEqual(self.rows({"disk_info": {"removable": False}}, "📱"), {"Wechselmedium:": "Nein"})
        self.english()
        self.assertEqual(self.rows({"disk_info": {"removable": True, "device_node": "/dev/disk4"}}, "📱"),
                         {"Device Path:": "/dev/disk4", "Removable Media:": "Yes"})

    def test_the_usb_section(self):
        bridge = {"usb_info": {"product_name": "ASM1153E SATA Bridge", "vendor_id": "0x174c", "note": "USB-SATA Bridge Controller",
                               "power_allocation": "", "location_id": 0, "serial_number": False, "speeds": ["a"],
                               "extra": {"a": 1}, "port": 3, "hardware_type": "USB Storage Device"}}
        self.assertEqual(self.section(bridge, "🔌")["rows"], [
            ["Produktname:", "ASM1153E SATA Bridge", "forensic-value", False], ["Vendor ID:", "0x174c", "forensic-value", False],
            ["note:", "USB-SATA Bridge Controller", "forensic-value", False], ["port:", "3", "forensic-value", False],
            ["Gerätetyp:", "USB Storage Device", "forensic-value", False]])
        self.assertEqual(self.rows(fx.CARD_READER, "🔌"), {
            "Kapazität:": "31.9 GB", "Kartenmodell:": "SD32G", "Gerätetyp:": "SD Card", "Hersteller:": "SanDisk",
            "Hersteller-ID:": "0x03", "Herstellungsdatum:": "2023-05", "Card Reader Speed:": "UHS-I",
            "Card Reader Vendor:": "0x05ac", "SD-Spezifikation:": "3.0", "SMART Status:": "Verified"})
        titles = [s["title"] for s in self.sections({"usb_info": {}})]
        self.assertNotIn("🔌 USB-Controller-Daten", titles)
        self.assertIn("🔌 USB-Controller-Daten", [s["title"] for s in self.sections({"usb_info": {"x": ""}})])

    def test_the_keyed_sections(self):
        report = fx.full_report()
        report["storage_info"]["bytes_note"] = "<b>&amp;</b>"
        report["storage_info"]["journaled"] = True
        report["hardware_info"]["odd_bytes"] = None
        self.assertEqual(self.rows(report, "💿"), {
            "Freier Speicher:": "300,0 GB (300.000.000.000 Bytes)", "Eigentümerrechte ignorieren:": "no",
            "Volume-Größe:": "499,9 GB (499.898.105.856 Bytes)", "Volume-Name:": "T7", "Beschreibbar:": "yes",
            "bytes note:": "<b>&amp;</b>", "journaled:": "✓ Ja"})
        self.assertEqual(self.rows(report, "🔧 Hardware"), {
            "Auswerfbar:": "✓ Ja", "Exakte Größe:": "500,1 GB (500.107.862.016 Bytes)", "Wechselmedium:": "✗ Nein",
            "Gesamter Datenträger:": "✓ Ja", "Physische Blockgröße:": "4096", "Bevorzugte Blockgröße:": "512",
            "odd bytes:": "—"})
        self.assertEqual(self.rows(report, "🎛️"), {
            "Host-Controller:": "XHCI", "PCI-Geräte-ID:": "0x15ec", "PCI-Revisions-ID:": "0x0006",
            "PCI-Hersteller-ID:": "0x8086", "USB-Bus:": "0x01"})
        self.assertEqual(self.rows(report, "🔎"), {
            "Windows-Wiederherstellung:": "✗ Nein",
            "Spezielle Partitionen:": "1: EFI EFI 209.7 MB disk5s13: Recovery 1 GB disk5s3"})
        lines = self.query(report, """Array.from(root.querySelectorAll('.forensic-section'))
            .find((s) => s.firstElementChild.textContent.startsWith('🔎')).querySelectorAll('.forensic-item')[1]
            .querySelector('.forensic-value').innerHTML""")
        self.assertEqual(lines, "<bdi>1: EFI EFI 209.7 MB disk5s1</bdi><br><bdi></bdi><br><bdi>3: Recovery 1 GB disk5s3</bdi>")

    def test_content_and_file_system_details(self):
        report = fx.PERMISSION_SCAN
        self.assertEqual(self.section(report, "📁 Inhaltsanalyse")["rows"], [
            ["Anzahl Einträge:", "110 (14 Nutzdaten, 96 System/Index)", "forensic-value", False],
            ["Erkannte Betriebssysteme:", "macOS", "forensic-value", False],
            ["Hauptverzeichnis:", None, None, True]])
        self.assertEqual(self.query(report, "Array.from(root.querySelectorAll('.forensic-toplevel > .toplevel-item'))"
                                            ".map((e) => e.textContent)"), [".Spotlight-V100", "Users", "notes.txt"])
        self.assertEqual(self.rows(report, "📁 Dateisystem-Details"), {
            "Dateien:": "96 (9 Nutzdaten, 87 System/Index)", "Ordner:": "12 (5 Nutzdaten, 7 System/Index)",
            "Versteckte Dateien:": "2", "Symlinks:": "1", "Kapazität:": "41%", "Inode-Nutzung:": "1%"})
        subsections = self.query(report, """Array.from(root.querySelectorAll('.forensic-subsection')).map((s) =>
            [s.firstElementChild.textContent, Array.from(s.querySelectorAll('.forensic-file-item, .forensic-type-badge'))
              .map((e) => Array.from(e.querySelectorAll(':scope > span')).map((c) => c.className + '=' + c.textContent).join(' ')
                || e.textContent)])""")
        self.assertEqual(subsections, [
            ["Größte Dateien:", ["file-size=1,6 GB file-path=/Users/anna/film.mov"]],
            ["Dateitypen-Verteilung:", ["txt (40)", "(no extension) (3)"]],
            ["Kürzlich geändert (7 Tage):", ["file-path=/Users/anna/notes.txt"]]])
        odd = {"filesystem_details": {"total_file_count": None, "directory_count": 0, "hidden_files_count": 0,
                                      "capacity_percent": "", "largest_files": [{"path": "/a", "size_bytes": "big"},
                                                                                {"size_bytes": 1999.9}]},
               "content_analysis": {"detected_os": [], "top_level_items": []}}
        self.assertEqual(self.rows(odd, "📁 Dateisystem-Details"), {"Ordner:": "0", "Versteckte Dateien:": "0"})
        self.assertEqual(self.query(odd, "Array.from(root.querySelectorAll('.forensic-file-item')).map((e) => e.textContent)"),
                         ["0 B/a", "2 KB"])
        self.assertEqual(self.section(odd, "📁 Inhaltsanalyse")["rows"], [])

    def test_linux_file_system_details(self):
        report = fx.full_report()
        block = self.section(report, "🐧")
        self.assertEqual(self.query(report, "Array.from(root.querySelectorAll('.forensic-partition > strong'))"
                                            ".map((e) => e.textContent).filter((t) => t.startsWith('🐧'))"),
                         ["🐧 ext4 (disk5s3)"])
        self.assertEqual([row[:2] for row in block["rows"]], [
            ["UUID:", "0d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6"], ["Label:", "LINUX"], ["Größe:", "5,0 MB"],
            ["Belegt:", "4,0 MB (80%)"], ["Frei:", "1,0 MB"], ["Blockgröße:", "4,1 KB"], ["Inode-Größe:", "256 B"],
            ["Inodes:", "1024 (900 frei)"], ["Status:", "clean"], ["Journal:", "vorhanden"],
            ["Wiederherstellung:", "nicht erforderlich"], ["Letztes Einhängen:", "2026-12-02 11:00:00"],
            ["Letzter Schreibzugriff:", "2026-12-03 12:00:00"], ["Letzte Prüfung:", "2026-12-01 10:00:00"],
            ["Verschlüsselung:", "aes · xts-plain64"], ["LUKS-Version:", "2"], ["Features:", "has_journal, extent"]])
        self.assertTrue(block["rows"][-1][3])
        sparse = {"linux_filesystem_details": {"filesystems": [
            {"total_bytes": "5000000", "used_bytes": 10, "has_journal": False, "needs_recovery": True, "features": [],
             "label": "", "uuid": None, "inode_count": 5, "cipher": "aes", "cipher_mode": ""}]}}
        self.assertEqual([row[:2] for row in self.section(sparse, "🐧")["rows"]], [
            ["Größe:", "-"], ["Belegt:", "10 B"], ["Inodes:", "5"], ["Journal:", "nicht vorhanden"],
            ["Wiederherstellung:", "erforderlich"], ["Verschlüsselung:", "aes"]])
        self.assertEqual(self.query(sparse, "root.querySelector('.forensic-section .forensic-partition strong').textContent"),
                         "🐧 Linux-Dateisystem (-)")

    def test_acquisition_drivers_and_the_closed_sections(self):
        report = fx.full_report()
        report["analysis_quality"]["limitations"].append("filesystem_metadata_unavailable")
        acquisition = self.query(report, """[root.children[3].querySelector('strong').textContent,
            root.children[3].querySelector('.forensic-acquisition-count').textContent,
            Array.from(root.querySelectorAll('.forensic-source-list > span')).map((e) => e.textContent),
            Array.from(root.querySelectorAll('ul.forensic-limitations > li')).map((e) => e.textContent)]""")
        self.assertEqual(acquisition, [
            "✓ Nur lesende Analyse", "9 Datenbereiche erfasst",
            ["diskutil", "raw disk header", "system_profiler", "mounted filesystem metadata"],
            ["SMART-Daten wurden vom Gerät oder USB-Adapter nicht bereitgestellt.",
             "Datei-Metadaten sind nur für ein von macOS lesbar eingehängtes Dateisystem verfügbar; Linux-Superblock-"
             "Metadaten werden bei Erkennung separat gelesen."]])
        bare = {"analysis_quality": {"sections_collected": 0, "sources": [], "limitations": []}}
        self.assertEqual(self.query(bare, "root.children[2].outerHTML"),
                         '<section class="forensic-acquisition"><div><strong>✓ Nur lesende Analyse</strong></div></section>')
        self.assertEqual(self.section(report, "🔧 Paragon")["rows"], [
            ["NTFS:", "✓ Installiert", "forensic-value success", False],
            ["extFS (ext2/3/4):", "✗ Nicht installiert", "forensic-value warning", False]])
        self.assertEqual(self.section(report, "📀")["text"], "📀 MBR-AnalysePartition 1 [EE] GPT Protective")
        self.assertEqual(self.query(fx.MBR_STICK, "root.querySelector('details .forensic-partition').innerHTML"),
                         "<strong>Partition <bdi>1</bdi></strong> [<bdi>0B</bdi>] <bdi>FAT32 (CHS)</bdi> 🚀 Boot")
        self.assertEqual(self.section(report, "📦")["rows"], [
            ["Signatur:", "EFI PART", "forensic-value", False], ["Gültig:", "✓ Ja", "forensic-value", False],
            ["Revision:", "1.0", "forensic-value", False]])
        self.assertEqual(self.section({"gpt_analysis": {}}, "📦")["rows"], [
            ["Signatur:", "—", "forensic-value", False], ["Gültig:", "✗ Nein", "forensic-value", False]])
        self.assertEqual(self.section(report, "🔐")["rows"], [
            ["MD5:", report["sector_checksums"]["mbr_md5"], "forensic-value mono", True],
            ["SHA256:", report["sector_checksums"]["mbr_sha256"], "forensic-value mono", True]])
        self.assertEqual(self.query(report, "root.querySelector('details > pre.forensic-hexdump').textContent"),
                         report["raw_header_hex"])
        self.assertEqual(self.section(report, "📂")["html"],
                         '<h5>📂 Erkannte Dateisysteme</h5><div class="forensic-filesystems"><div class="forensic-fs-item">'
                         '<span class="fs-name"><bdi>APFS (disk5s2)</bdi></span></div><div class="forensic-fs-item">'
                         '<span class="fs-name"><bdi>EFI (FAT32) (disk5s1)</bdi></span></div></div>')
        none = {"raw_header_hex": "", "mbr_analysis": {"partition_entries": []},
                "filesystem_signatures": {"detected_filesystems": []}, "linux_filesystem_details": {"filesystems": []}}
        self.assertEqual(len(self.sections(none)), 3)

    def test_fixture_reports_of_typical_drives(self):
        stick = self.sections(fx.MBR_STICK)
        self.assertEqual([s["title"] for s in stick], [
            "🔬 Forensik-Analyse", None, "📱 Geräteinformationen", "💾 Partitionslayout (1)", "🔌 USB-Controller-Daten",
            "🚀 Boot-Strukturen", "📀 MBR-Analyse"])
        self.assertIn("Bootfähig— Nein", stick[1]["text"])
        self.assertEqual(stick[5]["rows"][3][1], "✓ Legacy BIOS (MBR)")
        iso = [s["title"] for s in self.sections(fx.ISO_HYBRID)]
        self.assertEqual(iso[3:6], ["💾 Partitionslayout", "🚀 Boot-Strukturen", "📂 Erkannte Dateisysteme"])
        card = self.sections(fx.CARD_READER)
        self.assertIn("SMARTVerified ✅", card[1]["text"])
        self.assertEqual(card[-1]["title"], "🔬 SMART-Daten")

        golden = fx.golden_stick()
        sections = self.sections(golden)
        self.assertEqual([s["title"] for s in sections], [
            None, "🔬 Forensik-Analyse", None, None, "🔧 Paragon-Treiber", "📱 Geräteinformationen",
            "💾 Partitionslayout (1)", "🚀 Boot-Strukturen", "📂 Erkannte Dateisysteme", "📁 Inhaltsanalyse",
            "🔧 Hardware-Details", "💿 Speicher-Details", "📀 MBR-Analyse", "📁 Dateisystem-Details",
            "🔐 MBR-Checksummen", "🔢 Raw Header (Hex)"])
        self.assertTrue(sections[0]["text"].startswith("Verzeichnisprüfung vollständig"), sections[0]["text"])
        self.assertEqual(self.query(golden, """Array.from(root.querySelectorAll('.forensic-overview-card strong'))
            .map((e) => e.textContent)"""), ["SanDisk Cruzer Blade", golden["disk_info"]["disk_size"], "MS-DOS FAT32", "1",
                                              "Not Supported", "— Nein"])
        device = {label: value for label, value, _, _ in sections[5]["rows"]}
        self.assertEqual((device["Wechselmedium:"], device["Schreibgeschützt:"], device["Mount-Punkt:"]),
                         ("Ja", "Nein", "/Volumes/QUELMOR"))
        self.assertEqual(sections[3]["text"], "✓ Nur lesende Analyse15 Datenbereiche erfasstdiskutilraw disk header"
                         "mounted filesystem metadataSMART-Daten wurden vom Gerät oder USB-Adapter nicht bereitgestellt.")
        self.assertEqual([row[:2] for row in sections[6]["rows"]], [
            ["Dateisystem:", "MS-DOS FAT32"], ["Größe:", golden["partitions"][0]["total_space"]],
            ["Mount-Punkt:", "/Volumes/QUELMOR"], ["Belegt:", golden["partitions"][0]["used_space"]],
            ["Frei:", golden["partitions"][0]["free_space"]]])

    def test_values_of_unexpected_shape_never_break_the_view(self):
        odd_values = [None, 0, 7, "text", [], [None, 3, "x"], {}, True]
        keys = ["disk_info", "partitions", "usb_info", "boot_info", "mbr_analysis", "gpt_analysis", "filesystem_details",
                "content_analysis", "special_structures", "hardware_info", "controller_info", "storage_info",
                "linux_filesystem_details", "filesystem_signatures", "analysis_quality", "paragon_drivers",
                "smart_info", "sector_checksums", "raw_header_hex", "partition_layout", "timestamp", "disk_id"]
        failures = self.page.run("""
            const failures = [];
            for (const value of args[1]) {
              const report = {};
              for (const key of args[0]) report[key] = value;
              try {
                const html = window.forensic.renderForensicReport(report);
                if (!html.startsWith('<div class="forensic-report">')) failures.push([JSON.stringify(value), html.slice(0, 40)]);
              } catch (error) { failures.push([JSON.stringify(value), String(error)]); }
            }
            for (const shape of [null, 5, 'x', [1], {partitions: [null, 5, 'x', [], {apfs_volumes: [null, 'y']}]},
                                 {boot_info: {gpt_partitions: 5, mbr_partitions: ['x']}, mbr_analysis: {partition_entries: [null, {type_hex: 5}]}},
                                 {filesystem_details: {scan_quality: {errors: [null, {}], type_overflow: 'x'},
                                                       largest_files: [null, 'x'], file_type_distribution: [null]}},
                                 {linux_filesystem_details: {filesystems: [null, 'x', {features: 'one'}]}},
                                 {special_structures: {a: [null, [1]], b: {}}}]) {
              try { window.forensic.renderForensicReport(shape); }
              catch (error) { failures.push([JSON.stringify(shape), String(error)]); }
            }
            return failures;""", keys, odd_values)
        self.assertEqual(failures, [])

    def test_the_view_follows_the_language_and_changes_nothing(self):
        report = fx.full_report()
        before = json.dumps(report, sort_keys=True)
        self.assertEqual(self.page.run("""const report = JSON.parse(args[0]);
            const copy = JSON.stringify(report);
            window.forensic.renderForensicReport(report);
            return JSON.stringify(report) === copy""", json.dumps(report)), True)
        self.assertEqual(json.dumps(report, sort_keys=True), before)
        self.english()
        titles = [s["title"] for s in self.sections(report)]
        self.assertEqual(titles[1], "🔬 Forensic Analysis")
        self.assertIn("💾 Partition Layout (2)", titles)
        self.assertEqual(self.rows(report, "📦")["Valid:"], "✓ Yes")
        self.assertEqual(self.rows(report, "💿")["Volume Size:"], "499.9 GB (499,898,105,856 Bytes)")


SMART_GROUPS = """Array.from(root.querySelectorAll(':scope > .forensic-section'))
  .filter((section) => section.querySelector('h5').textContent.startsWith('🔬'))
  .flatMap((section) => Array.from(section.querySelectorAll(':scope > .forensic-subsection')))
  .map((group) => [group.querySelector('strong').textContent, group.querySelectorAll(':scope > .forensic-grid').length,
                   Array.from(group.querySelectorAll('.forensic-item')).map((row) =>
                     [row.querySelector('.forensic-label').textContent, row.querySelector('.forensic-value').textContent])])"""

ATTRIBUTES = """(() => {
  const table = root.querySelector('.smart-attributes-table-container > table.smart-attributes-table');
  return [Array.from(table.querySelectorAll('thead th')).map((th) => th.textContent),
          Array.from(table.querySelectorAll('tbody tr')).map((tr) =>
            [tr.className, ...Array.from(tr.children).map((td) => td.textContent)])];
})()"""


class SmartSection(ReportPage):
    def groups(self, smart):
        return self.query({"smart_info": smart}, SMART_GROUPS)

    def test_a_card_reader_medium(self):
        groups = self.groups(fx.CARD_READER["smart_info"])
        self.assertEqual(groups, [
            ["📱 Geräteinformationen:", 1, [["Modell-Familie:", "SD/SDHC/SDXC Card"], ["Geräte-Modell:", "SD32G"],
                                           ["Hersteller:", "SanDisk"], ["Seriennummer:", "0x1a2b3c4d"],
                                           ["Kapazität:", "31.9 GB"]]],
            ["⚙️ Fähigkeiten & Status:", 1, [["SMART verfügbar:", "❌ Nein"], ["Gesundheitsstatus:", "Verified ✅"]]]])
        section = self.section(fx.CARD_READER, "🔬 SMART")
        self.assertNotIn("2023-05", section["text"])
        self.assertNotIn("3.0", section["text"])

    def test_which_groups_draw(self):
        self.assertEqual(self.groups({"health_status": "PASSED ✅", "smart_supported": True}), [
            ["📱 Geräteinformationen:", 1, []],
            ["⚙️ Fähigkeiten & Status:", 1, [["SMART verfügbar:", "✅ Ja"], ["Gesundheitsstatus:", "PASSED ✅"]]]])
        # Booleans are marks only in the first and the third group; null is an empty
        # value, and texts and counts show as given.
        self.assertEqual(self.groups({"smart_enabled": False, "temperature": 0, "sata_version": None,
                                      "power_on_hours": "Not applicable", "error_log_count": True}), [
            ["📱 Geräteinformationen:", 1, []],
            ["🔌 Schnittstelle:", 1, [["SATA-Version:", ""]]],
            ["⚙️ Fähigkeiten & Status:", 1, [["SMART aktiviert:", "❌ Nein"]]],
            ["🌡️ Temperature:", 1, [["Temperatur:", "0"]]],
            ["📊 Nutzungsstatistiken:", 1, [["Betriebsstunden:", "Not applicable"]]],
            ["🧪 Selbsttest & Protokolle:", 1, [["Fehlerprotokoll-Einträge:", "true"]]]])
        # A record of another shape still draws the section with its first title.
        for odd in ("text", [], 7):
            with self.subTest(smart_info=odd):
                self.assertEqual(self.groups(odd), [["📱 Geräteinformationen:", 1, []]])
        self.assertEqual([s["title"] for s in self.sections({"smart_info": None})][-1], "📱 Geräteinformationen")

    def test_every_group_in_its_order_in_both_languages(self):
        german = self.groups(fx.SMART_DRIVE)
        self.assertEqual([g[0] for g in german], [
            "📱 Geräteinformationen:", "🔌 Schnittstelle:", "⚙️ Fähigkeiten & Status:", "🌡️ Temperature:",
            "📊 Nutzungsstatistiken:", "🧪 Selbsttest & Protokolle:", "💾 Sektoren-Gesundheit:",
            "📋 Vollständige SMART-Attribute:"])
        self.assertEqual([len(g[2]) for g in german], [10, 5, 8, 5, 6, 5, 3, 0])
        self.assertEqual(german[0][2], [
            ["Modell-Familie:", "Samsung based SSDs"], ["Geräte-Modell:", "Samsung SSD 870 EVO 500GB"],
            ["Seriennummer:", "S5Y1NG0R123456"], ["Firmware-Version:", "SVT02B6Q"],
            ["Gerätetyp:", "SSD"], ["Kapazität:", "500.1 GB"], ["Logische Blockgröße:", "512"],
            ["Physische Blockgröße:", "512"], ["Drehzahl:", "Solid State Device"], ["Formfaktor:", "2.5 inches"]])
        self.assertEqual(german[2][2], [
            ["SMART verfügbar:", "✅ Ja"], ["SMART aktiviert:", "✅ Ja"], ["Gesundheitsstatus:", "PASSED ✅"],
            ["TRIM-Unterstützung:", "✅ Ja"], ["Write-Cache aktiviert:", "❌ Nein"], ["Read Look-Ahead aktiviert:", "✅ Ja"],
            ["ATA-Security aktiviert:", "❌ Nein"], ["ATA-Security eingefroren:", "✅ Ja"]])
        self.assertEqual(german[3][2][0], ["Temperatur:", "31"])
        self.assertEqual(german[6][2], [["Umverteilte Sektoren:", "0"], ["Ausstehende Sektoren:", "0"],
                                        ["Unkorrigierbare Sektoren:", "0"]])
        self.english()
        english = self.groups(fx.SMART_DRIVE)
        self.assertEqual([g[0] for g in english], [
            "📱 Device Information:", "🔌 Interface:", "⚙️ Capabilities & Status:", "🌡️ Temperature:",
            "📊 Usage Statistics:", "🧪 Self-Test & Logs:", "💾 Sector Health:", "📋 Full SMART Attributes:"])
        self.assertEqual(english[2][2][:2], [["SMART Available:", "✅ Yes"], ["SMART Enabled:", "✅ Yes"]])
        self.assertEqual(english[4][2][0], ["Power-On Hours:", "1234 h"])

    def test_the_attribute_table(self):
        header = ["ID", "Attribute", "Value", "Worst", "Thresh", "Raw", "Flags", "Status"]
        expected = [
            ["prefailure-warning", "1", "Raw_Read_Error_Rate", "100", "100", "6", "0", "PO-R--", "⚠️ Pre-fail"],
            ["", "9", "Power_On_Hours", "99", "99", "0", "1234", "-O--CK", "✅ OK"],
            ["", "5", "Reallocated_Sector_Ct", "100", "", "", "0", "-", "✅ OK"],
            ["", "194", "Temperature_Celsius", "69", "-", "-", "31", "-", "✅ OK"],
        ]
        report = {"smart_info": fx.SMART_DRIVE}
        self.assertEqual(self.query(report, ATTRIBUTES), [header, expected])
        odd = {"smart_info": {"attributes_table": [
            {"id": "", "name": None, "value": "", "flags": "", "prefailure": "true"}, None,
            {"prefailure": True, "value": 0}]}}
        self.assertEqual(self.query(odd, ATTRIBUTES)[1], [
            ["", "-", "-", "", "-", "-", "-", "-", "✅ OK"],
            ["", "-", "-", "-", "-", "-", "-", "-", "✅ OK"],
            ["prefailure-warning", "-", "-", "0", "-", "-", "-", "-", "⚠️ Pre-fail"]])
        for empty in ([], None, {}, "rows"):
            with self.subTest(attributes_table=empty):
                self.assertEqual(self.query({"smart_info": {"attributes_table": empty}},
                                            "root.querySelectorAll('table').length"), 0)
        self.english()
        self.assertEqual(self.query(report, ATTRIBUTES), [header, expected])


class HostileReport(ReportPage):
    CARD_STYLE = "border: 1px solid #555; padding: 10px; margin: 5px 0; border-radius: 6px; background: rgba(0,0,0,0.15)"

    def variants(self):
        report, payloads = fx.hostile(fx.full_report())
        # Without cards and device facts the layout text, disk_id and the ISO rows show.
        layout = copy.deepcopy(report)
        del layout["partitions"], layout["disk_info"]
        layout["boot_info"]["is_iso9660"] = True
        return [report, layout], payloads

    def test_the_generator_covers_every_text_key_and_number(self):
        report, payloads = fx.hostile(fx.full_report())
        texts = []

        def walk(value):
            if isinstance(value, dict):
                for key, item in value.items():
                    texts.append(key)
                    walk(item)
            elif isinstance(value, list):
                for item in value:
                    walk(item)
            elif isinstance(value, (str, int, float)) and not isinstance(value, bool):
                texts.append(value)

        walk(report)
        shown_keys = [k for section in fx.SHOWN_KEYS for k in report[section]]
        self.assertTrue(all(key in payloads.values() for key in shown_keys))
        plain = [t for t in texts if t not in payloads.values()]
        # What is left are texts (keys the view does not display): every number became a payload.
        self.assertEqual([t for t in plain if not isinstance(t, str)], [])
        self.assertEqual(len(set(payloads.values())), len(payloads), "payloads are distinct")
        self.assertIn("disk_info.media_name", payloads["disk_info.media_name"])
        self.assertIn("timestamp", report["timestamp"])

    def test_the_rendered_report_holds_no_live_markup(self):
        reports, payloads = self.variants()
        shown_text = ""
        for report in reports:
            self.page.run("document.getElementById('forensic-result').innerHTML ="
                          " window.forensic.renderForensicReport(JSON.parse(args[0]));"
                          "document.getElementById('forensic-result').classList.remove('hidden');", json.dumps(report))
            # Whatever the markup made the page load has loaded or failed, its handlers run.
            self.page.wait_for("Array.from(document.images).every((image) => image.complete)")
            self.page.barrier()
            facts = self.page.eval(fx.MARKUP_FACTS, "#forensic-result")
            self.assertEqual(facts["forbidden"], [])
            self.assertEqual(set(facts["tags"]) - fx.MADE_TAGS, set())
            self.assertEqual(set(facts["attributes"]), {"class", "style", "aria-label"})
            self.assertEqual(facts["handlers"], 0)
            cards = {self.CARD_STYLE, "color: #81c784", "color: #4fc3f7"} if "partitions" in report else set()
            self.assertEqual(set(facts["styles"]), {"margin-top: 8px"} | cards)
            self.assertIsNone(facts["hit"])
            shown_text += facts["text"]
        self.assertEqual(fx.lost_payloads(payloads, shown_text), [])
        shown_by_design = [path for path in fx.NOT_SHOWN if payloads[path] in shown_text]
        self.assertEqual(shown_by_design, [], "NOT_SHOWN lists only what the view leaves out")

    def test_no_payload_acts_in_a_document_without_a_policy(self):
        # The control: a payload put in as markup does act here.
        self.page.open_document("control.html", "<!DOCTYPE html><body>" + fx.TEMPLATES[0].replace("{p}", "control"))
        self.page.wait_for("window.__hit === 'control'")

        boot(self.page, self.fake)
        self.page.eval_async(SETUP)
        reports, _ = self.variants()
        bodies = [self.page.eval("window.forensic.renderForensicReport(JSON.parse(args[0]))", json.dumps(r)) for r in reports]
        self.page.open_document("hostile.html", "<!DOCTYPE html><body>" + "".join(bodies))
        # The load event follows every load and error of the document's resources.
        self.page.wait_for("document.readyState === 'complete'")
        self.assertEqual(self.page.eval("[window.__hit === undefined, document.querySelectorAll('.forensic-report').length,"
                                        " document.querySelectorAll('img, script, svg, iframe, a, form, input, base').length]"),
                         [True, 2, 0])

    def test_odd_and_huge_values_stay_plain_text(self):
        report = {"disk_info": {"media_name": "A\u0000B\u202eC\ud800D", "device_node": "/dev/disk4\n<br>"},
                  "raw_header_hex": "00000000: 4142 " * 150000,
                  "filesystem_signatures": {"detected_filesystems": [f"fs{i} (disk{i})" for i in range(20000)]},
                  "timestamp": "&" * 100000}
        # The view's speed belongs to the benchmark; the script ends within the wait ceiling.
        facts = self.page.eval("""((root) => [root.querySelectorAll('.forensic-fs-item').length,
            root.querySelector('.forensic-hexdump').textContent.length, root.querySelector('.forensic-timestamp').textContent.length,
            root.querySelector('.forensic-overview-card strong').textContent, root.querySelectorAll('br').length,
            root.querySelector('.forensic-item .forensic-value').textContent])(window.reportRoot(args[0]))""",
                               json.dumps(report))
        self.assertEqual(facts[:3], [20000, len(report["raw_header_hex"]), len("Analysezeitpunkt: ") + 100000])
        # The parser drops a NUL from text; the rest, direction marks included, stays as given.
        self.assertEqual(facts[3:], ["AB\u202eC\ud800D", 0, "AB\u202eC\ud800D"])


if __name__ == "__main__":
    unittest.main()
