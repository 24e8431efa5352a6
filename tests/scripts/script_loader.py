"""Loads the embedded scripts: as modules (their mode and helper functions without
starting their frame, which runs only when the text is the main program) or as
text to run the way the backend runs them.

The supervisor is joined from pieces at build time; ctest names the built file in
QUELMOR_SUPERVISOR_PY. Without it (a plain `python3 -m unittest`), the pieces are
joined here by the build's own joiner."""
import atexit
import importlib.util
import os
import shutil
import tempfile

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "backend", "src", "process_runner",
                       "scripts")
SUPERVISOR_PIECES = os.path.join(SCRIPTS, "supervisor")

_joined = []


def load_script(path, name):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def script_path(name):
    """An embedded script by its file name, e.g. "boot_probe.py"."""
    return os.path.join(SCRIPTS, name)


def joiner():
    return load_script(os.path.join(SUPERVISOR_PIECES, "join.py"), "supervisor_join")


def supervisor_path():
    built = os.environ.get("QUELMOR_SUPERVISOR_PY")
    if built:
        return built
    if not _joined:
        folder = tempfile.mkdtemp(prefix="supervisor-")
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, "supervisor.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(joiner().join())
        _joined.append(path)
    return _joined[0]


def supervisor_text():
    with open(supervisor_path(), encoding="utf-8") as f:
        return f.read()


def load_supervisor(name="supervisor"):
    return load_script(supervisor_path(), name)
