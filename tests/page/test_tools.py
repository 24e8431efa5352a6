"""The tools tab: the driver check of its first visit, the format options, format,
repair, secure erase with its estimates and cancel, and the boot check; through the
scripted fake and against the real backend inside the simulated Mac."""
import unittest

from pagetest import PageTestCase, SimApp, demo_world_with, simlib
from page_services import (CHOOSE_DRIVE, SET_VALUE, SHOWN, answer_confirm, answer_password, boot, click_landing, log,
                           logged, open_modals, wait_dialog)
from test_layout import STILL

TOOLS_TAB = '.tab-btn[data-tab="tools"]'
PASSWORD = "admin-pw"

DRIVES = [
    {"id": "disk4", "name": "USB Stick", "size": "62.3 GB", "bytes": 62264442880},
    {"id": "disk5", "name": "{fs}", "size": "31.0 GB", "bytes": 31000000000},
]

STATE = """(() => {
  const $ = (id) => document.getElementById(id);
  const cancel = $('cancel-erase-btn');
  return {
    buttons: ['format-btn', 'repair-btn', 'secure-erase-btn', 'bootcheck-btn'].map((id) => !$(id).disabled),
    cancel: [!cancel.classList.contains('hidden'), !cancel.disabled],
    bar: [$('tools-progress-fill').style.width, $('tools-progress-text').textContent],
    phase: [$('tools-phase').textContent, $('tools-phase').className],
    encryption: [$('encryption-row').style.display, $('encryption-password-row').style.display,
                 $('format-encrypted').checked, $('format-encryption-password').value],
    hints: Array.from(document.querySelectorAll('.erase-time')).map((e) => e.textContent),
    chosen: $('tools-disk-select').value ? JSON.parse($('tools-disk-select').value).id : '',
  };
})()"""

DRIVER_OPTIONS = """Array.from(document.querySelectorAll('#format-filesystem option'))
  .filter((o) => o.className.startsWith('paragon-')).map((o) => [o.textContent, o.disabled])"""

BOOT_BOX = """(() => {
  const box = document.getElementById('bootcheck-result');
  const block = box.firstElementChild;
  return {
    shown: !box.classList.contains('hidden'),
    blocks: Array.from(box.children).map((e) => e.className),
    lines: block ? Array.from(block.children).map((e) => [e.className, e.tagName === 'UL'
      ? Array.from(e.children).map((li) => li.textContent) : e.textContent]) : [],
    error: block && block.className === 'bootcheck-error' ? block.textContent : null,
    injected: box.querySelectorAll('b, i, img').length,
  };
})()"""

DEFAULT_HINTS_DE = ["ca. 15 Min – 1 Std", "ca. 15 Min – 1 Std", "ca. 45 Min – 3 Std", "⚠️ Nicht für Flash!"]
DEFAULT_HINTS_EN = ["~15 min – 1 h", "~15 min – 1 h", "~45 min – 3 h", "⚠️ Not for Flash!"]
GUTMANN_DE = "⚠️ Nicht für Flash!"


def one_pass(text, doe, gutmann=GUTMANN_DE):
    return [text, text, doe, gutmann]


class ToolsPage(PageTestCase):
    """A German page on the tools tab, answered by the fake."""

    def open_tools(self, lang="de", drivers=None, drivers_error=None, drives=DRIVES):
        self.fake.on("list_disks", drives)
        self.fake.on("get_disk_info", lambda args: f"Device Identifier: {args['diskId']}")
        if drivers is not None:
            self.fake.on("check_paragon_drivers", drivers)
        if drivers_error is not None:
            self.fake.on("check_paragon_drivers", error=drivers_error)
        boot(self.page, self.fake, lang=lang)
        self.page.eval_async("window.tools = await import('./tools-tab.mjs');")
        self.page.click(TOOLS_TAB)
        self.fake.wait_call("check_paragon_drivers")
        self.page.wait_for("document.getElementById('tools-disk-select').options.length === args[0]", len(drives) + 1)

    def choose(self, disk_id):
        lines = len(log(self.page, "tools-log"))
        self.page.run(CHOOSE_DRIVE, "tools-disk-select", disk_id)
        if disk_id:
            self.page.wait_for("document.getElementById('tools-log').children.length > args[0]", lines)

    def state(self):
        return self.page.eval(STATE)

    def encrypt(self, password):
        """APFS with encryption and the given encryption password."""
        self.page.run(SET_VALUE, "format-filesystem", "APFS")
        self.page.click("#format-encrypted")
        self.page.type("#format-encryption-password", password)

    def lines(self, after):
        return logged(self.page, "tools-log", after)

    def count(self):
        return len(log(self.page, "tools-log"))

    def confirm(self, answer=True):
        return answer_confirm(self.page, answer)

    def password(self, text=PASSWORD):
        return answer_password(self.page, text)

    def modals(self):
        return open_modals(self.page)

    def wait_phase(self, text):
        self.page.wait_for("document.getElementById('tools-phase').textContent === args[0]", text,
                           what=f"the phase line {text!r}")

    def wait_reloaded(self):
        """After a successful action: waits for the reload it started (the list was
        emptied at once) to fill the list again."""
        self.page.wait_for("document.getElementById('tools-disk-select').options.length > 1")


