"""The diagnose tab and its SMART panel: the panel's groups, rows, badges and
attribute table over SMART reports; the five test modes with their dialogs and
commands, the F3 volume list, the busy controls, results, rejections and cancel;
through the scripted fake and against the real backend inside the simulated Mac."""
import json
import unittest
from pathlib import Path

from pagetest import InDemoWorld, PageTestCase, SimApp, demo_world_with, simlib
from page_services import (CHOOSE_DRIVE, SET_VALUE, SHOWN, answer_confirm, answer_password, boot, log, logged,
                           open_modals, wait_dialog)
from test_layout import STILL

SRC_I18N = Path(__file__).resolve().parents[2] / "src" / "i18n"
DIAGNOSE_TAB = '.tab-btn[data-tab="diagnose"]'
PASSWORD = "admin-pw"

DRIVES = [
    {"id": "disk4", "name": "USB Stick", "size": "62.3 GB", "bytes": 62264442880},
    {"id": "disk5", "name": "Samsung Portable SSD T7", "size": "500.1 GB", "bytes": 500107862016},
]

MODE = """const radio = document.querySelector(`input[name="diagnose-mode"][value="${args[0]}"]`);
radio.checked = true;
radio.dispatchEvent(new Event('change', {bubbles: true}));"""

# ---------------------------------------------------------------- SMART reports

NULL_FIELDS = [
    "temperature", "power_on_hours", "power_cycle_count", "reallocated_sectors", "pending_sectors",
    "uncorrectable_sectors", "model_family", "device_model", "serial_number", "firmware_version",
    "user_capacity_bytes", "logical_block_size", "physical_block_size", "rotation_rate", "form_factor", "device_type",
    "protocol", "ata_version", "sata_version", "interface_speed_max", "interface_speed_current", "smart_enabled",
    "read_lookahead_enabled", "write_cache_enabled", "trim_supported", "ata_security_enabled", "ata_security_frozen",
    "sct_temperature_current", "sct_temperature_lifetime_min", "sct_temperature_lifetime_max",
    "sct_temperature_op_limit", "self_test_status", "self_test_short_minutes", "self_test_extended_minutes",
    "error_log_count", "self_test_log_count", "endurance_used_percent", "spare_available_percent",
    "total_lbas_written", "total_lbas_read",
]


def report(**fields):
    """A SmartData record: the basic form with every optional field null, then `fields`."""
    base = {"available": True, "health_status": "PASSED ✅", "attributes": [], "source": "smartctl",
            "error_message": None}
    base.update({name: None for name in NULL_FIELDS})
    base.update(fields)
    return base


def attribute(ident, name, status="ok", prefailure=False, **fields):
    return dict({"id": ident, "name": name, "value": "100", "worst": "100", "threshold": "10", "raw_value": "0",
                 "status": status, "flags": "PO--CK", "prefailure": prefailure}, **fields)


FULL = report(
    temperature=35, power_on_hours=12345, power_cycle_count=678, reallocated_sectors=0, pending_sectors=3,
    uncorrectable_sectors=1, model_family="Samsung based SSDs", device_model="Samsung SSD 870 EVO",
    serial_number="S5T7NS0R123456", firmware_version="SVT01B6Q", user_capacity_bytes=62_000_000_000,
    logical_block_size=512, physical_block_size=4096, rotation_rate=0, form_factor="2.5 inches", device_type="sat",
    protocol="ATA", ata_version="ACS-4", sata_version="SATA 3.3", interface_speed_max="6.0 Gb/s",
    interface_speed_current="1.5 Gb/s", smart_enabled=True, read_lookahead_enabled=True, write_cache_enabled=False,
    trim_supported=True, ata_security_enabled=None, ata_security_frozen=True, sct_temperature_current=36,
    sct_temperature_lifetime_min=20, sct_temperature_lifetime_max=61, sct_temperature_op_limit=70,
    self_test_status="completed without error", self_test_short_minutes=2, self_test_extended_minutes=40,
    error_log_count=0, self_test_log_count=3, endurance_used_percent=2, spare_available_percent=100,
    total_lbas_written=123456789, total_lbas_read=987654321,
    attributes=[
        attribute(1, "Raw_Read_Error_Rate", status="warning", prefailure=True),
        attribute(5, "Reallocated_Sector_Ct", worst=None, threshold="", flags=None),
        attribute(199, "UDMA_CRC_Error_Count", status="critical", raw_value="12"),
        attribute(241, "Total_LBAs_Written", status=None, prefailure=None),
    ])

# The panel as the page shows it.
SMART = """(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (e) => !e.classList.contains('hidden');
  const groups = ['smart-device-info', 'smart-interface-info', 'smart-capabilities-info', 'smart-usage-info',
                  'smart-temperature-info', 'smart-health-info', 'smart-selftest-info', 'smart-attributes-section'];
  const rows = {};
  for (const value of document.querySelectorAll('#smart-data .smart-item > :last-child')) {
    const item = value.closest('.smart-item');
    rows[value.id] = shown(item) ? [value.textContent, value.className] : null;
  }
  const badge = $('smart-status-badge');
  return {
    loading: shown($('smart-loading')),
    unavailable: shown($('smart-unavailable')) ? $('smart-unavailable-msg').textContent : null,
    data: shown($('smart-data')),
    badge: shown(badge) ? [badge.textContent, badge.className] : null,
    health: [$('smart-health-value').textContent, $('smart-health-value').className],
    groups: groups.filter((id) => shown($(id))),
    labels: Array.from(document.querySelectorAll('#smart-data .smart-item'))
      .filter(shown).map((item) => item.firstElementChild.textContent),
    rows,
    attributes: Array.from(document.querySelectorAll('#smart-attributes-body tr')).map((tr) =>
      Array.from(tr.children).map((td) => td.textContent).concat([tr.children[1].title, tr.children[7].className])),
    source: $('smart-source').textContent,
    warning: shown($('smart-warning')) ? $('smart-warning').textContent : null,
    injected: document.querySelectorAll('#smart-data b, #smart-data i, #smart-data img').length,
  };
})()"""

ALL_GROUPS = ['smart-device-info', 'smart-interface-info', 'smart-capabilities-info', 'smart-usage-info',
              'smart-temperature-info', 'smart-health-info', 'smart-selftest-info', 'smart-attributes-section']

# ---------------------------------------------------------------- test results

SURFACE = {"kind": "surface", "sampled": False, "retry_count": 0, "coverage_percent": 100, "bytes_checked": 67108864,
           "device_bytes": 67108864, "unreadable_bytes": 0, "bad_ranges": [], "bad_ranges_truncated": False}


def result(success=True, details=None, message="fertig", sectors=131072, errors=0, read=21.34, write=0.0):
    return {"success": success, "total_sectors": 131072, "sectors_checked": sectors, "errors_found": errors,
            "bad_sectors": [], "read_speed_mbps": read, "write_speed_mbps": write, "message": message,
            "details": details}


VOLUME = {"free_bytes": 30_000_000_000, "id": "disk4s1", "mount_point": "/Volumes/STICK", "name": "STICK",
          "uuid": "0C7E2B51-1D7A-4C3A-9E12-5B1E2C3D4E5F"}
F3_FAILED = {"kind": "f3", "volume": "STICK", "mount_point": "/Volumes/STICK", "bytes_checked": 1048576,
             "good_bytes": 524288, "corrupted_sectors": 1024, "changed_sectors": 0, "overwritten_sectors": 0}

