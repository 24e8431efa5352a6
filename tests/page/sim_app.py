#!/usr/bin/python3 -I
"""WebKitWebDriver starts this in place of the application: it runs the program
inside the simulated Mac as the simulated user, with what the driver's
environment gives it (the display, the driver's connection, the D-Bus address,
and the start's language, time zone and appearance).

    sim_app.py --automation --world=W --export-world=E --lock=L --log=G -- PROGRAM [ARG...]

The lock file stays locked (by this process and by sim/run) until the sandbox
has ended, so the test knows when the exported world and the shared folder are
final. The program's and sim/run's output go to the log file G.
"""
import fcntl
import os
import subprocess
import sys
from pathlib import Path

SIM_RUN = Path(__file__).resolve().parents[2] / "sim" / "run"
# sim/run passes DISPLAY, LANG and TZ by itself.
PASSED = ("DBUS_SESSION_BUS_ADDRESS", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_DISABLE_COMPOSITING_MODE", "GTK_THEME",
          "LOCPATH", "NO_AT_BRIDGE", "GTK_A11Y")


def main(argv):
    if "--" not in argv:
        sys.exit("usage: sim_app.py [--automation] --world=W --export-world=E --lock=L --log=G -- PROGRAM [ARG...]")
    split = argv.index("--")
    options, program = argv[:split], argv[split + 1:]
    settings = dict(o[2:].split("=", 1) for o in options if "=" in o)
    lock = os.open(settings["lock"], os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    command = [str(SIM_RUN), "--world", settings["world"], "--export-world", settings["export-world"],
               "--env", "GDK_BACKEND=x11"]
    for name in PASSED:
        if name in os.environ:
            command += ["--keep-env", name]
    command += ["--", program[0]]
    if "--automation" in options:
        command.append("--automation")
    command += program[1:]
    with open(settings["log"], "a") as log:
        log.write(" ".join(command) + "\n")
        log.flush()
        # sim/run holds the lock too, should this process be killed first.
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(lock,))
        sys.exit(proc.wait())


if __name__ == "__main__":
    main(sys.argv[1:])
