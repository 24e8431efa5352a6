"""The host side of the disk daemon: the sandbox's own folders, Debian's tools, FAT label rules.

The daemon runs Debian's programs (sfdisk, mkfs.*, mtools, blkid, the FUSE drivers)
from the host's /usr, bound read-only at /.qsim/host/usr, because the world may hide
or replace programs at their macOS paths.  Nothing here knows about the world.
"""
import os
import struct
import subprocess

Q = "/.qsim"
HOST_USR = Q + "/host/usr"
HOST_DEV = Q + "/host/dev"
IMAGES = Q + "/images"
VOLS = Q + "/vols"
STATE = Q + "/state"
SOCKET = Q + "/run/diskarbd.sock"
LOOPS = Q + "/run/loops"  # numbers of the attached loop devices, for the teardown
VOLUMES = "/Volumes"


class DiskutilError(Exception):
    """A failure diskutil reports: message on standard error, exit status rc."""

    def __init__(self, message, rc=1, stdout=""):
        super().__init__(message)
        self.message = message
        self.rc = rc
        self.stdout = stdout


def tool(name):
    for d in ("sbin", "bin"):
        p = os.path.join(HOST_USR, d, name)
        if os.path.exists(p):
            return p
    raise DiskutilError("simulation: Debian tool %s is not installed (bash scripts/setup)" % name, 70)


TOOL_ENV = {"PATH": HOST_USR + "/sbin:" + HOST_USR + "/bin", "LC_ALL": "C", "MTOOLS_SKIP_CHECK": "1",
            "HOME": "/root"}
# The formatters read volume names in the locale's encoding: in "C" mkfs.exfat refuses
# every non-ASCII name.
FORMATTER_ENV = dict(TOOL_ENV, LC_ALL="C.UTF-8")
FORMATTER_FAILED = "Error: -69832: File system formatter failed"


def run_tool(args, check=True, input=None, timeout=120, env=TOOL_ENV):
    p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), p.returncode,
                                                   p.stderr.decode("utf-8", "replace").strip()))
    return p


def fat_label(name):
    label = (name or "").upper()
    label = "".join(ch for ch in label if ch.isascii() and (ch.isalnum() or ch in " _-!#$%&'()@^`{}~"))
    return label[:11].strip()


def utf8_prefix(text, limit):
    """The longest start of text whose UTF-8 form fits in limit bytes, no character cut in half."""
    return text.encode("utf-8", "surrogateescape")[:limit].decode("utf-8", "ignore")


def fat_capacity(dev):
    """Bytes of the data area of a FAT file system (its cluster space)."""
    with open(dev, "rb") as f:
        bs = f.read(512)
    bps = struct.unpack_from("<H", bs, 0x0B)[0] or 512
    res = struct.unpack_from("<H", bs, 0x0E)[0]
    nfats = bs[0x10]
    root_entries = struct.unpack_from("<H", bs, 0x11)[0]
    tot = struct.unpack_from("<H", bs, 0x13)[0] or struct.unpack_from("<I", bs, 0x20)[0]
    fatsz = struct.unpack_from("<H", bs, 0x16)[0] or struct.unpack_from("<I", bs, 0x24)[0]
    root_sectors = (root_entries * 32 + bps - 1) // bps
    data = tot - (res + nfats * fatsz + root_sectors)
    if data <= 0 or bs[510:512] != b"\x55\xaa":
        raise DiskutilError("Volume on %s failed to mount: unrecognized file system" % os.path.basename(dev))
    return data * bps
