"""The write tab and the image-write result module: choosing the image and the
drive, the checks, the English confirmation and the German password prompt, the
running write, its outcome; against the fake backend, the real backend in the demo
world, and once with the application's real services."""
import json
import lzma
import os
import time
import unittest
from pathlib import Path

from pagetest import WAIT, PageTestCase, SimApp, page_case, simlib
from page_services import boot, click_landing, log, logged, wait_dialog
from test_window import read_lines, start_notification_server

TABLES = {lang: json.loads((Path(__file__).resolve().parents[2] / "src" / "i18n" / f"{lang}.json")
                           .read_text(encoding="utf-8")) for lang in ("de", "en")}


def text(lang, key):
    group, name = key.split(".")
    return TABLES[lang][group][name]


STICK = {"id": "disk4", "name": "USB Stick", "size": "67.1 MB", "bytes": 67108864}
OTHER = {"id": "disk5", "name": "Zweiter Stick", "size": "256.0 MB", "bytes": 256000000}

EJECT, MOUNT = text("de", "burn.ejectWarning"), text("de", "burn.mountWarning")
WRITTEN = "Image vollständig geschrieben (ohne Verifizierung)"
VERIFIED = "Image geschrieben und vollständig verifiziert"
INCOMPLETE = "Vollständige Schreibbestätigung fehlt"
PROMPT = ("Zum Schreiben auf den USB-Stick werden Administrator-Rechte benötigt.\n\n"
          "Bitte geben Sie Ihr macOS-Passwort ein:")
WRONG_PASSWORD = "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt."
FILTER = {"multiple": False, "filters": [{"name": "ISO/IMG/XZ Files", "extensions": ["iso", "img", "xz"]}],
          "dialog": "open"}

SHOWN = "!document.getElementById(args[0]).classList.contains('hidden')"

# What the tab shows.
TAB = """(() => {
  const $ = (id) => document.getElementById(id);
  return {
    bar: [$('burn-progress-fill').style.width, $('burn-progress-text').textContent, $('burn-eta').textContent],
    phase: [$('burn-phase').textContent, $('burn-phase').className],
    warning: [$('burn-warning').textContent, $('burn-warning').classList.contains('hidden')],
    start_disabled: $('burn-btn').disabled, cancel_disabled: $('cancel-burn-btn').disabled,
    image: $('iso-path').value, drive: $('burn-disk-select').value,
    recent: Array.from($('recent-iso-select').options).slice(1).map((o) => o.value),
    recent_choice: $('recent-iso-select').value,
  };
})()"""

IDLE_BAR = ["0%", "0%", ""]
# The drive list reloaded with its log line, after a write's outcome.
RELOADED = "document.getElementById('burn-log').lastElementChild.textContent.includes('gefunden')"
PLAIN = ["", "phase-text"]


def tab(page, *keys):
    seen = page.eval(TAB)
    return {k: seen[k] for k in keys} if keys else seen


def ready(test, lang="de", storage=None, disks=(STICK, OTHER)):
    """A page whose start-up has run to its end, with drives in the write list."""
    test.fake.on("list_disks", list(disks))
    test.fake.on("get_disk_info", lambda args: f"Gerät {args['diskId']}")
    boot(test.page, test.fake, storage, lang)


def new_lines(page, action, count=1):
    """Does the action and gives the write log's lines that it added (at least count)."""
    before = len(log(page, "burn-log"))
    action()
    page.wait_for("document.getElementById('burn-log').children.length >= args[0]", before + count)
    return logged(page, "burn-log", before)


def choose_file(test, path):
    test.fake.dialogs.next_open(path)
    return new_lines(test.page, lambda: test.page.click("#select-iso-btn"))


def choose_option(page, select, value):
    page.run("const list = document.getElementById(args[0]); list.value = args[1];"
             " list.dispatchEvent(new Event('change'));", select, value)


def choose_recent(page, path):
    return new_lines(page, lambda: choose_option(page, "recent-iso-select", path))


