"""The main page's markup, style sheet, tabs, collapsible sections and themes.

INVENTORY is the markup contract the scripts rely on: one row per element, found by
its selector (exactly once), with the classes it must carry and its initial state.
Issues that fill in more markup (the SMART data block, the forensic report blocks)
add their rows to it."""
import json
import re
import time
import unittest
from html.parser import HTMLParser
from pathlib import Path

from pagetest import PageTestCase

SRC = Path(__file__).resolve().parents[2] / "src"
TABLES = {lang: json.loads((SRC / "i18n" / f"{lang}.json").read_text(encoding="utf-8")) for lang in ("de", "en")}
TABS = ["burn", "backup", "diagnose", "tools", "forensic"]

# selector -> expected facts. "class": classes it carries (others may follow);
# "hidden": whether it carries `hidden`; "i18n", "i18n_title", "i18n_placeholder":
# the keys it is marked with; the other keys are element properties or attributes.
INVENTORY = {
    # dialogs
    "#confirm-modal": {"class": "modal", "hidden": True},
    "#confirm-modal > .modal-backdrop": {},
    "#confirm-modal > .modal-content": {"class": "modal-content modal-warning"},
    "#confirm-modal .modal-header": {"class": "modal-header warning"},
    "#confirm-title": {"i18n": "dialogs.warning"},
    "#confirm-message": {"class": "confirm-message", "i18n": "dialogs.confirm"},
    "#confirm-cancel-btn": {"class": "btn secondary", "i18n": "dialogs.cancel"},
    "#confirm-ok-btn": {"class": "btn danger", "i18n": "dialogs.yes"},
    "#password-modal": {"class": "modal", "hidden": True},
    "#password-prompt": {"i18n": "dialogs.adminPasswordPrompt"},
    "#password-input": {"type": "password", "autocomplete": "off", "i18n_placeholder": "dialogs.enterPassword"},
    "#password-cancel-btn": {"class": "btn secondary", "i18n": "dialogs.cancel"},
    "#password-ok-btn": {"class": "btn primary", "i18n": "dialogs.ok"},
    # container, header, banner, tab bar
    ".container": {},
    "#drop-overlay": {"class": "drop-overlay", "hidden": True},
    "#drop-overlay [data-i18n]": {"i18n": "dragDrop.dropHere"},
    ".app-header .app-title": {"i18n": "app.title", "text": "Quelmor to USB"},
    ".app-header .app-subtitle": {"i18n": "app.subtitle"},
    "#dependencies-banner": {"class": "dependencies-banner", "hidden": True},
    "#dependencies-message": {"i18n": "dependencies.missingMessage"},
    "#dependencies-command": {"text": ""},
    "#dependencies-copy-btn": {"text": "📋", "title": "In Zwischenablage kopieren"},
    "#dependencies-dismiss-btn": {"text": "✕", "title": "Ausblenden"},
    ".tabs": {},
    # write panel
    "#burn-tab": {"class": "tab-content active"},
    "#iso-path": {"readOnly": True, "i18n_placeholder": "burn.noFile"},
    "#select-iso-btn": {"class": "btn secondary", "i18n": "burn.browse"},
    "#recent-iso-select": {"class": "recent-select", "disabled": True,
                           "options": [["", "burn.recentFiles"]]},
    "#burn-disk-select": {"options": [["", "burn.selectUsbPlaceholder"]]},
    "#refresh-burn-disks": {"class": "btn secondary icon-btn", "text": "🔄", "i18n_title": "burn.refresh"},
    "#burn-disk-info": {"class": "disk-info", "visible_class": False},
    "#verify-after-burn": {"type": "checkbox", "checked": True},
    "#eject-after-burn": {"type": "checkbox", "checked": True},
    "#burn-progress": {"class": "progress-bar"},
    "#burn-progress-fill": {"class": "progress-fill"},
    "#burn-progress-text": {"class": "progress-text", "text": "0%"},
    "#burn-eta": {"class": "eta-text", "text": ""},
    "#burn-phase": {"class": "phase-text", "text": ""},
    "#burn-warning": {"class": "note warning", "hidden": True, "role": "status"},
    "#burn-btn": {"class": "btn primary large", "disabled": True, "i18n": "burn.burnButton"},
    "#cancel-burn-btn": {"class": "btn danger", "disabled": True, "i18n": "burn.cancel"},
    "#burn-log": {"class": "log-output", "text": ""},
    # backup panel
    "#backup-tab": {"class": "tab-content", "active": False},
    "#backup-disk-select": {"options": [["", "backup.selectUsbPlaceholder"]]},
    "#refresh-backup-disks": {"class": "btn secondary icon-btn", "i18n_title": "burn.refresh"},
    "#backup-disk-info": {"class": "disk-info", "visible_class": False},
    "#backup-destination": {"readOnly": True, "i18n_placeholder": "backup.destinationPlaceholder"},
    "#select-destination-btn": {"class": "btn secondary", "i18n": "backup.saveAs"},
    'input[name="backup-mode"][value="raw"]': {"checked": True, "disabled": False},
    'input[name="backup-mode"][value="iso"]': {"checked": False, "disabled": False},
    '#filesystem-mode-label > input[name="backup-mode"][value="filesystem"]': {"checked": False, "disabled": True},
    "#backup-progress": {"class": "progress-bar"},
    "#backup-progress-fill": {"class": "progress-fill"},
    "#backup-progress-text": {"class": "progress-text", "text": "0%"},
    "#backup-eta": {"class": "eta-text"},
    "#backup-btn": {"class": "btn primary large", "disabled": True, "i18n": "backup.backupButton"},
    "#cancel-backup-btn": {"class": "btn danger", "disabled": True, "i18n": "backup.cancel"},
    "#backup-log": {"class": "log-output"},
    # diagnose panel
    "#diagnose-tab": {"class": "tab-content", "active": False},
    "#diagnose-disk-select": {"options": [["", "diagnose.selectUsbPlaceholder"]]},
    "#refresh-diagnose-disks": {"class": "btn secondary icon-btn", "i18n_title": "burn.refresh"},
    "#diagnose-disk-info": {"class": "disk-info", "visible_class": False},
    "#smart-section": {"class": "expanded"},
    "#smart-header .collapse-marker": {"text": "▶"},
    "#smart-header [data-i18n]": {"i18n": "diagnose.smartStatus"},
    "#smart-status-badge": {"class": "status-badge", "hidden": True},
    "#smart-content": {"hidden": False},
    "#smart-content > #smart-container": {},
    "#smart-loading": {"hidden": True},
    "#smart-loading [data-i18n]": {"i18n": "messages.loading"},
    "#smart-unavailable": {"hidden": True},
    "#smart-unavailable-msg": {"i18n": "diagnose.smartUnavailable"},
    "#smart-data": {"hidden": True},
    "#smart-data > .smart-health-row > .smart-health-label": {"i18n": "diagnose.healthStatus"},
    "#smart-health-value": {"class": "smart-health-value"},
    "#smart-device-info": {"class": "smart-group", "hidden": True},
    "#smart-device-info > .smart-group-title": {"text": "📦 Geräteinformationen"},
    "#smart-interface-info": {"class": "smart-group", "hidden": True},
    "#smart-interface-info > .smart-group-title": {"text": "🔌 Schnittstelle"},
    "#smart-capabilities-info": {"class": "smart-group", "hidden": True},
    "#smart-capabilities-info > .smart-group-title": {"text": "⚙️ Funktionen"},
    "#smart-capabilities-info > .capability-grid": {"class": "smart-grid"},
    "#smart-usage-info": {"class": "smart-group", "hidden": True},
    "#smart-usage-info > .smart-group-title": {"text": "📊 Nutzungsstatistik"},
    "#smart-temperature-info": {"class": "smart-group", "hidden": True},
    "#smart-temperature-info > .smart-group-title": {"text": "🌡️ Temperatur"},
    "#smart-health-info": {"class": "smart-group", "hidden": True},
    "#smart-health-info > .smart-group-title": {"text": "🏥 Gesundheitsdetails"},
    "#smart-selftest-info": {"class": "smart-group", "hidden": True},
    "#smart-selftest-info > .smart-group-title": {"text": "🧪 Selbsttest"},
    "#smart-attributes-section": {"hidden": True},
    "#smart-attributes-section > .smart-group-title": {"text": "📋 SMART Attribute"},
    "#smart-attributes-section .smart-attributes-table thead": {"text": "IDAttributWertWorstThreshRawFlagsStatus"},
    "#smart-attributes-body": {"text": ""},
    "#smart-source": {"class": "smart-source", "text": ""},
    "#smart-warning": {"class": "smart-warning", "hidden": True},
    'input[name="diagnose-mode"][value="surface"]': {"checked": True},
    "#speed-profile-options": {"hidden": True},
    "#speed-profile": {"options": [["quick", "diagnose.quickProfile"], ["detailed", "diagnose.detailedProfile"]]},
    "#speed-profile-note": {"i18n": "diagnose.quickCaveat"},
    "#f3-options": {"hidden": True},
    "#f3-volume-select": {"options": []},
    "#refresh-f3-volumes": {"i18n_title": "burn.refresh"},
    "#diagnose-warning": {"class": "note warning", "hidden": True},
    "#diagnose-warning [data-i18n]": {"i18n": "diagnose.dataWarning"},
    "#diagnose-progress": {"class": "progress-bar"},
    "#diagnose-progress-fill": {"class": "progress-fill"},
    "#diagnose-progress-text": {"class": "progress-text", "text": "0%"},
    "#diagnose-eta": {"class": "eta-text"},
    "#diagnose-phase": {"class": "phase-text"},
    "#diagnose-stats-section": {"expanded": False},
    "#stats-header .collapse-marker": {"text": "▶"},
    "#stats-summary-badge": {"hidden": True},
    "#stats-content": {"hidden": True},
    "#stat-checked-label": {"i18n": "diagnose.sectorsChecked"},
    "#stat-sectors-checked": {"text": "0"},
    "#stat-errors-found": {"text": "0"},
    "#stat-read-speed": {"text": "-"},
    "#stat-write-speed": {"text": "-"},
    "#diagnose-details": {"hidden": True, "aria-live": "polite"},
    "#diagnose-btn": {"class": "btn primary large", "disabled": True, "i18n": "diagnose.startTest"},
    "#cancel-diagnose-btn": {"class": "btn danger", "disabled": True, "i18n": "diagnose.cancel"},
    "#diagnose-log": {"class": "log-output"},
    # tools panel
    "#tools-tab": {"class": "tab-content", "active": False},
    "#tools-disk-select": {"options": [["", "tools.selectUsbPlaceholder"]]},
    "#refresh-tools-disks": {"class": "btn secondary icon-btn", "i18n_title": "tools.refresh"},
    "#tools-disk-info": {"class": "disk-info", "visible_class": False},
    ".format-options #format-filesystem": {"value": "FAT32", "options": [
        ["FAT32", "FAT32"], ["ExFAT", "ExFAT"], ["NTFS", "NTFS (Paragon)", "paragon-ntfs-option", True],
        ["ext2", "ext2 (Paragon)", "paragon-extfs-option", True], ["ext3", "ext3 (Paragon)", "paragon-extfs-option", True],
        ["ext4", "ext4 (Paragon)", "paragon-extfs-option", True], ["APFS", "APFS"], ["HFS+", "HFS+"]]},
    "#encryption-row #format-encrypted": {"type": "checkbox", "checked": False},
    "#encryption-password-row": {"display": "none"},
    "#format-encryption-password": {"type": "password", "placeholder": "Verschlüsselungspasswort"},
    "#format-name": {"value": "USB_STICK", "maxLength": 11},
    "#format-scheme": {"value": "GPT", "options": [["GPT", "GPT (UEFI)"], ["MBR", "MBR (Legacy)"]]},
    "#format-btn": {"class": "btn primary", "disabled": True},
    "#repair-btn": {"class": "btn primary", "disabled": True},
    ".erase-options": {},
    'input[name="erase-level"][value="0"]': {"checked": True},
    "#secure-erase-btn": {"class": "btn danger", "disabled": True},
    "#cancel-erase-btn": {"class": "btn secondary", "hidden": True, "disabled": True},
    "#bootcheck-btn": {"class": "btn primary", "disabled": True, "i18n": "tools.bootCheckButton"},
    "#bootcheck-result": {"hidden": True},
    "#tools-progress": {"class": "progress-bar"},
    "#tools-progress-fill": {"class": "progress-fill"},
    "#tools-progress-text": {"class": "progress-text", "text": "0%"},
    "#tools-eta": {"class": "eta-text"},
    "#tools-phase": {"class": "phase-text"},
    "#tools-log": {"class": "log-output"},
    # forensic panel; the report style sheet loads right after the main one
    'head > link[rel="stylesheet"][href^="styles.css"] + link[rel="stylesheet"][href="forensic.css"]': {},
    "#forensic-tab": {"class": "tab-content", "active": False},
    "#forensic-tab > .section:nth-child(1) > h2 > [data-i18n]": {"i18n": "forensic.selectUsb"},
    "#forensic-tab > .section:nth-child(2) > h2 > [data-i18n]": {"i18n": "forensic.title"},
    "#forensic-tab > .section:nth-child(2) > .forensic-action-row > #forensic-btn + .safe-note": {},
    "#forensic-export-section > h2 > [data-i18n]": {"i18n": "forensic.exportTitle"},
    "#copy-forensic-btn [data-i18n]": {"i18n": "forensic.saveJson"},
    "#export-html-btn [data-i18n]": {"i18n": "forensic.exportHtml"},
    "#forensic-tab > .section:last-child > h2 > [data-i18n]": {"i18n": "forensic.log"},
    "#forensic-disk-select": {"options": [["", None]]},
    "#refresh-forensic-disks": {"class": "btn secondary icon-btn", "text": "🔄", "title": "Aktualisieren",
                                "i18n_title": None},
    "#forensic-btn": {"class": "btn primary", "disabled": True},
    "#forensic-btn [data-i18n]": {"i18n": "forensic.startButton"},
    ".safe-note [data-i18n]": {"i18n": "forensic.description"},
    "#forensic-result": {"class": "forensic-result", "hidden": True},
    "#forensic-export-section": {"class": "section forensic-export-section", "hidden": True},
    "#forensic-export-section .export-buttons #copy-forensic-btn": {"class": "btn secondary"},
    "#forensic-export-section .export-buttons #export-html-btn": {"class": "btn secondary"},
    "#forensic-log": {"class": "log-output"},
}