TAB = """(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (e) => !e.classList.contains('hidden');
  const badge = $('stats-summary-badge');
  const select = $('f3-volume-select');
  return {
    bar: [$('diagnose-progress-fill').style.width, $('diagnose-progress-text').textContent, $('diagnose-eta').textContent],
    phase: [$('diagnose-phase').textContent, $('diagnose-phase').className],
    stats: ['stat-sectors-checked', 'stat-errors-found', 'stat-read-speed', 'stat-write-speed'].map((id) => $(id).textContent),
    badge: shown(badge) ? [badge.textContent, badge.className] : null,
    details: shown($('diagnose-details')) ? $('diagnose-details').textContent : null,
    start: !$('diagnose-btn').disabled,
    cancel: !$('cancel-diagnose-btn').disabled,
    busy: [...document.querySelectorAll('input[name="diagnose-mode"]'), $('diagnose-disk-select'),
           $('refresh-diagnose-disks'), $('f3-volume-select'), $('refresh-f3-volumes'), $('speed-profile')]
          .map((e) => e.disabled),
    chosen: $('diagnose-disk-select').value ? JSON.parse($('diagnose-disk-select').value).id : '',
    volumes: Array.from(select.options).map((o) => [o.value ? JSON.parse(o.value).id : '', o.textContent]),
    volume: select.value ? JSON.parse(select.value).id : '',
    label: [$('stat-checked-label').textContent, $('stat-checked-label').getAttribute('data-i18n')],
    blocks: ['speed-profile-options', 'f3-options', 'diagnose-warning'].filter((id) => shown($(id))),
    note: [$('speed-profile-note').textContent, $('speed-profile-note').getAttribute('data-i18n')],
  };
})()"""


class DiagnosePage(PageTestCase):
    """A German page on the diagnose tab, answered by the fake."""

    def open_diagnose(self, lang="de", drives=DRIVES, smart=None, storage=None):
        self.fake.on("list_disks", drives)
        self.fake.on("get_disk_info", lambda args: f"Device Identifier: {args['diskId']}")
        self.fake.on("get_smart_data", smart or report())
        boot(self.page, self.fake, lang=lang, storage=storage)
        self.page.click(DIAGNOSE_TAB)
        self.fake.wait_call("check_smartctl_installed")
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === args[0]",
                           len(drives) + 1)
        self.page.wait_for("document.getElementById('diagnose-log').children.length >= 3")

    def count(self):
        return len(log(self.page, "diagnose-log"))

    def lines(self, after):
        return logged(self.page, "diagnose-log", after)

    def choose(self, disk_id, new_lines=2):
        """Chooses a drive (or the placeholder, '') and waits for its SMART panel."""
        lines = self.count()
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", disk_id)
        if disk_id:
            self.page.wait_for("document.getElementById('diagnose-log').children.length >= args[0]"
                               " && document.getElementById('smart-loading').classList.contains('hidden')",
                               lines + new_lines, what=f"the choice of {disk_id}")
        self.page.wait_for("document.getElementById('f3-volume-select').options.length > 0")

    def mode(self, value):
        self.page.run(MODE, value)

    def state(self):
        return self.page.eval(TAB)

    def smart(self):
        return self.page.eval(SMART)

    def wait_phase(self, text):
        self.page.wait_for("document.getElementById('diagnose-phase').textContent === args[0]", text,
                           what=f"the phase line {text!r}")

    def wait_lines(self, count):
        self.page.wait_for("document.getElementById('diagnose-log').children.length >= args[0]", count,
                           what=f"{count} log lines")

    def start_test(self, mode, confirm=None, password=PASSWORD):
        """Presses start in `mode` and answers its dialogs; gives what they showed."""
        self.mode(mode)
        if mode == "f3":
            self.page.wait_for("!document.getElementById('diagnose-btn').disabled")
        self.page.click("#diagnose-btn")
        seen = {}
        if mode in ("full", "speed", "f3"):
            seen["confirm"] = answer_confirm(self.page, True if confirm is None else confirm)
        if mode != "f3" and confirm is not False:
            seen["prompt"] = answer_password(self.page, password)
        return seen

    def run_test(self, mode, progress=()):
        """Starts a test of disk4 in `mode` and delivers the progress payloads; gives
        the held call and the number of log lines before the start."""
        self.choose("disk4")
        name = {"surface": "diagnose_surface_scan", "sample": "diagnose_surface_scan", "full": "diagnose_full_test",
                "speed": "diagnose_speed_test", "f3": "diagnose_f3"}[mode]
        self.fake.hold(name)
        calls = len(self.fake.calls(name))
        lines = self.count()
        self.start_test(mode)
        call = self.fake.wait_call(name, calls)
        for payload in progress:
            self.fake.emit("diagnose_progress", payload)
        if progress:
            self.page.wait_for("document.getElementById('diagnose-progress-text').textContent === args[0]",
                               f"{progress[-1]['percent']}%")
        return call, lines


# ---------------------------------------------------------------- the SMART panel

