"""The page's core services and its start-up: texts and numbers, logs, dialogs,
notifications, recent images, drive lists, drive information, the backup volume
query, drops, the side effects of switching tabs, and the start-up order (against
the real backend: test_real_backend.py)."""
import json
import unittest

from pagetest import PageTestCase, ScriptError
from page_services import ENTER, ESCAPE, boot, click_landing, key, log, logged, wait_dialog

TABS = ["burn", "backup", "diagnose", "tools", "forensic"]
DRIVES = [
    {"id": "disk4", "name": "USB Stick", "size": "62.3 GB", "bytes": 62264442880},
    {"id": "disk5", "name": "Samsung Portable SSD T7", "size": "500.1 GB", "bytes": 500107862016},
    {"id": "disk6", "name": "<b>Karte</b>", "size": "31.9 GB", "bytes": 31914983424},
]

class TextsAndNumbers(PageTestCase):
    def test_escaping_sizes_and_remaining_times(self):
        boot(self.page, self.fake, lang="en")
        escaped = self.page.eval("[null, undefined, `<a href=\"x\">'&'</a>`, '&lt;', 5].map(core.escapeHtml)")
        self.assertEqual(escaped, ["", "", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;", "&amp;lt;", "5"])

        # expression in the page, text; per language
        sizes = {
            "en": [("core.formatBytes(999)", "999 B"), ("core.formatBytes(1000)", "1 KB"),
                   ("core.formatBytes(1536)", "1.5 KB"), ("core.formatBytes(2000000)", "2.0 MB"),
                   ("core.formatBytes(1000000)", "1.0 MB"), ("core.formatBytes(1e15)", "1.0 PB"),
                   ("core.formatBytes(62264442880)", "62.3 GB"), ("core.formatBytes(0)", "0 B"),
                   ("core.formatBytes(-1)", "0 B"), ("core.formatBytes('abc')", "0 B"),
                   ("core.formatBytesExact(-1)", "-1"), ("core.formatBytesExact('abc')", "abc"),
                   ("core.formatBytesExact(62264442880)", "62.3 GB (62,264,442,880 Bytes)"),
                   ("core.formatEta(3725)", "~1:02:05 remaining"), ("core.formatEta(59)", "~0:59 remaining"),
                   ("core.formatEta(0)", ""), ("core.formatEta(Infinity)", "")],
            "de": [("core.formatBytes(62264442880)", "62,3 GB"),
                   ("core.formatBytesExact(62264442880)", "62,3 GB (62.264.442.880 Bytes)"),
                   ("core.formatEta(90)", "~1:30 verbleibend")],
        }
        for lang in ("en", "de"):
            self.page.eval_async("await window.i18n.setLanguage(args[0]);", lang)
            for expression, text in sizes[lang]:
                with self.subTest(lang=lang, expression=expression):
                    self.assertEqual(self.page.eval(expression), text)

        # The page's own estimate: 30 s elapsed at 25 % leave 90 s.
        etas = self.page.eval("""[
            core.calculateEta(Date.now() - 30000, 25), core.calculateEta(Date.now() - 30000, 0),
            core.calculateEta(Date.now() - 30000, 100), core.calculateEta(null, 50)]""")
        self.assertEqual(etas, ["~1:30 verbleibend", "", "", ""])

    def test_placeholders_are_filled_in_one_pass(self):
        boot(self.page, self.fake, lang="en")
        cases = [
            (None, "{name} ({id})", {"name": "{id}", "id": "{name}"}, "{id} ({name})"),
            ("en", "diagnose.confirmDeleteMsg", {"name": "{id}", "id": "disk4"},
             'All data on "{id}" (disk4) will be PERMANENTLY deleted!\n\nContinue?'),
            ("de", "tools.formatConfirmMsg", {"name": "{fs}", "fs": "FAT32"},
             'Alle Daten auf "{fs}" werden UNWIDERRUFLICH gelöscht!\n\nFormatieren als FAT32 fortfahren?'),
            ("de", "diagnose.usbSelected", {"name": "{size}", "size": "62.3 GB"}, "USB ausgewählt: {size} (62.3 GB)"),
            ("de", "diagnose.usbSelected", {"name": "$& $' $$ $`", "size": "1 GB"}, "USB ausgewählt: $& $' $$ $` (1 GB)"),
            ("en", "tools.formatPrepare", {}, "Preparing disk for {fs} (temporary FAT32 step)..."),
        ]
        for lang, template, values, text in cases:
            with self.subTest(template=template, values=values):
                if lang:
                    self.page.eval_async("await window.i18n.setLanguage(args[0]);", lang)
                    template = self.page.eval("core.t(args[0])", template)
                self.assertEqual(self.page.eval("core.fill(args[0], args[1])", template, values), text)


class LogsAndDialogs(PageTestCase):
    def test_a_log_line_is_time_stamped_typed_and_scrolled_into_view(self):
        boot(self.page, self.fake)
        before = len(log(self.page, "burn-log"))
        self.page.eval("core.logBurn('ohne Typ'), core.logBurn('<b>kaputt</b>', 'error')")
        self.assertEqual(log(self.page, "burn-log")[before:],
                         [["info", "[08:30:00] ohne Typ"], ["error", "[08:30:00] <b>kaputt</b>"]])
        self.assertEqual(self.page.eval("document.querySelectorAll('#burn-log b').length"), 0)
        scrolled = self.page.eval("""(() => {
            for (let i = 0; i < 40; i += 1) core.appendLog(document.getElementById('burn-log'), 'Zeile ' + i, 'success');
            const area = document.getElementById('burn-log');
            return [area.scrollHeight > area.clientHeight, area.scrollTop + area.clientHeight >= area.scrollHeight - 1];
        })()""")
        self.assertEqual(scrolled, [True, True])

    def test_the_confirmation_dialog(self):
        boot(self.page, self.fake)
        shown = "!document.getElementById('confirm-modal').classList.contains('hidden')"
        ask = self.page.promise("core.requestConfirm('⚠️ Titel', 'Zeile 1\\n\\n<b>fett</b>')")
        self.assertEqual(self.page.eval("""[
            document.getElementById('confirm-title').textContent, document.getElementById('confirm-message').textContent,
            document.querySelectorAll('#confirm-message b').length,
            document.getElementById('confirm-ok-btn').textContent,
            document.getElementById('confirm-cancel-btn').textContent]"""),
            ["⚠️ Titel", "Zeile 1\n\n<b>fett</b>", 0, "Ja, löschen", "Abbrechen"])
        # 100 ms later the OK button has the focus; the backdrop takes no clicks.
        self.page.advance(100)
        self.assertEqual(self.page.eval("document.activeElement.id"), "confirm-ok-btn")
        self.page.eval("document.querySelector('#confirm-modal .modal-backdrop').click()")
        self.assertTrue(ask.pending() and self.page.eval(shown))
        key(self.page, "#confirm-ok-btn", ESCAPE)
        self.assertEqual((ask.result(), self.page.eval(shown)), (False, False))

        # Enter confirms, even while the cancel button has the focus.
        ask = self.page.promise("core.requestConfirm('T', 'M', 'Ja, formatieren', 'Nein')")
        self.assertEqual(self.page.eval("[document.getElementById('confirm-ok-btn').textContent,"
                                        " document.getElementById('confirm-cancel-btn').textContent]"),
                         ["Ja, formatieren", "Nein"])
        key(self.page, "#confirm-cancel-btn", ENTER)
        self.assertEqual(ask.result(), True)

        # A second request takes the dialog over; the first never settles.
        first = self.page.promise("core.requestConfirm('Erste', 'eins')")
        second = self.page.promise("core.requestConfirm('Zweite', 'zwei')")
        self.assertEqual(self.page.eval("document.getElementById('confirm-title').textContent"), "Zweite")
        click_landing(self.page, "#confirm-ok-btn")
        self.assertEqual(second.result(), True)
        self.page.advance(1000)
        self.assertTrue(first.pending())
        ask = self.page.promise("core.requestConfirm('T', 'M')")
        click_landing(self.page, "#confirm-cancel-btn")
        self.assertEqual((ask.result(), first.pending()), (False, True))

    def test_the_password_dialog(self):
        boot(self.page, self.fake)
        field = "document.getElementById('password-input').value"
        ask = self.page.promise("core.requestPassword('Zum Schreiben werden Rechte benötigt.\\n\\nPasswort:')")
        wait_dialog(self.page, "password-modal")
        self.page.advance(100)
        self.assertEqual(self.page.eval("[document.activeElement.id, document.getElementById('password-prompt')"
                                        ".textContent]"),
                         ["password-input", "Zum Schreiben werden Rechte benötigt.\n\nPasswort:"])
        self.page.type("#password-input", "geheim")
        # A second request is refused and leaves the open one as it is.
        with self.assertRaises(ScriptError) as caught:
            self.page.eval_async("await core.requestPassword('Zweite Abfrage');")
        self.assertEqual(caught.exception.text, "Passwortabfrage läuft bereits")
        self.assertEqual(self.page.eval(f"[{field}, document.getElementById('password-prompt').textContent]"),
                         ["geheim", "Zum Schreiben werden Rechte benötigt.\n\nPasswort:"])
        key(self.page, "#password-input", ENTER)
        self.assertEqual((ask.result(), self.page.eval(field)), ("geheim", ""))

        for answer, text in (("#password-ok-btn", "No password entered"),
                             ("#password-cancel-btn", "Passwortabfrage abgebrochen"),
                             (ESCAPE, "Passwortabfrage abgebrochen")):
            with self.subTest(answer=answer):
                ask = self.page.promise("core.requestPassword('Passwort:')")
                wait_dialog(self.page, "password-modal")
                if answer == ESCAPE:
                    self.page.type("#password-input", "halb")
                    key(self.page, "#password-input", ESCAPE)
                else:
                    click_landing(self.page, answer)
                with self.assertRaises(ScriptError) as caught:
                    ask.result()
                self.assertEqual(caught.exception.text, f"Error: {text}")
                self.assertEqual(self.page.eval(f"[{field}, document.getElementById('password-modal')"
                                                ".classList.contains('hidden')]"), ["", True])

    def test_notifications(self):
        # permission, answer to the request, failure of the send; then what was asked and sent.
        cases = [(True, None, None, 0, 1), (False, "granted", None, 1, 1), (False, "denied", None, 1, 0),
                 (True, None, "Benachrichtigungsdienst fehlt", 0, 1)]
        for permission, answer, error, requests, sends in cases:
            with self.subTest(permission=permission, answer=answer, error=error):
                self.fake.reset()
                self.fake.notifications.permission = permission
                self.fake.notifications.request_answer = answer
                self.fake.notifications.error = error
                boot(self.page, self.fake)
                self.assertIsNone(self.page.eval_async(
                    "return await core.sendNotification('Brennvorgang abgeschlossen', 'Fertig');"))
                self.assertEqual(len(self.fake.calls("plugin:notification|request_permission")), requests)
                self.assertEqual([c.args["options"] for c in self.fake.calls("plugin:notification|notify")],
                                 [{"title": "Brennvorgang abgeschlossen", "body": "Fertig"}] * sends)
                errors = [line["text"] for line in self.page.console("error")]
                self.assertEqual(errors, [f"Notification failed: {error}"] if error else [])


class RecentFiles(PageTestCase):
    LIST = """Array.from(document.getElementById('recent-iso-select').options)
                .map((o) => [o.value, o.textContent, o.title])"""

    def test_the_list_keeps_ten_distinct_paths_newest_first(self):
        boot(self.page, self.fake, {"recentIsoFiles": ["/Users/q/alt.iso"]})
        self.assertEqual(self.page.eval(self.LIST), [["", "Zuletzt verwendet...", ""],
                                                     ["/Users/q/alt.iso", "alt.iso", "/Users/q/alt.iso"]])
        self.page.eval("['/Users/q/a.iso', '/Users/q/b.img', '/Users/q/a.iso', ''].forEach(core.addRecentIsoFile)")
        self.assertEqual(self.page.eval("core.getRecentIsoFiles()"),
                         ["/Users/q/a.iso", "/Users/q/b.img", "/Users/q/alt.iso"])
        self.page.run("for (let i = 1; i <= 10; i += 1) core.addRecentIsoFile(`/Volumes/X/image-${i}.img`);")
        stored = json.loads(self.page.eval("localStorage.getItem('recentIsoFiles')"))
        self.assertEqual(stored, [f"/Volumes/X/image-{i}.img" for i in range(10, 0, -1)])
        self.assertEqual(self.page.eval(self.LIST)[1], ["/Volumes/X/image-10.img", "image-10.img",
                                                        "/Volumes/X/image-10.img"])
        self.assertFalse(self.page.eval("document.getElementById('recent-iso-select').disabled"))

    def test_a_broken_stored_value_reads_as_an_empty_list_and_the_page_starts(self):
        for stored in ("{kaputt", "5", "{}", '"x"', "null", '["/a.iso", 3, "", null, {"p": 1}, "/b.img"]'):
            with self.subTest(stored=stored):
                self.fake.reset()
                boot(self.page, self.fake, {"recentIsoFiles": stored})
                expected = ["/a.iso", "/b.img"] if stored.startswith("[") else []
                self.assertEqual(self.page.eval("core.getRecentIsoFiles()"), expected)
                self.assertEqual(logged(self.page, "burn-log")[0], ["info", "Quelmor to USB bereit"])
                options = self.page.eval(self.LIST)
                self.assertEqual([o[0] for o in options], [""] + expected)
                self.assertEqual(self.page.eval("document.getElementById('recent-iso-select').disabled"),
                                 not expected)
                self.assertEqual(self.page.console("error"), [])


class DriveLists(PageTestCase):
    SELECT = """Array.from(document.getElementById(args[0]).options).map((o) => [o.value, o.textContent])"""
    PLACEHOLDER = ["", "-- USB-Stick wählen --"]

    def test_a_list_shows_each_drive_with_its_record(self):
        self.fake.on("list_disks", DRIVES)
        boot(self.page, self.fake)
        options = self.page.eval(self.SELECT, "burn-disk-select")
        self.assertEqual(options, [self.PLACEHOLDER,
                                   [json.dumps(DRIVES[0], separators=(",", ":")), "disk4 - \u2068USB Stick\u2069 (62.3 GB)"],
                                   [json.dumps(DRIVES[1], separators=(",", ":")),
                                    "disk5 - \u2068Samsung Portable SSD T7\u2069 (500.1 GB)"],
                                   [json.dumps(DRIVES[2], separators=(",", ":")), "disk6 - \u2068<b>Karte</b>\u2069 (31.9 GB)"]])
        self.assertEqual(self.page.eval("document.querySelectorAll('#burn-disk-select b').length"), 0)
        for log_id in ("burn-log", "backup-log", "diagnose-log"):
            self.assertEqual(logged(self.page, log_id)[1], ["info", "3 externe(r) USB-Stick(s) gefunden"])

    def test_an_empty_list_and_a_failure(self):
        for lang, answer, line in (
                ("de", [], ["warning", "Keine externen USB-Sticks gefunden"]),
                ("en", [], ["warning", "No external USB drives found"]),
                ("de", "diskutil antwortet nicht", ["error", "Fehler: diskutil antwortet nicht"])):
            with self.subTest(lang=lang, answer=answer):
                self.fake.reset()
                self.fake.on("list_disks", DRIVES)
                boot(self.page, self.fake, lang=lang)
                if isinstance(answer, str):
                    self.fake.on("list_disks", error=answer)
                else:
                    self.fake.on("list_disks", answer)
                before = len(log(self.page, "burn-log"))
                self.page.eval_async("await core.loadDisks(document.getElementById('burn-disk-select'),"
                                     " document.getElementById('burn-disk-info'), core.logBurn);")
                self.assertEqual(logged(self.page, "burn-log", before), [line])
                self.assertEqual(len(self.page.eval(self.SELECT, "burn-disk-select")), 1)

    def test_a_reload_leaves_each_tab_without_a_chosen_drive(self):
        self.fake.on("list_disks", DRIVES)
        self.fake.on("get_disk_info", "Device Identifier: disk4")
        self.fake.on("get_volume_info", {"filesystem": "MS-DOS FAT32", "mount_point": "/Volumes/STICK",
                                         "name": "STICK"})
        boot(self.page, self.fake)
        self.page.eval_async("""
            const disk = JSON.parse(document.getElementById('burn-disk-select').options[1].value);
            Object.assign(core.burnState, {selectedIsoPath: '/Users/q/a.iso', selectedBurnDisk: disk});
            Object.assign(core.backupState, {selectedBackupDisk: disk, selectedBackupDestination: '/Users/q/b.img'});
            core.diagnoseState.selectedDiagnoseDisk = disk;
            core.toolsState.selectedToolsDisk = disk;
            core.forensicState.selectedForensicDisk = disk;
            for (const tab of ['burn', 'backup', 'diagnose', 'tools'])
              await core.showDiskInfo('disk4', document.getElementById(tab + '-disk-info'), core.logBurn);
            await core.checkVolumeInfo('disk4');
            core.updateBurnButton(); core.updateBackupButton(); core.updateDiagnoseButton();
            for (const id of ['format-btn', 'repair-btn', 'secure-erase-btn', 'bootcheck-btn', 'forensic-btn'])
              document.getElementById(id).disabled = false;
            document.querySelector('.erase-time[data-i18n="tools.eraseQuickTime"]').textContent = 'ca. 35 Min – 1 Std 46 Min';
            document.getElementById('f3-volume-select').append(new Option('STICK', '{"id":"disk4s1"}'));""")
        chosen = """[core.burnState.selectedBurnDisk, core.backupState.selectedBackupDisk,
                     core.diagnoseState.selectedDiagnoseDisk, core.toolsState.selectedToolsDisk,
                     core.forensicState.selectedForensicDisk].map((d) => d && d.id)"""
        buttons = """['burn-btn', 'backup-btn', 'diagnose-btn', 'format-btn', 'repair-btn', 'secure-erase-btn',
                      'bootcheck-btn', 'forensic-btn'].map((id) => document.getElementById(id).disabled)"""
        panels = "['burn', 'backup', 'diagnose', 'tools'].map((t) => document.getElementById(t + '-disk-info')" \
                 ".classList.contains('visible'))"
        self.assertEqual(self.page.eval(chosen), ["disk4"] * 5)
        self.assertEqual(self.page.eval(buttons), [False, False, False] + [False] * 5)
        self.assertEqual(self.page.eval(panels), [True] * 4)

        # While a diagnosis runs its list is left alone.
        self.page.eval("core.diagnoseState.isDiagnosing = true")
        calls = len(self.fake.calls("list_disks"))
        self.page.eval_async("await core.loadDisks(document.getElementById('diagnose-disk-select'),"
                             " document.getElementById('diagnose-disk-info'), core.logDiagnose);")
        self.assertEqual(len(self.fake.calls("list_disks")), calls)
        self.assertEqual(self.page.eval(chosen)[2], "disk4")
        self.assertEqual(self.page.eval("[document.getElementById('f3-volume-select').options.length,"
                                        " document.getElementById('diagnose-disk-info').classList.contains('visible')]"),
                         [1, True])
        self.page.eval("core.diagnoseState.isDiagnosing = false")

        request = self.page.eval("core.diagnoseState.f3VolumeRequest")
        self.page.eval_async("""
            for (const tab of ['burn', 'backup', 'diagnose', 'tools'])
              await core.loadDisksSilent(document.getElementById(tab + '-disk-select'),
                                         document.getElementById(tab + '-disk-info'));
            await core.loadDisksSilent(document.getElementById('forensic-disk-select'), null);""")
        self.assertEqual(self.page.eval(chosen), [None] * 5)
        self.assertEqual(self.page.eval(buttons), [True] * 8)
        self.assertEqual(self.page.eval(panels), [False] * 4)
        self.assertEqual(self.page.eval("""[core.backupState.volumeInfo, core.burnState.selectedIsoPath,
            core.backupState.selectedBackupDestination, core.diagnoseState.f3VolumeRequest,
            document.getElementById('f3-volume-select').options.length,
            document.querySelector('input[name="backup-mode"][value="filesystem"]').disabled,
            document.querySelector('.erase-time[data-i18n="tools.eraseQuickTime"]').textContent]"""),
            [None, "/Users/q/a.iso", "/Users/q/b.img", request + 1, 0, True, "ca. 15 Min – 1 Std"])

    def test_the_tab_resets_return_a_tab_to_its_idle_look(self):
        self.fake.on("list_disks", DRIVES[:1])
        boot(self.page, self.fake)
        running = """
            const [tab, flag, start, reset, silent] = args;
            const state = core[tab + 'State'];
            Object.assign(core.burnState, {selectedIsoPath: '/Users/q/a.iso', selectedBurnDisk: {id: 'disk4'}});
            Object.assign(core.backupState, {selectedBackupDisk: {id: 'disk4'}, selectedBackupDestination: '/Users/q/b.img'});
            core.diagnoseState.selectedDiagnoseDisk = {id: 'disk4'};
            Object.assign(state, {[flag]: true, [start]: Date.now()});
            document.getElementById(tab + '-progress-fill').style.width = '50%';
            document.getElementById(tab + '-progress-text').textContent = '50%';
            document.getElementById(tab + '-eta').textContent = '~1:00 verbleibend';
            document.getElementById('cancel-' + tab + '-btn').disabled = false;
            const phase = document.getElementById(tab + '-phase');
            if (phase) { phase.textContent = 'Phase 1: Writing...'; phase.className = 'phase-text writing'; }
            document.getElementById('burn-warning').textContent = 'Warnung';
            document.getElementById('burn-warning').classList.remove('hidden');
            for (const id of ['stat-sectors-checked', 'stat-errors-found', 'stat-read-speed', 'stat-write-speed'])
              document.getElementById(id).textContent = '12';
            const lines = document.getElementById(tab + '-log').children.length;
            await core[reset](silent);
            const phaseNow = phase && [phase.textContent, phase.className];
            return {
              flags: [state[flag], state[start]],
              progress: [document.getElementById(tab + '-progress-fill').style.width,
                         document.getElementById(tab + '-progress-text').textContent,
                         document.getElementById(tab + '-eta').textContent],
              cancel: document.getElementById('cancel-' + tab + '-btn').disabled,
              phase: phaseNow,
              warning: [document.getElementById('burn-warning').textContent,
                        document.getElementById('burn-warning').classList.contains('hidden')],
              stats: ['stat-sectors-checked', 'stat-errors-found', 'stat-read-speed', 'stat-write-speed']
                       .map((id) => document.getElementById(id).textContent),
              kept: [core.burnState.selectedIsoPath, core.backupState.selectedBackupDestination],
              chosen: [core.burnState.selectedBurnDisk, core.backupState.selectedBackupDisk,
                       core.diagnoseState.selectedDiagnoseDisk],
              start: document.getElementById(tab + '-btn').disabled,
              listed: document.getElementById(tab + '-disk-select').options.length,
              lines: document.getElementById(tab + '-log').children.length - lines,
            };"""
        idle = ["0%", "0%", ""]
        cases = [("burn", "isBurning", "burnStartTime", "resetBurnState", False),
                 ("backup", "isBackingUp", "backupStartTime", "resetBackupState", True),
                 ("diagnose", "isDiagnosing", "diagnoseStartTime", "resetDiagnoseState", False)]
        for tab, flag, start, reset, silent in cases:
            with self.subTest(reset=reset):
                docks = len(self.fake.dock.states)
                seen = self.page.eval_async(running, tab, flag, start, reset, silent)
                self.assertEqual((seen["flags"], seen["progress"], seen["cancel"], seen["start"], seen["listed"]),
                                 ([False, None], idle, True, True, 2))
                self.assertEqual(seen["lines"], 0 if silent else 1)
                self.assertEqual(self.fake.dock.states[docks:], [{"status": "none"}])
                # Only the write reset clears its warning; the destination and the image stay.
                self.assertEqual(seen["warning"], ["", True] if tab == "burn" else ["Warnung", False])
                self.assertEqual(seen["kept"], ["/Users/q/a.iso", "/Users/q/b.img"])
                self.assertIsNone(seen["chosen"][cases.index((tab, flag, start, reset, silent))])
                if tab == "burn":
                    self.assertEqual(seen["phase"], ["", "phase-text"])
                if tab == "diagnose":
                    self.assertEqual((seen["phase"][0], seen["stats"]), ("", ["0", "0", "-", "-"]))

    def test_drive_information_is_plain_text(self):
        self.fake.on("get_disk_info", lambda args: f"<b>Gerät</b>: {args['diskId']}\nProtokoll: USB")
        boot(self.page, self.fake)
        self.page.eval_async("await core.showDiskInfo('disk4', document.getElementById('burn-disk-info'), core.logBurn);")
        self.assertEqual(self.page.eval("""(() => {
            const info = document.getElementById('burn-disk-info');
            return [info.textContent, info.querySelectorAll('b').length, info.classList.contains('visible')];
        })()"""), ["<b>Gerät</b>: disk4\nProtokoll: USB", 0, True])
        self.fake.on("get_disk_info", error="Disk disk9 not found")
        before = len(log(self.page, "backup-log"))
        self.page.eval_async("await core.showDiskInfo('disk9', document.getElementById('burn-disk-info'),"
                             " core.logBackup);")
        self.assertEqual(logged(self.page, "backup-log", before), [["error", "Fehler: Disk disk9 not found"]])
        self.assertEqual(self.page.eval("document.getElementById('burn-disk-info').textContent"),
                         "<b>Gerät</b>: disk4\nProtokoll: USB")

    def test_the_volume_query_decides_the_file_based_backup(self):
        # the answer, the mode chosen before, then: file-based enabled, the mode chosen after, volumeInfo kept
        cases = [({"filesystem": "ISO: MYDISK", "mount_point": "/Volumes/MYDISK", "name": "MYDISK"}, "iso",
                  False, "raw", True),
                 ({"filesystem": "MS-DOS FAT32", "mount_point": "/Volumes/STICK", "name": "STICK"}, "iso",
                  True, "iso", True),
                 ({"filesystem": "APFS", "mount_point": "/Volumes/T7", "name": "T7"}, "filesystem",
                  True, "filesystem", True),
                 (None, "iso", False, "raw", False),
                 ("Ein Vorgang läuft bereits (burn). Bitte dessen Abschluss abwarten.", "iso", False, "raw", False)]
        boot(self.page, self.fake)
        for answer, before, enabled, after, kept in cases:
            with self.subTest(answer=answer, before=before):
                if isinstance(answer, str):
                    self.fake.on("get_volume_info", error=answer)
                else:
                    self.fake.on("get_volume_info", answer)
                seen = self.page.eval_async("""
                    const mode = (v) => document.querySelector(`input[name="backup-mode"][value="${v}"]`);
                    mode('filesystem').disabled = false;
                    mode(args[0]).checked = true;
                    core.backupState.volumeInfo = {filesystem: 'vorher'};
                    await core.checkVolumeInfo('disk4');
                    return [!mode('filesystem').disabled,
                            document.querySelector('input[name="backup-mode"]:checked').value,
                            JSON.stringify(core.backupState.volumeInfo)];""", before)
                self.assertEqual(seen[:2], [enabled, after])
                self.assertEqual(json.loads(seen[2]), answer if kept else None)
        self.assertEqual([line["text"] for line in self.page.console("error")],
                         ["Volume query failed: Ein Vorgang läuft bereits (burn). Bitte dessen Abschluss abwarten."])


class Drops(PageTestCase):
    STATE = """[core.burnState.selectedIsoPath, document.getElementById('iso-path').value,
                document.querySelector('.tab-btn.active').dataset.tab]"""

    def test_a_dropped_image_is_taken_on_any_tab(self):
        boot(self.page, self.fake)
        for n, tab in enumerate(TABS):
            with self.subTest(tab=tab):
                self.page.click(f'.tab-btn[data-tab="{tab}"]')
                self.page.run("""core.burnState.isBurning = false;
                    document.getElementById('burn-progress-fill').style.width = '40%';
                    document.getElementById('burn-phase').textContent = 'Phase 1: Writing...';
                    document.getElementById('burn-phase').className = 'phase-text writing'""")
                before = len(log(self.page, "burn-log"))
                path = f"/x/Bild-{n}.ISO"
                self.fake.window.drop([path])
                self.page.wait_for("core.burnState.selectedIsoPath === args[0]", path)
                self.assertEqual(self.page.eval(self.STATE), [path, path, "burn"])
                self.assertEqual(logged(self.page, "burn-log", before),
                                 [["info", f"ISO ausgewählt: \u2068Bild-{n}.ISO\u2069"],
                                  ["success", f"✓ ISO-Datei abgelegt: \u2068Bild-{n}.ISO\u2069"]])
                self.assertEqual(self.page.eval("""[document.getElementById('burn-progress-fill').style.width,
                    document.getElementById('burn-phase').textContent, document.getElementById('burn-phase').className]"""),
                    ["0%", "", "phase-text"])
        self.page.barrier()
        self.assertEqual(self.fake.dock.states[-1], {"status": "none"})

    def test_a_refused_drop_keeps_the_image_and_two_paths_offer_the_first(self):
        boot(self.page, self.fake)
        self.fake.window.drop(["/x/erstes.img"])
        self.page.wait_for("core.burnState.selectedIsoPath === '/x/erstes.img'")
        self.page.run("core.burnState.selectedBurnDisk = {id: 'disk4'}; core.updateBurnButton();")
        self.assertFalse(self.page.eval("document.getElementById('burn-btn').disabled"))
        before = len(log(self.page, "burn-log"))
        self.fake.window.drop(["/x/a.dmg", "/x/b.iso"])
        self.page.wait_for("document.getElementById('burn-log').children.length > args[0]", before)
        self.assertEqual(logged(self.page, "burn-log", before),
                         [["warning", "⚠ Nur .iso und .img Dateien werden unterstützt"]])
        self.assertEqual(self.page.eval(self.STATE)[:2], ["/x/erstes.img", "/x/erstes.img"])
        self.fake.window.drop(["/x/zweites.img.xz", "/x/drittes.iso"])
        self.page.wait_for("core.burnState.selectedIsoPath === '/x/zweites.img.xz'")
        self.fake.window.drop([])
        self.assertEqual(self.page.eval("core.setIsoFile('/x/kurz.dmg')"), False)
        self.assertEqual(self.page.eval(self.STATE)[0], "/x/zweites.img.xz")

    def test_a_drag_over_the_window_shows_the_overlay(self):
        boot(self.page, self.fake)
        shown = """[!document.getElementById('drop-overlay').classList.contains('hidden'),
                    document.querySelector('.container').classList.contains('drag-over')]"""
        self.fake.window.drag_enter()
        self.page.wait_for(shown + ".every(Boolean)")
        self.fake.window.drag_leave()
        self.page.wait_for(shown + ".every((v) => !v)")
        self.fake.window.drag_enter()
        self.fake.window.drop(["/x/c.img"])
        self.page.wait_for("core.burnState.selectedIsoPath === '/x/c.img'")
        self.assertEqual(self.page.eval(shown), [False, False])


class TabSwitching(PageTestCase):
    def test_switching_between_write_backup_and_diagnose_reloads_no_list(self):
        boot(self.page, self.fake)
        calls = len(self.fake.calls("list_disks"))
        for tab in ["backup", "diagnose", "burn", "diagnose", "backup", "burn"]:
            self.page.click(f'.tab-btn[data-tab="{tab}"]')
        self.assertEqual(len(self.fake.calls("list_disks")), calls)
        self.assertEqual(len(self.fake.calls("check_smartctl_installed")), 1)

    def test_the_first_visit_of_the_diagnose_tab_notes_the_smart_tool_once(self):
        cases = [(False, [["info", "💡 Tipp: Für erweiterte S.M.A.R.T. Daten bei USB-Festplatten:"],
                          ["warning", "   brew install smartmontools"],
                          ["info", "   (USB-Sticks und SD-Karten unterstützen kein SMART)"]]),
                 (True, [["success", "✅ smartmontools erkannt - volle SMART-Unterstützung verfügbar"]]),
                 ("smartctl: Zeitüberschreitung", [])]
        for answer, lines in cases:
            with self.subTest(answer=answer):
                self.fake.reset()
                if isinstance(answer, str):
                    self.fake.on("check_smartctl_installed", error=answer)
                else:
                    self.fake.on("check_smartctl_installed", answer)
                boot(self.page, self.fake)
                before = len(log(self.page, "diagnose-log"))
                for tab in ["diagnose", "burn", "diagnose", "tools", "diagnose"]:
                    self.page.click(f'.tab-btn[data-tab="{tab}"]')
                self.fake.wait_call("check_smartctl_installed")
                self.page.wait_for("document.getElementById('diagnose-log').children.length >= args[0]",
                                   before + len(lines))
                self.assertEqual(logged(self.page, "diagnose-log", before), lines)
                self.assertEqual(len(self.fake.calls("check_smartctl_installed")), 1)
                self.assertEqual(self.page.console("error"), [])

    def test_tools_and_forensic_load_their_list_with_log_lines_first_then_silently(self):
        self.fake.on("list_disks", DRIVES[:2])
        # A failed driver check logs nothing, leaving the tools log to the list.
        self.fake.on("check_paragon_drivers", error="nicht verfügbar")
        boot(self.page, self.fake)
        for tab in ("tools", "forensic"):
            with self.subTest(tab=tab):
                calls = len(self.fake.calls("list_disks"))
                self.page.click(f'.tab-btn[data-tab="{tab}"]')
                self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == calls + 1)
                self.page.wait_for("document.getElementById(args[0]).children.length === 1", f"{tab}-log")
                self.assertEqual(logged(self.page, f"{tab}-log"), [["info", "2 externe(r) USB-Stick(s) gefunden"]])
                self.page.click('.tab-btn[data-tab="burn"]')
                self.page.click(f'.tab-btn[data-tab="{tab}"]')
                self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == calls + 2)
                self.page.wait_for("document.getElementById(args[0]).options.length === 3", f"{tab}-disk-select")
                self.assertEqual(len(logged(self.page, f"{tab}-log")), 1)


