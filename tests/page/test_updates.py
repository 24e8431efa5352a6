"""The main page's background duties: the update check and installation, the
dependency banner and the window geometry; against the scripted fake, and the
banner and the saved geometry against the real backend in the simulated Mac."""
import json
import subprocess
import tempfile
import unittest
from pathlib import Path

from pagetest import WAIT, PageTestCase, SimApp, simlib
from page_services import boot
from test_events import deliver

TITLE = "Quelmor to USB – Updates"
FAILED = "Die Update-Prüfung ist fehlgeschlagen: "
BUSY = "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten."
QUESTION = "Version 1.5.0 ist verfügbar (installiert: 1.4.18).\n\nJetzt herunterladen und installieren?"
INSTALLED = "Das Update wurde installiert. Die App wird jetzt neu gestartet."
RELEASE = {"version": "1.5.0", "currentVersion": "1.4.18", "body": "", "rid": 1}

CHECK = "import('./updates.mjs').then((m) => m.checkForUpdates({interactive: args[0]}))"
# Every value the document title takes from now on.
FOLLOW_TITLE = """window.titles = [];
new MutationObserver(() => window.titles.push(document.title))
  .observe(document.querySelector('title'), {childList: true, characterData: true, subtree: true});"""


def info(message):
    return {"message": message, "title": TITLE, "kind": "info", "okLabel": None, "buttons": "Ok"}


def question(message, ok="Installieren", cancel="Später"):
    return {"message": message, "title": TITLE, "kind": "info", "okLabel": ok, "cancelLabel": cancel,
            "buttons": "OkCancel"}


