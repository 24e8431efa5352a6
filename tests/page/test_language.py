"""The language module in the page: the choice of language and theme at start, the
native menu's language, the German fallback, `t`, and the translation pass over
marked elements, drive lists and the document title."""
import unittest

from pagetest import PageTestCase, ScriptedApp

# Marked elements, as the translation pass sees them, under the main page's ids.
# The five drive lists share one placeholder; the fourth names another key and the
# fifth none at all. The test puts this in place of the main page's markup.
FIXTURE = """
<h2><span data-i18n="burn.selectIso">ISO-Datei auswählen</span></h2>
<input id="iso-path" data-i18n-placeholder="burn.noFile" placeholder="Keine Datei ausgewählt">
<button id="refresh-burn-disks" data-i18n-title="burn.refresh" title="Aktualisieren">🔄</button>
<span id="missing" data-i18n="burn.noSuchKey">Deutscher Text</span>
<select id="burn-disk-select"><option value="" data-i18n="burn.selectUsbPlaceholder">-- USB-Stick wählen --</option></select>
<select id="backup-disk-select"><option value="" data-i18n="backup.selectUsbPlaceholder">-- USB-Stick wählen --</option></select>
<select id="diagnose-disk-select"><option value="" data-i18n="diagnose.selectUsbPlaceholder">-- USB-Stick wählen --</option></select>
<select id="tools-disk-select"><option value="" data-i18n="tools.selectUsb">USB-Stick auswählen</option></select>
<select id="forensic-disk-select"><option value="disk9">disk9</option><option value="">-- USB-Stick wählen --</option></select>
<select id="recent-iso-select"><option value="" data-i18n="burn.recentFiles">Zuletzt verwendet...</option></select>
<select id="f3-volume-select"><option value="" data-i18n="diagnose.f3SelectVolume">Volume auswählen</option></select>
"""
DRIVE_LISTS = ["burn-disk-select", "backup-disk-select", "diagnose-disk-select", "tools-disk-select",
               "forensic-disk-select"]

# What the page shows of the language and theme module's work (the main page or the fixture).
SEEN = """(() => {
  const empty = (id) => {
    const list = document.getElementById(id);
    const option = list && Array.from(list.options).find((o) => o.value === '');
    return option ? option.textContent : null;
  };
  const missing = document.getElementById('missing');
  return {
    heading: document.querySelector('[data-i18n="burn.selectIso"]').textContent,
    placeholder: document.getElementById('iso-path').placeholder,
    tooltip: document.getElementById('refresh-burn-disks').title,
    missing: missing && missing.textContent,
    lists: args[0].map(empty),
    recent: empty('recent-iso-select'),
    f3: empty('f3-volume-select'),
    title: document.title,
    theme: document.documentElement.getAttribute('data-theme'),
    lang: window.i18n.currentLang,
    stored: {language: localStorage.getItem('language'), theme: localStorage.getItem('theme')},
  };
})()"""

GERMAN = {"heading": "ISO-Datei auswählen", "placeholder": "Keine Datei ausgewählt", "tooltip": "Aktualisieren",
          "lists": ["-- USB-Stick wählen --"] * 5, "recent": "Zuletzt verwendet..."}
ENGLISH = {"heading": "Select ISO File", "placeholder": "No file selected", "tooltip": "Refresh",
           "lists": ["-- Select USB Drive --"] * 5, "recent": "Recently used..."}


def start_main_page(page, fake, storage=None):
    """The main page once its language module has started: init ends by setting the
    menu language, and the translation pass follows in the same task."""
    page.start(storage=storage)
    fake.wait_call("set_menu_language")
    return page.eval(SEEN, DRIVE_LISTS)


def start_on_fixture(page, fake, storage=None):
    """The main page's language module, with the fixture in place of the page's markup."""
    start_main_page(page, fake, storage)
    page.run("document.querySelector('.container').innerHTML = args[0]; document.title = 'vorher';", FIXTURE)


# language tag, dark system, stored settings, a rejected menu call,
# then the page's texts, language, theme, what is stored and the menu's language.
STARTS = [
    ("de-AT", True, {}, False, GERMAN, "de", "dark", {"language": "de", "theme": "dark"}, "de"),
    ("de-AT", True, {"theme": "light"}, False, GERMAN, "de", "light", {"language": "de", "theme": "light"}, "de"),
    ("de-DE", False, {"language": "en"}, False, ENGLISH, "en", "light", {"language": "en", "theme": "light"}, "en"),
    ("en-GB", False, {}, False, ENGLISH, "en", "light", {"language": "en", "theme": "light"}, "en"),
    ("en-GB", False, {}, True, ENGLISH, "en", "light", {"language": "en", "theme": "light"}, "en"),
    # A hand-written language without a table: German is loaded and stored.
    ("en-GB", False, {"language": "fr"}, False, GERMAN, "de", "light", {"language": "de", "theme": "light"}, "de"),
    ("fr-FR", False, {}, False, ENGLISH, "en", "light", {"language": "en", "theme": "light"}, "en"),
]


