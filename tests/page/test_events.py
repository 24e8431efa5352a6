"""The diagnostic report module, and the page's listeners of the backend's events
and of the native menu's actions."""
import itertools
import json
import unittest

from pagetest import PageTestCase
from page_services import boot, logged

MIB = 1048576

# ---------------------------------------------------------------- the report module

# The rendered details as [tag, class, text], a list as its items' texts, a table
# as its rows' cells.
DETAILS = """args[0].map((result) => {
  const html = core.renderDiagnosticDetails(result, core.t);
  if (html === '') return '';
  const box = document.createElement('div');
  box.innerHTML = html;
  return Array.from(box.children).map((e) => [e.tagName.toLowerCase(), e.className,
    e.tagName === 'UL' ? Array.from(e.children).map((li) => li.textContent)
    : e.querySelector('table') ? Array.from(e.querySelectorAll('tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent))
    : e.textContent]);
})"""

F3_SCOPE = ("F3-Dateiprüfung: Nur die erzeugten Testdateien wurden geprüft. Dies ist keine vollständige "
            "Sektorprüfung und keine Verifikation vorhandener Backups.")
QUICK_CAVEAT = ("Kurztest mit 8-MiB-Blöcken: je ca. 30 s Schreiben und Lesen. Vorbereitung und Synchronisieren "
                "können zusätzlich dauern. Kein Dauertest; kleine Medien werden ggf. mehrfach durchlaufen.")
DETAILED_CAVEAT = ("Ausführlicher Test mit 1-, 4- und 16-MiB-Blöcken. Je Blockgröße wird derselbe Anfangsbereich "
                   "geschrieben und gelesen; kein vollständiger Kapazitätstest.")
AVERAGE = ("Die Statistik zeigt Gesamtbytes geteilt durch die gesamte Messzeit, nicht den höchsten Einzelwert. "
           "Schreibzeiten enthalten das abschließende Synchronisieren.")
HEADER = ["Blockgröße", "Geschrieben / gelesen", "Schreibgeschwindigkeit:", "Lesegeschwindigkeit:"]


def surface(**fields):
    return {"success": True, "message": "Meldung", "details": dict({"kind": "surface"}, **fields)}