class SmartPanel(DiagnosePage):
    def load(self, record=None, error=None):
        """Fills the panel through loadSmartData with the record (or a rejection)."""
        if error is not None:
            self.fake.on("get_smart_data", error=error)
        else:
            self.fake.on("get_smart_data", record)
        self.page.eval_async("await (await import('./smart-panel.mjs')).loadSmartData('disk4');")
        return self.smart()

    def test_a_full_report(self):
        self.open_diagnose()
        lines = self.count()
        panel = self.load(FULL)
        self.assertEqual(panel["groups"], ALL_GROUPS)
        self.assertEqual((panel["data"], panel["unavailable"], panel["loading"], panel["warning"]),
                         (True, None, False, None))
        self.assertEqual(panel["badge"], ["OK ✅", "status-badge passed"])
        self.assertEqual(panel["health"], ["PASSED ✅", "smart-health-value passed"])
        value = {key: row[0] for key, row in panel["rows"].items() if row}
        self.assertEqual(value, {
            "smart-model-family": "Samsung based SSDs", "smart-device-model": "Samsung SSD 870 EVO",
            "smart-serial-number": "S5T7NS0R123456", "smart-firmware-version": "SVT01B6Q",
            "smart-capacity": "57.7 GB", "smart-form-factor": "2.5 inches", "smart-rotation-rate": "SSD (Solid State)",
            "smart-block-size": "512 / 4096 Bytes (log/phys)", "smart-protocol": "ATA", "smart-ata-version": "ACS-4",
            "smart-sata-version": "SATA 3.3", "smart-interface-speed-max": "6.0 Gb/s",
            "smart-interface-speed-current": "1.5 Gb/s",
            "smart-cap-smart": "✓", "smart-cap-trim": "✓", "smart-cap-write-cache": "✗",
            "smart-cap-read-lookahead": "✓", "smart-cap-ata-security": "-",
            "smart-power-on-hours": "12,345 h", "smart-power-cycles": "678",
            "smart-lbas-written": "58.9 GB (123,456,789 LBAs)", "smart-lbas-read": "471.0 GB (987,654,321 LBAs)",
            "smart-endurance-used": "2%", "smart-spare-available": "100%",
            "smart-temperature": "36°C", "smart-temperature-min": "20°C", "smart-temperature-max": "61°C",
            "smart-temperature-limit": "70°C",
            "smart-reallocated-sectors": "0", "smart-pending-sectors": "3", "smart-uncorrectable-sectors": "1",
            "smart-error-log-count": "0",
            "smart-selftest-status": "completed without error", "smart-selftest-short": "2 min",
            "smart-selftest-extended": "40 min", "smart-selftest-log-count": "3",
        })
        styles = {key: panel["rows"][key][1] for key in ("smart-reallocated-sectors", "smart-pending-sectors",
                                                         "smart-uncorrectable-sectors", "smart-cap-smart",
                                                         "smart-cap-write-cache", "smart-cap-ata-security")}
        self.assertEqual(styles, {
            "smart-reallocated-sectors": "smart-value", "smart-pending-sectors": "smart-value warning",
            "smart-uncorrectable-sectors": "smart-value critical", "smart-cap-smart": "capability-badge enabled",
            "smart-cap-write-cache": "capability-badge disabled", "smart-cap-ata-security": "capability-badge"})
        self.assertEqual(panel["attributes"], [
            ["1", "Raw Read Error Rate ⚠️", "100", "100", "10", "0", "PO--CK", "⚠", "Raw_Read_Error_Rate", "warning"],
            ["5", "Reallocated Sector Ct", "100", "-", "-", "0", "-", "✓", "Reallocated_Sector_Ct", "ok"],
            ["199", "UDMA CRC Error Count", "100", "100", "10", "12", "PO--CK", "✗", "UDMA_CRC_Error_Count",
             "critical"],
            ["241", "Total LBAs Written", "100", "100", "10", "0", "PO--CK", "✓", "Total_LBAs_Written", "ok"],
        ])
        self.assertEqual(panel["source"], "Datenquelle: smartmontools (smartctl -x)")
        self.assertEqual(self.lines(lines), [["success", "SMART Status: \u2068PASSED ✅\u2069 (via smartctl)"]])
        self.assertEqual(panel["labels"], [
            "Modellfamilie:", "Modell:", "Seriennummer:", "Firmware:", "Kapazität:", "Formfaktor:", "Typ:",
            "Blockgröße:", "Protokoll:", "ATA Version:", "SATA Version:", "Max. Speed:", "Aktueller Speed:",
            "SMART", "TRIM", "Write Cache", "Read Look-ahead", "ATA Security",
            "Betriebsstunden:", "Ein-/Ausschaltzyklen:", "Geschrieben (LBAs):", "Gelesen (LBAs):", "SSD Verschleiß:",
            "Ersatzblöcke verfügbar:", "Temperatur:", "Minimum (Lebensdauer):", "Maximum (Lebensdauer):",
            "Betriebslimit:", "Umgemappte Sektoren:", "Wartende Sektoren:", "Unkorrigierbare Sektoren:",
            "Fehler-Log Einträge:", "Letzter Test:", "Kurztest Dauer:", "Langtest Dauer:", "Test-Log Einträge:"])

        # A language switch translates the keyed labels; the fixed ones and the values stay.
        self.page.eval_async("await window.i18n.setLanguage('en');")
        english = self.smart()
        self.assertIn("Power-On Hours:", english["labels"])
        self.assertIn("Modellfamilie:", english["labels"])
        self.assertEqual(english["rows"], panel["rows"])
        self.assertEqual(english["source"], "Data Source: smartmontools (smartctl -x)")

        # Long values wrap inside their field instead of running into the next one.
        self.load(dict(FULL, serial_number="S5T7NS0R" * 6, model_family="Samsung based SSDs of the 870 series"))
        self.assertEqual(self.page.eval("Array.from(document.querySelectorAll('#smart-data .smart-item'))"
                                        ".filter((item) => item.scrollWidth > item.clientWidth).length"), 0)

    def test_reports_as_a_table(self):
        # (what, report, facts of the panel that must hold)
        cases = [
            ("passed", report(health_status="PASSED ✅"),
             {"badge": ["OK ✅", "status-badge passed"], "health": ["PASSED ✅", "smart-health-value passed"]}),
            ("failed", report(health_status="FAILED ❌"),
             {"badge": ["FAIL ❌", "status-badge failed"], "health": ["FAILED ❌", "smart-health-value failed"]}),
            ("diskutil text", report(health_status="Not Supported", source="diskutil"),
             {"badge": ["Not Supported", "status-badge info"], "health": ["Not Supported", "smart-health-value"],
              "source": "Datenquelle: macOS diskutil (eingeschränkt)"}),
            ("no identity text hides the device group", report(user_capacity_bytes=62_000_000_000, device_model=""),
             {"groups": []}),
            ("capacity", report(device_model="X", user_capacity_bytes=62_000_000_000),
             {"rows.smart-capacity": ["57.7 GB", "smart-value"], "groups": ["smart-device-info"]}),
            ("capacity 0 has none", report(device_model="X", user_capacity_bytes=0), {"rows.smart-capacity": None}),
            ("small capacity", report(device_model="X", user_capacity_bytes=1000),
             {"rows.smart-capacity": ["1000 B", "smart-value"]}),
            ("SSD", report(device_model="X", rotation_rate=0),
             {"rows.smart-rotation-rate": ["SSD (Solid State)", "smart-value"]}),
            ("HDD", report(device_model="X", rotation_rate=7200),
             {"rows.smart-rotation-rate": ["HDD (7200 RPM)", "smart-value"]}),
            ("no rotation", report(device_model="X"), {"rows.smart-rotation-rate": None}),
            ("logical block only", report(device_model="X", logical_block_size=512),
             {"rows.smart-block-size": ["512 / - Bytes (log/phys)", "smart-value"]}),
            ("SCT 0 falls back", report(sct_temperature_current=0, temperature=35),
             {"rows.smart-temperature": ["35°C", "smart-value"], "groups": ["smart-temperature-info"]}),
            ("uncorrectable", report(uncorrectable_sectors=1),
             {"rows.smart-uncorrectable-sectors": ["1", "smart-value critical"],
              "rows.smart-reallocated-sectors": ["-", "smart-value"], "groups": ["smart-health-info"]}),
            ("reallocated 1", report(reallocated_sectors=1),
             {"rows.smart-reallocated-sectors": ["1", "smart-value warning"]}),
            ("reallocated 0", report(reallocated_sectors=0),
             {"rows.smart-reallocated-sectors": ["0", "smart-value"]}),
            ("capability badges", report(smart_enabled=True, trim_supported=False),
             {"rows.smart-cap-smart": ["✓", "capability-badge enabled"],
              "rows.smart-cap-trim": ["✗", "capability-badge disabled"],
              "rows.smart-cap-write-cache": ["-", "capability-badge"], "groups": ["smart-capabilities-info"]}),
            ("only the security flags keep the group hidden", report(ata_security_enabled=True), {"groups": []}),
            ("one attribute", report(attributes=[attribute(1, "Raw_Read_Error_Rate", "warning", True)]),
             {"attributes": [["1", "Raw Read Error Rate ⚠️", "100", "100", "10", "0", "PO--CK", "⚠",
                              "Raw_Read_Error_Rate", "warning"]], "groups": ["smart-attributes-section"]}),
            ("no attributes", report(), {"attributes": [], "groups": []}),
            ("markup in the model", report(device_model="<b>Evil</b> & <img src=x>", attributes=[
                attribute(9, "<i>x</i>")]),
             {"rows.smart-device-model": ["<b>Evil</b> & <img src=x>", "smart-value"], "injected": 0}),
            ("a notice", report(source="diskutil", error_message="Only basic SMART status available."),
             {"warning": "ℹ️ Only basic SMART status available."}),
            ("an unknown source keeps the line", report(source="none"),
             {"source": "Datenquelle: macOS diskutil (eingeschränkt)"}),
        ]
        self.open_diagnose()
        for what, record, facts in cases:
            with self.subTest(what):
                panel = self.load(record)
                self.assertTrue(panel["data"])
                for key, expected in facts.items():
                    got = panel["rows"].get(key[5:]) if key.startswith("rows.") else panel[key]
                    self.assertEqual(got, expected, key)
        self.assertEqual(self.page.console("error"), [])

    def test_not_available_rejected_and_logged(self):
        not_available = report(available=False, health_status="Unbekannt", source="none",
                               error_message="SMART data not available for this device.")
        cases = [
            (not_available, None, "SMART data not available for this device.", ["N/A", "status-badge unavailable"],
             ["info", "SMART: SMART data not available for this device."]),
            (dict(not_available, error_message=None), None, "SMART-Daten nicht verfügbar",
             ["N/A", "status-badge unavailable"], ["info", "SMART: SMART-Daten nicht verfügbar"]),
            (None, "smartctl: <kaputt>", "SMART Fehler: smartctl: <kaputt>", None,
             ["error", "SMART Fehler: smartctl: <kaputt>"]),
        ]
        self.open_diagnose()
        for record, error, box, badge, line in cases:
            with self.subTest(record=record, error=error):
                self.load(FULL)  # the panel shows data before
                lines = self.count()
                panel = self.load(record, error)
                self.assertEqual((panel["unavailable"], panel["badge"], panel["data"], panel["warning"]),
                                 (box, badge, False, None))
                self.assertEqual(self.lines(lines), [line])

    def test_the_panel_keeps_its_report_until_another_drive_or_the_placeholder(self):
        self.fake.on("diagnose_surface_scan", result(details=SURFACE))
        self.open_diagnose(smart=FULL)
        self.choose("disk4")
        self.assertEqual(self.fake.calls("get_smart_data")[0].args, {"diskId": "disk4"})
        before = self.smart()
        self.assertTrue(before["data"])
        # A reload of the list, then a test that ends and reloads it again.
        self.page.click("#refresh-diagnose-disks")
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
        self.assertEqual(self.smart(), before)
        self.choose("disk4")
        self.start_test("surface")
        self.wait_phase("Vollständiger Surface Scan ohne Lesefehler abgeschlossen")
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
        self.assertEqual(self.smart(), before)

        # Another drive loads afresh; the placeholder resets.
        self.fake.hold("get_smart_data")
        calls = len(self.fake.calls("get_smart_data"))
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk5")
        call = self.fake.wait_call("get_smart_data", calls)
        loading = self.smart()
        self.assertEqual((loading["loading"], loading["data"], loading["badge"]), (True, False, None))
        call.resolve(report(health_status="FAILED ❌"))
        self.page.wait_for("document.getElementById('smart-status-badge').textContent === 'FAIL ❌'")
        self.choose("")
        empty = self.smart()
        self.assertEqual((empty["loading"], empty["data"], empty["badge"], empty["unavailable"], empty["warning"]),
                         (False, False, None, None, None))
        self.assertFalse(self.page.eval("document.getElementById('diagnose-disk-info').classList.contains('visible')"))

    def test_a_late_drive_answer_of_an_earlier_choice_loads_nothing(self):
        self.open_diagnose()
        self.fake.hold("get_disk_info")
        lines = self.count()
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk4")
        first = self.fake.wait_call("get_disk_info")
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk5")
        second = self.fake.wait_call("get_disk_info", 1)
        second.resolve("Device Identifier: disk5")
        self.page.wait_for("document.getElementById('smart-status-badge').textContent === 'OK ✅'")
        first.resolve("Device Identifier: disk4")
        self.page.barrier()
        self.assertEqual([call.args["diskId"] for call in self.fake.calls("get_smart_data")], ["disk5"])
        self.assertEqual(self.lines(lines), [["info", "USB ausgewählt: \u2068Samsung Portable SSD T7\u2069 (500.1 GB)"],
                                             ["success", "SMART Status: \u2068PASSED ✅\u2069 (via smartctl)"]])

    def test_a_late_report_of_an_earlier_choice_is_dropped(self):
        self.open_diagnose()
        self.fake.hold("get_smart_data")
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk4")
        first = self.fake.wait_call("get_smart_data")
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk5")
        second = self.fake.wait_call("get_smart_data", 1)
        second.resolve(report(health_status="PASSED ✅", device_model="T7"))
        self.page.wait_for("document.getElementById('smart-status-badge').textContent === 'OK ✅'")
        lines = self.count()
        first.resolve(report(health_status="FAILED ❌", device_model="Cruzer"))
        # The placeholder while a report is on its way: that report is dropped too.
        self.fake.hold("get_smart_data")
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "")
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "disk4")
        third = self.fake.wait_call("get_smart_data", 2)
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", "")
        third.reject("zu spät")
        self.page.barrier()
        panel = self.smart()
        self.assertEqual((panel["data"], panel["badge"], panel["unavailable"], panel["loading"]),
                         (False, None, None, False))
        self.assertEqual([line for line in self.lines(lines) if "SMART" in line[1]], [])