# The order of choices on screen: (selector of the group's inputs, attribute, values).
ORDERS = [
    (".tab-btn", "data-tab", TABS),
    (".tab-content", "id", [f"{tab}-tab" for tab in TABS]),
    ('input[name="backup-mode"]', "value", ["raw", "iso", "filesystem"]),
    ('input[name="diagnose-mode"]', "value", ["surface", "sample", "f3", "full", "speed"]),
    ('input[name="erase-level"]', "value", ["0", "1", "4", "3"]),
    ("body > *", "id", ["confirm-modal", "password-modal", "", "", ""]),
]

# Facts of an element as the inventory names them.
FACTS = """(() => {
  const out = {};
  for (const selector of args[0]) {
    const byId = /^#[\\w-]+$/.test(selector);
    const found = document.querySelectorAll(byId ? `[id="${selector.slice(1)}"]` : selector);
    const e = found[0];
    if (!e) { out[selector] = {count: 0}; continue; }
    out[selector] = {
      count: found.length,
      classes: Array.from(e.classList),
      text: e.textContent.trim(),
      i18n: e.getAttribute('data-i18n'),
      i18n_title: e.getAttribute('data-i18n-title'),
      i18n_placeholder: e.getAttribute('data-i18n-placeholder'),
      title: e.getAttribute('title'),
      placeholder: e.getAttribute('placeholder'),
      role: e.getAttribute('role'),
      'aria-live': e.getAttribute('aria-live'),
      autocomplete: e.getAttribute('autocomplete'),
      type: e.getAttribute('type'),
      disabled: e.disabled, checked: e.checked, readOnly: e.readOnly, value: e.value, maxLength: e.maxLength,
      display: e.style.display,
      options: e.options ? Array.from(e.options).map((o) => [o.value, o.getAttribute('data-i18n'),
                                                             o.textContent.trim(), o.className, o.disabled]) : null,
    };
  }
  return out;
})()"""