class DiagnosticReport(PageTestCase):
    def test_summary(self):
        boot(self.page, self.fake)
        cases = [
            ({"success": True, "message": "Volltest bestanden", "details": None}, "Volltest bestanden"),
            ({"success": True, "message": "m", "details": {"kind": "f3", "sampled": True, "retry_count": 2}},
             "F3: Geschriebene Testdateien ohne Datenfehler geprüft"),
            ({"success": False, "message": "m", "details": {"kind": "f3"}}, "F3: Datenfehler in den Testdateien gefunden"),
            (dict(surface(), success=False), "Scan beendet: nicht lesbare Bereiche gefunden"),
            ({"success": False, "message": "m", "details": {"kind": "speed"}},
             "Scan beendet: nicht lesbare Bereiche gefunden"),
            ({"success": True, "message": "m", "details": {"kind": "speed", "sampled": True}},
             "Geschwindigkeitsmessung abgeschlossen"),
            (surface(kind="sample", sampled=True, retry_count=2),
             "Stichprobe ohne bleibende Lesefehler – keine Aussage über ungeprüfte Bereiche"),
            (surface(retry_count=2), "Surface Scan abgeschlossen; Lesefehler durch Wiederholung überwunden"),
            (surface(retry_count=0), "Vollständiger Surface Scan ohne Lesefehler abgeschlossen"),
            (surface(), "Vollständiger Surface Scan ohne Lesefehler abgeschlossen"),
        ]
        got = self.page.eval("args[0].map((r) => core.diagnosticSummary(r, core.t))", [c[0] for c in cases])
        self.assertEqual(got, [c[1] for c in cases])

    def test_details(self):
        boot(self.page, self.fake)
        f3 = {"success": True, "message": "m", "details": {
            "kind": "f3", "volume": "STICK", "mount_point": "/Volumes/STICK", "bytes_checked": 100 * MIB,
            "good_bytes": int(99.5 * MIB), "corrupted_sectors": 3, "overwritten_sectors": None}}
        speed = {"success": True, "message": "m", "details": {"kind": "speed", "profile": "quick", "speed_results": [
            {"block_bytes": 8 * MIB, "write_bytes": 256 * MIB, "read_bytes": 256 * MIB, "write_mib_s": 35.26,
             "read_mib_s": 90.04},
            {"block_bytes": MIB, "write_bytes": MIB, "read_bytes": 0, "read_mib_s": 12}]}}
        empty_speed = {"success": True, "message": "m", "details": {"kind": "speed", "profile": "detailed",
                                                                    "speed_results": []}}
        full = surface(coverage_percent=100, bytes_checked=64 * MIB, device_bytes=64 * MIB, unreadable_bytes=0,
                       retry_count=0, bad_ranges=[], bad_ranges_truncated=False)
        sampled = surface(kind="sample", sampled=True, coverage_percent=3.14159, bytes_checked=2 * MIB,
                          device_bytes=64 * MIB, unreadable_bytes=65536, bad_ranges=[{"offset": 1048576, "length": 65536}],
                          bad_ranges_truncated=True)
        cases = [
            ({"success": True, "message": "m", "details": None}, ""),
            (f3, [["p", "", F3_SCOPE], ["p", "", "STICK · /Volumes/STICK"],
                  ["p", "", "Geschrieben und geprüft: 100.0 MiB · Davon korrekt: 99.5 MiB"],
                  ["p", "", "Beschädigte 512-Byte-Blöcke: 3 · Veränderte Blöcke: 0 · Überschriebene Blöcke: 0"],
                  ["p", "", "Die eigenen Testdateien wurden entfernt."]]),
            (speed, [["p", "", QUICK_CAVEAT], ["p", "", AVERAGE],
                     ["div", "diagnostic-table-scroll", [HEADER, ["8.0 MiB", "256.0 / 256.0 MiB", "35.3 MiB/s", "90.0 MiB/s"],
                                                         ["1.0 MiB", "1.0 / 0.0 MiB", "—", "12.0 MiB/s"]]]]),
            (empty_speed, [["p", "", DETAILED_CAVEAT], ["p", "", AVERAGE], ["div", "diagnostic-table-scroll", [HEADER]]]),
            (full, [["p", "", "Vollständiger Surface Scan: Lesbarkeit des gesamten Mediums geprüft, keine Prüfung der "
                              "Dateiinhalte."],
                    ["p", "", "Abgearbeiteter Anteil: 100.00% (64.0 / 64.0 MiB)"],
                    ["p", "", "Nicht lesbare Daten: 0.0 MiB · Wiederholungsversuche: 0"]]),
            (sampled, [["p", "warning", "STICHPROBE: Nur die angegebenen Bereiche wurden geprüft. Dies ersetzt keinen "
                                        "vollständigen Surface Scan."],
                       ["p", "", "Abgearbeiteter Anteil: 3.14% (2.0 / 64.0 MiB)"],
                       ["p", "", "Nicht lesbare Daten: 0.1 MiB · Wiederholungsversuche: 0"],
                       ["p", "", "Fehlerbereiche sind höchstens 64 KiB groß. Darin ist nicht zwingend jedes einzelne "
                                 "Byte defekt."],
                       ["ul", "", ["Bytebereich (einschließlich Grenzen): 1048576–1114111 (65536 Bytes)"]],
                       ["p", "", "Die Liste ist auf 256 Fehlerbereiche begrenzt; die Fehlerzahl enthält alle Funde."]]),
        ]
        got = self.page.eval(DETAILS, [c[0] for c in cases])
        for (result, expected), seen in zip(cases, got):
            with self.subTest(details=result["details"] and result["details"]["kind"]):
                self.assertEqual(seen, expected)

    def test_hostile_names_render_as_text(self):
        boot(self.page, self.fake)
        hostile = {"success": True, "message": "m", "details": {
            "kind": "f3", "volume": "<img src=x onerror=window.pwned=1>", "mount_point": "/Volumes/<img src=y "
                                                                                       "onerror=window.pwned=2>"}}
        seen = self.page.eval("""(() => {
            const details = document.getElementById('diagnose-details');
            details.innerHTML = core.renderDiagnosticDetails(args[0], core.t);
            return [details.querySelectorAll('img').length, details.children[1].textContent, window.pwned === undefined];
        })()""", hostile)
        self.assertEqual(seen, [0, "<img src=x onerror=window.pwned=1> · /Volumes/<img src=y onerror=window.pwned=2>",
                                True])

    def test_progress(self):
        boot(self.page, self.fake)
        cases = [
            ({"phase": "writing", "status": "10/20", "details": None}, {"status": "writing: 10/20", "eta": None}),
            ({"phase": "reading", "status": "", "details": {"kind": "surface", "eta_seconds": 61.2}},
             {"status": "Lesen", "eta": "Restzeit: ~1 min 2 s"}),
            ({"phase": "reading", "status": "", "details": {"kind": "surface", "eta_seconds": None}},
             {"status": "Lesen", "eta": ""}),
            ({"phase": "cleanup", "status": "", "details": {"kind": "f3", "phase": "cleanup", "percent": 99}},
             {"status": "F3 · Testdateien entfernen", "eta": ""}),
            ({"phase": "retrying", "status": "", "details": {"sampled": True, "phase": "retrying", "target_bytes": 0}},
             {"status": "🔎 Stichproben-Scan (Nur Lesen) · Lesefehler: Wiederholung / Eingrenzung", "eta": ""}),
            ({"phase": "write", "status": "", "details": {"kind": "speed", "block_bytes": 8 * MIB,
                                                          "target_bytes": 256 * MIB, "bytes_checked": 64 * MIB}},
             {"status": "Schreiben · 8.0 MiB · 64.0 / 256.0 MiB", "eta": ""}),
            ({"phase": "synchronizing", "status": "", "details": {"kind": "speed", "block_bytes": 16 * MIB}},
             {"status": "Schreibdaten synchronisieren · 16.0 MiB", "eta": ""}),
            ({"phase": "read", "status": "", "details": {"kind": "f3", "target_bytes": 2 * MIB, "bytes_checked": MIB,
                                                         "eta_seconds": 0}},
             {"status": "F3 · Lesen · 1.0 / 2.0 MiB", "eta": "Restzeit: ~0 min 0 s"}),
            ({"phase": "toString", "status": "", "details": {"kind": "surface", "eta_seconds": -1}},
             {"status": "Lesen", "eta": ""}),
        ]
        got = self.page.eval("args[0].map((p) => core.diagnosticProgress(p, core.t))", [c[0] for c in cases])
        self.assertEqual(got, [c[1] for c in cases])


