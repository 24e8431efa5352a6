"""The backup tab: the drive choice with its volume rules, the destination dialog,
the checks and the password before a start, the two commands and their arguments,
the running state, progress, success, failure and cancel; then raw, file-based and
refused backups against the real backend in the simulated Mac."""
import datetime
import hashlib
import unittest

from pagetest import InDemoWorld, PageTestCase, simlib
from page_services import ALL_STATE, boot, click_landing, logged, wait_dialog
from test_events import deliver, progress

STICK = {"id": "disk4", "name": "USB Stick", "size": "62.3 GB", "bytes": 62264442880}
NO_SIZE = {"id": "disk6", "name": "Kartenleser", "size": "Unbekannt", "bytes": None}
FAT = {"filesystem": "MS-DOS FAT32", "mount_point": "/Volumes/STICK", "name": "STICK"}
BUSY = "Ein Vorgang läuft bereits (backup). Bitte dessen Abschluss abwarten."
PROMPT = "Zum Lesen des USB-Sticks werden Administrator-Rechte benötigt.\n\nBitte geben Sie Ihr macOS-Passwort ein:"
PASSWORD = "geheim-Passwort"
RAW_FILTER = [{"name": "ISO/IMG Image", "extensions": ["iso", "img"]}]
DMG_FILTER = [{"name": "DMG Image", "extensions": ["dmg"]}]

MODE = "document.querySelector(`input[name=\"backup-mode\"][value=\"${args[0]}\"]`)"

# What the tab shows and holds.
TAB = """(() => {
  const el = (id) => document.getElementById(id);
  const modes = Array.from(document.querySelectorAll('input[name="backup-mode"]'));
  return {
    bar: [el('backup-progress-fill').style.width, el('backup-progress-text').textContent, el('backup-eta').textContent],
    start: el('backup-btn').disabled, cancel: el('cancel-backup-btn').disabled,
    controls: [el('backup-disk-select'), el('refresh-backup-disks'), el('select-destination-btn'), ...modes.slice(0, 2)]
                .map((e) => e.disabled),
    file_based: !modes[2].disabled,
    mode: modes.find((m) => m.checked).value,
    chosen: core.backupState.selectedBackupDisk && core.backupState.selectedBackupDisk.id,
    volume: core.backupState.volumeInfo && core.backupState.volumeInfo.name,
    destination: [core.backupState.selectedBackupDestination, el('backup-destination').value],
    running: [core.backupState.isBackingUp,
              core.backupState.backupStartTime === null ? null : Date.now() - core.backupState.backupStartTime],
    info: el('backup-disk-info').classList.contains('visible'),
    prompt: !el('password-modal').classList.contains('hidden') && el('password-prompt').textContent,
  };
})()"""