class UpdateCheck(PageTestCase):
    LANG = "de-DE"

    def check(self, interactive=True):
        return self.page.promise(CHECK, interactive)

    def calls(self, *names):
        """How often each named call was made."""
        return {name: len(self.fake.calls(name)) for name in names}

    def agree(self):
        self.fake.updater.offer("1.5.0")
        self.fake.dialogs.next_message(True)
        self.fake.on("reserve_update", None)
        self.fake.on("release_update", None)

    def test_the_silent_check_starts_1500_ms_after_step_4_and_shows_only_a_requested_installation_failing(self):
        def silent_check():
            boot(self.page, self.fake)
            self.page.advance(1499)
            self.assertEqual(self.fake.calls("plugin:updater|check"), [])
            self.page.advance(1)
            self.fake.wait_call("plugin:updater|check")

        with self.subTest("no network"):
            self.fake.on("plugin:updater|check", error="error sending request: dns error")
            silent_check()
            self.page.wait_for("window.__PAGE_TEST__.console.some((l) => l.text.startsWith('Update check failed:'))")
            self.assertEqual(self.fake.dialogs.messages, [])
            self.assertEqual(self.calls("reserve_update", "release_update"), {"reserve_update": 0, "release_update": 0})

        with self.subTest("agreed, the download fails"):
            self.fake.reset()
            self.agree()
            self.fake.updater.download(error="Signatur ungültig")
            silent_check()
            self.fake.wait_call("release_update")
            self.assertEqual(self.fake.dialogs.messages, [question(QUESTION), info(FAILED + "Signatur ungültig")])
            self.assertEqual(self.calls("reserve_update", "plugin:updater|download_and_install", "release_update"),
                             {"reserve_update": 1, "plugin:updater|download_and_install": 1, "release_update": 1})

    def test_the_menu_check_while_the_silent_check_waits_does_nothing(self):
        self.fake.hold("plugin:updater|check")
        boot(self.page, self.fake)
        self.page.advance(1500)
        silent = self.fake.wait_call("plugin:updater|check")
        deliver(self.page, self.fake, [("menu-action", "check_updates")])
        self.assertEqual(len(self.fake.calls("plugin:updater|check")), 1)
        silent.resolve(None)
        # The next menu check runs, and its message is the only one.
        self.fake.on("plugin:updater|check", None)
        deliver(self.page, self.fake, [("menu-action", "check_updates")])
        self.fake.wait_until(lambda: len(self.fake.dialogs.messages) == 1, what="the menu check's message")
        self.assertEqual(self.fake.dialogs.messages, [info("Diese Version ist aktuell.")])
        self.assertEqual(self.calls("reserve_update"), {"reserve_update": 0})

    def test_what_the_user_is_asked_and_told(self):
        notes = "Version 1.5.0 ist verfügbar (installiert: 1.4.18).\n\nFixes\n\nJetzt herunterladen und installieren?"
        english = "Version 1.5.0 is available (installed: 1.4.18).\n\nDownload and install now?"
        cases = [
            ("up to date", "de", None, [info("Diese Version ist aktuell.")]),
            ("no notes, declined", "de", "", [question(QUESTION)]),
            ("notes, declined", "de", "Fixes", [question(notes)]),
            ("English, declined", "en", "", [question(english, "Install", "Later")]),
        ]
        for name, lang, body, messages in cases:
            with self.subTest(name):
                self.fake.reset()
                if body is not None:
                    self.fake.updater.offer("1.5.0", body)
                    self.fake.dialogs.next_message(False)
                boot(self.page, self.fake, lang=lang)
                self.assertIsNone(self.check().result())
                self.assertEqual(self.fake.dialogs.messages, messages)
                self.assertEqual(self.calls("reserve_update", "release_update"),
                                 {"reserve_update": 0, "release_update": 0})

    def test_a_check_keeps_the_language_it_started_in(self):
        self.fake.hold("plugin:updater|check")
        self.agree()
        self.fake.updater.download(error="Verbindung abgebrochen")
        boot(self.page, self.fake)
        running = self.check()
        call = self.fake.wait_call("plugin:updater|check")
        deliver(self.page, self.fake, [("menu-action", "lang_en")])
        self.page.wait_for("window.i18n.currentLang === 'en'")
        call.resolve(RELEASE)
        running.result()
        self.assertEqual(self.fake.dialogs.messages, [question(QUESTION), info(FAILED + "Verbindung abgebrochen")])

    def test_agreeing_while_a_disk_operation_runs_downloads_nothing(self):
        self.agree()
        self.fake.on("reserve_update", error=BUSY)
        boot(self.page, self.fake)
        self.check().result()
        self.assertEqual(self.fake.dialogs.messages, [question(QUESTION), info(FAILED + BUSY)])
        self.assertEqual(self.calls("plugin:updater|download_and_install", "release_update"),
                         {"plugin:updater|download_and_install": 0, "release_update": 0})

    def test_an_installation_shows_its_progress_in_the_title_and_restarts(self):
        cases = [
            ("length known", 1000, ["Quelmor to USB – 25%", "Quelmor to USB – 50%", "Quelmor to USB – 75%",
                                    "Quelmor to USB – 100%", "Quelmor to USB"]),
            ("length unknown", None, ["Quelmor to USB"]),
        ]
        for name, length, titles in cases:
            with self.subTest(name):
                self.fake.reset()
                self.agree()
                if length is None:
                    self.fake.updater.download([250] * 4)
                else:
                    self.fake.updater.download([250] * 4, content_length=length)
                self.fake.hold("restart_application")  # a restart replaces the process and never replies
                boot(self.page, self.fake)
                self.page.run(FOLLOW_TITLE)
                running = self.check()
                restart = self.fake.wait_call("restart_application")
                self.assertEqual(self.page.eval("window.titles"), titles)
                self.assertEqual(self.page.eval("document.title"), "Quelmor to USB")
                self.assertEqual(self.fake.dialogs.messages, [question(QUESTION), info(INSTALLED)])
                self.assertEqual(self.fake.names()[-4:], ["reserve_update", "plugin:updater|download_and_install",
                                                          "plugin:dialog|message", "restart_application"])
                self.assertTrue(running.pending())
                # Had it replied, the reservation would have gone with the old process all the same.
                restart.resolve(None)
                running.result()
                self.assertEqual(self.fake.calls("release_update"), [])

    def test_a_failing_installation_or_restart_releases_the_reservation_once(self):
        cases = [
            ("signature", dict(content_length=1000, error="Signatur ungültig"), None,
             [question(QUESTION), info(FAILED + "Signatur ungültig")]),
            ("restart refused", dict(content_length=1000), "Ein Datenträgervorgang läuft noch.",
             [question(QUESTION), info(INSTALLED), info(FAILED + "Ein Datenträgervorgang läuft noch.")]),
        ]
        for name, download, restart_error, messages in cases:
            with self.subTest(name):
                self.fake.reset()
                self.agree()
                self.fake.updater.download([250], **download)
                if restart_error:
                    self.fake.on("restart_application", error=restart_error)
                boot(self.page, self.fake)
                self.page.run(FOLLOW_TITLE)
                self.check().result()
                self.assertEqual(self.page.eval("window.titles"), ["Quelmor to USB – 25%", "Quelmor to USB"]
                                 if not restart_error else ["Quelmor to USB – 25%", "Quelmor to USB", "Quelmor to USB"])
                self.assertEqual(self.fake.dialogs.messages, messages)
                self.assertEqual(len(self.fake.calls("release_update")), 1)
                self.assertEqual(self.fake.names()[-1], "release_update")

    def test_without_the_shells_dialogs_the_plain_alert_and_confirmation_carry_the_texts(self):
        boot(self.page, self.fake)
        self.fake.dialogs.next_message(error="dialog unavailable")
        running = self.check()
        self.assertEqual(self.page.wait_for_prompt(), "Diese Version ist aktuell.")
        self.page.driver.accept_alert()
        running.result()

        self.fake.updater.offer("1.5.0")
        self.fake.on("reserve_update", None)
        self.fake.on("release_update", None)
        for _ in range(2):
            self.fake.dialogs.next_message(error="dialog unavailable")
        self.fake.updater.download(error="Signatur ungültig")
        running = self.check()
        self.assertEqual(self.page.wait_for_prompt(), QUESTION)
        self.page.driver.accept_alert()
        self.assertEqual(self.page.wait_for_prompt(), FAILED + "Signatur ungültig")
        self.page.driver.accept_alert()
        running.result()
        self.assertEqual(self.calls("reserve_update", "release_update"), {"reserve_update": 1, "release_update": 1})

        self.fake.dialogs.next_message(error="dialog unavailable")
        running = self.check()
        self.assertEqual(self.page.wait_for_prompt(), QUESTION)
        self.page.driver.dismiss_alert()
        running.result()
        self.assertEqual(self.calls("reserve_update", "release_update"), {"reserve_update": 1, "release_update": 1})


