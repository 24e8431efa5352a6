"""The include-layer check of backend/src (scripts/check-include-layers): the tree
itself keeps the order, and the check finds each way an include can break it."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-include-layers")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_include_layers", CHECK)
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


check = load_check()


def make_tree(base, files):
    for path, text in files.items():
        full = os.path.join(base, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)


# A small tree in today's layers; each case adds one file to it.
GROUND = {
    "lib/text.hpp": "#pragma once\n",
    "lib/text.cpp": '#include "text.hpp"\n',
    "process_runner/process_runner.hpp": '#pragma once\n#include "text.hpp"\n',
    "diagnostics/numbers.hpp": '#pragma once\n#include "lib/text.hpp"\n',
    "f3/f3_lines.hpp": '#pragma once\n#include "diagnostics/numbers.hpp"\n',
    "forensic/analysis.hpp": "#pragma once\n",
    "disk_operations/burn.hpp": '#pragma once\n#include "process_runner/process_runner.hpp"\n',
    "disk_operations/burn.cpp": '#include "burn.hpp"\n#include <vector>\n#include "embedded_scripts.hpp"\n',
    "application/dispatcher.hpp": '#pragma once\n#include "text.hpp"\n',
    "application/commands.cpp": '#include "dispatcher.hpp"\n#include "disk_operations/burn.hpp"\n'
                                '#include "f3/f3_lines.hpp"\n#include "forensic/analysis.hpp"\n',
    "harness/main.cpp": '#include "application/dispatcher.hpp"\n',
    "main.cpp": '#include "shell.hpp"\n#include "application/dispatcher.hpp"\n',
}


class IncludeLayers(unittest.TestCase):
    def test_backend_sources_include_only_downward(self):
        self.assertEqual(check.problems(os.path.join(ROOT, "backend", "src")), [])

    def test_each_way_up_or_sideways_is_found_and_nothing_else(self):
        cases = [
            # (added file, its text, the problem expected or None)
            ("lib/burn_like.cpp", '#include "text.hpp"\n\n#include "process_runner/process_runner.hpp"\n',
             "lib/burn_like.cpp:3: includes process_runner/process_runner.hpp, a higher layer"),
            ("lib/relative.cpp", '#include "../application/dispatcher.hpp"\n',
             "lib/relative.cpp:1: includes application/dispatcher.hpp, a higher layer"),
            ("diagnostics/up.cpp", '  #  include "f3/f3_lines.hpp"\n',
             "diagnostics/up.cpp:1: includes f3/f3_lines.hpp, a higher layer"),
            ("f3/sideways.cpp", '#include "forensic/analysis.hpp"\n',
             "f3/sideways.cpp:1: includes forensic/analysis.hpp, a folder of the same layer"),
            ("disk_operations/to_app.hpp", '#include "application/dispatcher.hpp"\n',
             "disk_operations/to_app.hpp:1: includes application/dispatcher.hpp, a higher layer"),
            ("application/to_entry.cpp", '#include "harness/main.cpp"\n',
             "application/to_entry.cpp:1: includes harness/main.cpp, a higher layer"),
            ("tools/new_module.cpp", '#include "text.hpp"\n', "tools/: a folder with no place in the layer order"),
            # Downward, commented out, or naming no file of the tree: not problems.
            ("forensic/down.cpp", '#include "diagnostics/numbers.hpp"\n#include "text.hpp"\n', None),
            ("lib/commented.cpp", '// #include "application/dispatcher.hpp"\n', None),
            ("lib/unknown.cpp", '#include "dispatcher.hpp"\n#include <application/dispatcher.hpp>\n', None),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as base:
                make_tree(base, {**GROUND, path: text})
                self.assertEqual(check.problems(base), [expected] if expected else [])

    def test_the_command_exits_with_the_verdict(self):
        with tempfile.TemporaryDirectory() as base:
            make_tree(base, GROUND)
            clean = subprocess.run([sys.executable, CHECK, base], capture_output=True, text=True)
            self.assertEqual((clean.returncode, clean.stdout), (0, ""))
            make_tree(base, {"lib/up.cpp": '#include "disk_operations/burn.hpp"\n'})
            broken = subprocess.run([sys.executable, CHECK, base], capture_output=True, text=True)
            self.assertEqual(broken.returncode, 1)
            self.assertEqual(broken.stdout, "lib/up.cpp:1: includes disk_operations/burn.hpp, a higher layer\n")
            self.assertIn("lib → process_runner/forensic_scan → diagnostics", broken.stderr)


if __name__ == "__main__":
    unittest.main()