# ---------------------------------------------------------------- the test modes

class Modes(DiagnosePage):
    def test_each_mode_runs_its_command(self):
        delete = ["⚠️ WARNUNG!", 'Alle Daten auf "\u2068USB Stick\u2069" (disk4) werden UNWIDERRUFLICH gelöscht!\n\nFortfahren?',
                  "Ja, löschen", "Abbrechen"]
        prompt = "Zum Ausführen dieser Aktion werden Administrator-Rechte benötigt.\n\nmacOS-Passwort eingeben:"
        f3_notice = ["Freien Speicher prüfen (F3)",
                     "\u2068STICK\u2069 · \u2068/Volumes/STICK\u2069\n\n" + json.loads((SRC_I18N / "de.json").read_text())["diagnose"]
                     ["f3Confirm"], "🔍 Test starten", "Abbrechen"]
        cases = [
            ("surface", "diagnose_surface_scan", {"diskId": "disk4", "sampled": False, "password": PASSWORD}, None,
             ["Starte Surface Scan...", "Rufe Testfunktion auf: surface"]),
            ("sample", "diagnose_surface_scan", {"diskId": "disk4", "sampled": True, "password": PASSWORD}, None,
             ["Starte 🔎 Stichproben-Scan (Nur Lesen)...", "Rufe Testfunktion auf: sample"]),
            ("full", "diagnose_full_test", {"diskId": "disk4", "password": PASSWORD}, delete,
             ["Starte ⚠️ Volltest (Schreiben + Lesen)...", "Rufe Testfunktion auf: full",
              "Starte diagnose_full_test..."]),
            ("speed", "diagnose_speed_test", {"diskId": "disk4", "profile": "detailed", "password": PASSWORD}, delete,
             ["Starte ⚡ Geschwindigkeitstest...", "Rufe Testfunktion auf: speed"]),
            ("f3", "diagnose_f3", {"diskId": "disk4", "volumeId": "disk4s1", "volumeUuid": VOLUME["uuid"]}, f3_notice,
             ["Starte Freien Speicher prüfen (F3)...", "Rufe Testfunktion auf: f3"]),
        ]
        self.fake.on("list_f3_volumes", [VOLUME])
        self.open_diagnose()
        self.page.run(SET_VALUE, "speed-profile", "detailed")
        for mode, name, args, confirmation, started in cases:
            with self.subTest(mode=mode):
                self.choose("disk4")
                self.fake.hold(name)
                calls = len(self.fake.calls(name))
                lines = self.count()
                seen = self.start_test(mode)
                call = self.fake.wait_call(name, calls)
                self.assertEqual(call.args, args)
                self.assertEqual(seen.get("confirm"), confirmation)
                self.assertEqual(seen.get("prompt"), None if mode == "f3" else prompt)
                running = self.state()
                self.assertEqual((running["start"], running["cancel"], running["phase"], running["bar"]),
                                 (False, True, ["Lädt...", "phase-text"], ["0%", "0%", ""]))
                self.assertEqual(self.lines(lines), [["info", text] for text in started])
                call.resolve(result(message="Volltest bestanden"))
                self.wait_lines(lines + len(started) + 2)
                if mode == "full":
                    self.assertEqual(self.lines(lines)[len(started)], ["info", "diagnose_full_test zurückgekehrt"])
                self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
        # Unscripted, any other command would have failed the test.

    def test_the_password_prompt_follows_the_page_language(self):
        self.fake.on("diagnose_surface_scan", error="x")
        self.open_diagnose(lang="en")
        self.choose("disk4")
        self.page.click("#diagnose-btn")
        self.assertEqual(answer_password(self.page, None),
                         "Administrator privileges are required to perform this action.\n\nEnter macOS password:")

    def test_drive_names_that_look_like_placeholders(self):
        drives = [{"id": "disk4", "name": "{id}", "size": "1.0 GB", "bytes": 10 ** 9},
                  {"id": "disk5", "name": "{size}", "size": "62.3 GB", "bytes": 62 * 10 ** 9}]
        self.open_diagnose(drives=drives)
        lines = self.count()
        self.choose("disk5")
        self.assertEqual(self.lines(lines)[0], ["info", "USB ausgewählt: \u2068{size}\u2069 (62.3 GB)"])
        self.choose("disk4")
        self.mode("full")
        self.page.click("#diagnose-btn")
        self.assertEqual(answer_confirm(self.page, False)[1],
                         'Alle Daten auf "\u2068{id}\u2069" (disk4) werden UNWIDERRUFLICH gelöscht!\n\nFortfahren?')

    def test_declined_dialogs_start_nothing(self):
        # mode, confirmation answer (None: none asked), password (None: cancelled), log lines
        cases = [
            ("full", False, None, [["warning", "Test abgebrochen"]]),
            ("speed", False, None, [["warning", "Test abgebrochen"]]),
            ("f3", False, None, []),
            ("surface", None, None, [["warning", "Passwort-Eingabe abgebrochen"]]),
            ("sample", None, "", [["warning", "Passwort-Eingabe abgebrochen"]]),
            ("full", True, None, [["warning", "Passwort-Eingabe abgebrochen"]]),
        ]
        self.fake.on("list_f3_volumes", [VOLUME])
        self.open_diagnose()
        self.choose("disk4")
        for mode, confirmation, password, expected in cases:
            with self.subTest(mode=mode, confirmation=confirmation, password=password):
                self.mode(mode)
                self.page.wait_for("!document.getElementById('diagnose-btn').disabled")
                lines = self.count()
                self.page.click("#diagnose-btn")
                if confirmation is not None:
                    answer_confirm(self.page, confirmation)
                if confirmation is not False:
                    answer_password(self.page, password)
                if expected:
                    self.wait_lines(lines + len(expected))
                self.page.barrier()
                self.assertEqual(self.lines(lines), expected)
                self.assertEqual(open_modals(self.page), [False, False])
                state = self.state()
                self.assertEqual((state["start"], state["busy"]), (True, [False] * 10))

    def test_a_reload_during_the_dialogs_drops_the_test(self):
        self.open_diagnose()
        self.choose("disk4")
        self.page.click("#diagnose-btn")
        wait_dialog(self.page, "password-modal")
        self.fake.emit("menu-action", "refresh")
        self.page.wait_for("document.getElementById('diagnose-disk-select').value === ''"
                           " && document.getElementById('diagnose-disk-select').options.length === 3")
        lines = self.count()
        answer_password(self.page, PASSWORD)
        self.wait_lines(lines + 1)
        self.assertEqual(self.lines(lines), [["warning", "Test abgebrochen"]])
        self.assertEqual(self.fake.calls("diagnose_surface_scan"), [])


