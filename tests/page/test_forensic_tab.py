"""The forensic tab: the drive, the password prompt, the run with its states, the
wrong-password notice and the other errors; the JSON and HTML exports through the
scripted save dialog; the report style sheet in the page, in an exported document
and on paper; and the whole journey against the real backend in the simulated Mac."""
import copy
import json
import re
import subprocess
import tempfile
import unittest
from html.parser import HTMLParser
from pathlib import Path

import forensic_fixtures as fx
from pagetest import SCREENSHOTS, InDemoWorld, PageTestCase, simlib
from page_services import ALL_STATE, CHOOSE_DRIVE, answer_password, boot, click_landing, log, logged, wait_dialog
from test_layout import STILL

SRC = Path(__file__).resolve().parents[2] / "src"
FORENSIC_TAB = '.tab-btn[data-tab="forensic"]'
PASSWORD = "forensic-pw"
WRONG = "Falsches Passwort. Bitte geben Sie Ihr Admin-Passwort korrekt ein."
BUSY = "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten."

DRIVES = [
    {"id": "disk4", "name": "USB Stick", "size": "62.3 GB", "bytes": 62264442880},
    {"id": "disk5", "name": "<b>Card</b>", "size": "31.0 GB", "bytes": 31000000000},
]

STATE = """(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => !$(id).classList.contains('hidden');
  return {start: !$('forensic-btn').disabled, result: shown('forensic-result'), exports: shown('forensic-export-section'),
          stored: core.forensicState.lastForensicResult === null ? null : core.forensicState.lastForensicResult.disk_id,
          chosen: core.forensicState.selectedForensicDisk === null ? null : core.forensicState.selectedForensicDisk.id};
})()"""

IMPORT_MAIN = ("window.forensic = await import('./main.js');"
               "window.reportModule = await import('./forensic-report.mjs');")


def report_for(disk_id, **extra):
    report = copy.deepcopy(fx.MBR_STICK)
    report["disk_id"] = disk_id
    report["disk_info"]["device_id"] = disk_id
    report.update(extra)
    return report


class ForensicPage(PageTestCase):
    """A page whose start-up has run, on the forensic tab, answered by the fake."""

    def open_tab(self, lang="de", drives=DRIVES):
        self.fake.on("list_disks", drives)
        boot(self.page, self.fake, lang=lang)
        self.page.eval_async(IMPORT_MAIN)
        self.page.click(FORENSIC_TAB)
        self.page.wait_for("document.getElementById('forensic-disk-select').options.length === args[0]",
                           len(drives) + 1)
        self.page.wait_for("document.getElementById('forensic-log').children.length >= 1")

    def choose(self, disk_id):
        self.page.run(CHOOSE_DRIVE, "forensic-disk-select", disk_id)

    def state(self):
        return self.page.eval(STATE)

    def lines(self, after=0):
        return logged(self.page, "forensic-log", after)

    def count(self):
        return len(log(self.page, "forensic-log"))

    def start(self, password=PASSWORD):
        self.page.click("#forensic-btn")
        return answer_password(self.page, password)

    def analyse(self, report, disk_id="disk4"):
        """A whole run that ends with `report` shown."""
        self.fake.on("forensic_analysis", report)
        self.choose(disk_id)
        before = len(self.fake.calls("forensic_analysis"))
        self.start()
        self.fake.wait_until(lambda: len(self.fake.calls("forensic_analysis")) > before)
        self.page.wait_for("!document.getElementById('forensic-export-section').classList.contains('hidden')")

    def fail(self, text):
        """A run after a shown report that ends in the error `text`; gives the log's
        length before the start."""
        self.analyse(report_for("disk4"))
        self.fake.on("forensic_analysis", error=text)
        after = self.count()
        self.start()
        self.page.wait_for("!!document.querySelector('#forensic-result .forensic-error')")
        return after

    def wait_line(self, after, what=""):
        self.page.wait_for("document.getElementById('forensic-log').children.length > args[0]", after,
                           what=f"a log line {what}")