def inventory_problems(facts):
    problems = []
    for selector, want in INVENTORY.items():
        got = facts[selector]
        if got["count"] != 1:
            problems.append(f"{selector}: found {got['count']} times")
            continue
        classes = set(got["classes"])
        for name in want.get("class", "").split():
            if name not in classes:
                problems.append(f"{selector}: lacks class {name}")
        for flag, cls in (("hidden", "hidden"), ("active", "active"), ("expanded", "expanded"),
                          ("visible_class", "visible")):
            if flag in want and (cls in classes) != want[flag]:
                problems.append(f"{selector}: {cls} should be {want[flag]}")
        for key, value in want.items():
            if key in ("class", "hidden", "active", "expanded", "visible_class"):
                continue
            if key == "options":
                problems += option_problems(selector, got["options"], value)
            elif got.get(key) != value:
                problems.append(f"{selector}: {key} is {got.get(key)!r}, not {value!r}")
    return problems


def option_problems(selector, got, want):
    """Options as [value, key] (its marking; None for none) or [value, text] and
    [value, text, class, disabled]."""
    if got is None or len(got) != len(want):
        return [f"{selector}: options {got!r}, not {want!r}"]
    problems = []
    for (value, key, text, cls, disabled), expected in zip(got, want):
        marked = len(expected) == 2 and (expected[1] is None or "." in expected[1])
        seen = [value, key] if marked else [value, text, cls, disabled][:len(expected)]
        if seen != list(expected):
            problems.append(f"{selector}: option {seen!r}, not {expected!r}")
    return problems