# ---------------------------------------------------------------- F3 volumes and mode changes

class Volumes(DiagnosePage):
    def test_the_volume_list(self):
        other = dict(VOLUME, id="disk4s2", name="<b>ZWEI</b>", mount_point="/Volumes/ZWEI", free_bytes=1073741824 // 2)
        self.open_diagnose()
        # Without a drive only the placeholder.
        self.mode("f3")
        self.assertEqual(self.state()["volumes"], [["", "Volume auswählen"]])
        self.assertEqual(self.fake.calls("list_f3_volumes"), [])

        cases = [
            ([VOLUME], None, [["", "Volume auswählen"], ["disk4s1", "\u2068STICK\u2069 · \u2068/Volumes/STICK\u2069 · 27.9 GiB frei"]],
             "disk4s1", True, []),
            ([VOLUME, other], None, [["", "Volume auswählen"], ["disk4s1", "\u2068STICK\u2069 · \u2068/Volumes/STICK\u2069 · 27.9 GiB frei"],
                                     ["disk4s2", "\u2068<b>ZWEI</b>\u2069 · \u2068/Volumes/ZWEI\u2069 · 0.5 GiB frei"]], "", False, []),
            ([], None, [["", "Kein geeignetes, beschreibbares Volume eingehängt"]], "", False, []),
            (None, "F3-Liste fehlgeschlagen: diskutil", [["", "Kein geeignetes, beschreibbares Volume eingehängt"]],
             "", False, [["error", "F3-Liste fehlgeschlagen: diskutil"]]),
        ]
        for reply, error, volumes, chosen, start, lines_logged in cases:
            with self.subTest(reply=reply, error=error):
                self.fake.hold("list_f3_volumes")
                calls = len(self.fake.calls("list_f3_volumes"))
                self.choose("disk4")
                call = self.fake.wait_call("list_f3_volumes", calls)
                self.assertEqual(call.args, {"diskId": "disk4"})
                self.assertEqual((self.state()["volumes"], self.state()["start"]), ([["", "Lädt..."]], False))
                lines = self.count()
                if error:
                    call.reject(error)
                else:
                    call.resolve(reply)
                self.page.wait_for("document.getElementById('f3-volume-select').options[0].textContent !== 'Lädt...'")
                state = self.state()
                self.assertEqual((state["volumes"], state["volume"], state["start"]), (volumes, chosen, start))
                self.assertEqual(self.lines(lines), lines_logged)
        # Choosing one of two volumes enables the start; the placeholder disables it.
        self.fake.on("list_f3_volumes", [VOLUME, other])
        self.choose("disk4")
        self.page.wait_for("document.getElementById('f3-volume-select').options.length === 3")
        pick = """const select = document.getElementById('f3-volume-select');
select.selectedIndex = args[0];
select.dispatchEvent(new Event('change'));"""
        self.page.run(pick, 2)
        self.assertEqual((self.state()["volume"], self.state()["start"]), ("disk4s2", True))
        self.page.run(pick, 0)
        self.assertFalse(self.state()["start"])

    def test_late_replies_change_nothing(self):
        self.open_diagnose()
        self.mode("f3")
        self.fake.hold("list_f3_volumes")
        self.choose("disk4")
        first = self.fake.wait_call("list_f3_volumes")
        # Superseded by the refresh button, for the same drive.
        self.page.click("#refresh-f3-volumes")
        second = self.fake.wait_call("list_f3_volumes", 1)
        # And a drive that is no longer chosen.
        self.choose("disk5")
        third = self.fake.wait_call("list_f3_volumes", 2)
        third.resolve([dict(VOLUME, id="disk5s1", name="T7")])
        self.page.wait_for("document.getElementById('f3-volume-select').options.length === 2")
        lines = self.count()
        first.resolve([VOLUME])
        second.reject("alt")
        self.page.barrier()
        state = self.state()
        self.assertEqual((state["volumes"][1][0], state["volume"], state["chosen"]), ("disk5s1", "disk5s1", "disk5"))
        self.assertEqual(self.lines(lines), [])
        # The drive list's reload drops a pending answer too.
        self.fake.hold("list_f3_volumes")
        self.page.click("#refresh-f3-volumes")
        fourth = self.fake.wait_call("list_f3_volumes", 3)
        self.page.click("#refresh-diagnose-disks")
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
        fourth.resolve([VOLUME])
        self.page.barrier()
        self.assertEqual(self.state()["volumes"], [])

    def test_mode_changes(self):
        self.open_diagnose()
        self.choose("disk4")
        expected = {
            "surface": ([], ["Geprüfte Sektoren:", "diagnose.sectorsChecked"], True),
            "sample": ([], ["Geprüfte Sektoren:", "diagnose.sectorsChecked"], True),
            "f3": (["f3-options"], ["Geprüfte 512-Byte-Dateiblöcke:", "diagnose.f3BlocksChecked"], False),
            "full": (["diagnose-warning"], ["Geprüfte Sektoren:", "diagnose.sectorsChecked"], True),
            "speed": (["speed-profile-options", "diagnose-warning"], ["Geprüfte Sektoren:", "diagnose.sectorsChecked"],
                      True),
        }
        self.fake.on("list_f3_volumes", [])
        for mode in ["f3", "full", "speed", "sample", "surface"]:
            with self.subTest(mode=mode):
                self.mode(mode)
                if mode == "f3":
                    self.page.wait_for("document.getElementById('f3-volume-select').options[0].textContent"
                                       " !== 'Lädt...'")
                state = self.state()
                self.assertEqual((state["blocks"], state["label"], state["start"]), expected[mode])
        self.assertEqual(len(self.fake.calls("list_f3_volumes")), 1)

        self.mode("speed")
        quick = self.state()["note"]
        self.page.run(SET_VALUE, "speed-profile", "detailed")
        detailed = self.state()["note"]
        self.assertEqual((quick[1], detailed[1]), ("diagnose.quickCaveat", "diagnose.detailedCaveat"))
        self.assertTrue(detailed[0].startswith("Ausführlicher Test mit 1-, 4- und 16-MiB-Blöcken."))

        # The labels follow a later language switch.
        self.mode("f3")
        self.fake.emit("menu-action", "lang_en")
        self.page.wait_for("document.getElementById('stat-checked-label').textContent === 'Checked 512-byte file blocks:'")
        self.assertTrue(self.state()["note"][0].startswith("Detailed test using 1-, 4- and 16-MiB blocks."))


# ---------------------------------------------------------------- results, rejections, cancel

class Results(DiagnosePage):
    def test_results_as_a_table(self):
        sample_summary = "Stichprobe ohne bleibende Lesefehler – keine Aussage über ungeprüfte Bereiche"
        retried = "Surface Scan abgeschlossen; Lesefehler durch Wiederholung überwunden"
        # (mode, reply, phase, badge, log line, notification body, details shown)
        cases = [
            ("full", result(message="Volltest bestanden: 0 Fehler", details=None, write=12.5),
             ["Volltest bestanden: 0 Fehler", "phase-text success"], ["✓ OK", "status-badge passed"],
             ["success", "✓ Volltest bestanden: 0 Fehler"], "Volltest bestanden: 0 Fehler", False),
            ("sample", result(details=dict(SURFACE, kind="sample", sampled=True, coverage_percent=1.5)),
             [sample_summary, "phase-text success"], [sample_summary, "status-badge warning"],
             ["success", "✓ " + sample_summary], sample_summary, True),
            ("surface", result(details=dict(SURFACE, retry_count=2)),
             [retried, "phase-text success"], [retried, "status-badge warning"],
             ["success", "✓ " + retried], retried, True),
            ("surface", result(details=SURFACE),
             ["Vollständiger Surface Scan ohne Lesefehler abgeschlossen", "phase-text success"],
             ["✓ OK", "status-badge passed"],
             ["success", "✓ Vollständiger Surface Scan ohne Lesefehler abgeschlossen"],
             "Vollständiger Surface Scan ohne Lesefehler abgeschlossen", True),
            ("f3", result(success=False, details=F3_FAILED, sectors=2048, errors=1024),
             ["✗ Fehler erkannt", "phase-text error"], ["✗ Fehler erkannt", "status-badge failed"],
             ["error", "✗ F3: Datenfehler in den Testdateien gefunden"], "USB-Test: Fehler gefunden!", True),
        ]
        self.fake.on("list_f3_volumes", [VOLUME])
        self.open_diagnose()
        for mode, reply, phase, badge, line, body, details in cases:
            with self.subTest(mode=mode, reply=reply["details"]):
                sent = len(self.fake.notifications.sent)
                call, lines = self.run_test(mode)
                call.resolve(reply)
                self.wait_phase(phase[0])
                self.page.wait_for("document.getElementById('diagnose-log').lastElementChild.textContent"
                                   ".includes('externe(r)')")
                state = self.state()
                self.assertEqual((state["phase"], state["badge"], state["bar"][:2], state["cancel"], state["chosen"]),
                                 (phase, badge, ["100%", "100%"], False, ""))
                self.assertIn(line, self.lines(lines))
                self.fake.wait_until(lambda: len(self.fake.notifications.sent) > sent)
                self.assertEqual(self.fake.notifications.sent[sent], {"title": "Test abgeschlossen", "body": body})
                self.assertEqual(state["details"] is not None, details)
                self.assertEqual(self.fake.dock.states[-1], {"status": "none"})
                self.assertEqual(state["busy"], [False] * 10)
        self.assertEqual(self.page.console("error"), [])

    def test_figures_from_progress_and_result(self):
        self.open_diagnose()
        progress = [
            {"percent": 10, "status": "", "phase": "reading", "sectors_checked": 1234567, "errors_found": 12345,
             "read_speed_mbps": 20.06, "write_speed_mbps": 0, "operation_id": 0, "details": None},
            {"percent": 40, "status": "", "phase": "reading", "sectors_checked": 2345678, "errors_found": 12345,
             "read_speed_mbps": 0, "write_speed_mbps": 3.04, "operation_id": 0, "details": None},
        ]
        call, _ = self.run_test("surface", progress=progress)
        self.assertEqual(self.state()["stats"], ["2,345,678", "12,345", "20.1 MiB/s", "3.0 MiB/s"])
        call.resolve(result(details=SURFACE, sectors=131072, errors=0, read=0, write=7.25))
        self.wait_phase("Vollständiger Surface Scan ohne Lesefehler abgeschlossen")
        self.assertEqual(self.state()["stats"], ["131,072", "0", "20.1 MiB/s", "7.3 MiB/s"])

    def test_rejections_and_cancel(self):
        self.fake.on("cancel_diagnose", None)
        self.open_diagnose()
        progress = [{"percent": 30, "status": "x", "phase": "reading", "sectors_checked": 99, "errors_found": 1,
                     "read_speed_mbps": 5.0, "write_speed_mbps": 0, "operation_id": 0, "details": None}]

        # A failure: the tab is reset, then the error shows.
        call, lines = self.run_test("surface", progress=progress)
        call.reject("Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.")
        self.wait_phase("Fehler!")
        state = self.state()
        self.assertEqual((state["phase"], state["bar"], state["stats"], state["cancel"], state["badge"], state["busy"]),
                         (["Fehler!", "phase-text error"], ["0%", "0%", ""], ["0", "0", "-", "-"], False, None,
                          [False] * 10))
        self.assertIn(["error", "Fehler: Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."],
                      self.lines(lines))
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
        self.assertEqual(self.state()["chosen"], "")

        # A cancel: whatever the backend says, it shows as a cancellation.
        call, lines = self.run_test("sample", progress=progress)
        self.page.click("#cancel-diagnose-btn")
        self.fake.wait_call("cancel_diagnose")
        self.wait_lines(lines + 3)
        self.assertEqual(self.lines(lines)[-1], ["warning", "Wird abgebrochen..."])
        self.assertFalse(self.state()["cancel"])
        call.reject("Vorgang abgebrochen; Schreibprozess beendet. ")
        self.wait_phase("Abgebrochen")
        self.assertEqual(self.state()["phase"], ["Abgebrochen", "phase-text error"])
        self.assertIn(["warning", "✗ Test abgebrochen: Vorgang abgebrochen; Schreibprozess beendet. "],
                      self.lines(lines))

        # The next test starts without the cancel flag.
        call, lines = self.run_test("surface")
        call.reject("Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten.")
        self.wait_phase("Fehler!")
        self.assertIn(["error", "Fehler: Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten."],
                      self.lines(lines))

    def test_a_failing_cancel_is_logged(self):
        self.fake.on("cancel_diagnose", error="kein Kontakt")
        self.open_diagnose()
        call, lines = self.run_test("surface")
        self.page.click("#cancel-diagnose-btn")
        self.wait_lines(lines + 3)
        self.assertEqual(self.lines(lines)[-1], ["error", "Abbruch-Fehler: kein Kontakt"])
        call.resolve(result(details=SURFACE))
        self.wait_phase("Vollständiger Surface Scan ohne Lesefehler abgeschlossen")

    def test_hostile_names_stay_text(self):
        hostile = "<img src=x>\u0000'\"&"
        drives = [{"id": "disk4", "name": hostile, "size": "<b>1 GB</b>", "bytes": 10 ** 9}]
        volume = dict(VOLUME, name="<b>VOL</b>", mount_point="/Volumes/<i>x</i>")
        self.fake.on("list_f3_volumes", [volume])
        self.open_diagnose(drives=drives, smart=report(device_model=hostile, attributes=[attribute(1, hostile)]))
        lines = self.count()
        self.choose("disk4")
        self.assertEqual(self.lines(lines)[0], ["info", f"USB ausgewählt: \u2068{hostile}\u2069 (<b>1 GB</b>)"])
        self.mode("f3")
        self.page.wait_for("!document.getElementById('diagnose-btn').disabled")
        self.assertEqual(self.state()["volumes"][1][1], "\u2068<b>VOL</b>\u2069 · \u2068/Volumes/<i>x</i>\u2069 · 27.9 GiB frei")
        self.fake.hold("diagnose_f3")
        self.page.click("#diagnose-btn")
        self.assertTrue(answer_confirm(self.page)[1].startswith("\u2068<b>VOL</b>\u2069 · \u2068/Volumes/<i>x</i>\u2069\n\n"))
        call = self.fake.wait_call("diagnose_f3")
        call.resolve(result(details=dict(F3_FAILED, volume=hostile, mount_point="<script>x</script>")))
        self.wait_phase("F3: Geschriebene Testdateien ohne Datenfehler geprüft")
        # The markup parser drops the NUL; everything else reads as it was sent.
        self.assertIn(hostile.replace("\0", "") + " · <script>x</script>", self.state()["details"])
        self.assertEqual(self.page.eval("document.querySelectorAll('#diagnose-tab img, #diagnose-tab b,"
                                        " #diagnose-tab i, #diagnose-tab script').length"), 0)
        self.assertEqual(self.page.console("error"), [])

    def test_controls_while_a_test_runs(self):
        self.fake.on("list_f3_volumes", [VOLUME])
        self.open_diagnose()
        for mode, finish in (("f3", "resolve"), ("surface", "reject")):
            with self.subTest(mode=mode):
                call, _ = self.run_test(mode)
                state = self.state()
                self.assertEqual((state["busy"], state["start"], state["cancel"]), ([True] * 10, False, True))
                # The menu's refresh leaves the diagnose list and its drive alone.
                lists = len(self.fake.calls("list_disks"))
                self.fake.emit("menu-action", "refresh")
                self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == lists + 2)
                self.page.barrier()
                self.assertEqual(self.state()["chosen"], "disk4")
                self.assertEqual(len(self.fake.calls("list_disks")), lists + 2)
                volumes = len(self.fake.calls("list_f3_volumes"))
                if finish == "resolve":
                    call.resolve(result(details=dict(F3_FAILED, corrupted_sectors=0), success=True))
                    self.wait_phase("F3: Geschriebene Testdateien ohne Datenfehler geprüft")
                    # The volume list is asked again after an F3 test (no drive is left chosen).
                    self.assertEqual(self.state()["volumes"], [["", "Volume auswählen"]])
                    self.assertEqual(len(self.fake.calls("list_f3_volumes")), volumes)
                else:
                    call.reject("kaputt")
                    self.wait_phase("Fehler!")
                state = self.state()
                self.assertEqual((state["busy"], state["cancel"]), ([False] * 10, False))
                self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")

    def test_menu_start_and_cancel(self):
        self.fake.on("cancel_diagnose", None)
        self.open_diagnose()
        self.choose("disk4")
        self.fake.hold("diagnose_surface_scan")
        self.fake.emit("menu-action", "start_diagnose")
        answer_password(self.page, PASSWORD)
        call = self.fake.wait_call("diagnose_surface_scan")
        self.fake.emit("menu-action", "cancel_action")
        self.fake.wait_call("cancel_diagnose")
        call.reject("abgebrochen")
        self.wait_phase("Abgebrochen")


