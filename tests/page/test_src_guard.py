"""src/ holds only page assets: the asset build packs every file there and the shell
serves it, so a package.json, a test, a README or a dot-file would ship too. And each
tab's own elements and state are named by its module alone."""
import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
PAGE_FILES = {".html", ".css", ".js", ".mjs"}
TABLES = {"i18n/de.json", "i18n/en.json"}
IMAGES = {".png", ".svg", ".jpg", ".jpeg", ".gif", ".webp", ".ico"}
TEST_NAME = re.compile(r"(^|[._-])(tests?|specs?)([._-]|$)|^__tests__$", re.IGNORECASE)


def stray_files(root):
    """The files below root (relative paths) that are no page asset."""
    stray = []
    for path in sorted(Path(root).rglob("*")):
        if path.is_dir() and not path.is_symlink():
            continue
        rel = path.relative_to(root).as_posix()
        parts = rel.split("/")
        if any(p.startswith(".") or TEST_NAME.search(p) for p in parts):
            stray.append(rel)
        elif parts[0] == "i18n":
            if rel not in TABLES:
                stray.append(rel)
        elif parts[0] == "assets":
            if path.suffix.lower() not in IMAGES:
                stray.append(rel)
        elif path.suffix not in PAGE_FILES:
            stray.append(rel)
    return stray


class SrcHoldsOnlyPageAssets(unittest.TestCase):
    root = SRC

    def test_src_holds_only_page_assets(self):
        self.assertEqual(stray_files(self.root), [], f"files in {self.root} that are no page asset")


class TheGuardCatchesStrayFiles(unittest.TestCase):
    def test_a_scratch_copy_with_stray_files_fails_the_guard(self):
        with tempfile.TemporaryDirectory() as tmp:
            scratch = Path(tmp) / "src"
            shutil.copytree(SRC, scratch)
            stray = ["package.json", "README.md", ".eslintrc", "main.test.js", "tests/helper.mjs", ".cache/a.js",
                     "i18n/fr.json", "i18n/de.js", "assets/notes.txt", "notes.txt"]
            assets = ["assets/logo.png", "assets/icon.svg", "i18n/de.json", "i18n/en.json", "burn-result.mjs",
                      "help.html", "tabs/write.mjs", "contest.js"]
            for rel in stray + assets:
                os.makedirs((scratch / rel).parent, exist_ok=True)
                (scratch / rel).write_text("x")

            class Guard(SrcHoldsOnlyPageAssets):
                root = scratch

            result = unittest.TestResult()
            Guard("test_src_holds_only_page_assets").run(result)
            self.assertEqual(len(result.failures), 1)
            self.assertEqual(stray_files(scratch), sorted(stray))
            for rel in stray:
                self.assertIn(f"'{rel}'", result.failures[0][1])


# What each tab module alone may name: its phase line, bar, start and cancel buttons
# and other elements it draws, and its state object. Another module that wants to
# change them calls a function the tab exports.
OWNED = {
    "write-tab.mjs": ["burn-phase", "burn-progress-fill", "burn-progress-text", "burn-eta", "burn-warning",
                      "burn-btn", "cancel-burn-btn", "burnState"],
    "backup-tab.mjs": ["backup-progress-fill", "backup-progress-text", "backup-eta", "backup-btn",
                       "cancel-backup-btn", "backupState"],
    "diagnose-tab.mjs": ["diagnose-phase", "diagnose-progress-fill", "diagnose-progress-text", "diagnose-eta",
                         "diagnose-btn", "cancel-diagnose-btn", "stat-sectors-checked", "stat-errors-found",
                         "stat-read-speed", "stat-write-speed", "f3-volume-select", "diagnoseState"],
    "tools-tab.mjs": ["tools-phase", "tools-progress-fill", "tools-progress-text", "tools-eta", "format-btn",
                      "repair-btn", "secure-erase-btn", "bootcheck-btn", "toolsState"],
    "forensic-tab.mjs": ["forensic-btn", "forensicState"],
}


def naming_modules(root, name):
    """The page scripts below root that name `name` as a whole and not as a key after a
    dot: burn-btn is not named by cancel-burn-btn, forensicState not by the language
    key tools.forensicState."""
    whole = re.compile(rf"(?<![\w$.-]){re.escape(name)}(?![\w$-])")
    return sorted(path.name for path in Path(root).glob("*.*js") if whole.search(path.read_text(encoding="utf-8")))


class EachTabOwnsItsElements(unittest.TestCase):
    def test_only_the_owning_tab_names_its_elements_and_state(self):
        for owner, names in OWNED.items():
            for name in names:
                with self.subTest(name=name):
                    self.assertEqual(naming_modules(SRC, name), [owner])

    def test_a_name_counts_only_as_a_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = {"a.mjs": "$('cancel-burn-btn'); burnStateless(); t('tools.burnState');", "b.js": "$('burn-btn');",
                     "c.mjs": "import { burnState } from './write-tab.mjs';", "d.html": "<button id=\"burn-btn\">"}
            for name, text in files.items():
                (Path(tmp) / name).write_text(text)
            self.assertEqual(naming_modules(tmp, "burn-btn"), ["b.js"])
            self.assertEqual(naming_modules(tmp, "burnState"), ["c.mjs"])


if __name__ == "__main__":
    unittest.main()