class Tab(ForensicPage):
    def test_choosing_a_drive_enables_the_start(self):
        self.open_tab()
        self.assertEqual(self.lines(), [["info", "2 externe(r) USB-Stick(s) gefunden"]])
        self.assertEqual(self.state(), {"start": False, "result": False, "exports": False, "stored": None,
                                        "chosen": None})
        self.choose("disk5")
        self.assertEqual(self.lines(1), [["info", "USB ausgewählt: \u2068<b>Card</b>\u2069 (31.0 GB)"]])
        self.assertEqual(self.state()["start"], True)
        self.choose("")
        self.assertEqual(self.state(), {"start": False, "result": False, "exports": False, "stored": None,
                                        "chosen": None})

    def test_without_a_drive_the_start_does_nothing(self):
        self.open_tab()
        self.page.run("const b = document.getElementById('forensic-btn'); b.disabled = false; b.click();")
        self.page.advance(200)
        self.assertTrue(self.page.eval("document.getElementById('password-modal').classList.contains('hidden')"))
        self.assertEqual(self.fake.calls("forensic_analysis"), [])

    def test_a_refused_password_prompt_starts_nothing(self):
        self.open_tab()
        self.choose("disk4")
        self.assertEqual(self.start(None), "Administrator-Rechte für Forensik-Analyse benötigt")
        self.page.wait_for("document.querySelector('#forensic-log .warning')")
        self.start("")
        # Another prompt already open: this start's own request is refused at once.
        self.page.run("window.other = core.requestPassword('andere Abfrage').catch(() => {});"
                      "document.getElementById('forensic-btn').click();")
        self.page.wait_for("document.querySelectorAll('#forensic-log .warning').length === 3")
        self.assertEqual(self.page.eval("document.getElementById('password-prompt').textContent"), "andere Abfrage")
        click_landing(self.page, "#password-cancel-btn")
        self.assertEqual(self.lines(2), [["warning", "Forensik-Analyse abgebrochen"]] * 3)
        self.assertEqual(self.fake.calls("forensic_analysis"), [])

    def test_a_run_shows_its_report_and_the_exports(self):
        self.open_tab()
        self.analyse(report_for("disk5"), "disk5")
        self.fake.hold("forensic_analysis")
        self.choose("disk4")
        after = self.count()
        self.start()
        call = self.fake.wait_call("forensic_analysis", 1)
        self.assertEqual(call.args, {"diskId": "disk4", "password": PASSWORD})
        self.assertEqual(self.lines(after), [["info", "Starte Forensik-Analyse..."]])
        self.assertEqual(self.state(), {"start": False, "result": False, "exports": False, "stored": "disk5",
                                        "chosen": "disk4"})
        report = report_for("disk4")
        call.resolve(report)
        self.page.wait_for("!document.getElementById('forensic-result').classList.contains('hidden')")
        self.assertEqual(self.lines(after + 1), [["success", "✓ Forensik-Analyse abgeschlossen!"]])
        self.assertEqual(self.state(), {"start": True, "result": True, "exports": True, "stored": "disk4",
                                        "chosen": "disk4"})
        self.assertEqual(self.page.eval("document.getElementById('forensic-result').innerHTML"),
                         self.page.eval("window.forensic.renderForensicReport(args[0])", report))
        # The password lived only in the call's arguments.
        self.assertEqual(self.page.eval("document.getElementById('password-input').value"), "")
        self.assertNotIn(PASSWORD, self.page.eval(f"document.body.innerHTML + JSON.stringify({ALL_STATE})"))

    def test_a_wrong_password_shows_the_notice(self):
        cases = [WRONG, "sudo: 1 incorrect password attempt", "Verzeichnisprüfung fehlgeschlagen: Authentication failed"]
        self.open_tab()
        for text in cases:
            with self.subTest(text=text):
                after = self.fail(text)
                self.assertEqual(self.lines(after + 1), [["error", f"🔐 Falsches Passwort - {text}"]])
                notice = self.page.eval("""(() => {
                  const block = document.querySelector('#forensic-result > .forensic-error');
                  const style = (e) => getComputedStyle(e);
                  const [icon, title, hint] = block.children;
                  return [Array.from(block.children).map((e) => e.textContent),
                          [style(block).backgroundColor, style(block).borderTopWidth, style(block).borderTopColor,
                           style(block).paddingTop, style(block).borderTopLeftRadius, style(block).textAlign],
                          [style(icon).fontSize, style(icon).marginBottom],
                          [style(title).fontWeight, style(title).fontSize, style(title).color, style(title).marginBottom],
                          style(hint).color];
                })()""")
                self.assertEqual(notice, [
                    ["🔐", "Falsches Passwort",
                     "Bitte geben Sie Ihr Administrator-Passwort korrekt ein und versuchen Sie es erneut."],
                    ["rgb(255, 235, 238)", "2px", "rgb(244, 67, 54)", "20px", "8px", "center"], ["48px", "10px"],
                    ["700", "18px", "rgb(198, 40, 40)", "10px"], "rgb(51, 51, 51)"])
                self.assertEqual(self.state(), {"start": True, "result": True, "exports": False, "stored": None,
                                                "chosen": "disk4"})

    def test_other_errors_show_escaped_and_leave_nothing_to_export(self):
        cases = [("Invalid disk identifier", "Invalid disk identifier"),
                 ("authentication failed", "authentication failed"),
                 ('<img src=x onerror="window.__hit=1"> & "more"', '<img src=x onerror="window.__hit=1"> & "more"'),
                 (BUSY, BUSY)]
        self.open_tab()
        for text, shown in cases:
            with self.subTest(text=text):
                after = self.fail(text)
                self.assertEqual(self.lines(after + 1), [["error", f"Fehler bei Forensik-Analyse: {text}"]])
                self.assertEqual(self.page.eval("""[document.getElementById('forensic-result').children.length,
                    document.querySelector('#forensic-result > .forensic-error').textContent,
                    document.querySelectorAll('#forensic-result img').length, window.__hit === undefined]"""),
                                 [1, f"Fehler: {shown}", 0, True])
                self.assertEqual(self.state(), {"start": True, "result": True, "exports": False, "stored": None,
                                                "chosen": "disk4"})
                # The hidden buttons do nothing either.
                self.page.run("document.getElementById('copy-forensic-btn').click();"
                              "document.getElementById('export-html-btn').click();")
                self.page.advance(10)
                self.assertEqual(self.fake.dialogs.file_dialogs, [])
                self.assertEqual(self.page.eval("getComputedStyle(document.querySelector('.forensic-error'))"
                                                ".backgroundColor"), "rgba(239, 83, 80, 0.1)")

    def test_a_second_start_while_the_first_runs(self):
        self.open_tab()
        self.fake.hold("forensic_analysis")
        self.choose("disk4")
        self.start()
        first = self.fake.wait_call("forensic_analysis")
        self.assertFalse(self.state()["start"])
        # Choosing a drive again enables the start; the backend refuses the second run.
        self.choose("disk5")
        self.assertTrue(self.state()["start"])
        self.start("zweites-pw")
        second = self.fake.wait_call("forensic_analysis", 1)
        self.assertEqual(second.args, {"diskId": "disk5", "password": "zweites-pw"})
        second.reject(BUSY)
        self.page.wait_for("!!document.querySelector('#forensic-result .forensic-error')")
        self.assertEqual(self.state(), {"start": True, "result": True, "exports": False, "stored": None,
                                        "chosen": "disk5"})
        first.resolve(report_for("disk4"))
        self.page.wait_for("!!document.querySelector('#forensic-result .forensic-report')")
        self.assertEqual(self.state(), {"start": True, "result": True, "exports": True, "stored": "disk4",
                                        "chosen": "disk5"})

    def test_a_reload_drops_the_chosen_drive(self):
        self.open_tab()
        self.choose("disk4")
        self.page.click("#refresh-forensic-disks")
        self.page.wait_for("document.getElementById('forensic-disk-select').options.length === 3")
        self.assertEqual([self.state()["start"], self.state()["chosen"],
                          self.page.eval("document.getElementById('forensic-disk-select').value")], [False, None, ""])
        self.choose("disk4")
        lists = len(self.fake.calls("list_disks"))
        self.page.click('.tab-btn[data-tab="tools"]')
        self.page.click(FORENSIC_TAB)
        self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) > lists + 1)
        self.page.wait_for("document.getElementById('forensic-disk-select').options.length === 3")
        self.assertEqual([self.state()["start"], self.state()["chosen"]], [False, None])

    def test_a_reload_while_the_prompt_is_open_starts_nothing(self):
        # The drive the password was typed for is no longer chosen.
        self.open_tab()
        self.choose("disk4")
        self.page.click("#forensic-btn")
        wait_dialog(self.page, "password-modal")
        self.page.eval_async("await core.loadDisksSilent(document.getElementById('forensic-disk-select'), null);")
        answer_password(self.page, PASSWORD)
        self.page.wait_for("document.querySelector('#forensic-log .warning')")
        self.assertEqual(self.lines(self.count() - 1), [["warning", "Forensik-Analyse abgebrochen"]])
        self.assertEqual(self.fake.calls("forensic_analysis"), [])

    def test_the_menus_cancel_leaves_a_running_analysis_alone(self):
        self.open_tab()
        self.fake.hold("forensic_analysis")
        self.choose("disk4")
        self.start()
        call = self.fake.wait_call("forensic_analysis")
        self.fake.emit("menu-action", "cancel_action")
        self.page.advance(100)
        self.assertEqual([c.cmd for c in self.fake.calls() if c.cmd.startswith("cancel")], [])
        call.resolve(report_for("disk4"))
        self.page.wait_for("!!document.querySelector('#forensic-result .forensic-report')")
        self.assertEqual(self.state()["exports"], True)