# ---------------------------------------------------------------- the look

BAD_RANGES = dict(SURFACE, coverage_percent=100, unreadable_bytes=131072, bad_ranges=[
    {"offset": 1048576, "length": 65536}, {"offset": 33554432, "length": 65536}], bad_ranges_truncated=False)
SPEED = {"kind": "speed", "profile": "detailed", "speed_results": [
    {"block_bytes": 1048576, "write_bytes": 33554432, "read_bytes": 33554432, "write_mib_s": 18.4, "read_mib_s": 41.2},
    {"block_bytes": 4194304, "write_bytes": 33554432, "read_bytes": 33554432, "write_mib_s": 22.9, "read_mib_s": 44.0},
    {"block_bytes": 16777216, "write_bytes": 33554432, "read_bytes": 33554432, "write_mib_s": 24.1,
     "read_mib_s": 45.3}]}


class LookLight(DiagnosePage):
    THEME = "light"

    def show(self, name, element):
        self.page.eval("document.getElementById(args[0]).scrollIntoView({block: 'start'})", element)
        self.page.screenshot(name)

    def test_screens(self):
        self.fake.on("list_f3_volumes", [VOLUME])
        self.open_diagnose(smart=FULL, storage={"theme": self.THEME})
        self.page.eval(STILL)
        self.page.click("#stats-header")
        self.choose("disk5")
        self.show("smart", "smart-section")
        self.page.click("#smart-header")
        for mode, details, success in (("surface", BAD_RANGES, False), ("speed", SPEED, True),
                                       ("f3", F3_FAILED, False)):
            call, _ = self.run_test(mode)
            call.resolve(result(success=success, details=details, errors=2 if mode == "surface" else 0,
                                write=23.1 if mode == "speed" else 0))
            self.page.wait_for(SHOWN, "diagnose-details")
            self.page.wait_for("document.getElementById('diagnose-disk-select').options.length === 3")
            self.show(mode, "diagnose-stats-section")