# ---------------------------------------------------------------- the files

class Markup(HTMLParser):
    """Scripts, event-handler attributes and translation keys of a page file."""

    def __init__(self):
        super().__init__()
        self.scripts = []
        self.handlers = []
        self.keys = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts.append((attrs.get("src"), attrs.get("type")))
        self.handlers += [f"<{tag} {name}>" for name in attrs if name.lower().startswith("on")]
        self.keys += [attrs[a] for a in ("data-i18n", "data-i18n-placeholder", "data-i18n-title") if a in attrs]


# A literal key handed to t (also i18n.t), or written into a marking by a script.
SCRIPT_KEYS = [
    re.compile(r"\bt\(\s*'([A-Za-z0-9_.]+)'"),
    re.compile(r'\bt\(\s*"([A-Za-z0-9_.]+)"'),
    re.compile(r"dataset\.i18n(?:Title|Placeholder)?\s*=\s*['\"]([A-Za-z0-9_.]+)['\"]"),
    re.compile(r"setAttribute\(\s*['\"]data-i18n(?:-title|-placeholder)?['\"]\s*,\s*['\"]([A-Za-z0-9_.]+)['\"]"),
]


def lookup(table, key):
    node = table
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node if isinstance(node, str) and node else None


def page_keys():
    """{key: [file, ...]} of every key that a page file names."""
    found = {}
    for path in sorted(SRC.rglob("*")):
        rel = path.relative_to(SRC).as_posix()
        if path.suffix == ".html":
            parser = Markup()
            parser.feed(path.read_text(encoding="utf-8"))
            keys = parser.keys
        elif path.suffix in (".js", ".mjs"):
            text = path.read_text(encoding="utf-8")
            keys = [k for pattern in SCRIPT_KEYS for k in pattern.findall(text)]
        else:
            continue
        for key in keys:
            found.setdefault(key, []).append(rel)
    return found