class DriverCheck(ToolsPage):
    def test_the_first_visit_checks_the_drivers_once(self):
        installed = [["NTFS (Paragon)", False], ["ext2 (Paragon)", False], ["ext3 (Paragon)", False],
                     ["ext4 (Paragon)", False]]
        cases = [
            ("de", {"ntfs": False, "extfs": True}, None,
             [["NTFS (Paragon nicht installiert)", True]] + installed[1:],
             [["info", "ℹ️ Paragon NTFS nicht installiert - NTFS nicht verfügbar"],
              ["success", "✓ Paragon extFS installiert - voller ext2/3/4 Zugriff"]]),
            ("en", {"ntfs": False, "extfs": True}, None,
             [["NTFS (Paragon nicht installiert)", True]] + installed[1:],
             [["info", "ℹ️ Paragon NTFS not installed - NTFS not available"],
              ["success", "✓ Paragon extFS installed - full ext2/3/4 access"]]),
            ("de", {"ntfs": True, "extfs": False}, None,
             [["NTFS (Paragon)", False], ["ext2 (Paragon nicht installiert)", True],
              ["ext3 (Paragon nicht installiert)", True], ["ext4 (Paragon nicht installiert)", True]],
             [["success", "✓ Paragon NTFS installiert - voller NTFS Zugriff"],
              ["info", "ℹ️ Paragon extFS nicht installiert - ext2/3/4 nicht verfügbar"]]),
            ("de", None, "kaputt", [[name, True] for name, _ in installed], []),
        ]
        listed = ["info", "2 externe(r) USB-Stick(s) gefunden"]
        for lang, reply, error, options, lines in cases:
            with self.subTest(lang=lang, reply=reply, error=error):
                self.fake.reset()
                self.open_tools(lang, drivers=reply, drivers_error=error)
                self.page.wait_for("document.getElementById('tools-log').children.length === args[0]",
                                   len(lines) + 1)
                self.assertEqual(self.page.eval(DRIVER_OPTIONS), options)
                seen = self.lines(0)
                if lang == "de":
                    self.assertIn(listed, seen)
                self.assertEqual([line for line in seen if "Paragon" in line[1]], lines)

        # A later visit reloads the list silently and checks no more.
        lists = len(self.fake.calls("list_disks"))
        lines = self.count()
        self.page.click('.tab-btn[data-tab="backup"]')
        self.page.click(TOOLS_TAB)
        self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == lists + 1)
        self.page.wait_for("document.getElementById('tools-disk-select').options.length === 3")
        self.assertEqual(len(self.fake.calls("check_paragon_drivers")), 1)
        self.assertEqual(self.count(), lines)
        self.assertEqual(self.page.console("error"), [])


class FormatOptions(ToolsPage):
    def test_encryption_rows_follow_the_file_system_and_the_box(self):
        self.open_tools()
        self.choose("disk4")
        self.assertEqual(self.state()["encryption"], ["none", "none", False, ""])
        self.page.run(SET_VALUE, "format-filesystem", "APFS")
        self.assertEqual(self.state()["encryption"], ["", "none", False, ""])
        self.page.click("#format-encrypted")
        self.page.type("#format-encryption-password", "erst")
        self.assertEqual(self.state()["encryption"], ["", "", True, "erst"])
        self.page.click("#format-encrypted")
        self.assertEqual(self.state()["encryption"], ["", "none", False, ""])
        self.page.click("#format-encrypted")
        self.page.type("#format-encryption-password", "zweites")
        self.page.run(SET_VALUE, "format-filesystem", "HFS+")
        self.assertEqual(self.state()["encryption"], ["none", "none", False, ""])

        self.fake.on("format_disk", "Formatiert")
        self.page.click("#format-btn")
        self.confirm()
        self.password()
        call = self.fake.wait_call("format_disk")
        self.assertEqual(call.args, {"diskId": "disk4", "filesystem": "HFS+", "name": "USB_STICK", "scheme": "GPT",
                                     "password": PASSWORD, "encrypted": False, "encryptionPassword": None})

    def test_a_short_encryption_password_stops_before_any_dialog(self):
        self.open_tools()
        self.choose("disk4")
        self.encrypt("abc")
        lines = self.count()
        self.page.click("#format-btn")
        self.assertEqual(self.lines(lines), [["error", "Verschlüsselungspasswort muss mindestens 4 Zeichen haben"]])
        self.assertEqual(self.modals(), [False, False])
        self.assertEqual(self.fake.calls("format_disk"), [])