# ---------------------------------------------------------------- the listeners

def progress(operation, percent, operation_id, status=""):
    return ("progress", {"percent": percent, "status": status, "operation": operation, "operation_id": operation_id})


def diagnose(percent, operation_id=0, details=None, **fields):
    payload = {"percent": percent, "status": "5/20", "phase": "reading", "sectors_checked": 0, "errors_found": 0,
               "read_speed_mbps": 0, "write_speed_mbps": 0, "operation_id": operation_id, "details": details}
    return ("diagnose_progress", dict(payload, **fields))


SNAPSHOT = """(() => {
  const text = (id) => document.getElementById(id).textContent;
  const bar = (tab) => [document.getElementById(tab + '-progress-fill').style.width, text(tab + '-progress-text'),
                        text(tab + '-eta')];
  const phase = (tab) => [text(tab + '-phase'), document.getElementById(tab + '-phase').className];
  return {
    burn: bar('burn'), backup: bar('backup'), tools: bar('tools'), diagnose: bar('diagnose'),
    burn_phase: phase('burn'), tools_phase: phase('tools'), diagnose_phase: phase('diagnose'),
    stats: ['stat-sectors-checked', 'stat-errors-found', 'stat-read-speed', 'stat-write-speed'].map(text),
    operation: core.eventState.currentOperationId,
    burn_start: core.burnState.burnStartTime === Date.now() ? 'now' : core.burnState.burnStartTime,
  };
})()"""