class LanguageAndThemeAtStart(unittest.TestCase):
    def test_language_tag_appearance_and_stored_settings(self):
        starts = {}
        for case in STARTS:
            starts.setdefault((case[0], case[1]), []).append(case[2:])
        for (tag, dark), cases in starts.items():
            with ScriptedApp(f"{__name__}-{tag}-{'dark' if dark else 'light'}", lang=tag, dark=dark) as app:
                for storage, reject_menu, texts, lang, theme, stored, menu in cases:
                    with self.subTest(tag=tag, dark=dark, storage=storage, reject_menu=reject_menu):
                        app.fake.reset()
                        if reject_menu:
                            app.fake.on("set_menu_language", error="Menü nicht verfügbar")
                        seen = start_main_page(app.page, app.fake, storage)
                        self.assertEqual({k: seen[k] for k in texts}, texts,
                                         f"seen {seen}; console {app.page.console()}")
                        self.assertEqual(seen["title"], "Quelmor to USB")
                        self.assertEqual((seen["lang"], seen["theme"], seen["stored"]), (lang, theme, stored))
                        self.assertEqual([c.args for c in app.fake.calls("set_menu_language")], [{"lang": menu}])
                        failures = [line["text"] for line in app.page.console("error")]
                        if storage.get("language") == "fr":
                            # The asset server answers an unknown path with the main page.
                            self.assertEqual(app.page.eval_async(
                                "return (await (await fetch('i18n/fr.json')).text()).slice(0, 15);"),
                                "<!DOCTYPE html>")
                            self.assertEqual(len(failures), 1, failures)
                            self.assertTrue(failures[0].startswith("Failed to load translations: "), failures)
                        else:
                            # A refused menu call leaves no trace, not even on the console.
                            self.assertEqual(failures, [])
                        self.assertEqual(app.fake.unscripted, [])


class LookupAndTranslationPass(PageTestCase):
    def test_t_gives_the_key_back_where_there_is_no_text(self):
        start_main_page(self.page, self.fake)
        got = self.page.eval("""(() => {
            window.i18n.translations = {burn: {title: 'Brennen', empty: '', nested: {deep: 'tief'}}};
            return args[0].map((key) => window.i18n.t(key));
        })()""", ["burn.title", "burn.missing", "burn.empty", "burn.title.length", "burn.nested.deep", "nowhere.x",
                  "burn", "burn.toString"])
        self.assertEqual(got, ["Brennen", "burn.missing", "burn.empty", "burn.title.length", "tief", "nowhere.x",
                               {"title": "Brennen", "empty": "", "nested": {"deep": "tief"}}, "burn.toString"])

    def test_set_language_translates_the_marked_elements_lists_and_title(self):
        start_on_fixture(self.page, self.fake, {"language": "de"})
        self.page.eval_async("await window.i18n.setLanguage('de');")
        german = self.page.eval(SEEN, DRIVE_LISTS)
        self.assertEqual({k: german[k] for k in GERMAN}, GERMAN)
        self.assertEqual((german["f3"], german["missing"], german["title"]),
                         ("Volume auswählen", "Deutscher Text", "Quelmor to USB"))
        self.page.eval_async("await window.i18n.setLanguage('en');")
        english = self.page.eval(SEEN, DRIVE_LISTS)
        # Every drive list shows the shared placeholder, also the one whose markup
        # names another key; the recent-files and F3 lists keep their own texts.
        self.assertEqual({k: english[k] for k in ENGLISH}, ENGLISH)
        self.assertEqual((english["f3"], english["missing"]), ("Select volume", "Deutscher Text"))
        self.assertEqual((english["title"], english["lang"], english["stored"]["language"]),
                         ("Quelmor to USB", "en", "en"))
        self.page.eval_async("await window.i18n.setLanguage('de');")
        self.assertEqual(self.page.eval(SEEN, DRIVE_LISTS)["lists"], ["-- USB-Stick wählen --"] * 5)
        self.assertEqual([c.args for c in self.fake.calls("set_menu_language")],
                         [{"lang": "de"}, {"lang": "de"}, {"lang": "en"}, {"lang": "de"}])

    def test_set_theme_sets_the_attribute_and_stores_it(self):
        start_main_page(self.page, self.fake)
        self.page.eval("window.i18n.setTheme('dark')")
        self.assertEqual(self.page.eval("[document.documentElement.dataset.theme, localStorage.getItem('theme'),"
                                        " window.i18n.currentTheme]"), ["dark", "dark", "dark"])


if __name__ == "__main__":
    unittest.main()