class Format(ToolsPage):
    def test_the_confirmation_names_drive_and_file_system(self):
        cases = [
            ("de", "disk4", "APFS", True,
             ["⚠️ WARNUNG!", 'Alle Daten auf "\u2068USB Stick\u2069" werden UNWIDERRUFLICH gelöscht!\n\n'
                            'Formatieren als APFS (verschlüsselt) fortfahren?', "Ja, formatieren", "Abbrechen"]),
            ("en", "disk4", "APFS", True,
             ["⚠️ WARNING!", 'All data on "\u2068USB Stick\u2069" will be PERMANENTLY deleted!\n\n'
                            'Continue formatting as APFS (verschlüsselt)?', "Yes, format", "Cancel"]),
            ("de", "disk5", "FAT32", False,
             ["⚠️ WARNUNG!", 'Alle Daten auf "\u2068{fs}\u2069" werden UNWIDERRUFLICH gelöscht!\n\n'
                            'Formatieren als FAT32 fortfahren?', "Ja, formatieren", "Abbrechen"]),
        ]
        for lang, disk, filesystem, encrypted, dialog in cases:
            with self.subTest(lang=lang, disk=disk):
                self.fake.reset()
                self.open_tools(lang)
                self.choose(disk)
                self.page.run(SET_VALUE, "format-filesystem", filesystem)
                if encrypted:
                    self.page.click("#format-encrypted")
                    self.page.type("#format-encryption-password", "geheim")
                lines = self.count()
                self.page.click("#format-btn")
                self.assertEqual(self.confirm(answer=False), dialog)
                self.assertEqual(self.lines(lines)[-1],
                                 ["warning", "Formatierung abgebrochen" if lang == "de" else "Formatting cancelled"])
                self.assertEqual(self.modals(), [False, False])

    def test_a_successful_format(self):
        self.open_tools()
        self.choose("disk4")
        self.page.run(SET_VALUE, "format-filesystem", "NTFS")
        self.page.run(SET_VALUE, "format-scheme", "MBR")
        self.page.eval("document.getElementById('format-name').value = ''")
        self.page.run("document.getElementById('tools-progress-fill').style.width = '70%';"
                      " document.getElementById('tools-progress-text').textContent = '70%';")
        self.fake.hold("format_disk")
        lines = self.count()
        self.page.click("#format-btn")
        self.confirm()
        self.assertEqual(self.password(), "Administrator-Rechte für Formatierung benötigt")
        call = self.fake.wait_call("format_disk")
        self.assertEqual(call.args, {"diskId": "disk4", "filesystem": "NTFS", "name": "USB_STICK", "scheme": "MBR",
                                     "password": PASSWORD, "encrypted": False, "encryptionPassword": None})
        running = self.state()
        self.assertEqual((running["buttons"], running["bar"], running["phase"]),
                         ([False] * 4, ["0%", "0%"], ["Formatiere...", "phase-text"]))
        self.assertEqual(self.lines(lines), [["info", "Starte Formatierung als NTFS..."]])

        for status, text in (("format:prepare:NTFS", "Bereite Datenträger für NTFS vor (temporärer FAT32-Schritt)..."),
                             ("format:final:NTFS", "Formatiere Datenträger als NTFS...")):
            self.fake.emit("progress", {"percent": 40, "status": status, "operation": "tools", "operation_id": 0})
            self.wait_phase(text)

        lists = len(self.fake.calls("list_disks"))
        call.resolve("Disk formatted as NTFS")
        self.wait_phase("✓ Formatierung abgeschlossen!")
        self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == lists + 1)
        self.page.wait_for("document.getElementById('tools-log').lastElementChild.textContent.includes('gefunden')")
        done = self.state()
        self.assertEqual((done["buttons"], done["bar"], done["phase"], done["chosen"]),
                         ([False] * 4, ["100%", "100%"], ["✓ Formatierung abgeschlossen!", "phase-text success"], ""))
        self.assertEqual(self.lines(lines)[1:], [["success", "Disk formatted as NTFS"],
                                                 ["info", "2 externe(r) USB-Stick(s) gefunden"]])
        # the notification follows its permission check, behind the list's reload
        self.fake.wait_until(lambda: self.fake.notifications.sent, what="the notification")
        self.assertEqual(self.fake.notifications.sent,
                         [{"title": "Formatierung abgeschlossen", "body": "USB-Stick wurde erfolgreich formatiert!"}])
        self.page.barrier()
        self.assertEqual(self.fake.dock.states[-1], {"status": "none"})
        self.assertEqual(done["hints"], DEFAULT_HINTS_DE)

    def test_a_successful_encrypted_format_empties_the_field(self):
        self.open_tools()
        self.choose("disk4")
        self.encrypt("geheim1")
        self.page.type("#format-name", "DATEN")
        self.fake.on("format_disk", "ok")
        self.page.click("#format-btn")
        self.confirm()
        self.password()
        self.wait_phase("✓ Formatierung abgeschlossen!")
        call = self.fake.wait_call("format_disk")
        self.assertEqual((call.args["filesystem"], call.args["name"], call.args["encrypted"],
                          call.args["encryptionPassword"]), ("APFS", "DATEN", True, "geheim1"))
        self.assertEqual(self.state()["encryption"][3], "")

    def test_a_failed_format_keeps_the_drive_and_the_encryption_password(self):
        self.open_tools()
        self.choose("disk4")
        self.encrypt("geheim1")
        self.fake.on("format_disk", error="Verschlüsselung nicht möglich")
        lines = self.count()
        self.page.click("#format-btn")
        self.confirm()
        self.password()
        self.wait_phase("Fehler!")
        failed = self.state()
        self.assertEqual((failed["buttons"], failed["phase"], failed["encryption"], failed["chosen"]),
                         ([True] * 4, ["Fehler!", "phase-text error"], ["", "", True, "geheim1"], "disk4"))
        self.assertEqual(self.lines(lines), [["info", "Starte Formatierung als APFS (verschlüsselt)..."],
                                             ["error", "Fehler: Verschlüsselung nicht möglich"]])
        self.page.barrier()
        self.assertEqual(self.fake.dock.states[-1], {"status": "none"})