IDLE = ["", "0%", ""]
NOW_MS = "Date.now()"


def deliver(page, fake, events):
    """Emits the events (("advance", ms) moves the fake clock) and returns once the
    page has handled them and the calls that made (the dock's progress) have reached
    the fake: events reach the listeners in the order they were sent, so once the page
    has seen a barrier, it has handled everything sent before it."""
    page.eval_async("if (!window.barrierListening) { window.barrierListening = true;"
                    " await window.__QUELMOR__.event.listen('page-test-barrier',"
                    " ({ payload }) => { window.barrierSeen = payload; }); }")

    def barrier():
        token = next(BARRIERS)
        fake.emit("page-test-barrier", token)
        page.wait_for("window.barrierSeen === args[0]", token)

    for name, payload in events:
        if name == "advance":
            barrier()
            page.advance(payload)
        else:
            fake.emit(name, payload)
    barrier()
    page.barrier()


# Barrier tokens, distinct over the whole run (a page may outlive a test).
BARRIERS = itertools.count(1)


# What the page is doing before the events, as statements.
WRITING = "core.burnState.isBurning = true; core.burnState.burnStartTime = Date.now() - 30000;"
DIAGNOSING = "core.diagnoseState.isDiagnosing = true; core.diagnoseState.diagnoseStartTime = Date.now() - 30000;"

