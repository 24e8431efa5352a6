"""The help window: the help page as the real asset table serves it (loaded in the
main view, where the driver reaches it), the main page's request for the window
through the scripted fake, and the real window of the application with the shell's
own services, checked through X."""
import json
import os
import subprocess
import time
import unittest

from pagetest import APP_ORIGIN, SCREENSHOTS, WAIT, PageTestCase, SimApp
from test_events import deliver

HELP_PAGE = f"{APP_ORIGIN}/help.html"

HEADINGS = {
    "de": ["📀 ISO auf USB brennen", "💿 USB-Backup erstellen", "⌨️ Tastenkürzel", "🔍 Datenträger prüfen",
           "🛠️ USB Tools", "🔍 Forensik-Analyse", "❓ Fehlerbehebung", "⚖️ Lizenz"],
    "en": ["📀 Quelmor to USB", "💿 Create USB Backup", "⌨️ Keyboard Shortcuts", "🔍 Disk tests", "🛠️ USB Tools",
           "🔍 Forensic Analysis", "❓ Troubleshooting", "⚖️ License"],
}
KEYS = ["⌘O", "⌘S", "⌘R", "⌘1", "⌘2", "⌘3", "⌘4", "⌘5", "⌘B", "⌘⇧B", "⌘.", "⌘⇧D", "⌘⇧L"]
SHORTCUTS = {
    "de": ["ISO-Datei öffnen", "Speicherort wählen", "USB-Geräte aktualisieren", "Tab: ISO → USB", "Tab: USB → ISO",
           "Tab: USB Diagnose", "Tab: USB Tools", "Tab: Forensik", "ISO auf USB brennen", "USB sichern",
           "Vorgang abbrechen", "Dunkles Design", "Helles Design"],
    "en": ["Open ISO file", "Choose destination", "Refresh USB devices", "Tab: ISO → USB", "Tab: USB → ISO",
           "Tab: USB Diagnostic", "Tab: USB Tools", "Tab: Forensic", "Quelmor to USB", "Backup USB",
           "Cancel operation", "Dark Mode", "Light Mode"],
}
ERASE_LEVELS = {
    "de": [["0", "Schnell", "1×"], ["1", "Zufallsdaten", "1×"], ["3", "Gutmann", "35×"], ["4", "DoE", "3×"]],
    "en": [["0", "Quick", "1×"], ["1", "Secure", "1×"], ["3", "Gutmann", "35×"], ["4", "DoE", "3×"]],
}
VENDOR_PAGES = {
    "de": ["https://www.paragon-software.com/de/home/ntfs-mac/", "https://www.paragon-software.com/de/home/extfs-mac/"],
    "en": ["https://www.paragon-software.com/home/ntfs-mac/", "https://www.paragon-software.com/home/extfs-mac/"],
}
REPOSITORY = "https://github.com/quelmor/quelmor-to-usb"

# One block's sections in document order: the title, the feature cards, the headings.
BLOCK = """(() => {
  const block = document.getElementById(args[0]);
  const rows = (css) => Array.from(block.querySelectorAll(css + ' tbody tr'))
    .map((tr) => Array.from(tr.cells).map((td) => td.textContent.trim()));
  return {
    sections: Array.from(block.querySelectorAll('h1, .feature-card, h2')).map((e) =>
      e.tagName === 'H1' ? ['title', e.textContent] : e.tagName === 'H2' ? ['heading', e.textContent]
        : ['card', e.querySelector('h3').textContent]),
    shortcuts: rows('.shortcuts'),
    erase: rows('.erase-levels').map((cells) => [cells[0], cells[1], cells[3]]),
    links: Array.from(block.querySelectorAll('a')).map((a) => [a.getAttribute('href'), a.getAttribute('target')]),
    rights: Array.from(block.querySelectorAll('.rights')).map((p) => p.textContent),
  };
})()"""
CARDS = {"de": ["Image brennen", "Backup erstellen", "Diagnose", "Werkzeuge", "Forensik"],
         "en": ["Write images", "Create backups", "Diagnostics", "Tools", "Forensics"]}