class Tab:
    """Steps of the user on the backup tab."""

    def __init__(self, test):
        self.page, self.fake = test.page, test.fake

    def state(self):
        return self.page.eval(TAB)

    def lines(self):
        return len(logged(self.page, "backup-log"))

    def new_lines(self, before):
        return logged(self.page, "backup-log", before)

    def choose(self, disk_id):
        """Picks the drive (or the placeholder for "") and waits until the choice has
        run to its end: the selection line for a drive, at once for the placeholder."""
        before = self.lines()
        self.page.wait_for("Array.from(document.getElementById('backup-disk-select').options)"
                           ".some((o) => (o.value && JSON.parse(o.value).id) === args[0])", disk_id)
        self.page.run("""const select = document.getElementById('backup-disk-select');
            select.value = Array.from(select.options).find((o) => (o.value && JSON.parse(o.value).id) === args[0]
                                                                  || (!o.value && !args[0])).value;
            select.dispatchEvent(new Event('change'));""", disk_id)
        if disk_id:
            self.page.wait_for("document.getElementById('backup-log').children.length > args[0]", before)
        return before

    def mode(self, value, force=False):
        """Clicks the mode's radio; force first enables it (the file-based mode)."""
        self.page.run(f"if (args[1]) {MODE}.disabled = false; {MODE}.click();", value, force)

    def destination(self, path=None, error=None):
        """Answers the save dialog with a path (None: cancelled); gives its options."""
        dialogs = len(self.fake.dialogs.file_dialogs)
        before = self.lines()
        self.fake.dialogs.next_save(path, error=error)
        self.page.click("#select-destination-btn")
        self.fake.wait_until(lambda: len(self.fake.dialogs.file_dialogs) > dialogs, what="the save dialog")
        if path is not None or error is not None:
            self.page.wait_for("document.getElementById('backup-log').children.length > args[0]", before)
        return self.fake.dialogs.file_dialogs[-1]

    def bar_settled(self):
        """Waits until the bar has eased to its width (a transition in real time)."""
        self.page.wait_for("""(() => { const fill = document.getElementById('backup-progress-fill');
            const goal = fill.parentElement.clientWidth * parseFloat(fill.style.width) / 100;
            return Math.abs(fill.getBoundingClientRect().width - goal) < 1; })()""")

    def answer_password(self, password=PASSWORD):
        """Waits for the password dialog; gives its prompt, then enters the password
        (None: cancels)."""
        wait_dialog(self.page, "password-modal")
        prompt = self.page.eval("document.getElementById('password-prompt').textContent")
        if password is None:
            click_landing(self.page, "#password-cancel-btn")
        else:
            self.page.run("document.getElementById('password-input').value = args[0];", password)
            click_landing(self.page, "#password-ok-btn")
        return prompt


class TabStart:
    def boot(self, drives=(STICK,), lang="de"):
        """A started page on the backup tab; its drives have a FAT volume."""
        self.fake.on("list_disks", list(drives))
        self.fake.on("get_disk_info", lambda args: f"Gerät: {args['diskId']}\nProtokoll: USB")
        self.fake.on("get_volume_info", FAT)
        boot(self.page, self.fake, lang=lang)
        self.page.click('.tab-btn[data-tab="backup"]')
        return Tab(self)


class BackupJourney:
    """A raw backup that runs, follows its progress and succeeds; the screenshots."""

    def test_a_backup_runs_and_succeeds(self):
        tab = self.boot()
        notifications = len(self.fake.notifications.sent)
        tab.choose("disk4")
        tab.destination("/Users/q/USB_Backup_2025-06-02.img")
        # The bar follows backup progress whether or not a backup runs.
        deliver(self.page, self.fake, [progress("backup", 12, 0)])
        self.assertEqual(tab.state()["bar"], ["12%", "12%", ""])

        self.fake.hold("backup_usb_raw")
        before = tab.lines()
        self.fake.emit("menu-action", "start_backup")
        tab.answer_password()
        call = self.fake.wait_call("backup_usb_raw")
        state = tab.state()
        self.assertEqual((state["bar"], state["start"], state["cancel"], state["running"]),
                         (["0%", "0%", ""], True, False, [True, 0]))
        # Drive, refresh, destination and modes stay usable while the backup runs.
        self.assertEqual((state["controls"], state["file_based"]), ([False] * 5, True))

        docks = len(self.fake.dock.states)
        deliver(self.page, self.fake, [("operation_start", 3), ("advance", 30000), progress("backup", 25, 3),
                                       progress("backup", 90, 2)])
        self.assertEqual(tab.state()["bar"], ["25%", "25%", "~1:30 verbleibend"])
        self.assertEqual(self.fake.dock.states[docks:], [{"status": "normal", "progress": 25}])
        tab.bar_settled()
        self.page.screenshot("backup-running")

        call.resolve("Sicherung vollständig abgeschlossen")
        self.page.wait_for("document.getElementById('backup-log').children.length >= args[0]", before + 3)
        self.assertEqual(tab.new_lines(before),
                         [["info", "Starte Backup (Raw)..."], ["success", "Sicherung vollständig abgeschlossen"],
                          ["info", "1 externe(r) USB-Stick(s) gefunden"]])
        state = tab.state()
        self.assertEqual({k: state[k] for k in ("bar", "start", "cancel", "chosen", "destination")},
                         {"bar": ["100%", "100%", ""], "start": True, "cancel": True, "chosen": None,
                          "destination": ["/Users/q/USB_Backup_2025-06-02.img"] * 2})
        self.assertFalse(state["running"][0])
        self.fake.wait_until(lambda: self.fake.dock.states[-1] == {"status": "none"}, what="the dock cleared")
        self.fake.wait_until(lambda: len(self.fake.notifications.sent) > notifications, what="the notification")
        self.assertEqual(self.fake.notifications.sent[notifications:],
                         [{"title": "Backup abgeschlossen", "body": "USB wurde erfolgreich gesichert!"}])
        tab.bar_settled()
        self.page.screenshot("backup-finished")

        # A drive chosen again makes the same destination ready for the next start.
        tab.choose("disk4")
        self.assertFalse(tab.state()["start"])