# ---------------------------------------------------------------- exports


class ExportDocument(HTMLParser):
    """The parts of an exported HTML document, in document order."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.events = []
        self.style = None
        self.title = None
        self._in = None

    def handle_decl(self, decl):
        self.events.append(("decl", decl))

    def handle_starttag(self, tag, attrs):
        self.events.append(("start", tag, attrs))
        self._in = tag

    def handle_endtag(self, tag):
        self.events.append(("end", tag))
        self._in = None

    def handle_data(self, data):
        if self._in == "style":
            self.style = (self.style or "") + data
        elif self._in == "title":
            self.title = (self.title or "") + data


def parse_export(html):
    document = ExportDocument()
    document.feed(html)
    document.close()
    return document


def ordered(text):
    """The JSON text as nested lists of pairs, so that key order counts."""
    return json.loads(text, object_pairs_hook=lambda pairs: [list(p) for p in pairs])


class Exports(ForensicPage):
    def shown(self, report):
        self.open_tab()
        self.analyse(report)

    def save(self, button, path, write_error=None):
        """One click on an export button with the dialog answered by `path`; gives the
        content written, or None when nothing was."""
        self.fake.dialogs.next_save(path)
        if write_error is None:
            self.fake.on("write_text_file", None)
        else:
            self.fake.on("write_text_file", error=write_error)
        dialogs = len(self.fake.dialogs.file_dialogs)
        writes = len(self.fake.calls("write_text_file"))
        lines = self.count()
        # The export section may be hidden: the handler still runs, as for a menu's click.
        self.page.run("document.querySelector(args[0]).click();", button)
        self.fake.wait_until(lambda: len(self.fake.dialogs.file_dialogs) > dialogs)
        if path is None:
            self.page.advance(10)
            return None
        self.wait_line(lines, "after the export")
        calls = self.fake.calls("write_text_file")
        if len(calls) == writes:
            return None
        self.assertEqual(sorted(calls[-1].args), ["content", "path"])
        self.assertEqual(calls[-1].args["path"], path)
        return calls[-1].args["content"]

    def test_file_names_and_title(self):
        cases = [({"disk_info": {"device_id": "disk4", "device_node": "/dev/disk9"}, "disk_id": "disk7"}, "disk4"),
                 ({"disk_info": {"device_node": "/dev/disk4"}, "disk_id": "disk7"}, "disk4"),
                 ({"disk_info": {"device_id": "", "device_node": " /dev/disk4 "}}, "disk4"),
                 ({"disk_id": "disk7"}, "disk7"),
                 ({"disk_info": {"device_node": "/dev/"}, "disk_id": "disk7"}, None),
                 ({"disk_info": {"media_name": "Stick"}}, None)]
        self.open_tab()
        for report, name in cases:
            with self.subTest(report=report):
                self.page.run("core.forensicState.lastForensicResult = args[0];", report)
                self.assertIsNone(self.save("#copy-forensic-btn", None))
                self.assertIsNone(self.save("#export-html-btn", None))
                base = f"forensic-report-{name or 'usb'}"
                self.assertEqual(self.fake.dialogs.file_dialogs[-2:], [
                    {"dialog": "save", "defaultPath": f"{base}.json", "filters": [{"name": "JSON", "extensions": ["json"]}]},
                    {"dialog": "save", "defaultPath": f"{base}.html", "filters": [{"name": "HTML", "extensions": ["html"]}]}])
                html = self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);", report)
                self.assertEqual(parse_export(html).title, f"Forensik-Analyse Report - \u2068{name or 'USB'}\u2069")
        # Cancelling wrote and logged nothing.
        self.assertEqual(self.fake.calls("write_text_file"), [])
        self.assertEqual(self.count(), 1)

    def test_the_json_document(self):
        report = fx.full_report()
        report["unknown_section"] = {"z": 1, "a": [True, None]}
        report = {"zz_first": "x", **report}
        self.shown(report)
        text = self.save("#copy-forensic-btn", "/Users/anna/Desktop/r.json")
        self.assertFalse(text.endswith("\n"))
        self.assertIn("PASSED ✅", text)
        self.assertNotIn("\\u", text)
        expected = {
            "schema_version": "1.1",
            "report": {"type": "forensic-usb-analysis", "created_at": report["timestamp"], "language": "de",
                       "read_only": True},
            "summary": {"device": "Samsung Portable SSD T7", "disk_identifier": "disk5",
                        "capacity": report["disk_info"]["disk_size"], "filesystem": "APFS", "partition_count": 2,
                        "bootable": True, "smart_health": "PASSED ✅",
                        "detected_filesystems": ["APFS (disk5s2)", "EFI (FAT32) (disk5s1)"]},
            "acquisition": report["analysis_quality"],
            "evidence": report,
        }
        self.assertEqual(text, json.dumps(expected, indent=2, ensure_ascii=False))
        self.assertEqual(ordered(text), ordered(json.dumps(expected)))
        self.assertEqual([k for k, _ in ordered(text)[4][1]], list(report))

    def test_summary_values(self):
        self.open_tab()
        build = lambda report, lang="de": self.page.eval("window.reportModule.buildForensicJsonExport(args[0], args[1])",
                                                        report, lang)
        bare = build({})
        self.assertEqual(bare, {
            "schema_version": "1.1", "report": {"type": "forensic-usb-analysis", "language": "de", "read_only": False},
            "summary": {"device": None, "disk_identifier": None, "capacity": None, "filesystem": None,
                        "partition_count": 0, "bootable": False, "smart_health": None, "detected_filesystems": []},
            "acquisition": {"mode": "read_only", "sources": [], "limitations": []}, "evidence": {}})
        self.assertEqual(self.page.eval("Object.keys(window.reportModule.buildForensicJsonExport({}).report)"),
                         ["type", "language", "read_only"])
        first_of = {"disk_info": {"media_name": "", "device_id": 0, "disk_size": False, "filesystem": None,
                                  "content_type": "FAT", "smart_status": "Verified"},
                    "disk_id": "disk4", "smart_info": {"health_status": ""}, "partitions": "none",
                    "analysis_quality": {"mode": "read-only"}, "timestamp": "t"}
        summary = build(first_of, "en")
        self.assertEqual((summary["summary"]["device"], summary["summary"]["disk_identifier"],
                          summary["summary"]["capacity"], summary["summary"]["filesystem"],
                          summary["summary"]["smart_health"], summary["summary"]["partition_count"],
                          summary["report"]), ("disk4", "disk4", None, "FAT", "Verified", 0,
                                               {"type": "forensic-usb-analysis", "created_at": "t", "language": "en",
                                                "read_only": False}))
        bootable = [
            ({"disk_info": {"bootable": True}}, True), ({"disk_info": {"bootable": "true"}}, False),
            ({"boot_info": {"is_iso9660": True}}, True), ({"boot_info": {"has_gpt": True}}, False),
            ({"boot_info": {"has_gpt": True, "has_efi": True}}, True),
            ({"boot_info": {"has_gpt": True}, "mbr_analysis": {"partition_entries": [{"type_hex": "EF"}]}}, True),
            ({"boot_info": {"has_gpt": True}, "mbr_analysis": {"partition_entries": [{"type_hex": "0xef"}]}}, False),
            ({"boot_info": {"has_efi": True}, "mbr_analysis": {"partition_entries": [{"type_hex": "EF"}]}}, False),
        ]
        for report, expected in bootable:
            with self.subTest(report=report):
                self.assertEqual(build(report)["summary"]["bootable"], expected)
        self.assertEqual(build({"filesystem_signatures": {"detected_filesystems": None}})["summary"]
                         ["detected_filesystems"], None)

    def test_the_html_document(self):
        report = fx.full_report()
        self.shown(report)
        html = self.save("#export-html-btn", "/Users/anna/Desktop/r.html")
        self.assertEqual(self.lines(self.count() - 1), [["success", "Report als HTML gespeichert: \u2068/Users/anna/Desktop/r.html\u2069"]])
        document = parse_export(html)
        events = document.events
        self.assertEqual(events[:6], [
            ("decl", "DOCTYPE html"), ("start", "html", [("lang", "de")]), ("start", "head", []),
            ("start", "meta", [("charset", "UTF-8")]),
            ("start", "meta", [("name", "viewport"), ("content", "width=device-width,initial-scale=1")]),
            ("start", "title", [])])
        self.assertEqual(document.title, "Forensik-Analyse Report - \u2068disk5\u2069")
        self.assertEqual(events[6:10], [("end", "title"), ("start", "style", []), ("end", "style"), ("end", "head")])
        self.assertEqual(document.style, (SRC / "forensic.css").read_text(encoding="utf-8"))
        self.assertEqual(events[10], ("start", "body", [("class", "forensic-export")]))
        self.assertNotIn("script", {e[1] for e in events if e[0] == "start"})
        rendered = self.page.eval("window.forensic.renderForensicReport(args[0])", report)
        body = html.split('<body class="forensic-export">', 1)[1]
        self.assertEqual(body, rendered + "</body></html>")
        outside = html.replace(document.style, "").replace(rendered, "")
        self.assertNotIn("\n", outside)

    def test_an_export_follows_the_current_language(self):
        report = fx.full_report()
        self.shown(report)
        german = self.page.eval("document.getElementById('forensic-result').innerHTML")
        self.page.eval_async("await window.i18n.setLanguage('en');")
        self.assertEqual(self.page.eval("document.getElementById('forensic-result').innerHTML"), german)
        html = self.save("#export-html-btn", "/tmp/r.html")
        self.assertEqual(parse_export(html).events[1], ("start", "html", [("lang", "en")]))
        self.assertIn("Forensic Analysis Report - \u2068disk5\u2069", html)
        self.assertIn("🔬 SMART Data", html)
        self.assertNotIn("SMART-Daten", html)
        self.assertEqual(self.lines(self.count() - 1), [["success", "Report saved as HTML: \u2068/tmp/r.html\u2069"]])
        text = self.save("#copy-forensic-btn", "/tmp/r.json")
        self.assertEqual(json.loads(text)["report"]["language"], "en")
        self.assertEqual(self.lines(self.count() - 1), [["success", "JSON report saved: \u2068/tmp/r.json\u2069"]])

    def test_title_and_language_are_escaped(self):
        self.open_tab()
        html = self.page.eval_async("""return window.reportModule.standaloneReport({result: {}, render: () => '<p>R</p>', styles: 'p{}',
                                             title: args[0], language: args[1]});""",
                                    "<script>x</script> \"a\" 'b' & c", "de\"><script>")
        self.assertEqual(html, '<!DOCTYPE html><html lang="de&quot;&gt;&lt;script&gt;"><head><meta charset="UTF-8">'
                               '<meta name="viewport" content="width=device-width,initial-scale=1">'
                               '<title>&lt;script&gt;x&lt;/script&gt; &quot;a&quot; &#39;b&#39; &amp; c</title>'
                               '<style>p{}</style></head><body class="forensic-export"><p>R</p></body></html>')
        report = {"disk_info": {"device_id": "<img src=x>\"'"}}
        title = parse_export(self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);",
                                                  report)).title
        self.assertEqual(title, "Forensik-Analyse Report - <img src=x>\"'")

    def test_failures_are_logged(self):
        self.shown(report_for("disk4"))
        error = "Datei konnte nicht erstellt werden: Permission denied (os error 13)"
        for button in ("#copy-forensic-btn", "#export-html-btn"):
            with self.subTest(button=button):
                self.assertIsNotNone(self.save(button, "/root/r.x", write_error=error))
                self.assertEqual(self.lines(self.count() - 1), [["error", f"Export-Fehler: {error}"]])
        self.assertEqual(self.page.text("#copy-forensic-btn"), "💾 JSON speichern")
        # A dialog that fails.
        self.fake.dialogs.next_save(error="dialog gone")
        lines = self.count()
        self.page.click("#export-html-btn")
        self.wait_line(lines)
        self.assertEqual(self.lines(lines), [["error", "Export-Fehler: dialog gone"]])
        # The style sheet cannot be read: nothing is written.
        self.fake.fail_assets("/forensic.css")
        try:
            writes = len(self.fake.calls("write_text_file"))
            self.assertIsNone(self.save("#export-html-btn", "/tmp/r.html"))
            self.assertEqual(len(self.fake.calls("write_text_file")), writes)
            self.assertEqual(self.lines(self.count() - 1), [["error", "Export-Fehler: Forensic stylesheet unavailable"]])
        finally:
            self.fake.fail_assets()
        self.assertEqual(self.page.eval("core.forensicState.lastForensicResult.disk_id"), "disk4")

    def test_the_json_button_shows_its_success_for_two_seconds(self):
        self.shown(report_for("disk4"))
        self.save("#copy-forensic-btn", "/tmp/a.json")
        self.assertEqual(self.page.text("#copy-forensic-btn"), "✓ Erfolgreich")
        self.assertEqual(self.lines(self.count() - 1), [["success", "JSON-Report gespeichert: \u2068/tmp/a.json\u2069"]])
        self.page.advance(1000)
        # A second save starts the two seconds again.
        self.save("#copy-forensic-btn", "/tmp/b.json")
        self.page.advance(1999)
        self.assertEqual(self.page.text("#copy-forensic-btn"), "✓ Erfolgreich")
        self.page.advance(1)
        self.assertEqual(self.page.text("#copy-forensic-btn"), "💾 JSON speichern")
        self.page.eval_async("await window.i18n.setLanguage('en');")
        self.assertEqual(self.page.text("#copy-forensic-btn"), "💾 Save JSON")
        self.save("#copy-forensic-btn", "/tmp/c.json")
        self.assertEqual(self.page.text("#copy-forensic-btn"), "✓ Success")
        self.page.advance(2000)
        self.assertEqual(self.page.text("#copy-forensic-btn"), "💾 Save JSON")

    def test_the_hostile_report_stays_inert_in_the_export(self):
        report, payloads = fx.hostile(fx.full_report())
        # Without cards and device facts the layout text, disk_id and the ISO rows show.
        layout = copy.deepcopy(report)
        del layout["partitions"], layout["disk_info"]
        layout["boot_info"]["is_iso9660"] = True
        self.open_tab()
        shown = ""
        for index, variant in enumerate([report, layout]):
            self.analyse(variant)
            facts = self.page.eval(fx.MARKUP_FACTS, "#forensic-result")
            self.assertEqual((facts["forbidden"], facts["handlers"], facts["hit"]), ([], 0, None))
            html = self.save("#export-html-btn", f"/tmp/hostile-{index}.html")
            self.assertNotIn("<script", html.lower())
            self.page.open_document(f"hostile-export-{index}.html", html)
            # The load event follows every load and error of the document's resources.
            self.page.wait_for("document.readyState === 'complete'")
            whole = self.page.eval("""[window.__hit === undefined ? null : String(window.__hit),
                Array.from(document.querySelectorAll('*')).filter((e) =>
                  e.getAttributeNames().some((n) => n.startsWith('on'))).length,
                document.querySelectorAll('script, iframe, object, embed, base, a, form, input, img, svg').length,
                Array.from(document.head.children).map((e) => e.localName)]""")
            self.assertEqual(whole, [None, 0, 0, ["meta", "meta", "title", "style"]])
            body = self.page.eval(fx.MARKUP_FACTS, "body")
            self.assertEqual(body["forbidden"], [])
            self.assertEqual(set(body["tags"]) - fx.MADE_TAGS, set())
            shown += body["text"]
            if index == 0:
                self.assertIn(payloads["disk_info.device_id"], self.page.eval("document.title"))
                # Back to the page, with a fresh script and call log.
                self.fake.reset()
                self.open_tab()
        self.assertEqual(fx.lost_payloads(payloads, shown), [])


# ---------------------------------------------------------------- style

EVERY_SIZE = """Array.from(new Set([root, ...root.querySelectorAll('*')]
  .map((e) => getComputedStyle(e).fontSize)))"""

LOOK = """(() => {
  const root = document.querySelector('.forensic-report');
  const style = (selector) => getComputedStyle(root.querySelector(selector));
  const name = root.querySelector('.forensic-overview-card strong');
  return {sizes: %s, tags: Array.from(new Set(Array.from(root.querySelectorAll('*')).map((e) => e.localName))).sort(),
          color: getComputedStyle(root).color, background: getComputedStyle(root).backgroundColor,
          card: style('.forensic-overview-card').backgroundColor, chip: style('.forensic-type-badge').backgroundColor,
          chipColor: style('.forensic-type-badge').color, disclosure: style('.forensic-disclosure').backgroundColor,
          ellipsis: [getComputedStyle(name).whiteSpace, getComputedStyle(name).textOverflow,
                     name.scrollWidth > name.clientWidth, name.getClientRects().length === 1 && name.offsetHeight < 30]};
})()""" % EVERY_SIZE

TRANSPARENT = "rgba(0, 0, 0, 0)"
LONG_NAME = "Extremely Long Vendor Name Portable Solid State Drive With Hardware Encryption Model XYZ-1234567890"


def styled_report():
    report = fx.full_report()
    report["disk_info"]["media_name"] = LONG_NAME
    return report


class Style(ForensicPage):
    def show(self, report):
        self.page.run("""const area = document.getElementById('forensic-result');
            area.innerHTML = window.forensic.renderForensicReport(args[0]); area.classList.remove('hidden');""", report)

    def test_the_report_in_the_page_follows_the_theme(self):
        self.open_tab()
        self.show(styled_report())
        looks = {}
        for theme in ("dark", "light"):
            self.page.run("window.i18n.setTheme(args[0]);", theme)
            looks[theme] = self.page.eval(LOOK)
            looks[theme]["button"] = self.page.eval("""['copy-forensic-btn', 'refresh-forensic-disks', 'confirm-cancel-btn']
                .map((id) => getComputedStyle(document.getElementById(id)).backgroundColor)""")
        for theme, look in looks.items():
            with self.subTest(theme=theme):
                self.assertEqual(look["sizes"], ["12px"])
                self.assertTrue({"h4", "h5", "table", "th", "td", "summary", "strong"} <= set(look["tags"]))
                self.assertNotIn(TRANSPARENT, [look["card"], look["chip"], look["disclosure"], look["background"]])
                self.assertTrue(all(b != TRANSPARENT for b in look["button"]), look["button"])
                self.assertEqual(look["ellipsis"], ["nowrap", "ellipsis", True, True])
        self.assertEqual([looks["dark"]["color"], looks["light"]["color"]], ["rgb(255, 255, 255)", "rgb(26, 26, 26)"])
        self.assertEqual([looks["dark"]["background"], looks["light"]["background"]],
                         ["rgb(45, 45, 45)", "rgb(255, 255, 255)"])
        self.assertNotEqual(looks["dark"]["chipColor"], looks["light"]["chipColor"])

    def test_the_exported_document_uses_the_export_palette(self):
        self.open_tab()
        documents = {}
        for theme in ("dark", "light"):
            self.page.run("window.i18n.setTheme(args[0]);", theme)
            documents[theme] = self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);",
                                                    styled_report())
        for theme, html in documents.items():
            with self.subTest(theme=theme):
                self.page.open_document(f"export-{theme}.html", html)
                look = self.page.eval(LOOK)
                body = self.page.eval("""[getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).padding,
                    getComputedStyle(document.querySelector('.forensic-report')).maxWidth]""")
                self.assertEqual(look["sizes"], ["12px"])
                self.assertEqual(look["color"], "rgb(24, 33, 47)")
                self.assertEqual(body, ["rgb(242, 244, 247)", "24px", "1080px"])
                self.assertNotIn(TRANSPARENT, [look["card"], look["chip"], look["disclosure"]])
                self.assertEqual(look["chipColor"], "rgb(107, 70, 193)")
                self.assertEqual(look["ellipsis"], ["nowrap", "ellipsis", True, True])

    def test_a_printed_export_holds_its_closed_sections(self):
        self.open_tab()
        report = fx.full_report()
        html = self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);", report)
        self.page.open_document("print.html", html)
        closed = self.page.eval("""Array.from(document.querySelectorAll('details')).map((d) =>
            [d.open, Array.from(d.children).filter((c) => c.localName !== 'summary').every((c) => !c.checkVisibility())])""")
        self.assertEqual(closed, [[False, True]] * 7)
        with tempfile.TemporaryDirectory() as folder:
            pdf = Path(folder) / "report.pdf"
            self.fake.print_pdf(pdf)
            text = subprocess.run(["pdftotext", "-layout", str(pdf), "-"], capture_output=True, text=True,
                                  check=True).stdout
            SCREENSHOTS.mkdir(parents=True, exist_ok=True)
            subprocess.run(["pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "2", str(pdf),
                            str(SCREENSHOTS / "forensic_tab-printed-export")], check=True)
        flat = re.sub(r"\s+", " ", text)
        # A row of each closed section: hardware, controller, storage, MBR, GPT, checksums, raw header.
        for row in ("Exakte Größe:", "Host-Controller: XHCI", "Volume-Name: T7", "Partition 1 [EE] GPT Protective",
                    "Signatur: EFI PART", "MD5: 0f343b0931126a20f133d67c2b018a3b", "eb58 904d 5357"):
            with self.subTest(row=row):
                self.assertIn(row, flat)
        # On screen they stay closed.
        self.assertEqual(self.page.eval("document.querySelectorAll('details[open]').length"), 0)


class StyleDark(Style):
    """The same under a dark desktop; paper has no theme."""
    DARK = True
    test_a_printed_export_holds_its_closed_sections = None


# ---------------------------------------------------------------- look


class Look(ForensicPage):
    def shoot(self, report, name):
        self.page.run("""const area = document.getElementById('forensic-result');
            area.innerHTML = window.forensic.renderForensicReport(args[0]); area.classList.remove('hidden');
            document.getElementById('forensic-export-section').classList.remove('hidden');""", report)
        self.page.eval(STILL)
        self.page.run("document.getElementById('forensic-result').scrollIntoView();")
        self.assertTrue(self.page.screenshot(name).stat().st_size > 0)

    def test_screenshots(self):
        self.open_tab()
        self.shoot(fx.golden_stick(), "demo-stick")
        self.shoot(fx.full_report(), "full-report")
        self.page.run("Array.from(document.querySelectorAll('#forensic-result h5')).pop().scrollIntoView();")
        self.page.screenshot("full-report-end")
        self.fake.on("forensic_analysis", error=WRONG)
        self.choose("disk4")
        self.start()
        self.page.wait_for("!!document.querySelector('#forensic-result .forensic-error')")
        self.page.run("document.getElementById('forensic-result').scrollIntoView();")
        self.page.screenshot("wrong-password")
        html = self.page.eval_async("return await window.forensic.generateForensicHtmlReport(args[0]);", fx.full_report())
        self.page.open_document("look.html", html)
        self.page.screenshot("export")


class LookDark(Look):
    DARK = True


# ---------------------------------------------------------------- real backend


class RealBackend(InDemoWorld, ForensicPage):
    def open_real(self):
        self.page.start(storage={"language": "de"})
        self.page.wait_for("document.getElementById('burn-disk-select').options.length > 1")
        self.page.eval_async("const names = ['forensic-tab', 'logs'];"
                             "window.core = Object.assign({}, ...(await Promise.all(names.map((n) => import(`./${n}.mjs`)))));"
                             + IMPORT_MAIN)
        self.page.click(FORENSIC_TAB)
        self.page.wait_for("document.getElementById('forensic-disk-select').options.length > 1")

    def run_real(self, password):
        self.choose("disk4")
        lines = self.count()
        self.start(password)
        self.page.wait_for("document.querySelectorAll('#forensic-log > span').length > args[0] + 1", lines,
                           what="the analysis to end")

    def test_the_demo_stick(self):
        self.open_real()
        self.run_real(simlib.DEMO_PASSWORD)
        self.assertEqual(self.lines(self.count() - 1), [["success", "✓ Forensik-Analyse abgeschlossen!"]])
        shown = self.page.eval("""[document.querySelector('#forensic-result .forensic-overview-card strong').textContent,
            Array.from(document.querySelectorAll('#forensic-result .forensic-partition strong'))
              .map((e) => e.textContent)]""")
        self.assertEqual(shown[0], "SanDisk Cruzer Blade")
        self.assertIn("📂 disk4s1", " ".join(shown[1]))
        self.page.eval(STILL)
        self.page.screenshot("demo-stick-real")

        reply = self.page.eval("core.forensicState.lastForensicResult")
        target = self.app.shared / "report.json"
        self.fake.dialogs.next_save(str(target))
        lines = self.count()
        self.page.click("#copy-forensic-btn")
        self.wait_line(lines, "after the JSON export")
        self.assertEqual(self.lines(lines), [["success", f"JSON-Report gespeichert: \u2068{target}\u2069"]])
        exported = json.loads(target.read_text(encoding="utf-8"))
        self.assertEqual((exported["schema_version"], exported["evidence"]), ("1.1", reply))

        page = self.app.shared / "report.html"
        self.fake.dialogs.next_save(str(page))
        lines = self.count()
        self.page.click("#export-html-btn")
        self.wait_line(lines, "after the HTML export")
        html = page.read_text(encoding="utf-8")
        self.assertTrue(html.startswith("<!DOCTYPE html><html lang=\"de\">"))
        self.assertNotIn("<script", html.lower())
        self.assertIn("SanDisk Cruzer Blade", html)
        for name, text in self.app.log_texts().items():
            self.assertNotIn(simlib.DEMO_PASSWORD, text, name)

    def test_a_wrong_password(self):
        self.open_real()
        self.run_real("not-the-password")
        line = self.lines(self.count() - 1)
        self.assertEqual(line, [["error", f"🔐 Falsches Passwort - {WRONG}"]])
        self.assertEqual(self.page.eval("document.querySelector('#forensic-result > .forensic-error').textContent"),
                         "🔐Falsches PasswortBitte geben Sie Ihr Administrator-Passwort korrekt ein und versuchen Sie es erneut.")
        self.assertEqual(self.state(), {"start": True, "result": True, "exports": False, "stored": None,
                                        "chosen": "disk4"})


if __name__ == "__main__":
    unittest.main()