def choose_drive(page, disk):
    """disk: a DiskInfo as the fake lists it, or an option's value."""
    value = disk if isinstance(disk, str) else json.dumps(disk, separators=(",", ":"))
    return new_lines(page, lambda: choose_option(page, "burn-disk-select", value))


def start(page, password="geheim"):
    """Presses start, confirms and types the password."""
    click_landing(page, "#burn-btn")
    wait_dialog(page, "confirm-modal")
    click_landing(page, "#confirm-ok-btn")
    wait_dialog(page, "password-modal")
    page.run("document.getElementById('password-input').value = args[0];", password)
    click_landing(page, "#password-ok-btn")


def settle(page, fake):
    """Returns once the page has handled every event emitted before."""
    page.eval_async("window.settled = 0; await window.__QUELMOR__.event.listen('page-test-barrier',"
                    " () => { window.settled += 1; });")
    fake.emit("page-test-barrier")
    page.wait_for("window.settled >= 1")


def progress(percent, operation_id=1):
    return {"percent": percent, "status": f"SCHREIBEN: {percent}%", "operation": "burn", "operation_id": operation_id}


# ---------------------------------------------------------------- the result module

COMPLETION = """(async () => {
  const { burnCompletion } = await import('./burn-result.mjs');
  const out = {};
  for (const lang of ['de', 'en']) {
    const table = await (await fetch(`i18n/${lang}.json`)).json();
    const t = (key) => key.split('.').reduce((node, part) => (node ? node[part] : undefined), table) ?? key;
    out[lang] = args[0].map((record) => {
      try {
        return burnCompletion(record, t);
      } catch (error) {
        return { thrown: error instanceof Error ? error.message : String(error) };
      }
    });
  }
  return out;
})()"""


class BurnCompletion(PageTestCase):
    def test_the_outcome_of_a_record(self):
        boot(self.page, self.fake)
        mount = {"action": "mount", "detail": "Resource busy"}
        cases = [
            ({"written": True, "verified": False, "warning": None}, "burn.written", None),
            ({"written": True, "verified": True}, "burn.writtenVerified", None),
            ({"written": True, "verified": False, "warning": {"action": "eject", "detail": ""}}, "burn.written",
             ("burn.ejectWarning", "")),
            ({"written": True, "verified": True, "warning": mount}, "burn.writtenVerified",
             ("burn.mountWarning", "\nResource busy")),
            ({"verified": True, "warning": None}, None, None),
            ({"written": False, "verified": True}, None, None),
            ({"written": "true", "verified": True}, None, None),
            ({"written": True, "verified": "true"}, None, None),
            ({"written": True}, None, None),
            (None, None, None),
        ]
        seen = self.page.eval_async("return await " + COMPLETION, [c[0] for c in cases])
        for lang in ("de", "en"):
            for (record, message, warning), got in zip(cases, seen[lang]):
                with self.subTest(lang=lang, record=record):
                    if message is None:
                        self.assertEqual(got, {"thrown": text(lang, "burn.incompleteResult")})
                        continue
                    message = text(lang, message)
                    warning = text(lang, warning[0]) + warning[1] if warning else ""
                    self.assertEqual(got, {"message": message, "warning": warning,
                                           "notification": f"{message}\n{warning}" if warning else message})
        # The texts the user reads, as the German table has them.
        self.assertEqual([r.get("message", r.get("thrown")) for r in seen["de"][:5]],
                         [WRITTEN, VERIFIED, WRITTEN, VERIFIED, INCOMPLETE])
        self.assertEqual(seen["de"][3]["warning"], MOUNT + "\nResource busy")
        self.assertEqual(seen["de"][2]["warning"], EJECT)


# ---------------------------------------------------------------- the tab, fake backend