# ---------------------------------------------------------------- the banner

MISSING = {"e2fsprogs": False, "homebrew": True, "install_command": "brew install smartmontools e2fsprogs",
           "missing_brew_packages": ["smartmontools", "e2fsprogs"], "paragon_extfs": True, "paragon_ntfs": True,
           "python3": True, "smartmontools": False}
BANNER = """[document.getElementById('dependencies-banner').classList.contains('hidden'),
  document.getElementById('dependencies-message').textContent,
  document.getElementById('dependencies-command').textContent,
  document.getElementById('dependencies-copy-btn').textContent]"""
DE_MESSAGE = "Einige optionale Werkzeuge fehlen. Zum Installieren diesen Befehl ausführen:"
EN_MESSAGE = "Some optional tools are missing. Run this command to install them:"


def read_clipboard(desktop):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env(), capture_output=True,
                       text=True, timeout=WAIT)
    return r.stdout if r.returncode == 0 else None


class DependencyBanner(PageTestCase):
    LANG = "de-DE"

    def test_what_the_banner_shows(self):
        command = MISSING["install_command"]
        nothing = dict(MISSING, install_command=None, missing_brew_packages=[], homebrew=False)
        cases = [
            ("German", "de", MISSING, [False, "Fehlende Pakete: smartmontools, e2fsprogs", command, "📋"]),
            ("English", "en", MISSING, [False, "Missing packages: smartmontools, e2fsprogs", command, "📋"]),
            ("no package named", "de", dict(MISSING, missing_brew_packages=[]), [False, DE_MESSAGE, command, "📋"]),
            ("nothing to install", "de", nothing, [True, DE_MESSAGE, "", "📋"]),
            ("the check fails", "de", None, [True, DE_MESSAGE, "", "📋"]),
        ]
        for name, lang, report, shown in cases:
            with self.subTest(name):
                self.fake.reset()
                if report is None:
                    self.fake.on("check_dependencies", error="smartctl lookup failed")
                else:
                    self.fake.on("check_dependencies", report)
                boot(self.page, self.fake, lang=lang)
                if not shown[0]:
                    self.page.wait_for("!document.getElementById('dependencies-banner').classList.contains('hidden')")
                self.assertEqual(self.page.eval(BANNER), shown)
                errors = [line["text"] for line in self.page.console("error")]
                self.assertEqual(errors, ["Dependency check failed: smartctl lookup failed"] if report is None else [])

    def test_a_language_switch_translates_the_message_and_keeps_the_command(self):
        self.fake.on("check_dependencies", MISSING)
        boot(self.page, self.fake)
        self.page.wait_for("!document.getElementById('dependencies-banner').classList.contains('hidden')")
        deliver(self.page, self.fake, [("menu-action", "lang_en")])
        self.page.wait_for("window.i18n.currentLang === 'en'")
        self.assertEqual(self.page.eval(BANNER), [False, EN_MESSAGE, MISSING["install_command"], "📋"])

    def test_copying_the_command(self):
        for theme in ("light", "dark"):
            self.fake.reset()
            self.fake.on("check_dependencies", MISSING)
            boot(self.page, self.fake, storage={"theme": theme})
            self.page.wait_for("!document.getElementById('dependencies-banner').classList.contains('hidden')")
            self.page.screenshot(f"banner-{theme}-theme")
        subprocess.run(["xclip", "-i", "-selection", "clipboard", "/dev/null"], env=self.app.desktop.env(), timeout=WAIT)
        self.page.click("#dependencies-copy-btn")
        self.page.wait_for("document.getElementById('dependencies-copy-btn').textContent === '✓'")
        self.assertEqual(read_clipboard(self.app.desktop), MISSING["install_command"])
        self.page.advance(1999)
        self.assertEqual(self.page.text("#dependencies-copy-btn"), "✓")
        self.page.advance(1)
        self.assertEqual(self.page.text("#dependencies-copy-btn"), "📋")

        self.page.run("navigator.clipboard.writeText = () => Promise.reject(new Error('Write permission denied.'));")
        self.page.click("#dependencies-copy-btn")
        self.page.wait_for("window.__PAGE_TEST__.console.some((l) => l.text.startsWith('Copy to clipboard failed:'))")
        self.assertEqual(self.page.text("#dependencies-copy-btn"), "📋")

    def test_a_dismissal_lasts_and_the_next_start_makes_no_check(self):
        self.fake.on("check_dependencies", MISSING)
        boot(self.page, self.fake)
        self.page.wait_for("!document.getElementById('dependencies-banner').classList.contains('hidden')")
        self.page.click("#dependencies-dismiss-btn")
        self.assertFalse(self.page.visible("#dependencies-banner"))
        stored = self.page.eval("localStorage.getItem('dependenciesBannerDismissed')")
        self.assertEqual(stored, "true")
        self.fake.reset()
        boot(self.page, self.fake, storage={"dependenciesBannerDismissed": stored})
        self.assertEqual(self.fake.calls("check_dependencies"), [])
        self.assertTrue(self.page.eval(BANNER)[0])