class Repair(ToolsPage):
    def test_repair_outcomes(self):
        cases = [
            ("Repair completed:\ndisk4s1: OK", None, "✓ Keine Fehler gefunden - Datenträger ist OK!", "phase-text success"),
            ("Repair completed", None, "✓ Reparatur abgeschlossen!", "phase-text success"),
            (None, "Repair failed:\n✗ disk4s1: exit 1", "Reparatur-Fehler", "phase-text error"),
        ]
        self.open_tools()
        for result, error, phase, style in cases:
            with self.subTest(result=result, error=error):
                self.choose("disk4")
                self.fake.emit("progress", {"percent": 37, "status": "x", "operation": "tools", "operation_id": 0})
                self.page.wait_for("document.getElementById('tools-progress-text').textContent === '37%'")
                self.fake.hold("repair_disk")
                lines = self.count()
                calls = len(self.fake.calls("repair_disk"))
                self.page.click("#repair-btn")
                self.assertEqual(self.password(), "Administrator-Rechte für Reparatur benötigt")
                call = self.fake.wait_call("repair_disk", calls)
                self.assertEqual(call.args, {"diskId": "disk4", "password": PASSWORD})
                running = self.state()
                self.assertEqual((running["buttons"], running["bar"], running["phase"]),
                                 ([False] * 4, ["37%", "37%"], ["Repariere Dateisystem...", "phase-text"]))
                if error is None:
                    call.resolve(result)
                else:
                    call.reject(error)
                self.wait_phase(phase)
                if error is None:
                    self.wait_reloaded()
                done = self.state()
                self.assertEqual(done["phase"], [phase, style])
                self.assertEqual(self.lines(lines)[:2],
                                 [["info", "Starte Datenträger-Reparatur..."],
                                  ["success", result] if error is None else ["error", "Reparatur-Fehler: " + error]])
                self.assertEqual(done["bar"], ["100%", "100%"] if error is None else ["37%", "37%"])
                self.assertEqual(done["buttons"], [error is not None] * 4)