class PageFiles(unittest.TestCase):
    def test_every_key_a_page_file_names_is_in_both_tables(self):
        found = page_keys()
        missing = {key: files for key, files in found.items()
                   if any(lookup(TABLES[lang], key) is None for lang in TABLES)}
        self.assertEqual(missing, {})
        # The scan reaches the markup and the scripts.
        for key, file in (("burn.burnButton", "index.html"), ("app.title", "i18n.js")):
            self.assertIn(file, found.get(key, []))

    def test_the_key_scan_catches_a_missing_key(self):
        self.assertIsNone(lookup(TABLES["de"], "burn.noSuchKey"))
        self.assertIsNone(lookup(TABLES["de"], "burn.selectIso.deeper"))
        text = "t('burn.a'); i18n.t(\"logs.b\"); label.dataset.i18n = 'diagnose.c'; split('x.y'); const t2 = 1;"
        self.assertEqual([k for p in SCRIPT_KEYS for k in p.findall(text)], ["burn.a", "logs.b", "diagnose.c"])

    def test_pages_hold_no_inline_script_and_no_handler_attribute(self):
        for path in sorted(SRC.rglob("*.html")):
            with self.subTest(page=path.name):
                parser = Markup()
                parser.feed(path.read_text(encoding="utf-8"))
                self.assertEqual([s for s in parser.scripts if not s[0]], [])
                self.assertEqual(parser.handlers, [])

    def test_the_language_module_loads_before_the_main_module(self):
        parser = Markup()
        parser.feed((SRC / "index.html").read_text(encoding="utf-8"))
        self.assertEqual(parser.scripts, [("i18n.js", None), ("main.js", "module")])