class BackupTab(TabStart, BackupJourney, PageTestCase):
    LANG, TZ = "de-DE", "Europe/Berlin"

    def test_the_destination_dialog(self):
        tab = self.boot()
        tab.choose("disk4")
        # Late evening in Berlin is already the next day there; the name takes the UTC date.
        self.page.set_time(datetime.datetime(2026, 12, 16, 23, 30, tzinfo=datetime.timezone.utc))
        self.assertEqual(self.page.eval("new Date().getDate()"), 17)
        before = tab.lines()
        for mode, name, filters in (("raw", "USB_Backup_2026-12-16.img", RAW_FILTER),
                                    ("iso", "USB_Backup_2026-12-16.iso", RAW_FILTER),
                                    ("filesystem", "USB_Backup_2026-12-16.dmg", DMG_FILTER)):
            with self.subTest(mode=mode):
                tab.mode(mode)
                self.assertEqual(tab.destination(None), {"defaultPath": name, "filters": filters, "dialog": "save"})
        state = tab.state()
        self.assertEqual((state["destination"], state["start"], tab.new_lines(before)), (["", ""], True, []))

        tab.destination(error="Kein Fenster für den Dialog")
        self.assertEqual(tab.new_lines(before), [["error", "Auswahlfehler: Kein Fenster für den Dialog"]])
        tab.destination("/Users/q/Sicherung <1>.img")
        self.assertEqual(tab.new_lines(before)[1:], [["success", "Ziel: \u2068/Users/q/Sicherung <1>.img\u2069"]])
        # The destination stays as chosen when the mode changes afterwards.
        tab.mode("raw")
        state = tab.state()
        self.assertEqual((state["destination"], state["start"]), (["/Users/q/Sicherung <1>.img"] * 2, False))

    def test_the_checks_before_a_start(self):
        ext_error = [["error", "Ungültige Dateiendung für Backup. Erlaubt sind .img, .iso oder .dmg."]]
        # mode, destination, lines logged, whether the password is asked for, the command invoked
        cases = [
            ("raw", "a", [["error", "Ungültiger Backup-Pfad."]], False, None),
            ("filesystem", "a", [["error", "Ungültiger Backup-Pfad."]], False, None),
            ("raw", "/Users/q/stick.bin", ext_error, False, None),
            ("iso", "/Users/q/stick.img.bin", ext_error, False, None),
            ("raw", "/Users/q/STICK.DMG", [["warning", "Passwortabfrage abgebrochen"]], True, None),
            ("iso", "/Users/q/stick.iso", [["warning", "Passwortabfrage abgebrochen"]], True, None),
            ("filesystem", "/Users/q/stick.bin", [["info", "Starte Backup (Dateisystem)..."]], False,
             "backup_usb_filesystem"),
        ]
        tab = self.boot()
        self.fake.hold("backup_usb_filesystem")
        for mode, destination, lines, asks, command in cases:
            with self.subTest(mode=mode, destination=destination):
                tab.choose("disk4")
                tab.mode(mode)
                tab.destination(destination)
                before = tab.lines()
                self.page.click("#backup-btn")
                if asks:
                    self.assertEqual(tab.answer_password(None), PROMPT)
                self.page.wait_for("document.getElementById('backup-log').children.length >= args[0]",
                                   before + len(lines))
                self.assertEqual(tab.new_lines(before), lines)
                state = tab.state()
                self.assertEqual((state["prompt"], state["running"][0], state["start"]),
                                 (False, bool(command), bool(command)))
        self.assertEqual([c.cmd for c in self.fake.calls() if c.cmd.startswith(("backup_", "cancel_"))],
                         ["backup_usb_filesystem"])
        self.fake.wait_call("backup_usb_filesystem").resolve("Dateibasierte Sicherung abgeschlossen")
        self.page.wait_for("!core.backupState.isBackingUp")

    def test_the_password_and_the_arguments(self):
        # page language, drive, mode, destination, command, its arguments, the start line
        cases = [
            ("de", STICK, "raw", "/Users/q/a.img", "backup_usb_raw",
             {"diskId": "disk4", "destination": "/Users/q/a.img", "diskSize": 62264442880, "extractIso": False,
              "password": PASSWORD}, "Starte Backup (Raw)..."),
            ("de", STICK, "iso", "/Users/q/a.iso", "backup_usb_raw",
             {"diskId": "disk4", "destination": "/Users/q/a.iso", "diskSize": 62264442880, "extractIso": True,
              "password": PASSWORD}, "Starte Backup (Raw)..."),
            ("en", NO_SIZE, "raw", "/Users/q/b.img", "backup_usb_raw",
             {"diskId": "disk6", "destination": "/Users/q/b.img", "diskSize": 0, "extractIso": False,
              "password": PASSWORD}, "Starting backup (Raw)..."),
            ("de", STICK, "filesystem", "/Users/q/a.dmg", "backup_usb_filesystem",
             {"mountPoint": "/Volumes/STICK", "destination": "/Users/q/a.dmg", "volumeName": "STICK"},
             "Starte Backup (Dateisystem)..."),
        ]
        for lang, drive, mode, destination, command, args, start_line in cases:
            with self.subTest(lang=lang, mode=mode, drive=drive["id"]):
                self.fake.reset()
                tab = self.boot(drives=(drive,), lang=lang)
                self.fake.on(command, "Fertig")
                tab.choose(drive["id"])
                tab.mode(mode)
                tab.destination(destination)
                before = tab.lines()
                self.page.click("#backup-btn")
                if mode != "filesystem":
                    self.assertEqual(tab.answer_password(), PROMPT)  # German on an English page too
                self.assertEqual(self.fake.wait_call(command).args, args)
                self.page.wait_for("!core.backupState.isBackingUp")
                self.page.wait_for("document.getElementById('backup-log').children.length >= args[0]", before + 3)
                self.assertEqual(tab.new_lines(before)[:2], [["info", start_line], ["success", "Fertig"]])
                self.assertEqual([c.cmd for c in self.fake.calls() if c.cmd.startswith("backup_")], [command])
                text = self.page.eval(f"document.body.textContent + JSON.stringify({ALL_STATE})")
                self.assertNotIn(PASSWORD, text)
                self.assertEqual(self.page.console("error"), [])

    def test_the_volume_decides_the_file_based_mode(self):
        iso = {"filesystem": "ISO: UBUNTU 24_04", "mount_point": "/Volumes/UBUNTU", "name": "UBUNTU"}
        apfs = {"filesystem": "APFS", "mount_point": "/Volumes/T7", "name": "T7"}
        # the volume query's answer (a text: its rejection), the mode before, then file-based enabled, the mode
        cases = [(iso, "iso", False, "raw"), (iso, "filesystem", False, "raw"), (apfs, "iso", True, "iso"),
                 (FAT, "filesystem", True, "filesystem"), (FAT, "raw", True, "raw"), (None, "iso", False, "raw"),
                 (BUSY, "filesystem", False, "raw")]
        tab = self.boot()
        for volume, before_mode, enabled, after_mode in cases:
            with self.subTest(volume=volume, before=before_mode):
                if isinstance(volume, str):
                    self.fake.on("get_volume_info", error=volume)
                else:
                    self.fake.on("get_volume_info", volume)
                tab.mode(before_mode, force=True)
                self.page.run("document.getElementById('backup-disk-info').classList.remove('visible');"
                              " document.getElementById('backup-progress-text').textContent = '40%';")
                before = tab.choose("disk4")
                state = tab.state()
                self.assertEqual((state["file_based"], state["mode"], state["chosen"], state["info"], state["bar"]),
                                 (enabled, after_mode, "disk4", True, ["0%", "0%", ""]))
                self.assertEqual(state["volume"], volume["name"] if isinstance(volume, dict) else None)
                # A refused query is no error of the user's: only the selection line.
                self.assertEqual(tab.new_lines(before), [["info", "USB ausgewählt: \u2068USB Stick\u2069 (62.3 GB)"]])
                self.assertEqual(self.page.eval("document.getElementById('backup-disk-info').textContent"),
                                 "Gerät: disk4\nProtokoll: USB")

        self.fake.on("get_volume_info", FAT)
        tab.choose("disk4")
        tab.destination("/Users/q/a.img")
        before = tab.choose("")
        state = tab.state()
        self.assertEqual((state["chosen"], state["volume"], state["file_based"], state["info"], state["start"]),
                         (None, None, False, False, True))
        self.assertEqual(tab.new_lines(before), [])

        # The refresh button reloads the list with its log line and drops the choice the same way.
        tab.choose("disk4")
        self.assertFalse(tab.state()["start"])
        before = tab.lines()
        self.page.click("#refresh-backup-disks")
        self.page.wait_for("document.getElementById('backup-log').children.length > args[0]", before)
        state = tab.state()
        self.assertEqual((state["chosen"], state["volume"], state["file_based"], state["info"], state["start"]),
                         (None, None, False, False, True))
        self.assertEqual(tab.new_lines(before), [["info", "1 externe(r) USB-Stick(s) gefunden"]])

    def test_failure_and_cancel(self):
        cancelled = [["warning", "✗ Backup abgebrochen"]]
        # how cancel is pressed (None: not at all), what cancel_backup answers, the rejection, the lines after
        # the start line
        cases = [
            ("click", None, "Benutzerabbruch (Exit-Status 143)", [["warning", "Abbrechen …"]] + cancelled),
            ("menu", "Kein laufender Vorgang", "Lesefehler", [["error", "Abbruch-Fehler: Kein laufender Vorgang"]]
             + cancelled),
            # The flag of the cancelled backup does not outlive it.
            (None, None, "Zieldatei existiert bereits: /Users/q/a.img",
             [["error", "Fehler: Zieldatei existiert bereits: /Users/q/a.img"]]),
        ]
        tab = self.boot()
        self.fake.hold("backup_usb_raw")
        for n, (press, cancel_error, rejection, lines) in enumerate(cases):
            with self.subTest(press=press, rejection=rejection):
                if cancel_error:
                    self.fake.on("cancel_backup", error=cancel_error)
                else:
                    self.fake.on("cancel_backup", None)
                tab.choose("disk4")
                tab.destination("/Users/q/a.img")
                before = tab.lines()
                lists, cancels = len(self.fake.calls("list_disks")), len(self.fake.calls("cancel_backup"))
                self.page.click("#backup-btn")
                tab.answer_password()
                call = self.fake.wait_call("backup_usb_raw", n)
                deliver(self.page, self.fake, [progress("backup", 40, 0)])
                if press:
                    if press == "click":
                        self.page.click("#cancel-backup-btn")
                    else:
                        self.fake.emit("menu-action", "cancel_action")
                    self.fake.wait_until(lambda: len(self.fake.calls("cancel_backup")) > cancels, what="cancel_backup")
                    self.page.wait_for("document.getElementById('backup-log').children.length >= args[0]", before + 2)
                    self.assertTrue(tab.state()["cancel"])
                    self.assertTrue(self.page.eval("core.backupState.isBackingUp"))
                docks = len(self.fake.dock.states)
                call.reject(rejection)
                self.page.wait_for("!core.backupState.isBackingUp")
                self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) > lists, what="the reload")
                self.page.wait_for("document.getElementById('backup-disk-select').options.length === 2")
                self.assertEqual(tab.new_lines(before), [["info", "Starte Backup (Raw)..."]] + lines)
                state = tab.state()
                self.assertEqual({k: state[k] for k in ("bar", "start", "cancel", "chosen", "running", "destination")},
                                 {"bar": ["0%", "0%", ""], "start": True, "cancel": True, "chosen": None,
                                  "running": [False, None], "destination": ["/Users/q/a.img"] * 2})
                self.fake.wait_until(lambda: {"status": "none"} in self.fake.dock.states[docks:], what="the dock")