# name, setup, events, expected facts (of SNAPSHOT), dock states, new write-log lines
SEQUENCES = [
    ("an id 0 passes before any announcement", "", [progress("backup", 40, 0)],
     {"backup": ["40%", "40%", ""]}, [{"status": "normal", "progress": 40}], []),
    ("after operation 5 only its payloads pass", "",
     [("operation_start", 5), progress("backup", 10, 0), progress("backup", 20, 4), progress("backup", 30, 5)],
     {"backup": ["30%", "30%", ""], "operation": 5}, [{"status": "normal", "progress": 30}], []),
    ("an id sent as text counts", "",
     [("operation_start", "5"), progress("tools", 20, 4), progress("tools", 30, 5)],
     {"tools": ["30%", "30%", ""], "operation": 5}, [{"status": "normal", "progress": 30}], []),
    ("an announcement that is no number is ignored", "",
     [("operation_start", "abc"), ("operation_start", None), ("operation_start", {}), progress("backup", 15, 0)],
     {"backup": ["15%", "15%", ""], "operation": 0}, [{"status": "normal", "progress": 15}], []),
    ("a diagnosis of an earlier operation arriving late is dropped", DIAGNOSING,
     [("operation_start", 5), diagnose(50, 4, sectors_checked=99)],
     {"diagnose": IDLE, "stats": ["0", "0", "-", "-"], "diagnose_phase": ["", "phase-text"]}, [], []),
    ("a write's progress while no write runs changes nothing", "",
     [("operation_start", 3), progress("burn", 50, 3)], {"burn": IDLE}, [], []),
    ("backup and tools payloads of the operation just ended are shown",
     "core.backupState.isBackingUp = false; core.backupState.backupStartTime = null;",
     [("operation_start", 7), progress("backup", 100, 7), progress("tools", 100, 7, "Mounting volume...")],
     {"backup": ["100%", "100%", ""], "tools": ["100%", "100%", ""], "tools_phase": ["Mounting volume...", "phase-text"]},
     [{"status": "normal", "progress": 100}] * 2, []),
    ("a write's progress with its estimate", WRITING, [progress("burn", 25, 0, "Writing 25%")],
     {"burn": ["25%", "25%", "~1:30 verbleibend"], "burn_phase": ["", "phase-text"]},
     [{"status": "normal", "progress": 25}], []),
    ("the tools' two-stage format texts",
     "document.getElementById('tools-eta').textContent = 'alt';"
     " document.getElementById('tools-phase').className = 'phase-text success';",
     [progress("tools", 10, 0, "format:prepare:ExFAT")],
     {"tools": ["10%", "10%", ""],
      "tools_phase": ["Bereite Datenträger für ExFAT vor (temporärer FAT32-Schritt)...", "phase-text success"]},
     [{"status": "normal", "progress": 10}], []),
    ("the final stage of a format", "", [progress("tools", 60, 0, "format:final:NTFS")],
     {"tools_phase": ["Formatiere Datenträger als NTFS...", "phase-text"]}, [{"status": "normal", "progress": 60}], []),
    ("writing", WRITING, [("burn_phase", "writing")], {"burn_phase": ["Phase 1: Writing...", "phase-text writing"]},
     [], []),
    ("verifying starts a new estimate",
     WRITING + " document.getElementById('burn-eta').textContent = '~1:30 verbleibend';",
     [("burn_phase", "verifying")],
     {"burn_phase": ["Phase 2: Verifying...", "phase-text verifying"], "burn": IDLE, "burn_start": "now"},
     [], [["info", "Starte Verifizierung …"]]),
    ("the verification's estimate counts from its own start", WRITING,
     [("burn_phase", "verifying"), ("advance", 10000), progress("burn", 50, 0)],
     {"burn": ["50%", "50%", "~0:10 verbleibend"]}, [{"status": "normal", "progress": 50}],
     [["info", "Starte Verifizierung …"]]),
    ("finalizing", WRITING + " document.getElementById('burn-eta').textContent = 'alt';",
     [("burn_phase", "finalizing")],
     {"burn_phase": ["Schreibvorgang abgeschlossen – Datenträger-Abschluss läuft …", "phase-text"], "burn": IDLE},
     [], []),
    ("an error shows on the dock for two seconds", WRITING,
     [("burn_phase", "error"), ("advance", 1999)],
     {"burn_phase": ["✗ Verification failed!", "phase-text error"]}, [{"status": "error", "progress": 100}], []),
    ("the error state leaves the dock after two seconds", WRITING,
     [("burn_phase", "error"), ("advance", 2000)],
     {"burn_phase": ["✗ Verification failed!", "phase-text error"]},
     [{"status": "error", "progress": 100}, {"status": "none"}], []),
    ("any other phase is ignored", WRITING, [("burn_phase", "paused"), ("burn_phase", "toString"), ("burn_phase", 3)],
     {"burn_phase": ["", "phase-text"]}, [], []),
    ("every phase is ignored while no write runs", "",
     [("burn_phase", "writing"), ("burn_phase", "verifying"), ("burn_phase", "finalizing"), ("burn_phase", "error"),
      ("advance", 2000)],
     {"burn_phase": ["", "phase-text"], "burn_start": None}, [], []),
    ("a diagnosis's remaining time comes from its details, even when empty",
     DIAGNOSING + " document.getElementById('diagnose-eta').textContent = 'alt';",
     [diagnose(25, details={"kind": "surface", "eta_seconds": None, "target_bytes": 64 * MIB,
                            "bytes_checked": 16 * MIB})],
     {"diagnose": ["25%", "25%", ""], "diagnose_phase": ["Lesen · 16.0 / 64.0 MiB", "phase-text"]},
     [{"status": "normal", "progress": 25}], []),
    ("a diagnosis without details gets the page's estimate", DIAGNOSING, [diagnose(25)],
     {"diagnose": ["25%", "25%", "~1:30 verbleibend"], "diagnose_phase": ["reading: 5/20", "phase-text"]},
     [{"status": "normal", "progress": 25}], []),
    ("counters are grouped and a speed of 0 keeps the last one", DIAGNOSING,
     [diagnose(10, sectors_checked=1234567, errors_found=12345, read_speed_mbps=12.34),
      diagnose(20, sectors_checked=2345678, errors_found=12345, read_speed_mbps=0, write_speed_mbps=3.06)],
     {"diagnose": ["20%", "20%", "~2:00 verbleibend"], "stats": ["2,345,678", "12,345", "12.3 MiB/s", "3.1 MiB/s"]},
     [{"status": "normal", "progress": 10}, {"status": "normal", "progress": 20}], []),
]