# ---------------------------------------------------------------- window geometry

class WindowGeometry(PageTestCase):
    def saves(self):
        return [c.args for c in self.fake.calls("save_window_state")]

    def test_changes_are_saved_in_logical_units_once_they_settle(self):
        self.fake.on("save_window_state", None)
        self.fake.window.scale_factor = 2.0
        self.fake.window.outer_position = {"x": 200, "y": 100}
        boot(self.page, self.fake)
        self.page.advance(2000)
        self.assertEqual(self.saves(), [])  # nothing at start-up

        expected = {"width": 900, "height": 900, "x": 100, "y": 50}
        deliver(self.page, self.fake, [("window://resized/main", {"width": 1800, "height": 1800})])
        self.fake.window.inner_size = {"width": 1800, "height": 1800}
        self.page.advance(499)
        self.assertEqual(self.saves(), [])
        self.page.advance(1)
        self.fake.wait_until(lambda: len(self.saves()) == 1)
        self.assertEqual(self.saves(), [expected])

        # A drag that moves and resizes: each kind saves once, 500 ms after its last event.
        self.fake.window.inner_size = {"width": 1800, "height": 1801}
        deliver(self.page, self.fake, [("window://moved/main", {"x": 200, "y": 100}),
                                       ("window://resized/main", {"width": 1800, "height": 1700}),
                                       ("advance", 300),
                                       ("window://resized/main", {"width": 1800, "height": 1801}),
                                       ("window://moved/main", {"x": 200, "y": 100})])
        self.page.advance(499)
        self.assertEqual(len(self.saves()), 1)
        self.page.advance(1)
        self.fake.wait_until(lambda: len(self.saves()) == 3)
        self.assertEqual(self.saves()[1:], [dict(expected, height=901)] * 2)

    def test_a_failing_save_reaches_only_the_console(self):
        self.fake.on("save_window_state", error="Datei konnte nicht erstellt werden: Permission denied (os error 13)")
        boot(self.page, self.fake)
        deliver(self.page, self.fake, [("window://moved/main", {"x": 10, "y": 20}), ("advance", 500)])
        self.page.wait_for("window.__PAGE_TEST__.console.some((l) => l.level === 'error')")
        self.assertEqual([line["text"] for line in self.page.console("error")],
                         ["Saving the window state failed: Datei konnte nicht erstellt werden: Permission denied "
                          "(os error 13)"])
        self.assertEqual(self.fake.dialogs.messages, [])

    def test_without_the_window_interface_nothing_is_tracked(self):
        boot(self.page, self.fake)
        self.page.eval_async("const m = await import('./window-geometry.mjs');"
                             " await m.initWindowStateTracking({core: window.__QUELMOR__.core});")
        self.assertEqual(self.page.console("warn"),
                         [{"level": "warn", "text": "Window interface unavailable: the window geometry is not saved."}])