class DarkTheme(TabStart, BackupJourney, PageTestCase):
    LANG, TZ, DARK = "de-DE", "Europe/Berlin", True


class RealBackend(InDemoWorld, PageTestCase):
    """The demo world's stick (disk4: 64 MiB, one FAT volume), backed up into the
    simulated user's shared folder."""

    def test_raw_file_based_and_refused_backups(self):
        page = self.page
        tab = Tab(self)
        page.start(storage={"language": "de"})
        page.wait_for("document.getElementById('backup-disk-select').options.length > 1")
        page.click('.tab-btn[data-tab="backup"]')
        page.eval_async("const m = await import('./backup-tab.mjs'); window.core = {backupState: m.backupState};")
        stick = next(d for d in page.invoke("list_disks") if d["id"] == "disk4")
        raw_file, dmg_file = self.app.shared / "stick.img", self.app.shared / "stick.dmg"

        def back_up(mode, destination, password):
            tab.choose("disk4")
            self.assertTrue(tab.state()["file_based"])  # the stick's FAT volume
            tab.mode(mode)
            tab.destination(str(destination))
            before = tab.lines()
            page.click("#backup-btn")
            if password:
                tab.answer_password(simlib.DEMO_PASSWORD)
            else:
                self.assertFalse(tab.state()["prompt"])
            page.wait_for("core.backupState.isBackingUp === false && document.getElementById('backup-log')"
                          ".children.length >= args[0]", before + 2)
            return tab.new_lines(before)[1]

        self.assertEqual(back_up("raw", raw_file, True), ["success", "Sicherung vollständig abgeschlossen"])
        self.assertEqual(raw_file.stat().st_size, stick["bytes"])
        digest = hashlib.sha256(raw_file.read_bytes()).hexdigest()
        modified = raw_file.stat().st_mtime_ns

        self.assertEqual(back_up("filesystem", dmg_file, False), ["success", "Dateibasierte Sicherung abgeschlossen"])
        self.assertGreater(dmg_file.stat().st_size, 0)

        kind, text = back_up("raw", raw_file, True)
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("Fehler: ") and len(text) > len("Fehler: "), text)
        self.assertEqual((hashlib.sha256(raw_file.read_bytes()).hexdigest(), raw_file.stat().st_mtime_ns),
                         (digest, modified))
        self.assertEqual(sorted(p.name for p in self.app.shared.iterdir()), ["stick.dmg", "stick.img"])
        self.assertEqual(self.fake.calls("backup_usb_raw"), [])  # the real dispatcher answered
        for name, log_text in self.app.log_texts().items():
            self.assertNotIn(simlib.DEMO_PASSWORD, log_text, name)


if __name__ == "__main__":
    unittest.main()