class Choosing(PageTestCase):
    def test_the_path_checks_come_before_any_dialog(self):
        extension = "Ungültige Dateiendung. Erlaubt sind .iso, .img oder .xz."
        cases = [("dialog", "a.xz", "Ungültiger ISO-Pfad."), ("recent", "/x/a.dmg", extension),
                 ("dialog", "/x/A.ISO", None), ("recent", "/x/a.xz", None)]
        for how, path, refusal in cases:
            with self.subTest(path=path):
                self.fake.reset()
                ready(self, storage={"recentIsoFiles": [path]} if how == "recent" else None)
                chosen = choose_file(self, path) if how == "dialog" else choose_recent(self.page, path)
                self.assertEqual(chosen, [["success", f"ISO ausgewählt: \u2068{path}\u2069"]])
                choose_drive(self.page, STICK)
                if refusal:
                    self.assertEqual(new_lines(self.page, lambda: self.page.click("#burn-btn")), [["error", refusal]])
                    self.assertFalse(self.page.eval(SHOWN, "confirm-modal"))
                    continue
                self.page.click("#burn-btn")
                wait_dialog(self.page, "confirm-modal")
                declined = new_lines(self.page, lambda: click_landing(self.page, "#confirm-cancel-btn"))
                self.assertEqual(declined, [["warning", "Brennen abgebrochen"]])
                self.assertEqual(self.page.eval(f"[{SHOWN}, document.getElementById('password-modal')"
                                                ".classList.contains('hidden')]", "confirm-modal"), [False, True])
                self.assertEqual(self.fake.calls("burn_iso"), [])

    def test_the_confirmation_is_english_and_the_password_prompt_german(self):
        odd = dict(STICK, name="{id} $&")
        cases = [
            ("de", STICK, 'All data on "\u2068USB Stick\u2069" (disk4) will be PERMANENTLY deleted!\n\nContinue?',
             "#password-cancel-btn", "Passwortabfrage abgebrochen"),
            ("en", odd, 'All data on "\u2068{id} $&\u2069" (disk4) will be PERMANENTLY deleted!\n\nContinue?',
             "#password-ok-btn", "Password prompt cancelled"),
        ]
        for lang, disk, message, refuse, refused in cases:
            with self.subTest(lang=lang):
                self.fake.reset()
                ready(self, lang=lang, disks=[disk])
                choose_file(self, "/x/a.iso")
                choose_drive(self.page, disk)
                self.page.click("#burn-btn")
                wait_dialog(self.page, "confirm-modal")
                self.assertEqual(self.page.eval("['confirm-title', 'confirm-message', 'confirm-ok-btn', "
                                                "'confirm-cancel-btn'].map((id) => document.getElementById(id)"
                                                ".textContent)"),
                                 ["⚠️ WARNING!", message, "Yes, delete", "Cancel"])
                click_landing(self.page, "#confirm-ok-btn")
                wait_dialog(self.page, "password-modal")
                self.assertEqual(self.page.eval("document.getElementById('password-prompt').textContent"), PROMPT)
                # Cancelled, or confirmed empty: both are a refusal.
                self.assertEqual(new_lines(self.page, lambda: click_landing(self.page, refuse)), [["warning", refused]])
                self.assertEqual(self.fake.calls("burn_iso"), [])
                self.assertEqual(tab(self.page, "phase", "start_disabled"), {"phase": PLAIN, "start_disabled": False})

    def test_the_file_dialog_and_the_recent_list(self):
        ready(self, storage={"recentIsoFiles": ["/x/alt.img"]})
        self.assertEqual(choose_recent(self.page, "/x/alt.img"), [["success", "ISO ausgewählt: \u2068/x/alt.img\u2069"]])
        self.assertEqual(tab(self.page, "image", "recent_choice"), {"image": "/x/alt.img", "recent_choice": "/x/alt.img"})

        # A cancelled dialog changes nothing; the failing one after it logs only its own line.
        self.fake.dialogs.next_open(None)
        self.page.click("#select-iso-btn")
        self.fake.dialogs.next_open(error="Kein Dateidialog")
        lines = new_lines(self.page, lambda: self.page.click("#select-iso-btn"))
        self.assertEqual(lines, [["error", "Auswahlfehler: Kein Dateidialog"]])
        self.assertEqual(tab(self.page, "image", "recent_choice"), {"image": "/x/alt.img", "recent_choice": "/x/alt.img"})

        self.assertEqual(choose_file(self, "/Users/quelmor/Downloads/debian 12.iso"),
                         [["success", "ISO ausgewählt: \u2068/Users/quelmor/Downloads/debian 12.iso\u2069"]])
        self.assertEqual(tab(self.page, "image", "recent_choice"),
                         {"image": "/Users/quelmor/Downloads/debian 12.iso", "recent_choice": ""})
        self.assertEqual(self.fake.dialogs.file_dialogs, [FILTER] * 3)
        self.assertEqual(self.page.eval("core.burnState.selectedIsoPath"), "/Users/quelmor/Downloads/debian 12.iso")


