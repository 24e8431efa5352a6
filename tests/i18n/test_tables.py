"""Checks of the German and English language tables of the main page.

The tables are a contract: the page looks texts up by "group.key", fills
placeholders by name, and the page and backend tests compare quoted texts byte
for byte. Each check is a function returning a list of problems, so a failure
names every offending key at once; CheckersCatchFaults feeds each check a
broken table to show that it fires.
"""
import json
import re
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
TABLE_DIR = HERE.parents[1] / "src" / "i18n"
LANGS = ("de", "en")

GROUP_SIZES = [
    ("app", 2), ("dragDrop", 3), ("tabs", 5), ("forensic", 52), ("burn", 23),
    ("backup", 17), ("diagnose", 105), ("dialogs", 9), ("messages", 17), ("menu", 26),
    ("common", 3), ("notifications", 11), ("tools", 305), ("dependencies", 5),
    ("errors", 4), ("logs", 24),
]
PLACEHOLDERS = {"name", "id", "size", "fs", "method", "mode", "msg", "status", "source",
                "error", "sectors", "count", "path"}
MULTILINE = {"diagnose.confirmDeleteMsg", "tools.formatConfirmMsg", "tools.eraseConfirmMsg"}


def load_fixture(name):
    return json.loads((HERE / name).read_text(encoding="utf-8"))


def flatten(table):
    """[(group.key, text)] in file order."""
    return [(f"{group}.{key}", text) for group, keys in table.items() for key, text in keys.items()]