class StartUp(PageTestCase):
    def test_the_start_up_logs_ready_and_loads_three_lists_in_order(self):
        self.fake.hold("list_disks")
        self.page.start(storage={"language": "de"})
        self.fake.wait_call("set_menu_language")
        self.assertEqual(self.fake.calls("list_disks"), [])
        # The start-up waits 100 ms for the shell before it goes on.
        self.page.wait_timer(100)
        self.page.advance(99)
        self.assertEqual(self.page.eval("document.getElementById('burn-log').children.length"), 0)
        self.page.advance(1)
        # The three loads are under way side by side, in the order write, backup, diagnose.
        calls = [self.fake.wait_call("list_disks", n) for n in range(3)]
        for n, call in enumerate(calls):
            call.resolve([DRIVES[n]])
        for n, tab in enumerate(("burn", "backup", "diagnose")):
            self.page.wait_for("document.getElementById(args[0]).options.length === 2", f"{tab}-disk-select")
            self.assertEqual(self.page.eval("document.getElementById(args[0]).options[1].textContent",
                                            f"{tab}-disk-select"), f"{DRIVES[n]['id']} - \u2068{DRIVES[n]['name']}\u2069 "
                                                                   f"({DRIVES[n]['size']})")
        ready = {"burn-log": "Quelmor to USB bereit", "backup-log": "USB-Backup bereit",
                 "diagnose-log": "USB Diagnose bereit"}
        for log_id, line in ready.items():
            self.assertEqual(logged(self.page, log_id), [["info", line], ["info", "1 externe(r) USB-Stick(s) gefunden"]])
        self.assertEqual(self.fake.names(),
                         ["set_menu_language", "check_dependencies", "list_disks", "list_disks", "list_disks"])
        self.assertEqual(self.page.console("error"), [])


if __name__ == "__main__":
    unittest.main()