# ---------------------------------------------------------------- the real backend

class RealBackend(PageTestCase):
    @classmethod
    def start_key(cls):
        return (cls.__module__, "without smartctl and e2fsprogs")

    @classmethod
    def start_app(cls):
        world = json.loads(Path(simlib.DEMO_WORLD).read_text())
        world["tools"] = dict(world.get("tools", {}), smartctl=[], e2label=[])
        folder = tempfile.mkdtemp(prefix="quelmor-updates-")
        unittest.addModuleCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        path = simlib.write_world(world, Path(folder) / "world.json")
        return SimApp(f"{cls.__module__}-real-backend", world=str(path), clock="manual")

    def test_the_banner_and_the_saved_geometry(self):
        self.page.start(storage={"language": "de"})
        self.page.wait_for("window.__PAGE_TEST__.clock.pending().length > 0")  # the pause of step 2
        self.page.advance(100)
        self.page.wait_for("!document.getElementById('dependencies-banner').classList.contains('hidden')")
        self.assertEqual(self.page.eval(BANNER), [False, "Fehlende Pakete: smartmontools, e2fsprogs",
                                                  "brew install smartmontools e2fsprogs", "📋"])
        # The simulated user's application owns the desktop's clipboard as well.
        self.page.click("#dependencies-copy-btn")
        self.page.wait_for("document.getElementById('dependencies-copy-btn').textContent === '✓'")
        self.assertEqual(read_clipboard(self.app.desktop), "brew install smartmontools e2fsprogs")

        self.page.wait_for("document.getElementById('burn-log').children.length >= 2")
        self.fake.window.inner_size = {"width": 1000, "height": 760}
        self.fake.window.outer_position = {"x": 120, "y": -40}
        deliver(self.page, self.fake, [("window://resized/main", self.fake.window.inner_size), ("advance", 500)])
        state = "/Users/quelmor/Library/Application Support/com.quelmor.usb/window_state.json"
        expected = '{\n  "width": 1000,\n  "height": 760,\n  "x": 120,\n  "y": -40\n}'
        def saved():
            path = self.app.sandbox_path(state)
            return path is not None and path.is_file() and path.read_text() == expected

        self.fake.wait_until(saved, what="the window-state file")
        self.assertEqual(self.page.invoke("get_window_state"), {"width": 1000, "height": 760, "x": 120, "y": -40})


if __name__ == "__main__":
    unittest.main()