class SecureErase(ToolsPage):
    def erase(self, level, answer=True):
        self.page.click(f'input[name="erase-level"][value="{level}"]')
        self.page.click("#secure-erase-btn")
        dialog = self.confirm()
        self.assertEqual(self.password(), "Administrator-Rechte für sicheres Löschen benötigt")
        return dialog

    def test_each_level_is_sent_as_its_number(self):
        names = {"0": "Schnell (1x Nullen)", "1": "Zufallsdaten", "4": "DoE 3-Pass", "3": "Gutmann 35x"}
        self.open_tools()
        for level, method in names.items():
            with self.subTest(level=level):
                self.choose("disk4")
                self.fake.hold("secure_erase")
                calls = len(self.fake.calls("secure_erase"))
                sent = len(self.fake.notifications.sent)
                lines = self.count()
                dialog = self.erase(level)
                self.assertEqual(dialog, ["⚠️ UNWIDERRUFLICH!",
                                          f'Alle Daten auf "\u2068USB Stick\u2069" werden sicher und UNWIDERRUFLICH gelöscht!\n\n'
                                          f'Methode: {method}\n\nDieser Vorgang kann nicht rückgängig gemacht werden!',
                                          "Ja, sicher löschen", "Abbrechen"])
                call = self.fake.wait_call("secure_erase", calls)
                self.assertEqual(call.args, {"diskId": "disk4", "level": int(level), "password": PASSWORD})
                self.assertIs(type(call.args["level"]), int)
                running = self.state()
                self.assertEqual((running["buttons"], running["cancel"], running["bar"], running["phase"]),
                                 ([False] * 4, [True, True], ["0%", "0%"], ["Lösche sicher...", "phase-text"]))
                self.assertEqual(self.lines(lines), [
                    ["info", f"Starte sicheres Löschen ({method})..."],
                    ["warning", "⚠️ Dies kann je nach Methode mehrere Minuten bis Stunden dauern!"]])
                call.resolve(f"USB securely erased ({level})")
                self.wait_phase("✓ Sicheres Löschen abgeschlossen!")
                self.wait_reloaded()
                done = self.state()
                self.assertEqual((done["cancel"], done["bar"], done["phase"][1], done["buttons"]),
                                 ([False, False], ["100%", "100%"], "phase-text success", [False] * 4))
                self.assertEqual(self.lines(lines)[2], ["success", f"USB securely erased ({level})"])
                self.fake.wait_until(lambda: len(self.fake.notifications.sent) > sent, what="the notification")
                self.assertEqual(self.fake.notifications.sent[sent:],
                                 [{"title": "Sicheres Löschen abgeschlossen", "body": "USB-Stick wurde sicher gelöscht!"}])

    def test_cancel_and_failure(self):
        cases = [
            (True, "Secure erase cancelled", ["warning", "Sicheres Löschen abgebrochen"], ["Abgebrochen", "phase-text warning"]),
            (False, "Vorgang abgebrochen; Schreibprozess beendet. dd: killed", ["warning", "Sicheres Löschen abgebrochen"],
             ["Abgebrochen", "phase-text warning"]),
            (False, "Aushängen fehlgeschlagen: busy", ["error", "Fehler: Aushängen fehlgeschlagen: busy"],
             ["Fehler!", "phase-text error"]),
        ]
        self.open_tools()
        self.fake.on("cancel_tools", None)
        for press_cancel, error, line, phase in cases:
            with self.subTest(error=error):
                self.choose("disk4")
                self.fake.hold("secure_erase")
                calls = len(self.fake.calls("secure_erase"))
                cancels = len(self.fake.calls("cancel_tools"))
                self.erase("4")
                call = self.fake.wait_call("secure_erase", calls)
                self.fake.emit("progress", {"percent": 50, "status": "Pass 1/3: Random", "operation": "tools",
                                            "operation_id": 0})
                self.wait_phase("Pass 1/3: Random")
                lines = self.count()
                if press_cancel:
                    self.page.click("#cancel-erase-btn")
                    self.fake.wait_call("cancel_tools")
                    self.assertEqual(self.lines(lines), [["warning", "Abgebrochen..."]])
                    self.assertEqual(self.state()["cancel"], [True, False])
                call.reject(error)
                self.wait_phase(phase[0])
                done = self.state()
                self.assertEqual(self.lines(lines)[-1], line)
                self.assertEqual((done["phase"], done["cancel"], done["buttons"], done["chosen"]),
                                 (phase, [False, False], [True] * 4, "disk4"))
                self.assertEqual(done["bar"], ["0%", "0%"] if line[0] == "warning" else ["50%", "50%"])
                self.assertEqual(len(self.fake.calls("cancel_tools")) - cancels, 1 if press_cancel else 0)

    def test_a_failing_cancel_is_logged(self):
        self.open_tools()
        self.fake.on("cancel_tools", error="kein Kontakt")
        self.choose("disk4")
        self.fake.hold("secure_erase")
        self.erase("0")
        call = self.fake.wait_call("secure_erase")
        lines = self.count()
        self.page.click("#cancel-erase-btn")
        self.page.wait_for("document.getElementById('tools-log').children.length === args[0]", lines + 2)
        self.assertEqual(self.lines(lines), [["warning", "Abgebrochen..."], ["error", "Fehler: kein Kontakt"]])
        call.resolve("ok")
        self.wait_phase("✓ Sicheres Löschen abgeschlossen!")


class Declined(ToolsPage):
    def test_declined_dialogs_start_nothing(self):
        # button, confirmation answer (None: none is asked), password (None: cancelled), log line
        cases = [
            ("#format-btn", False, None, "Formatierung abgebrochen"),
            ("#format-btn", True, None, "Formatierung abgebrochen"),
            ("#repair-btn", None, None, "Reparatur abgebrochen"),
            ("#secure-erase-btn", False, None, "Sicheres Löschen abgebrochen"),
            ("#secure-erase-btn", True, None, "Sicheres Löschen abgebrochen"),
            ("#bootcheck-btn", None, None, "Boot-Analyse abgebrochen"),
            ("#bootcheck-btn", None, "", "Boot-Analyse abgebrochen"),  # an empty password
        ]
        self.open_tools()
        self.choose("disk4")
        for button, confirmation, password, line in cases:
            with self.subTest(button=button, confirmation=confirmation, password=password):
                lines = self.count()
                click_landing(self.page, button)
                if confirmation is not None:
                    self.confirm(confirmation)
                if confirmation is not False:
                    self.password(password)
                self.page.wait_for("document.getElementById('tools-log').children.length > args[0]", lines)
                self.assertEqual(self.lines(lines), [["warning", line]])
                self.assertEqual(self.modals(), [False, False])
                self.assertEqual(self.state()["buttons"], [True] * 4)
        # Unscripted, any command would have failed the test.

    def test_a_reload_during_the_dialogs_drops_the_action(self):
        self.open_tools()
        self.choose("disk4")
        lines = self.count()
        self.page.click("#secure-erase-btn")
        wait_dialog(self.page, "confirm-modal")
        self.page.eval("document.getElementById('refresh-tools-disks').click()")
        self.page.wait_for("document.getElementById('tools-log').children.length > args[0]", lines)
        self.confirm()
        self.page.wait_for("document.getElementById('tools-log').children.length > args[0]", lines + 1)
        self.assertEqual(self.lines(lines), [["info", "2 externe(r) USB-Stick(s) gefunden"],
                                             ["warning", "Sicheres Löschen abgebrochen"]])
        self.assertEqual(self.modals(), [False, False])