class Writing(PageTestCase):
    def test_a_write_from_start_to_success(self):
        ready(self, storage={"recentIsoFiles": ["/x/alt.img", "/x/neu.iso"]})
        self.fake.hold("burn_iso")
        choose_file(self, "/Users/quelmor/debian.iso")
        choose_drive(self.page, STICK)
        self.page.click("#eject-after-burn")
        lines = new_lines(self.page, lambda: start(self.page), count=2)
        call = self.fake.wait_call("burn_iso")
        self.assertEqual(list(call.args.items()), [("isoPath", "/Users/quelmor/debian.iso"), ("diskId", "disk4"),
                                                   ("password", "geheim"), ("verify", True), ("eject", False)])
        self.assertEqual(lines, [["info", "Starte Brennvorgang …"], ["info", "Verifizierung nach dem Brennen aktiviert"]])
        self.assertEqual(tab(self.page, "bar", "phase", "start_disabled", "cancel_disabled"),
                         {"bar": IDLE_BAR, "phase": ["Phase 1: Writing...", "phase-text writing"],
                          "start_disabled": True, "cancel_disabled": False})

        # The choices stay open while the write runs; a new one blanks the progress display.
        controls = ["select-iso-btn", "recent-iso-select", "burn-disk-select", "verify-after-burn", "eject-after-burn"]
        self.assertEqual(self.page.eval("args[0].map((id) => document.getElementById(id).disabled)", controls),
                         [False] * 5)
        self.fake.emit("operation_start", 1)
        self.fake.emit("progress", progress(40))
        self.page.wait_for("document.getElementById('burn-progress-text').textContent === '40%'")
        for choose in (lambda: choose_recent(self.page, "/x/neu.iso"), lambda: choose_drive(self.page, OTHER)):
            self.fake.emit("progress", progress(40))
            self.fake.emit("burn_phase", "verifying")
            self.page.wait_for("document.getElementById('burn-phase').textContent === 'Phase 2: Verifying...'")
            choose()
            self.assertEqual(tab(self.page, "bar", "phase"), {"bar": IDLE_BAR, "phase": PLAIN})
        self.fake.emit("progress", progress(60))
        self.page.wait_for("document.getElementById('burn-progress-text').textContent === '60%'")
        self.assertEqual(tab(self.page, "bar")["bar"][0], "60%")

        lines = new_lines(self.page, lambda: call.resolve({"written": True, "verified": True, "warning": None}), 2)
        self.assertEqual(lines, [["success", VERIFIED], ["info", "2 externe(r) USB-Stick(s) gefunden"]])
        self.assertEqual(tab(self.page), {
            "bar": ["100%", "100%", ""], "phase": [f"✓ {VERIFIED}", "phase-text success"], "warning": ["", True],
            "start_disabled": True, "cancel_disabled": True, "image": "/x/neu.iso", "drive": "",
            "recent": ["/Users/quelmor/debian.iso", "/x/alt.img", "/x/neu.iso"], "recent_choice": ""})
        self.assertEqual(self.page.eval("[core.burnState.isBurning, core.burnState.selectedBurnDisk,"
                                        " document.getElementById('burn-disk-info').classList.contains('visible')]"),
                         [False, None, False])
        self.page.barrier()
        self.assertEqual(self.fake.dock.states[-1], {"status": "none"})
        self.fake.wait_until(lambda: self.fake.notifications.sent)
        self.assertEqual(self.fake.notifications.sent, [{"title": "Brennvorgang abgeschlossen", "body": VERIFIED}])

        # Events of the write that arrive after its reply move nothing.
        docks = len(self.fake.dock.states)
        self.fake.emit("progress", progress(70))
        self.fake.emit("burn_phase", "finalizing")
        settle(self.page, self.fake)
        self.assertEqual(tab(self.page, "bar", "phase"),
                         {"bar": ["100%", "100%", ""], "phase": [f"✓ {VERIFIED}", "phase-text success"]})
        self.assertEqual(len(self.fake.dock.states), docks)

    def write(self, index, answer, disk=STICK):
        """Chooses the drive, starts, and answers the index-th write: a record, or a rejection text."""
        choose_drive(self.page, disk)
        start(self.page)
        call = self.fake.wait_call("burn_iso", index)
        expect = "document.getElementById('burn-phase').className !== 'phase-text writing'"
        if isinstance(answer, str):
            call.reject(answer)
        else:
            call.resolve(answer)
        self.page.wait_for(expect)
        return call

    def test_the_completion_warning_stays_until_the_next_choice(self):
        ready(self)
        self.fake.hold("burn_iso")
        choose_file(self, "/x/a.iso")
        busy = MOUNT + "\nResource busy"
        self.write(0, {"written": True, "verified": False, "warning": {"action": "mount", "detail": "Resource busy"}})
        self.page.wait_for(RELOADED)
        self.assertEqual(logged(self.page, "burn-log")[-3:-1], [["success", WRITTEN], ["warning", busy]])
        self.assertEqual(tab(self.page, "warning", "phase"),
                         {"warning": [busy, False], "phase": [f"✓ {WRITTEN}", "phase-text success"]})
        self.fake.wait_until(lambda: self.fake.notifications.sent)
        self.assertEqual(self.fake.notifications.sent,
                         [{"title": "Brennvorgang abgeschlossen", "body": f"{WRITTEN}\n{busy}"}])

        # A drop takes the image but leaves the box; the dialog clears it.
        self.fake.window.drop(["/x/b.iso", "/x/c.iso"])
        self.page.wait_for("document.getElementById('iso-path').value === '/x/b.iso'")
        self.assertEqual(tab(self.page, "warning", "bar", "phase"),
                         {"warning": [busy, False], "bar": IDLE_BAR, "phase": PLAIN})
        choose_file(self, "/x/c.img")
        self.assertEqual(tab(self.page, "warning")["warning"], ["", True])

        eject = {"written": True, "verified": True, "warning": {"action": "eject", "detail": ""}}
        for index, clear in ((1, lambda: choose_recent(self.page, "/x/a.iso")),
                             (2, lambda: choose_drive(self.page, OTHER))):
            self.write(index, eject)
            self.page.wait_for(SHOWN, "burn-warning")
            self.assertEqual(tab(self.page, "warning")["warning"], [EJECT, False])
            clear()
            self.assertEqual(tab(self.page, "warning")["warning"], ["", True])
        self.assertEqual(tab(self.page, "recent")["recent"], ["/x/a.iso", "/x/c.img"])

    def test_failures_reset_the_tab(self):
        ready(self)
        self.fake.hold("burn_iso")
        choose_file(self, "/x/a.img")
        cases = [
            ("Schreibfehler bei Block 12", "Fehler: Schreibfehler bei Block 12"),
            ({"written": False, "verified": True, "warning": None}, f"Fehler: Error: {INCOMPLETE}"),
            ({"verified": True, "warning": None}, f"Fehler: Error: {INCOMPLETE}"),
            ({"written": True, "verified": "true", "warning": None}, f"Fehler: Error: {INCOMPLETE}"),
            (None, f"Fehler: Error: {INCOMPLETE}"),
        ]
        for index, (answer, line) in enumerate(cases):
            with self.subTest(answer=answer):
                listings = len(self.fake.calls("list_disks"))
                before = len(log(self.page, "burn-log"))
                choose_drive(self.page, STICK)
                start(self.page)
                call = self.fake.wait_call("burn_iso", index)
                self.fake.emit("burn_phase", "error")
                self.page.wait_for("document.getElementById('burn-phase').className === 'phase-text error'")
                if isinstance(answer, str):
                    call.reject(answer)
                else:
                    call.resolve(answer)
                self.page.wait_for("document.getElementById('burn-phase').textContent === 'Brennvorgang fehlgeschlagen'")
                self.fake.wait_until(lambda: len(self.fake.calls("list_disks")) == listings + 1)
                self.page.wait_for("document.getElementById('burn-disk-select').options.length === 3")
                self.assertEqual(logged(self.page, "burn-log", before)[1:],
                                 [["info", "Starte Brennvorgang …"], ["info", "Verifizierung nach dem Brennen aktiviert"],
                                  ["error", line]])
                self.assertEqual(tab(self.page), {
                    "bar": IDLE_BAR, "phase": ["Brennvorgang fehlgeschlagen", "phase-text error"], "warning": ["", True],
                    "start_disabled": True, "cancel_disabled": True, "image": "/x/a.img", "drive": "", "recent": [],
                    "recent_choice": ""})
                self.assertEqual(self.page.eval("[core.burnState.isBurning, core.burnState.burnStartTime]"), [False, None])
                self.page.barrier()
                self.assertEqual(self.fake.dock.states[-1], {"status": "none"})
        self.assertEqual(self.fake.notifications.sent, [])

    def test_cancelling(self):
        ready(self)
        self.fake.hold("burn_iso")
        self.fake.on("cancel_burn", None)
        choose_file(self, "/x/a.img")
        # cancel_burn answers, fails; then a write that is not cancelled.
        cases = [(None, [["warning", "Abbrechen …"]], ["warning", "✗ Brennen abgebrochen"], "Cancelled"),
                 ("Keine Verbindung", [["error", "Abbruch-Fehler: Keine Verbindung"]],
                  ["warning", "✗ Brennen abgebrochen"], "Cancelled"),
                 (False, [], ["error", "Fehler: Abgebrochen"], "Brennvorgang fehlgeschlagen")]
        for index, (cancel, cancelling, outcome, phase) in enumerate(cases):
            with self.subTest(cancel=cancel):
                if cancel:
                    self.fake.on("cancel_burn", error=cancel)
                choose_drive(self.page, STICK)
                start(self.page)
                call = self.fake.wait_call("burn_iso", index)
                if cancel is not False:
                    lines = new_lines(self.page, lambda: self.page.click("#cancel-burn-btn"))
                    self.assertEqual(lines, cancelling)
                    self.assertEqual(len(self.fake.calls("cancel_burn")), index + 1)
                    self.assertEqual(self.fake.calls("cancel_burn")[-1].args, {})
                    self.assertTrue(tab(self.page, "cancel_disabled")["cancel_disabled"])
                lines = new_lines(self.page, lambda: call.reject("Abgebrochen"))
                self.assertEqual(lines, [outcome])
                self.assertEqual(tab(self.page, "phase")["phase"], [phase, "phase-text error"])


