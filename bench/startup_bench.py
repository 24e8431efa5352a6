#!/usr/bin/python3
"""Start-up of the application window against a minimal web view window.

    bench/startup_bench.py [--runs 5] [--app NAME=PATH]... [--shots DIR]

Every start runs on a private Xvfb desktop, inside the simulated Mac (demo world) as
the simulated user, as `scripts/run` starts the application. A launcher inside the
sandbox notes the clock right before it executes the program, so times count from
the program's start: to the window's mapping, to its first drawn frame, to its
first frame with a text of the page, and to its settled frame (the first from which
on the page's background, the menu bar, title and subtitle stay as in the last).
Frames are read back from the X server from the mapping on, whenever the program
draws and at least every ~30 ms, for 4 s. Every row runs with the web view
compositing (a desktop's default; a software renderer under Xvfb) and drawing on the
CPU (WEBKIT_DISABLE_COMPOSITING_MODE=1, as the window tests' desktop has it), unless
the program chooses itself.

The application starts against stored settings that differ from the system's, so
that neither the markup's German and dark default nor the system's choice can pass
for the stored one:

    stored light/English on a dark German system (de-AT)
    stored dark/German on a light English system (en-GB)

A first start on the system that matches the stored settings stores them (a first
start takes the system's); the measured start follows on the other system. Each
drawn frame of a measured start is checked: its page background in the settled
theme, and the menu bar, title and subtitle either the settled ones or (under the
settled menu bar) no text at all; frames in another theme and frames with other
text are counted, and should be none. The reference is a window with one web view
showing a trivial page (bench/minimal_webview.c). Nothing fails on speed; PNGs of
the first frame, the first with a text and the settled frame of each row's first
run go to --shots.
"""
import argparse
import contextlib
import glob
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "page"))
sys.path.insert(0, str(REPO / "sim"))
from desktop import Desktop  # noqa: E402
from frames import WindowFrames  # noqa: E402
from pagetest import locale_root  # noqa: E402
import simlib  # noqa: E402

BUILD = REPO / "build"
SIM_RUN = REPO / "sim" / "run"
APP_TITLE = "Quelmor to USB"
REFERENCE_TITLE = "minimal web view"
# Notes the monotonic clock (the host's: the sandbox has no time namespace), then
# becomes the program.
LAUNCHER = "import os, sys, time; os.write(1, b'%r\\n' % time.monotonic()); os.execv(sys.argv[1], sys.argv[1:])"
# How long frames are taken after the mapping: well past the settled frame.
SPAN = 4.0

THEMES = {"light": (245, 245, 245), "dark": (30, 30, 30)}
SYSTEMS = {"de": ("de-AT", True), "en": ("en-GB", False)}  # language tag and dark appearance of a system
CASES = [
    # stored theme and language, the system the measured start runs on
    ("light", "en", "de"),
    ("dark", "de", "en"),
]
# How the web view draws, unless the program chooses: compositing on the GPU (a
# desktop's default; a software renderer under Xvfb), or on the CPU as the window
# tests' desktop has it (WEBKIT_DISABLE_COMPOSITING_MODE=1).
MODES = [("compositing", True), ("cpu", False)]


def build_reference():
    out = BUILD / "bench-startup"
    out.mkdir(parents=True, exist_ok=True)
    binary = out / "minimal_webview"
    source = REPO / "bench" / "minimal_webview.c"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", str(binary), str(source), *flags], check=True)
    return binary