class LookDark(LookLight):
    DARK = True
    THEME = "dark"


# ---------------------------------------------------------------- the real backend

class RealPage(DiagnosePage):
    """The diagnose tab against the real backend inside the simulated Mac."""

    def open_real(self):
        self.page.start(storage={"language": "de"})
        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length > 1")
        self.page.click(DIAGNOSE_TAB)
        self.page.wait_for("document.getElementById('diagnose-log').children.length >= 3")

    def choose_real(self, disk_id):
        lines = self.count()
        self.page.run(CHOOSE_DRIVE, "diagnose-disk-select", disk_id)
        self.page.wait_for("document.getElementById('diagnose-log').children.length >= args[0]"
                           " && !document.getElementById('smart-status-badge').classList.contains('hidden')",
                           lines + 2)
        self.page.wait_for("!document.getElementById('diagnose-btn').disabled")


class RealBackend(InDemoWorld, RealPage):
    """Tests that leave the drives' data as it was."""

    def test_f3_tests_of_the_stick_and_the_counterfeit_stick(self):
        self.open_real()
        self.choose_real("disk4")
        self.mode("f3")
        self.page.wait_for("!document.getElementById('diagnose-btn').disabled")
        volumes = self.state()["volumes"]
        self.assertEqual(len(volumes), 2)
        self.assertTrue(volumes[1][1].startswith("\u2068QUELMOR\u2069 · \u2068/Volumes/QUELMOR\u2069 · ") and volumes[1][1].endswith(" GiB frei"),
                        volumes)
        lines = self.count()
        seen = self.start_test("f3")
        self.assertEqual(seen["confirm"][0], "Freien Speicher prüfen (F3)")
        complete = "F3: Geschriebene Testdateien ohne Datenfehler geprüft"
        self.wait_phase(complete)
        state = self.state()
        self.assertEqual((state["badge"], state["label"][0]), ([complete, "status-badge warning"],
                                                               "Geprüfte 512-Byte-Dateiblöcke:"))
        self.assertIn("QUELMOR · /Volumes/QUELMOR", state["details"])
        self.assertEqual([line for line in self.lines(lines) if line[0] == "error"], [])

        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length > 1")
        self.choose_real("disk7")
        self.page.wait_for("!document.getElementById('diagnose-btn').disabled")
        lines = self.count()
        self.start_test("f3")
        self.wait_phase("✗ Fehler erkannt")
        state = self.state()
        self.assertEqual(state["badge"], ["✗ Fehler erkannt", "status-badge failed"])
        self.assertIn(["error", "✗ F3: Datenfehler in den Testdateien gefunden"], self.lines(lines))

    def test_smart_panels_of_the_ssd_and_the_stick(self):
        self.open_real()
        lines = self.count()
        self.choose_real("disk5")
        panel = self.smart()
        self.assertEqual(panel["badge"], ["OK ✅", "status-badge passed"])
        self.assertEqual(panel["source"], "Datenquelle: smartmontools (smartctl -x)")
        self.assertIn("smart-device-info", panel["groups"])
        self.assertIn("smart-attributes-section", panel["groups"])
        self.assertTrue(panel["rows"]["smart-device-model"][0])
        self.assertIn(["success", "SMART Status: \u2068PASSED ✅\u2069 (via smartctl)"], self.lines(lines))

        lines = self.count()
        self.choose_real("disk4")
        panel = self.smart()
        message = ("SMART data not available for this device. USB sticks and SD cards typically do not support "
                   "SMART. For USB hard drives, you can install 'smartmontools' (brew install smartmontools).")
        self.assertEqual((panel["badge"], panel["unavailable"], panel["data"]),
                         (["N/A", "status-badge unavailable"], message, False))
        self.assertIn(["info", "SMART: " + message], self.lines(lines))

    def test_a_sampled_scan_and_a_wrong_password(self):
        self.open_real()
        self.choose_real("disk4")
        lines = self.count()
        self.start_test("sample", password=simlib.DEMO_PASSWORD)
        summary = "Stichprobe ohne bleibende Lesefehler – keine Aussage über ungeprüfte Bereiche"
        self.wait_phase(summary)
        state = self.state()
        self.assertEqual(state["badge"], [summary, "status-badge warning"])
        self.assertNotEqual(state["stats"][0], "0")
        self.assertTrue(state["stats"][2].endswith(" MiB/s"), state["stats"])
        self.assertIsNotNone(state["details"])
        self.assertEqual([line for line in self.lines(lines) if line[0] == "error"], [])

        self.page.wait_for("document.getElementById('diagnose-disk-select').options.length > 1")
        self.choose_real("disk4")
        lines = self.count()
        self.start_test("surface", password="falsch")
        self.wait_phase("Fehler!")
        self.assertIn(["error", "Fehler: Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."],
                      self.lines(lines))