# ---------------------------------------------------------------- screenshots

class LightLook(PageTestCase):
    DARK = False

    def test_screenshots(self):
        ready(self)
        self.page.eval("document.head.append(Object.assign(document.createElement('style'), {textContent:"
                       " '*, *::before, *::after { transition: none !important; animation: none !important; }'}))")
        self.fake.hold("burn_iso")
        choose_file(self, "/Users/quelmor/Downloads/debian-12.5.0-amd64-netinst.iso")
        choose_drive(self.page, STICK)
        start(self.page)
        call = self.fake.wait_call("burn_iso")
        self.fake.emit("operation_start", 1)
        self.fake.emit("progress", progress(100))
        self.fake.emit("burn_phase", "verifying")
        settle(self.page, self.fake)
        self.page.advance(20000)
        self.fake.emit("progress", progress(40))
        self.page.wait_for("document.getElementById('burn-progress-text').textContent === '40%'")
        self.assertEqual(tab(self.page, "bar")["bar"], ["40%", "40%", "~0:30 verbleibend"])
        self.page.screenshot("write-verifying")

        call.resolve({"written": True, "verified": True, "warning": {"action": "mount", "detail": "Resource busy"}})
        self.page.wait_for(SHOWN, "burn-warning")
        self.page.screenshot("write-warning")

        choose_drive(self.page, OTHER)
        start(self.page)
        self.fake.wait_call("burn_iso", 1).reject(WRONG_PASSWORD)
        self.page.wait_for("document.getElementById('burn-phase').textContent === 'Brennvorgang fehlgeschlagen'")
        self.page.screenshot("write-failure")