class Listeners(PageTestCase):
    def test_event_sequences(self):
        for name, setup, events, facts, docks, lines in SEQUENCES:
            with self.subTest(name):
                self.fake.reset()
                boot(self.page, self.fake)
                self.page.run(setup)
                before_docks = len(self.fake.dock.states)
                before_lines = len(logged(self.page, "burn-log"))
                deliver(self.page, self.fake, events)
                seen = self.page.eval(SNAPSHOT)
                self.assertEqual({k: seen[k] for k in facts}, facts)
                self.assertEqual(self.fake.dock.states[before_docks:], docks)
                self.assertEqual(logged(self.page, "burn-log", before_lines), lines)
                self.assertEqual(self.page.console("error"), [])


# ---------------------------------------------------------------- the menu's actions

CLICKS = """window.clicks = [];
for (const id of ['select-iso-btn', 'select-destination-btn', 'burn-btn', 'backup-btn', 'diagnose-btn',
                  'cancel-burn-btn', 'cancel-backup-btn', 'cancel-diagnose-btn', 'cancel-erase-btn'])
  document.getElementById(id).addEventListener('click', () => window.clicks.push(id));"""

DRIVES = [{"id": f"disk{n}", "name": f"Stick {n}", "size": f"{n}.0 GB", "bytes": n * 10 ** 9} for n in (4, 5, 6)]