SHOWN = """[Array.from(document.querySelectorAll('.content')).filter((c) => getComputedStyle(c).display !== 'none')
   .map((c) => c.id),
 Array.from(document.querySelectorAll('.lang-btn.active')).map((b) => b.dataset.lang)]"""
COLOURS = """(() => {
  const body = getComputedStyle(document.body);
  const h2 = document.querySelector('.content.active h2');
  return [body.backgroundColor, body.color, getComputedStyle(h2).color];
})()"""
DARK = ["rgb(30, 30, 30)", "rgb(255, 255, 255)", "rgb(0, 122, 204)"]
LIGHT = ["rgb(245, 245, 245)", "rgb(26, 26, 26)", "rgb(0, 102, 204)"]


def screenshot(page, name):
    """Once the view has painted what the page shows now (a fresh load paints late)."""
    page.eval_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    page.screenshot(name)


def open_help(page, storage=None):
    """The main page once (its settings stored), then the help page in the main view."""
    page.start(storage=storage)
    page.driver.navigate(HELP_PAGE)
    page.wait_for("document.readyState === 'complete'")


class HelpPage(PageTestCase):
    def test_the_policy_holds_a_nonce_and_only_the_pages_own_styles_apply(self):
        open_help(self.page)
        policy = self.page.eval_async("return (await fetch(location.href)).headers.get('Content-Security-Policy');")
        style_src = [d for d in policy.split("; ") if d.startswith("style-src ")][0].split()[1:]
        self.assertRegex(" ".join(style_src), r"'nonce-[0-9]+'")
        self.assertRegex(self.page.eval("document.querySelector('style').nonce"), r"^[0-9]+$")
        self.assertEqual(self.page.eval("""[document.querySelectorAll('style').length,
            document.querySelectorAll('script').length, document.querySelector('body > script:last-child').src,
            Array.from(document.querySelectorAll('*')).flatMap((e) => e.getAttributeNames())
              .filter((n) => n === 'style' || n.startsWith('on'))]"""), [1, 1, HELP_PAGE.replace("html", "js"), []])
        self.assertEqual(self.page.eval("[document.title, document.documentElement.lang]"),
                         ["Quelmor to USB - Hilfe", "de"])

        self.assertLessEqual(self.page.eval("document.body.getBoundingClientRect().width"), 800)
        self.assertEqual(self.page.eval(COLOURS), LIGHT)
        self.page.run("document.querySelector('.content.active h2').setAttribute('style', 'color: rgb(255, 0, 0)');"
                      "document.body.setAttribute('style', 'max-width: 2000px; background: rgb(255, 0, 0)');")
        self.assertEqual(self.page.eval(COLOURS), LIGHT)
        self.assertLessEqual(self.page.eval("document.body.getBoundingClientRect().width"), 800)

    def test_a_light_system_appearance_wins_over_the_main_windows_dark_theme(self):
        open_help(self.page, storage={"theme": "dark"})
        self.assertEqual(self.page.eval("localStorage.getItem('theme')"), "dark")
        self.assertEqual(self.page.eval(COLOURS), LIGHT)

    def test_the_language_switch(self):
        open_help(self.page)
        self.assertEqual(self.page.eval(SHOWN), [["content-de"], ["de"]])
        screenshot(self.page, "help-de")
        self.page.click('.lang-btn[data-lang="en"]')
        self.assertEqual(self.page.eval(SHOWN), [["content-en"], ["en"]])
        screenshot(self.page, "help-en")
        self.page.click('.lang-btn[data-lang="de"]')
        self.assertEqual(self.page.eval(SHOWN), [["content-de"], ["de"]])

    def test_both_blocks_hold_the_sections_tables_and_build_settings(self):
        open_help(self.page)
        for lang in ("de", "en"):
            with self.subTest(lang):
                block = self.page.eval(BLOCK, f"content-{lang}")
                self.assertEqual(block["sections"], [["title", "🔥 Quelmor to USB"]] +
                                 [["card", c] for c in CARDS[lang]] + [["heading", h] for h in HEADINGS[lang]])
                self.assertEqual(block["shortcuts"], [list(row) for row in zip(SHORTCUTS[lang], KEYS)])
                self.assertEqual(block["erase"], ERASE_LEVELS[lang])
                self.assertEqual(block["links"], [[url, None] for url in VENDOR_PAGES[lang]] + [[REPOSITORY, None]])
                self.assertEqual(block["rights"], ["© 2025 Quelmor"])