class Start:
    """One program start inside its own sandbox, its frames taken from the mapping."""

    def __init__(self, desktop, program, title, system, data_home, compositing, capture=True):
        lang, dark = SYSTEMS[system]
        env = desktop.env()
        if compositing:
            env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        env.update({"LANG": lang.replace("-", "_") + ".UTF-8", "LOCPATH": str(locale_root(lang)), "TZ": "UTC",
                    "GTK_THEME": "Adwaita:dark" if dark else "Adwaita", "XDG_DATA_HOME": str(data_home)})
        command = [str(SIM_RUN), "--env", "GDK_BACKEND=x11"]
        for name in ("DBUS_SESSION_BUS_ADDRESS", "GTK_THEME", "LOCPATH", "NO_AT_BRIDGE", "GTK_A11Y", "XDG_DATA_HOME",
                     "WEBKIT_DISABLE_COMPOSITING_MODE"):
            command += ["--keep-env", name]
        command += ["--", "/usr/bin/python3", "-I", "-c", LAUNCHER, str(program)]
        self.frames = WindowFrames(desktop.display, title) if capture else None
        self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        self.launched = float(line)
        # Nothing more is read: a later write of the program fails harmlessly.
        self.proc.stdout.close()

    def take(self):
        self.frames.wait_mapped()
        deadline = self.frames.mapped_at + SPAN
        self.frames.wait_for(lambda f: f.at >= SPAN, what=f"{SPAN} s of frames",
                             timeout=deadline - time.monotonic() + 60)
        self.frames.stop()
        return self.frames

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.frames:
            self.frames.stop()


def stored_settings(data_home):
    """{key: value} of the local storage files below data_home, read from a copy: a
    database file that root opened beside the program could take its journal from it."""
    found = {}
    for path in glob.glob(str(Path(data_home) / "**" / "*.localstorage"), recursive=True):
        with tempfile.TemporaryDirectory() as scratch:
            copy = Path(scratch) / "copy.localstorage"
            for suffix in ("", "-wal"):
                with contextlib.suppress(FileNotFoundError):
                    shutil.copyfile(path + suffix, str(copy) + suffix)
            try:
                with contextlib.closing(sqlite3.connect(copy)) as db:
                    for key, value in db.execute("SELECT key, value FROM ItemTable"):
                        found[key] = value.decode("utf-16-le") if isinstance(value, bytes) else value
            except sqlite3.Error:
                continue
    return found


def seed(desktop, app, data_home, theme, language):
    """A first start on the system whose language and appearance are the ones to be
    stored; ends once its local storage holds them on disk."""
    start = Start(desktop, app, APP_TITLE, language, data_home, True, capture=False)
    try:
        want = {"language": language, "theme": theme}
        deadline = time.monotonic() + 120
        while {k: stored_settings(data_home).get(k) for k in want} != want:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the seeding start did not store {want}: {stored_settings(data_home)}")
            time.sleep(0.1)
    finally:
        start.end()


def page_background(frame):
    """The page's background below everything it shows (bottom left, in the body's padding)."""
    return frame.pixel(10, frame.height - 10)


def regions(last, colour):
    """The native menu bar, the page's title and subtitle, and the page's whole head,
    as boxes of the window (the page's layout at the application's default size)."""
    top = next((y for y in range(last.height) if last.pixel(1, y) == colour), 0)
    return (0, 0, last.width, top), (115, top, 846, top + 90), (0, top, last.width, top + 90)


def analyse(frames, launched, theme=None):
    """Times from the launch, and (with the settled theme) the check of every drawn frame."""
    shots = frames.frames
    last = shots[-1]
    offset = frames.mapped_at - launched
    drawn = [f for f in shots if f.drawn]
    result = {"mapped": offset, "frames": len(drawn), "other_theme": 0, "other_text": 0, "empty": 0,
              "last_background": page_background(last)}
    if not drawn:
        result.update(first=float("nan"), content=float("nan"), settled=float("nan"))
        return result
    if theme is None:
        # The reference: its page is the whole window.
        looks_settled = lambda f: f.pixels == last.pixels  # noqa: E731
        has_content = lambda f: page_background(f) == page_background(last)  # noqa: E731
    else:
        colour = THEMES[theme]
        menu, heading, head = regions(last, colour)
        looks_settled = lambda f: (page_background(f) == page_background(last) and  # noqa: E731
                                   f.box(*menu) == last.box(*menu) and f.box(*heading) == last.box(*heading))
        has_content = lambda f: not f.plain(*head, page_background(f))  # noqa: E731
        for f in drawn:
            if page_background(f) != colour:
                result["other_theme"] += 1
            elif not looks_settled(f):
                if f.box(*menu) == last.box(*menu) and f.plain(*head, colour):
                    result["empty"] += 1
                else:
                    result["other_text"] += 1
    settled = len(drawn) - 1
    while settled > 0 and looks_settled(drawn[settled - 1]):
        settled -= 1
    content = next((f for f in drawn if has_content(f)), drawn[-1])
    result.update(first=offset + drawn[0].at, content=offset + content.at, settled=offset + drawn[settled].at,
                  frames_seen={"first": drawn[0], "text": content, "settled": drawn[settled]})
    return result