class MenuActions(PageTestCase):
    def menu(self, *ids, setup=""):
        boot(self.page, self.fake)
        self.page.run(CLICKS + setup)
        deliver(self.page, self.fake, [("menu-action", i) for i in ids])
        return self.page.eval("window.clicks")

    def test_refresh_reloads_the_write_backup_and_diagnose_lists_in_order(self):
        boot(self.page, self.fake)
        self.fake.hold("list_disks")
        calls = len(self.fake.calls("list_disks"))
        self.fake.emit("menu-action", "refresh")
        held = [self.fake.wait_call("list_disks", calls + n) for n in range(3)]
        for call, disk in zip(held, DRIVES):
            call.resolve([disk])
        for tab, disk in zip(("burn", "backup", "diagnose"), DRIVES):
            self.page.wait_for("document.getElementById(args[0]).options.length === 2", f"{tab}-disk-select")
            self.assertEqual(json.loads(self.page.eval("document.getElementById(args[0]).options[1].value",
                                                       f"{tab}-disk-select"))["id"], disk["id"])
            self.assertEqual(logged(self.page, f"{tab}-log")[-1], ["info", "1 externe(r) USB-Stick(s) gefunden"])
        self.assertEqual(len(self.fake.calls("list_disks")), calls + 3)
        self.assertEqual(self.page.eval("[document.getElementById('tools-log').children.length,"
                                        " document.getElementById('forensic-log').children.length]"), [0, 0])

    def test_menu_items_click_the_page(self):
        enable = ("['burn-btn', 'cancel-burn-btn', 'cancel-diagnose-btn', 'cancel-erase-btn']"
                  ".forEach((id) => { document.getElementById(id).disabled = false; });"
                  " document.getElementById('cancel-erase-btn').classList.remove('hidden');")
        cases = [
            (["select_iso", "select_destination"], "", ["select-iso-btn", "select-destination-btn"]),
            (["start_burn", "start_backup", "start_diagnose", "cancel_action"], "", []),
            (["start_burn", "start_backup", "start_diagnose", "cancel_action"], enable,
             ["burn-btn", "cancel-burn-btn", "cancel-diagnose-btn"]),
            (["github", "tab_nowhere", "toString", ""], enable, []),
        ]
        for ids, setup, clicks in cases:
            with self.subTest(ids=ids, enabled=bool(setup)):
                self.fake.reset()
                # What the wired tabs do with the clicks: file dialogs the user closes, a cancel.
                self.fake.dialogs.next_open(None)
                self.fake.dialogs.next_save(None)
                self.fake.on("cancel_burn", None)
                self.fake.on("cancel_diagnose", None)
                answered = ("set_menu_language", "check_dependencies", "list_disks", "plugin:dialog|open",
                            "plugin:dialog|save", "cancel_burn", "cancel_diagnose")
                self.assertEqual(self.menu(*ids, setup=setup), clicks)
                self.assertEqual([c for c in self.fake.names() if c not in answered], [])
        deliver(self.page, self.fake, [("menu-action", 42), ("menu-action", None)])
        self.assertEqual(self.page.console("error"), [])

    def test_tab_items_switch_tabs_with_their_side_effects(self):
        self.fake.on("list_disks", DRIVES[:2])
        self.menu("tab_tools", "tab_diagnose", "tab_forensic", "tab_backup", "tab_burn", "tab_tools")
        self.fake.wait_call("check_smartctl_installed")
        self.page.wait_for("document.getElementById('forensic-disk-select').options.length === 3")
        self.assertEqual(self.page.eval("[document.querySelector('.tab-btn.active').dataset.tab,"
                                        " document.querySelector('.tab-content.active').id]"), ["tools", "tools-tab"])
        # The tools tab's first visit also checks the file-system drivers (both installed here).
        self.page.wait_for("document.getElementById('tools-log').children.length === 3")
        self.assertCountEqual(logged(self.page, "tools-log"), [
            ["info", "2 externe(r) USB-Stick(s) gefunden"],
            ["success", "✓ Paragon NTFS installiert - voller NTFS Zugriff"],
            ["success", "✓ Paragon extFS installiert - voller ext2/3/4 Zugriff"]])
        self.assertEqual(len(self.fake.calls("check_paragon_drivers")), 1)
        self.assertEqual(logged(self.page, "forensic-log"), [["info", "2 externe(r) USB-Stick(s) gefunden"]])
        self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == 6)  # start-up 3, tools twice, forensic

    def test_language_and_theme_items(self):
        self.menu("lang_en", "theme_light")
        self.fake.wait_until(lambda: len(self.fake.calls("set_menu_language")) == 2)
        self.page.wait_for("window.i18n.currentLang === 'en'")
        self.assertEqual([c.args for c in self.fake.calls("set_menu_language")], [{"lang": "de"}, {"lang": "en"}])
        self.assertEqual(self.page.eval("""[document.querySelector('.tab-btn[data-tab="diagnose"]').textContent,
            localStorage.getItem('language'), document.documentElement.dataset.theme, localStorage.getItem('theme')]"""),
            ["🔍 Check USB", "en", "light", "light"])
        deliver(self.page, self.fake, [("menu-action", "theme_dark"), ("menu-action", "lang_de")])
        self.page.wait_for("window.i18n.currentLang === 'de'")
        self.assertEqual(self.page.eval("[document.documentElement.dataset.theme,"
                                        " document.querySelector('.tab-btn[data-tab=\"diagnose\"]').textContent]"),
                         ["dark", "🔍 USB prüfen"])


if __name__ == "__main__":
    unittest.main()