class Busy(ToolsPage):
    def test_a_drive_chosen_during_a_format_enables_the_buttons_and_the_refusal_is_shown(self):
        self.open_tools()
        self.choose("disk4")
        self.fake.hold("format_disk")
        self.page.click("#format-btn")
        self.confirm()
        self.password()
        format_call = self.fake.wait_call("format_disk")
        self.assertEqual(self.state()["buttons"], [False] * 4)
        self.choose("disk5")
        self.assertEqual(self.state()["buttons"], [True] * 4)
        busy = "Ein Vorgang läuft bereits (format_disk). Bitte dessen Abschluss abwarten."
        self.fake.on("repair_disk", error=busy)
        lines = self.count()
        self.page.click("#repair-btn")
        self.password()
        self.wait_phase("Reparatur-Fehler")
        self.assertEqual(self.lines(lines)[-1], ["error", "Reparatur-Fehler: " + busy])
        self.assertEqual(self.fake.calls("repair_disk")[0].args["diskId"], "disk5")
        format_call.resolve("ok")
        self.wait_phase("✓ Formatierung abgeschlossen!")
        self.assertEqual(self.state()["buttons"], [False] * 4)


# ---------------------------------------------------------------- estimates

class Estimates(ToolsPage):
    def test_estimates_by_size_and_language(self):
        german = [
            ("62.3 GB", one_pass("ca. 35 Min – 1 Std 46 Min", "ca. 1 Std 46 Min – 5 Std 19 Min")),
            ("Unknown Size", DEFAULT_HINTS_DE),
            ("31.0 GB", one_pass("ca. 18 Min – 53 Min", "ca. 53 Min – 2 Std 39 Min")),
            (None, DEFAULT_HINTS_DE),
            ("1,5 TB", one_pass("ca. 14 Std 34 Min – 43 Std 41 Min", "ca. 43 Std 41 Min – 131 Std 4 Min")),
            ("0.5 GB", one_pass("ca. 0 Min – 1 Min", "ca. 1 Min – 3 Min")),
            ("750 mb", one_pass("ca. 0 Min – 1 Min", "ca. 1 Min – 4 Min")),
            ("20 TB", one_pass("ca. 194 Std 11 Min – 582 Std 33 Min", "ca. 582 Std 33 Min – 1.747 Std 38 Min")),
            # 119.6 minutes are two hours, never "1 Std 60 Min".
            ("210.23 GB", one_pass("ca. 2 Std – 5 Std 59 Min", "ca. 5 Std 59 Min – 17 Std 56 Min")),
            ("0 GB", DEFAULT_HINTS_DE),
            ("Kapazität: 8 GB frei", one_pass("ca. 5 Min – 14 Min", "ca. 14 Min – 41 Min")),
        ]
        english = [
            ("62.3 GB", one_pass("~ 35 min – 1 h 46 min", "~ 1 h 46 min – 5 h 19 min", "⚠️ Not for Flash!")),
            ("20 TB", one_pass("~ 194 h 11 min – 582 h 33 min", "~ 582 h 33 min – 1,747 h 38 min",
                               "⚠️ Not for Flash!")),
            ("", DEFAULT_HINTS_EN),
        ]
        self.open_tools()
        hints = "Array.from(document.querySelectorAll('.erase-time')).map((e) => e.textContent)"
        for lang, cases in (("de", german), ("en", english)):
            if lang == "en":
                self.page.eval_async("await window.i18n.setLanguage('en');")
            for size, expected in cases:
                with self.subTest(lang=lang, size=size):
                    self.page.run("window.tools.updateEraseTimeEstimates(args[0]);", size)
                    self.assertEqual(self.page.eval(hints), expected)

    def test_the_chosen_drive_language_switch_and_reload(self):
        self.open_tools()
        self.choose("disk4")
        self.assertEqual(self.state()["hints"], one_pass("ca. 35 Min – 1 Std 46 Min", "ca. 1 Std 46 Min – 5 Std 19 Min"))
        self.fake.emit("menu-action", "lang_en")
        self.page.wait_for("document.querySelector('.erase-time').textContent === args[0]", "~ 35 min – 1 h 46 min")
        self.assertEqual(self.state()["hints"],
                         one_pass("~ 35 min – 1 h 46 min", "~ 1 h 46 min – 5 h 19 min", "⚠️ Not for Flash!"))
        self.page.click("#refresh-tools-disks")
        self.page.wait_for("document.getElementById('tools-disk-select').options.length === 3")
        self.assertEqual(self.state()["hints"], DEFAULT_HINTS_EN)
        self.fake.emit("menu-action", "lang_de")
        self.page.wait_for("document.querySelector('.erase-time').textContent === args[0]", DEFAULT_HINTS_DE[0])
        self.assertEqual(self.state()["hints"], DEFAULT_HINTS_DE)
        self.choose("disk5")
        self.choose("")
        self.assertEqual(self.state()["hints"], DEFAULT_HINTS_DE)
        self.assertEqual(self.state()["buttons"], [False] * 4)
        self.assertFalse(self.page.eval("document.getElementById('tools-disk-info').classList.contains('visible')"))
        self.assertEqual(self.page.console("error"), [])