class DarkLook(LightLook):
    DARK = True


# ---------------------------------------------------------------- the real backend

INTERNAL = {"disk0", "disk1", "disk3"}

# Every text the phase line shows, in order, from the moment this runs.
WATCH_PHASES = """window.phases = [];
new MutationObserver(() => {
  const text = document.getElementById('burn-phase').textContent;
  if (window.phases[window.phases.length - 1] !== text) window.phases.push(text);
}).observe(document.getElementById('burn-phase'), { childList: true, characterData: true, subtree: true });"""

DRIVE_IDS = "Array.from(document.getElementById('burn-disk-select').options).slice(1).map((o) => JSON.parse(o.value).id)"


def image_bytes():
    """4 MiB that differ from block to block, so a misplaced block fails the verification."""
    return b"".join(i.to_bytes(4, "big") * 1024 for i in range(1024))


def drive_option(page, disk_id):
    """The value of the write list's option for the drive, as the backend listed it."""
    return page.eval("Array.from(document.getElementById('burn-disk-select').options)"
                     ".find((o) => o.value && JSON.parse(o.value).id === args[0]).value", disk_id)


def put_image(app, name, data):
    path = app.shared / name
    path.write_bytes(data)
    os.chown(path, simlib.USER_UID, -1)
    return str(path)