class HelpPageDark(PageTestCase):
    DARK = True

    def test_a_dark_system_appearance(self):
        open_help(self.page, storage={"theme": "light"})
        self.assertEqual(self.page.eval(COLOURS), DARK)
        screenshot(self.page, "help-de")
        self.page.click('.lang-btn[data-lang="en"]')
        self.assertEqual(self.page.eval(COLOURS), DARK)
        screenshot(self.page, "help-en")


class HelpMenu(PageTestCase):
    def request(self, lang):
        self.page.start(storage={"language": lang})
        self.fake.wait_call("set_menu_language")
        self.page.wait_timer(100)
        self.page.advance(100)
        self.fake.wait_call("list_disks", 2)
        deliver(self.page, self.fake, [("menu-action", "help")])
        self.fake.wait_call("plugin:webview|create_webview_window")

    def test_the_menu_asks_for_the_window_in_the_pages_language(self):
        for lang, title in (("en", "Help - Quelmor to USB"), ("de", "Hilfe - Quelmor to USB")):
            with self.subTest(lang):
                self.fake.reset()
                self.request(lang)
                self.assertEqual(self.fake.webviews.created, [{
                    "url": "help.html", "title": title, "width": 700, "height": 800, "center": True,
                    "resizable": True, "label": "help"}])
                self.page.wait_for("window.__PAGE_TEST__.console.some((l) => l.text === 'Help window created')")
                self.assertEqual(self.page.console("error"), [])

    def test_a_creation_error_goes_to_the_console(self):
        self.fake.webviews.error = "a window with label `help` already exists"
        self.request("en")
        self.page.wait_for("window.__PAGE_TEST__.console.some((l) => l.level === 'error')")
        self.assertEqual(self.page.console("error"), [
            {"level": "error", "text": "Error creating help window: a window with label `help` already exists"}])


# ---------------------------------------------------------------- the real window

def x(desktop, *args):
    return subprocess.run(["xdotool", *args], env=desktop.env(), capture_output=True, text=True, timeout=WAIT)


def windows_named(desktop, title):
    return x(desktop, "search", "--onlyvisible", "--name", f"^{title}$").stdout.split()


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {WAIT:g} s waiting for {what}")
        time.sleep(0.1)


# Saves the area as a PNG and prints what it shows: the colour of the page's left
# margin halfway down, whether dark pixels (text on a light page) are in it, and a
# digest of all its pixels.
CAPTURE = """
import hashlib
import json
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, width, height = map(int, sys.argv[2:6])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
shot.savev(sys.argv[1], "png", [], [])
data, step, stride = shot.get_pixels(), shot.get_n_channels(), shot.get_rowstride()
at = (height // 2) * stride + 10 * step
dark = any(max(data[row * stride + col * step:row * stride + col * step + 3]) < 96
           for row in range(0, height, 2) for col in range(0, width, 2))
print(json.dumps({"margin": "rgb(%d, %d, %d)" % tuple(data[at:at + 3]), "text": dark,
                  "digest": hashlib.sha256(bytes(data)).hexdigest()}))
"""