# ---------------------------------------------------------------- boot check

class BootCheck(ToolsPage):
    def test_boot_check_results(self):
        flags = {"has_bootable_flag": False, "has_efi": True, "has_el_torito": False, "has_gpt": False,
                 "has_mbr": True, "is_iso": False}
        four = ["MBR-Signatur: ✓", "GPT: ✗", "EFI-Partition: ✓", "Boot-Flag: ✗"]
        cases = [
            (dict(flags, boot_type="<b>x</b>", bootable=True), None,
             [["bootcheck-status bootable", "✓ Bootfähig"], ["bootcheck-type", "<b>x</b>"], ["bootcheck-info", four]],
             ["success", "Boot-Analyse: <b>x</b>"]),
            (dict(flags, boot_type="ISO (nicht bootfähig)", bootable=False, is_iso=True), None,
             [["bootcheck-status not-bootable", "✗ Nicht bootfähig"], ["bootcheck-type", "ISO (nicht bootfähig)"],
              ["bootcheck-info", four + ["ISO 9660: ✓", "El Torito Boot: ✗"]]],
             ["warning", "Boot-Analyse: ISO (nicht bootfähig)"]),
            (None, "Bootcheck failed: <i>kaputt</i>", [["bootcheck-error", "Fehler: Bootcheck failed: <i>kaputt</i>"]],
             ["error", "Fehler bei Boot-Analyse: Bootcheck failed: <i>kaputt</i>"]),
        ]
        self.open_tools()
        self.choose("disk4")
        for result, error, lines_in_box, line in cases:
            with self.subTest(result=result, error=error):
                self.fake.hold("check_bootable")
                calls = len(self.fake.calls("check_bootable"))
                lines = self.count()
                self.page.click("#bootcheck-btn")
                self.assertEqual(self.password(), "Administrator-Rechte für Boot-Analyse benötigt")
                call = self.fake.wait_call("check_bootable", calls)
                self.assertEqual(call.args, {"diskId": "disk4", "password": PASSWORD})
                self.assertEqual(self.lines(lines), [["info", "Starte Boot-Analyse... \u2068USB Stick\u2069..."]])
                self.assertFalse(self.page.eval(BOOT_BOX)["shown"])
                self.assertEqual(self.state()["buttons"], [True] * 4)
                if error is None:
                    call.resolve(result)
                else:
                    call.reject(error)
                self.page.wait_for("document.getElementById('tools-log').children.length > args[0]", lines + 1)
                box = self.page.eval(BOOT_BOX)
                self.assertTrue(box["shown"])
                self.assertEqual(box["injected"], 0)
                if error is None:
                    self.assertEqual((box["blocks"], box["lines"]), (["bootcheck-details"], lines_in_box))
                else:
                    self.assertEqual([[box["blocks"][0], box["error"]]], lines_in_box)
                self.assertEqual(self.lines(lines)[1], line)
        self.assertEqual(self.page.console("error"), [])


# ---------------------------------------------------------------- the look

class LookLight(ToolsPage):
    THEME = "light"

    def test_screens(self):
        self.fake.on("list_disks", DRIVES)
        self.fake.on("get_disk_info", lambda args: "   Device Identifier:         disk4\n"
                                                   "   Device / Media Name:       USB Stick\n"
                                                   "   Disk Size:                 62.3 GB (62264442880 Bytes)")
        boot(self.page, self.fake, storage={"theme": self.THEME})
        self.page.eval(STILL)
        self.page.click(TOOLS_TAB)
        self.page.wait_for("document.getElementById('tools-disk-select').options.length === 3")
        self.choose("disk4")
        self.page.eval("document.querySelector('.erase-options').scrollIntoView({block: 'center'})")
        self.page.screenshot("estimates")

        self.fake.on("check_bootable", {"boot_type": "Legacy (MBR)", "bootable": True, "has_bootable_flag": True,
                                        "has_efi": False, "has_el_torito": False, "has_gpt": False, "has_mbr": True,
                                        "is_iso": False})
        self.page.click("#bootcheck-btn")
        self.password()
        self.page.wait_for(SHOWN, "bootcheck-result")
        self.page.eval("document.getElementById('bootcheck-result').scrollIntoView({block: 'center'})")
        self.page.screenshot("boot")

        self.fake.hold("format_disk")
        self.page.run(SET_VALUE, "format-filesystem", "ExFAT")
        self.page.click("#format-btn")
        self.confirm()
        self.password()
        call = self.fake.wait_call("format_disk")
        self.fake.emit("progress", {"percent": 40, "status": "format:final:ExFAT", "operation": "tools",
                                    "operation_id": 0})
        self.wait_phase("Formatiere Datenträger als ExFAT...")
        self.page.eval("document.getElementById('tools-phase').scrollIntoView({block: 'center'})")
        self.page.screenshot("format")
        call.resolve("ok")
        self.wait_phase("✓ Formatierung abgeschlossen!")