def large_stick_world():
    """The demo world and a 1 GiB stick (disk8), which a full test takes long enough over
    to be cancelled while it runs."""
    return demo_world_with("diagnose", [simlib.usb_stick("disk8", size="1GiB", name="GROSS", media_name="Big Stick")])


class RealWriting(RealPage):
    """Tests that overwrite drives, in a world of their own."""

    @classmethod
    def start_key(cls):
        return (cls.__module__, "large stick")

    @classmethod
    def start_app(cls):
        return SimApp(f"{cls.__module__}-large", world=large_stick_world())

    def test_a_detailed_speed_test_of_the_stick(self):
        self.open_real()
        self.choose_real("disk4")
        self.page.run(SET_VALUE, "speed-profile", "detailed")
        lines = self.count()
        seen = self.start_test("speed", password=simlib.DEMO_PASSWORD)
        self.assertEqual(seen["confirm"][1], 'Alle Daten auf "\u2068SanDisk Cruzer Blade\u2069" (disk4) werden UNWIDERRUFLICH'
                                             ' gelöscht!\n\nFortfahren?')
        summary = "Geschwindigkeitsmessung abgeschlossen"
        self.wait_phase(summary)
        state = self.state()
        self.assertEqual(state["badge"], [summary, "status-badge warning"])
        self.assertTrue(state["stats"][2].endswith(" MiB/s") and state["stats"][3].endswith(" MiB/s"), state["stats"])
        rows = self.page.eval("Array.from(document.querySelectorAll('#diagnose-details tbody tr'))"
                              ".map((tr) => tr.firstElementChild.textContent)")
        self.assertEqual(rows, ["1.0 MiB", "4.0 MiB", "16.0 MiB"])
        self.assertEqual([line for line in self.lines(lines) if line[0] == "error"], [])

    def test_a_full_test_of_the_stick(self):
        self.open_real()
        self.choose_real("disk4")
        lines = self.count()
        self.start_test("full", password=simlib.DEMO_PASSWORD)
        summary = "Alle angeforderten Bytes geprüft."
        self.wait_phase(summary)
        state = self.state()
        self.assertEqual((state["badge"], state["details"]), (["✓ OK", "status-badge passed"], None))
        self.assertEqual(state["stats"][:2], [f"{64 * 2048:,}", "0"])
        self.assertTrue(state["stats"][2].endswith(" MiB/s") and state["stats"][3].endswith(" MiB/s"), state["stats"])
        seen = self.lines(lines)
        self.assertEqual(seen[2:5], [["info", "Starte diagnose_full_test..."],
                                     ["info", "diagnose_full_test zurückgekehrt"], ["success", "✓ " + summary]])

    def test_a_full_test_cancelled_mid_run(self):
        self.open_real()
        self.choose_real("disk8")
        lines = self.count()
        self.start_test("full", password=simlib.DEMO_PASSWORD)
        self.page.wait_for("parseInt(document.getElementById('diagnose-progress-text').textContent, 10) > 0")
        self.page.click("#cancel-diagnose-btn")
        self.wait_phase("Abgebrochen")
        seen = self.lines(lines)
        self.assertIn(["warning", "Wird abgebrochen..."], seen)
        self.assertEqual(seen[-1][0], "warning")
        self.assertTrue(seen[-1][1].startswith("✗ Test abgebrochen: "), seen[-1])
        state = self.state()
        self.assertEqual((state["phase"][1], state["busy"], state["cancel"], state["badge"]),
                         ("phase-text error", [False] * 10, False, None))


if __name__ == "__main__":
    unittest.main()
