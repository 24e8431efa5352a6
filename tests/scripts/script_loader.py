"""Loads an embedded script as a module: its mode and helper functions without
starting its frame, which runs only when the text is the main program."""
import importlib.util


def load_script(path, name):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