def screenshot_window(desktop, window, name):
    """A PNG of an X window (the driver sees only the main view), cut from the screen;
    returns what the capture shows (see CAPTURE)."""
    geometry = dict(line.split("=", 1) for line in x(desktop, "getwindowgeometry", "--shell", window).stdout.split())
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    path = SCREENSHOTS / name
    done = subprocess.run(["/usr/bin/python3", "-c", CAPTURE, str(path), geometry["X"], geometry["Y"],
                           geometry["WIDTH"], geometry["HEIGHT"]], env=desktop.env(), check=True, timeout=WAIT,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def screenshot_painted_window(desktop, window, name, background):
    """Captures the window until it shows its page painted: the page's background
    in its margin and text, the same in two captures in a row (no paint between)."""
    shots = []

    def painted():
        shots.append(screenshot_window(desktop, window, name))
        last = shots[-1]
        return (last["margin"] == background and last["text"] and len(shots) > 1
                and shots[-2]["digest"] == last["digest"])

    try:
        wait_until(painted, "the painted page")
    except AssertionError as e:
        raise AssertionError(f"{e}; the last capture showed {shots[-1] if shots else 'nothing'}") from None


def install_recording_browser(app):
    """Makes a recorder the simulated user's default handler of https addresses (in
    the sandbox's home, where the application looks); returns the record file."""
    record = app.shared / "opened-urls"
    recorder = app.shared / "record-url"
    recorder.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    recorder.chmod(0o755)
    home = app.sandbox_path("/Users/quelmor")
    files = {
        ".local/share/applications/quelmor-test-browser.desktop":
            "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;\n",
        ".config/mimeapps.list": "[Default Applications]\nx-scheme-handler/https=quelmor-test-browser.desktop\n",
    }
    stat = home.stat()
    for relative, text in files.items():
        path = home / relative
        for folder in reversed(path.relative_to(home).parents[:-1]):
            (home / folder).mkdir(exist_ok=True)
            os.chown(home / folder, stat.st_uid, stat.st_gid)
        path.write_text(text)
        os.chown(path, stat.st_uid, stat.st_gid)
    os.chown(recorder, stat.st_uid, stat.st_gid)
    return record


class RealHelpWindow(unittest.TestCase):
    def test_the_help_window_of_the_application(self):
        app = SimApp(f"{__name__}-real-services", real_services=True)
        try:
            page, desktop = app.page, app.desktop
            page.start(storage={"language": "en"})
            page.wait_for("document.querySelector('#burn-log').children.length > 0")
            page.run("""window.errors = [];
                const error = console.error.bind(console);
                console.error = (...args) => { window.errors.push(args.join(' ')); error(...args); };""")
            main = windows_named(desktop, "Quelmor to USB")
            self.assertEqual(len(main), 1, main)
            # Help twice, through the menu's accelerator.
            for _ in range(2):
                self.assertEqual(x(desktop, "windowfocus", "--sync", main[0], "key", "--clearmodifiers",
                                   "ctrl+question").returncode, 0)
                wait_until(lambda: windows_named(desktop, "Help - Quelmor to USB"), "the help window")
            # (The silent update check, without a network here, writes its failure there too.)
            errors = page.wait_for("window.errors.some((e) => e.startsWith('Error creating help window'))"
                                   " && window.errors.filter((e) => !e.startsWith('Update check failed:'))")
            self.assertEqual(errors, ["Error creating help window: a window with label `help` already exists"])
            help_windows = windows_named(desktop, "Help - Quelmor to USB")
            self.assertEqual(len(help_windows), 1, help_windows)
            screenshot_painted_window(desktop, help_windows[0], "test_the_help_window_of_the_application-real-light.png",
                                      LIGHT[0])

            # The help page itself, in the main view: German, whatever the main page's language.
            record = install_recording_browser(app)
            page.driver.navigate(HELP_PAGE)
            page.wait_for("document.readyState === 'complete'")
            self.assertEqual(page.eval(SHOWN), [["content-de"], ["de"]])
            page.click(f'#content-de a[href="{VENDOR_PAGES["de"][0]}"]')
            wait_until(record.exists, "the default browser")
            self.assertEqual(record.read_text(), VENDOR_PAGES["de"][0] + "\n")
            self.assertEqual(page.driver.url(), HELP_PAGE)
        finally:
            app.close()
            app.cleanup()


if __name__ == "__main__":
    unittest.main()