# ---------------------------------------------------------------- the page

def start(page, storage=None):
    """A page whose start-up has run."""
    page.start(storage=storage)
    page.wait_for("document.documentElement.hasAttribute('data-theme')")
    page.advance(200)


STYLE = """(() => {
  const cs = (selector) => getComputedStyle(document.querySelector(selector));
  return Object.fromEntries(args[0].map(([name, selector, property]) => [name, cs(selector)[property]]));
})()"""


class Layout(PageTestCase):
    def test_the_inventory_of_the_markup(self):
        self.page.start(storage={"language": "de"})
        self.assertEqual(inventory_problems(self.page.eval(FACTS, list(INVENTORY))), [])
        for selector, attribute, values in ORDERS:
            with self.subTest(selector=selector):
                self.assertEqual(self.page.eval(
                    "Array.from(document.querySelectorAll(args[0])).map((e) => e.getAttribute(args[1]) || '')",
                    selector, attribute)[:len(values)], values)

    def test_the_inventory_check_names_a_missing_or_wrong_element(self):
        facts = {selector: {"count": 1, "classes": [], "text": "", "options": None} for selector in INVENTORY}
        facts["#burn-btn"] = {"count": 0}
        facts["#burn-log"]["count"] = 2
        problems = inventory_problems(facts)
        self.assertIn("#burn-btn: found 0 times", problems)
        self.assertIn("#burn-log: found 2 times", problems)
        self.assertIn("#confirm-modal: lacks class modal", problems)
        self.assertIn("#confirm-modal: hidden should be True", problems)

    def test_unmarked_texts_stay_german_on_an_english_page(self):
        start(self.page, {"language": "en"})
        seen = self.page.eval("""[
            document.getElementById('refresh-forensic-disks').title,
            document.getElementById('dependencies-copy-btn').title,
            document.getElementById('dependencies-dismiss-btn').title,
            document.getElementById('format-encryption-password').placeholder,
            document.getElementById('refresh-burn-disks').title,
            document.querySelector('.tab-btn[data-tab="diagnose"]').textContent,
            Array.from(document.getElementById('forensic-disk-select').options)[0].textContent,
            document.title]""")
        self.assertEqual(seen, ["Aktualisieren", "In Zwischenablage kopieren", "Ausblenden",
                                "Verschlüsselungspasswort", "Refresh", "🔍 Check USB", "-- Select USB Drive --",
                                "Quelmor to USB"])

    def test_computed_style(self):
        start(self.page, {"theme": "dark"})
        checks = [
            ("disabled_opacity", "#burn-btn", "opacity"),
            ("disabled_cursor", "#burn-btn", "cursor"),
            ("disabled_radio_label", "#filesystem-mode-label", "opacity"),
            ("enabled_radio_label", 'label:has(> input[value="iso"])', "opacity"),
            ("write_list_font", "#burn-disk-select", "fontSize"),
            ("tools_list_font", "#tools-disk-select", "fontSize"),
            ("write_log_height", "#burn-log", "height"),
            ("tools_log_height", "#tools-log", "height"),
            ("page_select", "body", "webkitUserSelect"),
            ("command_select", "#dependencies-command", "webkitUserSelect"),
            ("overlay_pointer", "#drop-overlay", "pointerEvents"),
            ("forensic_result_gap", "#forensic-result", "marginTop"),
            ("forensic_exports_gap", "#forensic-export-section", "marginTop"),
            ("forensic_note_size", ".safe-note", "fontSize"),
            ("forensic_row", ".forensic-action-row", "display"),
            ("export_buttons_wrap", ".export-buttons", "flexWrap"),
            ("export_button_width", "#copy-forensic-btn", "minWidth"),
        ]
        style = self.page.eval(STYLE, checks)
        self.assertEqual(style, {
            "disabled_opacity": "0.5", "disabled_cursor": "not-allowed", "disabled_radio_label": "0.5",
            "enabled_radio_label": "1", "write_list_font": "13px", "tools_list_font": "14px",
            "write_log_height": "120px", "tools_log_height": "180px", "page_select": "none", "command_select": "all",
            "overlay_pointer": "none", "forensic_result_gap": "12px", "forensic_exports_gap": "15px",
            "forensic_note_size": "11px", "forensic_row": "flex", "export_buttons_wrap": "wrap",
            "export_button_width": "150px"})

        # `hidden` wins over every rule that displays an element.
        shown = self.page.eval("""(() => {
            const tab = document.getElementById('burn-tab');
            const info = document.getElementById('burn-disk-info');
            info.classList.add('visible');
            const before = [getComputedStyle(tab).display, getComputedStyle(info).display];
            tab.classList.add('hidden');
            info.classList.add('hidden');
            return [...before, getComputedStyle(tab).display, getComputedStyle(info).display,
                    getComputedStyle(document.getElementById('confirm-modal')).display];
        })()""")
        self.assertEqual(shown, ["block", "block", "none", "none", "none"])

        # Without the theme attribute the page is dark.
        self.assertEqual(self.page.eval("""(() => {
            document.documentElement.removeAttribute('data-theme');
            return getComputedStyle(document.body).backgroundColor;
        })()"""), "rgb(30, 30, 30)")

    def test_a_theme_switch_recolours_an_open_dialog_and_the_banner_at_once(self):
        start(self.page, {"theme": "dark"})
        colours = """(() => {
            const cs = (id) => getComputedStyle(document.querySelector(id));
            return [cs('#confirm-modal .modal-content').backgroundColor, cs('#confirm-modal .modal-header').backgroundImage,
                    cs('#dependencies-banner').backgroundImage, cs('#dependencies-command').color];
        })()"""
        self.page.eval("['confirm-modal', 'dependencies-banner'].forEach((id) =>"
                       " document.getElementById(id).classList.remove('hidden'))")
        dark = self.page.eval(colours)
        self.page.eval("window.i18n.setTheme('light')")
        light = self.page.eval(colours)
        self.assertEqual(dark[0], "rgb(45, 45, 45)")
        self.assertIn("rgb(85, 51, 0)", dark[1])
        self.assertIn("rgb(26, 58, 92)", dark[2])
        self.assertEqual(light[0], "rgb(255, 255, 255)")
        self.assertIn("rgb(255, 243, 224)", light[1])
        self.assertIn("rgb(227, 242, 253)", light[2])
        self.assertEqual((dark[3], light[3]), ("rgb(76, 175, 80)", "rgb(46, 125, 50)"))

    def test_the_drop_overlay_lies_above_the_dialogs_and_lets_the_pointer_through(self):
        start(self.page)
        hit = self.page.eval("""(() => {
            document.getElementById('confirm-modal').classList.remove('hidden');
            document.getElementById('drop-overlay').classList.remove('hidden');
            document.querySelector('.container').classList.add('drag-over');
            const box = document.querySelector('#confirm-modal .modal-content').getBoundingClientRect();
            const x = box.left + box.width / 2, y = box.top + box.height / 2;
            const through = document.elementFromPoint(x, y).closest('.modal, .drop-overlay');
            const overlay = document.getElementById('drop-overlay');
            overlay.style.pointerEvents = 'auto';
            const top = document.elementFromPoint(x, y).closest('.modal, .drop-overlay');
            overlay.style.pointerEvents = '';
            const dimmed = getComputedStyle(document.querySelector('.app-header')).opacity;
            return [through.id, top.id, dimmed];
        })()""")
        self.assertEqual(hit, ["confirm-modal", "drop-overlay", "0.7"])
        # It fades in, then stands fully opaque (the test reads the end state: the web
        # view advances animations only while it paints).
        self.assertEqual(self.page.eval("""(() => {
            const overlay = document.getElementById('drop-overlay');
            const name = getComputedStyle(overlay).animationName;
            overlay.style.animation = 'none';
            return [name, getComputedStyle(overlay).opacity];
        })()"""), ["drop-fade-in", "1"])

    def test_each_tab_button_shows_exactly_its_panel(self):
        start(self.page)
        for tab in TABS + ["burn"]:
            with self.subTest(tab=tab):
                self.page.click(f'.tab-btn[data-tab="{tab}"]')
                seen = self.page.eval("""[
                    Array.from(document.querySelectorAll('.tab-btn.active')).map((b) => b.dataset.tab),
                    Array.from(document.querySelectorAll('.tab-content.active')).map((p) => p.id),
                    Array.from(document.querySelectorAll('.tab-content'))
                         .filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id)]""")
                self.assertEqual(seen, [[tab], [f"{tab}-tab"], [f"{tab}-tab"]])

    def test_a_click_on_a_collapsible_header_opens_or_closes_its_section(self):
        start(self.page)
        state = """['smart', 'stats'].map((name) => {
            const section = document.getElementById(name === 'smart' ? 'smart-section' : 'diagnose-stats-section');
            const content = document.getElementById(name + '-content');
            return [section.classList.contains('expanded'), content.classList.contains('hidden'),
                    getComputedStyle(section.querySelector('.collapse-marker')).transform];
        })"""
        turned, still = "matrix(0, 1, -1, 0, 0, 0)", "none"
        # The marker's turn is read without its 0.2 s transition: the web view
        # advances transitions only while it paints.
        self.page.eval("document.querySelectorAll('.collapse-marker').forEach((m) => { m.style.transition = 'none'; })")
        self.page.click('.tab-btn[data-tab="diagnose"]')
        self.assertEqual(self.page.eval(state), [[True, False, turned], [False, True, still]])
        self.page.click("#smart-header")
        self.page.click("#stats-header")
        self.assertEqual(self.page.eval(state), [[False, True, still], [True, False, turned]])
        self.page.click("#smart-header")
        self.assertEqual(self.page.eval(state)[0][:2], [True, False])