def summary(values):
    return f"{statistics.median(values):.2f} [{min(values):.2f}-{max(values):.2f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--app", action="append", default=[],
                        help="NAME=PATH of an application binary to measure (default: build/bin/quelmor-to-usb)")
    parser.add_argument("--shots", default=str(BUILD / "bench-startup" / "shots"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("startup_bench: needs root (the simulated Mac)")
    apps = [tuple(a.split("=", 1)) for a in args.app] or [("app", str(BUILD / "bin" / "quelmor-to-usb"))]
    shots = Path(args.shots)
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    reference = build_reference()
    load = os.getloadavg()
    print(f"start-up, {args.runs} runs per row, {os.cpu_count()} cores, load {load[0]:.1f} {load[1]:.1f}")

    results = {}
    with Desktop(admit_other_users=True) as desktop, simlib.user_dir() as scratch:
        for run in range(args.runs):
            for mode, compositing in MODES:
                start = Start(desktop, reference, REFERENCE_TITLE, "en", Path(scratch) / f"reference-{mode}-{run}",
                              compositing)
                try:
                    got = analyse(start.take(), start.launched)
                finally:
                    start.end()
                results.setdefault(f"reference, {mode}", []).append(got)
                for name, app in apps:
                    for theme, language, system in CASES:
                        data_home = Path(scratch) / f"{name}-{mode}-{theme}-{run}"
                        data_home.mkdir()
                        os.chown(data_home, simlib.USER_UID, simlib.USER_GID)
                        seed(desktop, app, data_home, theme, language)
                        start = Start(desktop, app, APP_TITLE, system, data_home, compositing)
                        try:
                            got = analyse(start.take(), start.launched, theme)
                        finally:
                            start.end()
                        key = f"{name}, {mode}: stored {theme}/{language}"
                        results.setdefault(key, []).append(got)
                        if run == 0:
                            for which, frame in got.get("frames_seen", {}).items():
                                frame.save_png(shots / f"{name}-{mode}-{theme}-{language}-{which}.png")
                        if got["last_background"] != THEMES[theme]:
                            print(f"  {key}, run {run}: settled with the page background {got['last_background']},"
                                  f" not {theme} {THEMES[theme]}")

    print(f"{'seconds from the program start':<44} {'mapped':>17} {'first frame':>17} {'first text':>17}"
          f" {'settled frame':>17}   drawn frames: in another theme / with other text / empty / all")
    for key, rows in results.items():
        counts = "" if key.startswith("reference") else (
            f"   {sum(r['other_theme'] for r in rows)} / {sum(r['other_text'] for r in rows)} / "
            f"{sum(r['empty'] for r in rows)} / {sum(r['frames'] for r in rows)}")
        cells = " ".join(f"{summary([r[k] for r in rows]):>17}" for k in ("mapped", "first", "content", "settled"))
        print(f"{key:<44} {cells}{counts}")
    print(f"PNGs of the first, first-with-text and settled frames: {shots}")


if __name__ == "__main__":
    main()