class LookDark(LookLight):
    DARK = True
    THEME = "dark"


# ---------------------------------------------------------------- the real backend

def tools_world():
    """The demo world and a small stick (disk8) for the erase journeys; its unmount
    takes a moment, so an erase can be cancelled before its first pass."""
    return demo_world_with("tools", [simlib.usb_stick("disk8", size="8MiB", name="KLEIN", media_name="Test Stick")],
                           faults={"diskutil": {"unmountDisk": {"delay": 1.5, "disk": "disk8"}}})


class RealBackend(ToolsPage):
    @classmethod
    def start_key(cls):
        return (cls.__module__, "sim")

    @classmethod
    def start_app(cls):
        return SimApp(f"{cls.__module__}-sim", world=tools_world())

    def open_real(self):
        self.page.start(storage={"language": "de"})
        self.page.wait_for("document.getElementById('burn-disk-select').options.length > 1")
        self.page.click(TOOLS_TAB)
        self.page.wait_for("document.getElementById('tools-disk-select').options.length > 1")
        self.page.wait_for("document.getElementById('tools-log').children.length >= 3")

    def choose_real(self, disk_id):
        self.choose(disk_id)
        self.page.wait_for("!document.getElementById('format-btn').disabled")

    def wait_phase(self, text):
        self.page.wait_for("document.getElementById('tools-phase').textContent === args[0]", text,
                           what=f"the phase line {text!r}")

    def test_format_repair_and_boot_check_of_the_stick(self):
        self.open_real()
        self.assertEqual(self.page.eval(DRIVER_OPTIONS), [["NTFS (Paragon)", False], ["ext2 (Paragon)", False],
                                                          ["ext3 (Paragon)", False], ["ext4 (Paragon)", False]])
        self.choose_real("disk4")
        self.page.run(SET_VALUE, "format-filesystem", "FAT32")
        self.page.run(SET_VALUE, "format-scheme", "MBR")
        self.page.type("#format-name", "TEST")
        self.page.click("#format-btn")
        self.confirm()
        self.password(simlib.DEMO_PASSWORD)
        self.wait_phase("✓ Formatierung abgeschlossen!")
        self.wait_reloaded()
        self.choose_real("disk4")
        self.assertIn("disk4", self.page.eval("document.getElementById('tools-disk-info').textContent"))
        # A whole disk's information names no volume; the volume query does.
        self.assertEqual(self.page.invoke("get_volume_info", {"diskId": "disk4"})["name"], "TEST")

        self.page.click("#repair-btn")
        self.password(simlib.DEMO_PASSWORD)
        self.wait_phase("✓ Keine Fehler gefunden - Datenträger ist OK!")
        self.wait_reloaded()
        self.choose_real("disk4")
        self.page.click("#bootcheck-btn")
        self.password(simlib.DEMO_PASSWORD)
        self.page.wait_for(SHOWN, "bootcheck-result")
        box = self.page.eval(BOOT_BOX)
        self.assertEqual(box["blocks"], ["bootcheck-details"])
        self.assertEqual(box["lines"][2], ["bootcheck-info", ["MBR-Signatur: ✓", "GPT: ✗", "EFI-Partition: ✗",
                                                              "Boot-Flag: ✗"]])
        errors = [line for line in logged(self.page, "tools-log") if line[0] == "error"]
        self.assertEqual(errors, [])

    def test_quick_erase_and_a_cancelled_doe_erase_of_a_small_drive(self):
        self.open_real()
        self.choose_real("disk8")
        self.page.click('input[name="erase-level"][value="0"]')
        self.page.click("#secure-erase-btn")
        self.confirm()
        self.password(simlib.DEMO_PASSWORD)
        self.wait_phase("✓ Sicheres Löschen abgeschlossen!")
        self.wait_reloaded()
        self.choose_real("disk8")
        self.page.click('input[name="erase-level"][value="4"]')
        self.page.click("#secure-erase-btn")
        self.confirm()
        self.password(simlib.DEMO_PASSWORD)
        # Registered and announced: a cancel now reaches this erase.
        self.wait_phase("Preparing secure erase (DoE 3-Pass)...")
        self.page.click("#cancel-erase-btn")
        self.wait_phase("Abgebrochen")
        self.assertEqual(logged(self.page, "tools-log")[-1], ["warning", "Sicheres Löschen abgebrochen"])
        self.assertEqual(self.state()["cancel"], [False, False])


if __name__ == "__main__":
    unittest.main()