class LightSystem(PageTestCase):
    DARK = False

    def test_a_first_start_stores_the_light_appearance(self):
        start(self.page)
        self.assertEqual(self.page.eval("[document.documentElement.dataset.theme, localStorage.getItem('theme')]"),
                         ["light", "light"])

    def test_screenshots_of_the_five_tabs(self):
        take_screenshots(self, self.page)


class DarkSystem(PageTestCase):
    DARK = True

    def test_a_stored_light_theme_outlives_a_dark_system(self):
        start(self.page, {"theme": "light"})
        self.assertEqual(self.page.eval("[document.documentElement.dataset.theme, localStorage.getItem('theme'),"
                                        " getComputedStyle(document.body).backgroundColor]"),
                         ["light", "light", "rgb(245, 245, 245)"])

    def test_screenshots_of_the_five_tabs(self):
        take_screenshots(self, self.page)


# The web view advances transitions and animations only while it paints, so a
# screenshot could catch a tab half way through its colour change: they are switched
# off for the pictures.
STILL = """(() => {
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.head.append(style);
})()"""


def take_screenshots(test, page):
    test.fake.on("list_disks", [
        {"id": "disk4", "name": "SanDisk Cruzer Blade", "size": "62.3 GB", "bytes": 62264442880},
        {"id": "disk5", "name": "Samsung Portable SSD T7", "size": "500.1 GB", "bytes": 500107862016}])
    start(page, {"language": "de"})
    page.eval(STILL)
    for tab in TABS:
        page.click(f'.tab-btn[data-tab="{tab}"]')
        test.assertTrue(page.screenshot(tab).stat().st_size > 0)


if __name__ == "__main__":
    unittest.main()