class RealBackend(unittest.TestCase):
    """The variant inside the demo world: commands reach the real dispatcher, the
    shell's services stay scripted."""

    def journey(self, page, fake, image, disk_id, password):
        fake.dialogs.next_open(image)
        new_lines(page, lambda: page.click("#select-iso-btn"))
        page.wait_for(f"{DRIVE_IDS}.includes(args[0])", disk_id)
        self.assertFalse(INTERNAL & set(page.eval(DRIVE_IDS)))
        self.assertEqual(choose_drive(page, drive_option(page, disk_id))[-1][0], "info")
        page.run(WATCH_PHASES)
        before = len(log(page, "burn-log"))
        start(page, password)
        page.wait_for("document.getElementById('burn-phase').className.includes('success') ||"
                      " document.getElementById('burn-phase').textContent === 'Brennvorgang fehlgeschlagen'")
        return logged(page, "burn-log", before)

    def test_writing_images_in_the_demo_world(self):
        app = SimApp(f"{__name__}-demo", lang="de-DE")
        self.addCleanup(app.cleanup)
        try:
            page, fake = app.page, app.fake
            page.current_test = self.id()
            page.start(storage={"language": "de"})
            data = image_bytes()
            raw = put_image(app, "stick.img", data)
            packed = put_image(app, "stick.img.xz", lzma.compress(data, format=lzma.FORMAT_XZ))

            for image, disk_id in ((raw, "disk4"), (packed, "disk5")):
                with page_case(self, page=page, fake=fake, image=image):
                    sent = len(fake.notifications.sent)
                    lines = self.journey(page, fake, image, disk_id, simlib.DEMO_PASSWORD)
                    self.assertEqual(page.eval("window.phases"),
                                     ["Phase 1: Writing...", "Phase 2: Verifying...",
                                      "Schreibvorgang abgeschlossen – Datenträger-Abschluss läuft …", f"✓ {VERIFIED}"])
                    self.assertEqual(lines[:4], [["info", "Starte Brennvorgang …"],
                                                 ["info", "Verifizierung nach dem Brennen aktiviert"],
                                                 ["info", "Starte Verifizierung …"], ["success", VERIFIED]])
                    self.assertEqual(tab(page, "bar")["bar"], ["100%", "100%", ""])
                    fake.wait_until(lambda: len(fake.notifications.sent) > sent)
                    self.assertEqual(fake.notifications.sent[sent:],
                                     [{"title": "Brennvorgang abgeschlossen", "body": VERIFIED}])
                    assert_reloaded_after_the_eject(self, page, disk_id)

            lines = self.journey(page, fake, raw, "disk7", "nicht-das-passwort")
            self.assertEqual(lines[-1], ["error", f"Fehler: {WRONG_PASSWORD}"])
            self.assertEqual(tab(page, "phase")["phase"], ["Brennvorgang fehlgeschlagen", "phase-text error"])
            self.assertEqual((fake.unscripted, fake.errors), ([], []))
        finally:
            app.close()
        world = simlib.Result(0, "", "", app.world)
        for disk_id in ("disk4", "disk5"):
            self.assertTrue(world.disk(disk_id)["image_modified"], disk_id)
            self.assertTrue(world.disk(disk_id)["ejected"], disk_id)
        # The wrong password ran nothing as root.
        sudo = [e.get("result") for e in world.calls("sudo")]
        self.assertEqual((sudo[-1], set(sudo[:-1])), ("authentication failed", {"run"}))
        self.assertFalse(world.disk("disk0")["image_modified"])
        assert_no_password(self, app, simlib.DEMO_PASSWORD, "nicht-das-passwort")