def serialisation_problems(raw):
    """The file must be UTF-8 and exactly its own two-space serialisation plus one LF.

    Parsing with a duplicate check first gives a readable message for the most
    likely hand-edit fault; the byte comparison then catches everything else
    (tabs, trailing blanks, escaped umlauts, a missing or doubled final LF).
    """
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"not UTF-8: {e}"]
    duplicates = []

    def no_duplicates(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                duplicates.append(key)
            seen.add(key)
        return dict(pairs)

    try:
        table = json.loads(text, object_pairs_hook=no_duplicates)
    except json.JSONDecodeError as e:
        return [f"not JSON: {e}"]
    problems = [f"duplicate key {key!r}" for key in duplicates]
    expected = json.dumps(table, indent=2, ensure_ascii=False) + "\n"
    if text != expected:
        at = next((i for i, (a, b) in enumerate(zip(text, expected)) if a != b), min(len(text), len(expected)))
        line = text.count("\n", 0, at) + 1
        problems.append(f"differs from its two-space serialisation + LF at line {line}")
    return problems


def structure_problems(table, expected_keys):
    problems = []
    groups = list(table)
    if groups != [g for g, _ in GROUP_SIZES]:
        problems.append(f"groups {groups}")
    for group, size in GROUP_SIZES:
        keys = table.get(group)
        if not isinstance(keys, dict):
            problems.append(f"{group}: not an object")
            continue
        if len(keys) != size:
            problems.append(f"{group}: {len(keys)} keys, expected {size}")
        if list(keys) != expected_keys.get(group):
            missing = [k for k in expected_keys.get(group, []) if k not in keys]
            extra = [k for k in keys if k not in expected_keys.get(group, [])]
            problems.append(f"{group}: key list differs (missing {missing}, extra {extra}, or order)")
    return problems


def text_problems(table):
    problems = []
    for key, text in flatten(table):
        if not isinstance(text, str) or not text:
            problems.append(f"{key}: empty or not a text ({text!r})")
        elif "\r" in text or ("\n" in text and key not in MULTILINE):
            problems.append(f"{key}: line break where none belongs")
        elif key in MULTILINE and "\n" not in text:
            problems.append(f"{key}: confirmation text without its line breaks")
    return problems


def placeholders_of(text):
    """Names in braces, in order; a brace outside a well-formed placeholder is an error."""
    names = re.findall(r"\{([^{}]*)\}", text)
    stray = re.sub(r"\{[^{}]*\}", "", text)
    return names, ("{" in stray or "}" in stray)


def placeholder_problems(de, en):
    problems = []
    english = dict(flatten(en))
    for key, de_text in flatten(de):
        en_text = english.get(key)
        if not isinstance(de_text, str) or not isinstance(en_text, str):
            continue
        sets = []
        for lang, text in (("de", de_text), ("en", en_text)):
            names, stray = placeholders_of(text)
            if stray:
                problems.append(f"{key} ({lang}): stray brace")
            for name in names:
                if name not in PLACEHOLDERS:
                    problems.append(f"{key} ({lang}): unknown placeholder {{{name}}}")
                if names.count(name) > 1:
                    problems.append(f"{key} ({lang}): {{{name}}} more than once")
            sets.append(set(names))
        if sets[0] != sets[1]:
            problems.append(f"{key}: placeholders {sorted(sets[0])} (de) vs {sorted(sets[1])} (en)")
    return sorted(set(problems))


def fixture_problems(tables, quoted):
    problems = []
    flat = {lang: dict(flatten(tables[lang])) for lang in LANGS}
    for key, texts in quoted.items():
        for lang, text in texts.items():
            actual = flat[lang].get(key)
            if actual != text:
                problems.append(f"{key} ({lang}): {actual!r} != quoted {text!r}")
    return problems


class LanguageTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = {lang: (TABLE_DIR / f"{lang}.json").read_bytes() for lang in LANGS}
        cls.tables = {lang: json.loads(cls.raw[lang]) for lang in LANGS}
        cls.keys = load_fixture("table_keys.json")
        cls.quoted = load_fixture("quoted_texts.json")

    def test_files_are_their_own_two_space_serialisation(self):
        for lang in LANGS:
            with self.subTest(lang=lang):
                self.assertEqual(serialisation_problems(self.raw[lang]), [])

    def test_groups_sizes_and_key_order(self):
        self.assertEqual(sum(size for _, size in GROUP_SIZES), 611)
        for lang in LANGS:
            with self.subTest(lang=lang):
                self.assertEqual(structure_problems(self.tables[lang], self.keys), [])
        self.assertEqual([k for k, _ in flatten(self.tables["de"])], [k for k, _ in flatten(self.tables["en"])])

    def test_every_text_is_non_empty_and_only_confirmations_break_lines(self):
        for lang in LANGS:
            with self.subTest(lang=lang):
                self.assertEqual(text_problems(self.tables[lang]), [])

    def test_placeholders_match_between_languages(self):
        self.assertEqual(placeholder_problems(self.tables["de"], self.tables["en"]), [])

    def test_quoted_texts_byte_for_byte(self):
        self.assertGreater(len(self.quoted), 400)
        self.assertEqual(fixture_problems(self.tables, self.quoted), [])


class CheckersCatchFaults(unittest.TestCase):
    """Each check fires on the fault it exists for."""

    GOOD = {"diagnose": {"confirmDeleteMsg": "A \"{name}\" ({id})\n\nB?", "usbSelected": "{name} ({size})"}}

    def serialised(self, table):
        return (json.dumps(table, indent=2, ensure_ascii=False) + "\n").encode("utf-8")

    def test_serialisation_faults(self):
        good = self.serialised(self.GOOD)
        self.assertEqual(serialisation_problems(good), [])
        cases = {
            "no final LF": good[:-1],
            "two final LFs": good + b"\n",
            "CRLF": good.replace(b"\n", b"\r\n"),
            "four-space indent": (json.dumps(self.GOOD, indent=4, ensure_ascii=False) + "\n").encode(),
            "escaped non-ASCII": (json.dumps({"a": {"b": "ü"}}, indent=2) + "\n").encode(),
            "duplicate key": b'{\n  "a": {\n    "b": "1",\n    "b": "2"\n  }\n}\n',
            "Latin-1": (json.dumps({"a": {"b": "ü"}}, indent=2, ensure_ascii=False) + "\n").encode("latin-1"),
        }
        for fault, raw in cases.items():
            with self.subTest(fault=fault):
                self.assertNotEqual(serialisation_problems(raw), [])

    def test_text_faults(self):
        self.assertEqual(text_problems(self.GOOD), [])
        cases = {
            "empty text": {"logs": {"appReady": ""}},
            "non-text": {"logs": {"appReady": 1}},
            "line break elsewhere": {"logs": {"appReady": "a\nb"}},
            "carriage return in a confirmation": {"tools": {"formatConfirmMsg": "a\r\nb"}},
            "confirmation without line breaks": {"tools": {"eraseConfirmMsg": "a b"}},
        }
        for fault, table in cases.items():
            with self.subTest(fault=fault):
                self.assertNotEqual(text_problems(table), [])

    def test_placeholder_faults(self):
        self.assertEqual(placeholder_problems(self.GOOD, self.GOOD), [])
        cases = {
            "missing in English": ("{name} ({size})", "{name}"),
            "renamed in German": ("{nom} ({size})", "{name} ({size})"),
            "twice": ("{name} {name} ({size})", "{name} {name} ({size})"),
            "unlisted name": ("{drive}", "{drive}"),
            "empty braces": ("{}", "{}"),
            "stray brace": ("{name ({size})", "{name ({size})"),
        }
        for fault, (de_text, en_text) in cases.items():
            with self.subTest(fault=fault):
                de = {"diagnose": {"usbSelected": de_text}}
                en = {"diagnose": {"usbSelected": en_text}}
                self.assertNotEqual(placeholder_problems(de, en), [])

    def test_structure_faults(self):
        keys = {g: [f"k{i}" for i in range(n)] for g, n in GROUP_SIZES}
        good = {g: {k: "x" for k in ks} for g, ks in keys.items()}
        self.assertEqual(structure_problems(good, keys), [])
        swapped = dict(good, app={"subtitle": "x", "title": "x"})
        keys_swapped = dict(keys, app=["title", "subtitle"])
        short = {g: dict(v) for g, v in good.items()}
        del short["logs"]["k0"]
        cases = {
            "group order": ({g: good[g] for g in reversed(good)}, keys),
            "key order": (swapped, keys_swapped),
            "missing key": (short, keys),
            "missing group": ({g: v for g, v in good.items() if g != "errors"}, keys),
        }
        for fault, (table, expected) in cases.items():
            with self.subTest(fault=fault):
                self.assertNotEqual(structure_problems(table, expected), [])


if __name__ == "__main__":
    unittest.main()
