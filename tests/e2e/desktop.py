"""A private desktop for window and page tests: an Xvfb display found through
-displayfd (so parallel runs never race for a display number), a private D-Bus
session bus, and a scratch HOME with its own XDG folders.

Desktop(admit_other_users=True) lets programs of other users (the simulated Mac's
user) onto the display and the bus too.

As a program: `desktop.py -- COMMAND...` runs COMMAND inside such a desktop."""
import os
import select
import shutil
import subprocess
import sys
import tempfile


def _read_line(fd, timeout, what):
    data = b""
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            raise RuntimeError(f"{what} did not start")
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError(f"{what} did not start")
        data += chunk
    return data.decode().strip()


# A session bus that takes anonymous clients only: the bus checks a client's user
# against the host's user database, which does not know the simulated user.
OPEN_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    def __init__(self, screen="1920x1200x24", admit_other_users=False):
        self.home = tempfile.mkdtemp(prefix="quelmor-desktop-")
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            self.display = ":" + _read_line(r, 20, "Xvfb")
        finally:
            os.close(r)
        bus = ["--session"]
        if admit_other_users:
            config = os.path.join(self.home, "bus.conf")
            with open(config, "w") as f:
                f.write(OPEN_BUS_CONFIG)
            bus = [f"--config-file={config}"]
        self.dbus = subprocess.Popen(
            ["dbus-daemon", *bus, "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.bus = _read_line(self.dbus.stdout.fileno(), 20, "dbus-daemon")
        self.screen = tuple(int(v) for v in screen.split("x")[:2])
        for sub in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.home, "xdg", sub), mode=0o700)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "xdg", "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "xdg", "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "xdg", "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "xdg", "runtime"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        env.update(extra)
        return env

    def close(self):
        for p in (self.dbus, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.dbus.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        sys.exit("usage: desktop.py -- COMMAND...")
    with Desktop() as d:
        sys.exit(subprocess.call(argv, env=d.env()))