def assert_reloaded_after_the_eject(test, page, disk_id):
    """The list reloaded after the write shows the world's drives: the ejected one has gone."""
    page.wait_for(RELOADED)
    listed = page.eval(DRIVE_IDS)
    test.assertEqual(listed, [d["id"] for d in page.invoke("list_disks")])
    test.assertNotIn(disk_id, listed)
    test.assertFalse(INTERNAL & set(listed))


def assert_no_password(test, app, *passwords):
    for name, content in app.log_texts().items():
        for password in passwords:
            test.assertNotIn(password, content, name)


def stop(process):
    process.terminate()
    process.wait()
    process.stdout.close()


class RealServices(unittest.TestCase):
    """The application itself in the demo world, nothing scripted: the main road."""

    def test_the_main_road(self):
        app = SimApp(f"{__name__}-real-services", real_services=True, lang="de-DE")
        self.addCleanup(app.cleanup)
        notifier, notifications = start_notification_server(app.desktop)
        self.addCleanup(stop, notifier)
        try:
            page = app.page
            image = put_image(app, "main-road.img", image_bytes())
            # The native file dialog cannot be driven; the recent list can.
            page.start(storage={"language": "de", "recentIsoFiles": json.dumps([image])})
            page.wait_for(f"{DRIVE_IDS}.includes('disk4')")
            self.assertFalse(INTERNAL & set(page.eval(DRIVE_IDS)))
            choose_recent(page, image)
            choose_drive(page, drive_option(page, "disk4"))
            page.click("#burn-btn")
            wait_dialog(page, "confirm-modal")
            click_landing(page, "#confirm-ok-btn")
            wait_dialog(page, "password-modal")
            page.type("#password-input", simlib.DEMO_PASSWORD)
            click_landing(page, "#password-ok-btn")
            page.wait_for("document.getElementById('burn-phase').textContent.startsWith('✓')")
            texts = [line[1] for line in logged(page, "burn-log")]
            for expected in ("Starte Brennvorgang …", "Verifizierung nach dem Brennen aktiviert",
                             "Starte Verifizierung …", VERIFIED):
                self.assertIn(expected, texts)
            self.assertEqual(tab(page, "phase", "bar", "recent"),
                             {"phase": [f"✓ {VERIFIED}", "phase-text success"], "bar": ["100%", "100%", ""],
                              "recent": [image]})
            assert_reloaded_after_the_eject(self, page, "disk4")
            deadline = time.monotonic() + WAIT
            while not read_lines(notifications) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual([json.loads(line)["summary"] for line in read_lines(notifications)],
                             ["Brennvorgang abgeschlossen"])
        finally:
            app.close()
        world = simlib.Result(0, "", "", app.world)
        self.assertTrue(world.disk("disk4")["image_modified"])
        self.assertTrue(world.disk("disk4")["ejected"])
        assert_no_password(self, app, simlib.DEMO_PASSWORD)


if __name__ == "__main__":
    unittest.main()
