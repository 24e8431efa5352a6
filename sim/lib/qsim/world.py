"""The world: a JSON description of the simulated Mac's drives, tools and faults.

A world file is read once at sandbox start (normalise), then kept by the disk
daemon, which changes it as the stand-ins mount, unmount, erase or eject, and
writes it back atomically (save).  sim/README.md documents every key.
"""
import copy
import hashlib
import hmac
import json
import os
import re
import uuid as uuidlib
import zlib

SECTOR = 512
MiB = 1024 * 1024

# File-system personalities: what diskutil calls them, and what the simulation
# makes of them.  kind is the Linux-side file system (or "apfs"/"hfs", which
# Linux cannot create: a signature is written and the volume is a tmpfs).  The ext
# driver shows one user-visible name for every ext version.
PERSONALITIES = {
    # key (lower case)   : (kind,   personality,         bundle,       user visible name,             mount type)
    "ms-dos fat32":       ("fat32", "MS-DOS FAT32",      "msdos",      "MS-DOS (FAT32)",              "msdos"),
    "fat32":              ("fat32", "MS-DOS FAT32",      "msdos",      "MS-DOS (FAT32)",              "msdos"),
    "ms-dos fat16":       ("fat16", "MS-DOS FAT16",      "msdos",      "MS-DOS (FAT16)",              "msdos"),
    "fat16":              ("fat16", "MS-DOS FAT16",      "msdos",      "MS-DOS (FAT16)",              "msdos"),
    "ms-dos fat12":       ("fat12", "MS-DOS FAT12",      "msdos",      "MS-DOS (FAT12)",              "msdos"),
    "fat12":              ("fat12", "MS-DOS FAT12",      "msdos",      "MS-DOS (FAT12)",              "msdos"),
    "ms-dos":             ("fat",   "MS-DOS",            "msdos",      "MS-DOS (FAT)",                "msdos"),
    "exfat":              ("exfat", "ExFAT",             "exfat",      "ExFAT",                       "exfat"),
    "ntfs":               ("ntfs",  "NTFS",              "ntfs",       "Windows NT File System (NTFS)", "ntfs"),
    "ufsd_ntfs":          ("ntfs",  "UFSD_NTFS",         "ufsd_NTFS",  "Microsoft NTFS",              "ufsd_NTFS"),
    "ufsd_extfs":         ("ext2",  "UFSD_EXTFS",        "ufsd_ExtFS", "extFS",                       "ufsd_ExtFS"),
    "ufsd_extfs2":        ("ext2",  "UFSD_EXTFS",        "ufsd_ExtFS", "extFS",                       "ufsd_ExtFS"),
    "ufsd_extfs3":        ("ext3",  "UFSD_EXTFS3",       "ufsd_ExtFS", "extFS",                       "ufsd_ExtFS"),
    "ufsd_extfs4":        ("ext4",  "UFSD_EXTFS4",       "ufsd_ExtFS", "extFS",                       "ufsd_ExtFS"),
    "ext2":               ("ext2",  None, None, None, None),
    "ext3":               ("ext3",  None, None, None, None),
    "ext4":               ("ext4",  None, None, None, None),
    "apfs":               ("apfs",  "APFS",              "apfs",       "APFS",                        "apfs"),
    "apfsi":              ("apfs",  "APFS",              "apfs",       "APFS",                        "apfs"),
    "case-sensitive apfs": ("apfs", "Case-sensitive APFS", "apfs",     "APFS (Case-sensitive)",       "apfs"),
    "apfsx":              ("apfs",  "Case-sensitive APFS", "apfs",     "APFS (Case-sensitive)",       "apfs"),
    "jhfs+":              ("hfs",   "Journaled HFS+",    "hfs",        "Mac OS Extended (Journaled)", "hfs"),
    "journaled hfs+":     ("hfs",   "Journaled HFS+",    "hfs",        "Mac OS Extended (Journaled)", "hfs"),
    "hfs+":               ("hfs",   "HFS+",              "hfs",        "Mac OS Extended",             "hfs"),
    "hfsx":               ("hfs",   "Case-sensitive HFS+", "hfs",      "Mac OS Extended (Case-sensitive)", "hfs"),
    "jhfsx":              ("hfs",   "Case-sensitive Journaled HFS+", "hfs", "Mac OS Extended (Case-sensitive, Journaled)", "hfs"),
    "iso 9660":           ("iso9660", "ISO 9660",        "cd9660",     "ISO 9660",                    "cd9660"),
    "cd9660":             ("iso9660", "ISO 9660",        "cd9660",     "ISO 9660",                    "cd9660"),
    "iso9660":            ("iso9660", "ISO 9660",        "cd9660",     "ISO 9660",                    "cd9660"),
    "free space":         (None,    "Free Space",        None,         "Free Space",                  None),
    "free":               (None,    "Free Space",        None,         "Free Space",                  None),
}

# Personalities that macOS offers without third-party drivers, as listFilesystems prints them.
BUILTIN_PERSONALITIES = [
    ("APFS", "APFS", ["APFSI"]),
    ("Case-sensitive APFS", "APFS (Case-sensitive)", ["APFSX"]),
    ("ExFAT", "ExFAT", []),
    ("Free Space", "Free Space", ["FREE"]),
    ("MS-DOS", "MS-DOS (FAT)", []),
    ("MS-DOS FAT12", "MS-DOS (FAT12)", []),
    ("MS-DOS FAT16", "MS-DOS (FAT16)", []),
    ("MS-DOS FAT32", "MS-DOS (FAT32)", ["FAT32"]),
    ("HFS+", "Mac OS Extended", []),
    ("Case-sensitive HFS+", "Mac OS Extended (Case-sensitive)", ["HFSX"]),
    ("Case-sensitive Journaled HFS+", "Mac OS Extended (Case-sensitive, Journaled)", ["JHFSX"]),
    ("Journaled HFS+", "Mac OS Extended (Journaled)", ["JHFS+"]),
]
THIRD_PARTY_PERSONALITIES = {
    "UFSD_NTFS": "Microsoft NTFS",
    "UFSD_EXTFS": "extFS",
    "UFSD_EXTFS3": "extFS",
    "UFSD_EXTFS4": "extFS",
}

# Partition types: macOS content name -> (MBR code, GPT type GUID)
PARTITION_TYPES = {
    "DOS_FAT_32": (0x0C, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    "DOS_FAT_16": (0x06, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    "DOS_FAT_12": (0x01, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    "Windows_NTFS": (0x07, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    "Microsoft Basic Data": (0x07, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    "Microsoft Reserved": (None, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),
    "Linux": (0x83, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
    "Linux Filesystem": (0x83, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
    "Linux_Swap": (0x82, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"),
    "Linux Swap": (0x82, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"),
    "EFI": (0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
    "Apple_APFS": (0xAF, "7C3457EF-0000-11AA-AA11-00306543ECAC"),
    "Apple_HFS": (0xAF, "48465300-0000-11AA-AA11-00306543ECAC"),
    "Apple_Boot": (0xAB, "426F6F74-0000-11AA-AA11-00306543ECAC"),
    "Windows Recovery": (0x27, "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"),
}
MBR_NAMES = {0x0B: "DOS_FAT_32", 0x0C: "DOS_FAT_32", 0x06: "DOS_FAT_16", 0x04: "DOS_FAT_16",
             0x0E: "DOS_FAT_16", 0x01: "DOS_FAT_12", 0x07: "Windows_NTFS", 0x27: "Windows Recovery", 0x83: "Linux",
             0x82: "Linux_Swap", 0xEF: "EFI", 0xAF: "Apple_HFS", 0xAB: "Apple_Boot"}
GPT_NAMES = {
    "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7": "Microsoft Basic Data",
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE": "Microsoft Reserved",
    "0FC63DAF-8483-4772-8E79-3D69D8477DE4": "Linux Filesystem",
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F": "Linux Swap",
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B": "EFI",
    "7C3457EF-0000-11AA-AA11-00306543ECAC": "Apple_APFS",
    "48465300-0000-11AA-AA11-00306543ECAC": "Apple_HFS",
    "426F6F74-0000-11AA-AA11-00306543ECAC": "Apple_Boot",
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC": "Windows Recovery",
}
SCHEME_CONTENT = {"MBR": "FDisk_partition_scheme", "GPT": "GUID_partition_scheme", "APM": "Apple_partition_scheme"}
APFS_CONTAINER_CONTENT = "EF57347C-0000-11AA-AA11-00306543ECAC"

DEFAULT_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
HOMEBREW_PATH = "/opt/homebrew/bin:/usr/local/bin"
HOMEBREW_PREFIXES = ("/opt/homebrew", "/usr/local")

# Lookup paths of the tools the backend looks for.
TOOL_CANDIDATES = {
    "python3": ["/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"],
    "xz": ["/usr/bin/xz", "/opt/homebrew/bin/xz", "/usr/local/bin/xz"],
    "smartctl": ["/opt/homebrew/bin/smartctl", "/usr/local/bin/smartctl", "/usr/bin/smartctl", "/usr/sbin/smartctl"],
    "e2label": ["/opt/homebrew/opt/e2fsprogs/sbin/e2label", "/usr/local/opt/e2fsprogs/sbin/e2label",
                "/usr/local/sbin/e2label", "/usr/sbin/e2label", "/sbin/e2label"],
    "tune2fs": ["/opt/homebrew/opt/e2fsprogs/sbin/tune2fs", "/usr/local/opt/e2fsprogs/sbin/tune2fs",
                "/usr/local/sbin/tune2fs", "/usr/sbin/tune2fs", "/sbin/tune2fs"],
    "brew": ["/opt/homebrew/bin/brew", "/usr/local/bin/brew"],
}
# Debian's program behind each tool (None: the simulation's stand-in, which also replaces a
# Debian program at a lookup path when the world does not name the tool: Debian's smartctl
# cannot see simulated drives).
TOOL_SOURCES = {"python3": "/usr/bin/python3", "xz": "/usr/bin/xz", "smartctl": None,
                "e2label": "/usr/sbin/e2label", "tune2fs": "/usr/sbin/tune2fs", "brew": None}


class WorldError(Exception):
    pass


# ------------------------------------------------------------------ passwords

def hash_password(password, salt=None, iterations=20000):
    """The world's form of the administrator password: pbkdf2-sha256$ITER$SALT$HASH (hex)."""
    if salt is None:
        salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, salt.hex(), digest.hex())


def check_password(password_bytes, stored):
    try:
        scheme, iterations, salt, digest = stored.split("$")
        if scheme != "pbkdf2-sha256":
            return False
        got = hashlib.pbkdf2_hmac("sha256", password_bytes, bytes.fromhex(salt), int(iterations))
        return hmac.compare_digest(got.hex(), digest)
    except (ValueError, AttributeError):
        return False


# ------------------------------------------------------------------ helpers

def personality_info(name, installed=()):
    """(kind, personality, bundle, visible, mount type) for a world file-system name.

    Raw Linux names (ext4, ntfs) resolve to the Paragon personality when that
    driver is installed; ext without it has no personality (macOS cannot read it).
    """
    if not name:
        return (None, None, None, None, None)
    key = name.strip().lower()
    if key not in PERSONALITIES:
        raise WorldError("unknown file system: %s" % name)
    info = PERSONALITIES[key]
    kind = info[0]
    if key in ("ext2", "ext3", "ext4"):
        wanted = {"ext2": "ufsd_extfs", "ext3": "ufsd_extfs3", "ext4": "ufsd_extfs4"}[key]
        inst = {p.lower() for p in installed}
        if wanted in inst or (wanted != "ufsd_extfs" and "ufsd_extfs" in inst):
            base = PERSONALITIES[wanted if wanted in inst else "ufsd_extfs"]
            return (kind,) + base[1:]
        return (kind, None, None, None, None)
    if key == "ntfs" and "ufsd_ntfs" in {p.lower() for p in installed}:
        return PERSONALITIES["ufsd_ntfs"]
    return info


def default_partition_type(kind, scheme):
    if kind in ("fat32", "fat"):
        return "DOS_FAT_32" if scheme == "MBR" else "Microsoft Basic Data"
    if kind == "fat16":
        return "DOS_FAT_16" if scheme == "MBR" else "Microsoft Basic Data"
    if kind == "fat12":
        return "DOS_FAT_12" if scheme == "MBR" else "Microsoft Basic Data"
    if kind in ("exfat", "ntfs"):
        return "Windows_NTFS" if scheme == "MBR" else "Microsoft Basic Data"
    if kind in ("ext2", "ext3", "ext4"):
        return "Linux" if scheme == "MBR" else "Linux Filesystem"
    if kind == "apfs":
        return "Apple_APFS"
    if kind == "hfs":
        return "Apple_HFS"
    return "DOS_FAT_32" if scheme == "MBR" else "Microsoft Basic Data"


def parse_size(value, what):
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]i?B?|B)?\s*", value)
        if m:
            number = float(m.group(1))
            unit = (m.group(2) or "B").upper()
            scale = {"B": 1, "K": 1000, "KB": 1000, "KI": 1024, "KIB": 1024,
                     "M": 10**6, "MB": 10**6, "MI": MiB, "MIB": MiB,
                     "G": 10**9, "GB": 10**9, "GI": 1024**3, "GIB": 1024**3,
                     "T": 10**12, "TB": 10**12, "TI": 1024**4, "TIB": 1024**4}[unit]
            return int(number * scale)
    raise WorldError("%s: not a size: %r" % (what, value))


def disk_number(ident):
    m = re.fullmatch(r"disk(\d+)", ident or "")
    if not m:
        raise WorldError("not a whole-disk identifier: %r" % ident)
    return int(m.group(1))


# ------------------------------------------------------------------ normalise

def normalise(raw):
    """Fill the defaults of a world; raise WorldError for what cannot work."""
    w = copy.deepcopy(raw)
    user = w.setdefault("user", {})
    user.setdefault("name", "quelmor")
    user.setdefault("full_name", "Quelmor User")
    user.setdefault("uid", 501)
    user.setdefault("gid", 20)
    user.setdefault("group", "staff")
    user.setdefault("home", "/Users/" + user["name"])
    user.setdefault("admin", True)
    user.setdefault("password_hash", None)
    if "password" in user:
        raise WorldError("user.password: worlds hold only password_hash (see sim/README.md)")
    w.setdefault("sudo_timeout_seconds", 300)
    w.setdefault("raw_device_mode", "0640")
    w.setdefault("personalities", [])
    for p in w["personalities"]:
        if p not in THIRD_PARTY_PERSONALITIES:
            raise WorldError("personalities: unknown third-party personality %r" % p)
    w.setdefault("homebrew_in_path", False)
    # Homebrew as installed on most Macs: its folders belong to the user, not to root
    if not isinstance(w.setdefault("homebrew_owned_by_user", False), bool):
        raise WorldError("homebrew_owned_by_user: true or false")
    w.setdefault("path", None)
    tools = w.setdefault("tools", {})
    for name, paths in tools.items():
        if name not in TOOL_CANDIDATES:
            raise WorldError("tools: unknown tool %r" % name)
        if not isinstance(paths, list):
            raise WorldError("tools.%s: a list of paths" % name)
        for entry in paths:
            # a path (Debian's program appears there), or {"path": P, "script": TEXT}: a program
            # of the test's own (for example a wrapper that makes the real tool misbehave)
            if isinstance(entry, dict):
                if not isinstance(entry.get("path"), str) or not isinstance(entry.get("script"), str):
                    raise WorldError("tools.%s: {\"path\": ..., \"script\": ...}" % name)
            elif not isinstance(entry, str) or not entry.startswith("/"):
                raise WorldError("tools.%s: absolute paths" % name)
        for entry in paths:
            # {"path": P, "script": TEXT}: a program of the test's own at P (a decoder that
            # stops early, say) in place of Debian's.
            if isinstance(entry, dict) and not (isinstance(entry.get("path"), str)
                                                and isinstance(entry.get("script"), str)):
                raise WorldError("tools.%s: {\"path\": ..., \"script\": ...}" % name)
    w.setdefault("faults", {})
    w.setdefault("log", [])
    disks = w.setdefault("disks", [])
    seen = set()
    for disk in disks:
        ident = _claim_disk_id(disk, seen)
        disk["size"] = parse_size(disk.get("size", 64 * MiB), ident + ".size")
        if disk["size"] % SECTOR or disk["size"] < MiB:
            raise WorldError("%s.size: a multiple of 512, at least 1 MiB" % ident)
        disk.setdefault("media_name", "Generic Mass Storage")
        disk.setdefault("internal", False)
        disk.setdefault("removable", not disk["internal"])
        disk.setdefault("ejectable", disk["removable"] or not disk["internal"])
        disk.setdefault("virtual", False)
        disk.setdefault("protocol", "Apple Fabric" if disk["internal"] else "USB")
        disk.setdefault("solid_state", bool(disk["internal"]))
        disk.setdefault("smart_status", "Verified" if disk["internal"] else "Not Supported")
        disk.setdefault("writable", True)
        disk.setdefault("location", "Internal" if disk["internal"] else "External")
        disk.setdefault("ejected", False)
        disk.setdefault("disk_uuid", None)
        # The MBR's 32-bit disk signature (byte 440); fixed per identifier unless given, so
        # that a world's sector 0 reads the same at every start.
        signature = disk.setdefault("disk_signature", zlib.crc32(ident.encode()))
        if not isinstance(signature, int) or isinstance(signature, bool) or not 0 <= signature < 2 ** 32:
            raise WorldError("%s.disk_signature: a number from 0 to 2^32-1" % ident)
        _normalise_faults(disk)
        scheme = disk.setdefault("scheme", "GPT" if disk.get("partitions") else "none")
        if scheme not in ("MBR", "GPT", "none"):
            raise WorldError("%s.scheme: MBR, GPT or none" % ident)
        parts = disk.setdefault("partitions", [])
        if scheme == "none" and parts:
            raise WorldError("%s: scheme none cannot hold partitions" % ident)
        if scheme == "MBR" and len(parts) > 4:
            raise WorldError("%s: MBR holds at most 4 primary partitions" % ident)
        for index, part in enumerate(parts, start=1):
            part.setdefault("id", "%ss%d" % (ident, index))
            if part["id"] != "%ss%d" % (ident, index):
                raise WorldError("%s: partition ids follow the table order (%ss%d)" % (part["id"], ident, index))
            _normalise_volume(part, w["personalities"])
            if part.get("size") not in (None, "rest"):
                part["size"] = parse_size(part["size"], part["id"] + ".size")
            if part.get("offset") is not None:
                part["offset"] = parse_size(part["offset"], part["id"] + ".offset")
            kind = part["_kind"]
            part.setdefault("type", default_partition_type(kind, scheme))
            if part["type"] not in PARTITION_TYPES:
                raise WorldError("%s.type: unknown partition type %r" % (part["id"], part["type"]))
        if scheme == "none":
            _normalise_volume(disk, w["personalities"])
        _normalise_smartctl(disk)
        for ent in [disk] + parts:
            _check_overrides(ent, "ioreg_overrides")
            _check_overrides(ent, "storage_overrides")
    containers = w.setdefault("apfs_containers", [])
    for c in containers:
        ident = _claim_disk_id(c, seen)
        c.setdefault("uuid", str(uuidlib.uuid4()).upper())
        stores = c.get("physical_stores")
        if not stores:
            raise WorldError("%s.physical_stores: at least one partition" % ident)
        for s in stores:
            part = find_partition(w, s)
            if part is None:
                raise WorldError("%s: physical store %s is no partition of the world" % (ident, s))
            part["type"] = "Apple_APFS"
            part["filesystem"] = "APFS"
            part["_kind"] = "apfs"
            part["container"] = ident
        for index, vol in enumerate(c.setdefault("volumes", []), start=1):
            vol.setdefault("id", "%ss%d" % (ident, index))
            vol.setdefault("filesystem", "APFS")
            vol.setdefault("roles", [])
            vol.setdefault("encrypted", False)
            vol.setdefault("filevault", False)
            _normalise_volume(vol, w["personalities"])
            _check_overrides(vol, "storage_overrides")
    _normalise_hardware(w)
    return w


def _claim_disk_id(ent, seen):
    """A whole disk's (or container's) id, unique among those seen so far."""
    ident = ent.get("id")
    disk_number(ident)
    if ident in seen:
        raise WorldError("duplicate disk %s" % ident)
    seen.add(ident)
    return ident


def _normalise_volume(v, installed):
    # image_file: an absolute path whose bytes become the volume's content instead of a
    # new file system; "filesystem" then says what the bytes are (or null: unknown).
    image = v.get("image_file")
    if image is not None and not (isinstance(image, str) and os.path.isabs(image)):
        raise WorldError("%s.image_file: an absolute path" % v.get("id"))
    fs = v.get("filesystem")
    info = personality_info(fs, installed)
    v["_kind"] = info[0]
    v.setdefault("name", "")
    if v.get("uuid") is None and info[0]:
        v["uuid"] = str(uuidlib.uuid4()).upper()
    v.setdefault("mounted", False)
    v.setdefault("writable", True)
    v.setdefault("files", {})
    v.setdefault("mount_point", None)
    v.setdefault("system", False)
    # extra options of mke2fs when the sandbox makes an ext file system (a layout a test needs)
    options = v.setdefault("mkfs_options", [])
    if not (isinstance(options, list) and all(isinstance(o, str) for o in options)):
        raise WorldError("%s.mkfs_options: a list of texts" % v.get("id"))


# ------------------------------------------------------------------ hardware profiles

SMARTCTL_CALLS = ("info", "report", "health")
USB_BUS_KEYS = {"name": "USB 3.1 Bus", "host_controller": "AppleUSBXHCITR", "pci_device_id": "0x15f0",
                "pci_vendor_id": "0x8086", "pci_revision_id": "0x0006", "location_id": None}
USB_DEVICE_KEYS = ("name", "disk", "hardware_type", "vendor_id", "vendor_name", "product_id", "serial_number",
                   "link_speed", "version", "power_allocation", "location_id")
CARD_READER_KEYS = {"name": "Built in SD Card Reader", "vendor_id": "0x14e4", "device_id": "0x16bc",
                    "revision_id": "0x0010", "link_speed": "2.5 GT/s", "link_width": "x1"}
CARD_KEYS = ("disk", "name", "product_name", "manufacturer_id", "oem_id", "serial_number", "manufacturing_date",
             "product_revision", "spec_version", "smart_status", "size")


def _text_or_none(ent, key, where):
    value = ent.get(key)
    if value is not None and not isinstance(value, str):
        raise WorldError("%s.%s: a text or null" % (where, key))


def _check_overrides(ent, key):
    if not isinstance(ent.setdefault(key, {}), dict):
        raise WorldError("%s.%s: an object" % (ent.get("id"), key))


def _whole_disk(w, ident, where):
    if not any(d["id"] == ident for d in w["disks"]):
        raise WorldError("%s.disk: %r is no disk of the world" % (where, ident))


def _normalise_hardware(w):
    """usb_buses and card_readers: the hardware that system_profiler shows (sim/README.md)."""
    buses = w.setdefault("usb_buses", [])
    if not isinstance(buses, list):
        raise WorldError("usb_buses: a list")
    for i, bus in enumerate(buses, start=1):
        where = "usb_buses[%d]" % (i - 1)
        for key, default in USB_BUS_KEYS.items():
            bus.setdefault(key, default)
            _text_or_none(bus, key, where)
        if bus["location_id"] is None:
            bus["location_id"] = "0x%02x000000" % i
        _check_overrides(bus, "json_overrides")
        _normalise_usb_devices(w, bus, where, bus["location_id"])
    readers = w.setdefault("card_readers", [])
    if not isinstance(readers, list):
        raise WorldError("card_readers: a list")
    for i, reader in enumerate(readers):
        where = "card_readers[%d]" % i
        for key, default in CARD_READER_KEYS.items():
            reader.setdefault(key, default)
            _text_or_none(reader, key, where)
        _check_overrides(reader, "json_overrides")
        cards = reader.setdefault("cards", [])
        for j, card in enumerate(cards):
            cwhere = "%s.cards[%d]" % (where, j)
            for key in CARD_KEYS:
                card.setdefault(key, None)
                _text_or_none(card, key, cwhere)
            if card["disk"] is not None:
                _whole_disk(w, card["disk"], cwhere)
            _check_overrides(card, "json_overrides")


def _normalise_usb_devices(w, parent, where, parent_location, tier=1):
    devices = parent.setdefault("devices", [])
    if not isinstance(devices, list):
        raise WorldError("%s.devices: a list" % where)
    for port, dev in enumerate(devices, start=1):
        dwhere = "%s.devices[%d]" % (where, port - 1)
        for key in USB_DEVICE_KEYS:
            dev.setdefault(key, None)
            _text_or_none(dev, key, dwhere)
        if dev["disk"] is not None:
            _whole_disk(w, dev["disk"], dwhere)
            if dev["hardware_type"] is None:
                dev["hardware_type"] = "Removable"
        if dev["location_id"] is None:
            # 0xBBPPPPPP: the bus, then one hex digit per tier for the port taken
            digits = parent_location[2:].ljust(8, "0")
            index = min(1 + tier, 7)
            dev["location_id"] = "0x" + digits[:index] + "%x" % min(port, 15) + digits[index + 1:]
        _check_overrides(dev, "json_overrides")
        _normalise_usb_devices(w, dev, dwhere, dev["location_id"], tier + 1)


def _normalise_faults(disk):
    """A fault drive's keys: unreadable and reads_as_zero byte ranges, real_size below size."""
    ident = disk["id"]
    for key in ("unreadable", "reads_as_zero"):
        ranges = disk.setdefault(key, [])
        if not isinstance(ranges, list):
            raise WorldError("%s.%s: a list of [offset, length]" % (ident, key))
        for i, r in enumerate(ranges):
            if not (isinstance(r, list) and len(r) == 2):
                raise WorldError("%s.%s[%d]: [offset, length]" % (ident, key, i))
            r[:] = [parse_size(r[0], "%s.%s[%d]" % (ident, key, i)), parse_size(r[1], "%s.%s[%d]" % (ident, key, i))]
            if r[1] <= 0 or r[0] < 0 or r[0] + r[1] > disk["size"]:
                raise WorldError("%s.%s[%d]: a range inside the drive's %d bytes" % (ident, key, i, disk["size"]))
    real = disk.get("real_size")
    if real is not None:
        disk["real_size"] = real = parse_size(real, ident + ".real_size")
        if real % SECTOR or real < MiB or real > disk["size"]:
            raise WorldError("%s.real_size: a multiple of 512, at least 1 MiB, at most the size" % ident)
    else:
        disk["real_size"] = disk["size"]


def is_fault_drive(disk):
    """Whether a drive needs the FUSE fault driver below its loop devices."""
    return bool(disk.get("unreadable") or disk.get("reads_as_zero")
                or disk.get("real_size", disk["size"]) < disk["size"])


def _normalise_smartctl(disk):
    """A disk's smartctl fixtures as {"info"|"report"|"health": {"stdout", "stderr", "exit"}}.

    The world gives them inline or as a folder (read_fixtures turns the folder into "_smartctl")."""
    value = disk.get("smartctl")
    if value is None:
        disk.setdefault("_smartctl", None)
        return
    if isinstance(value, str):
        if "_smartctl" not in disk:
            raise WorldError("%s.smartctl: the folder %s was not read" % (disk["id"], value))
        return
    if not isinstance(value, dict) or set(value) - set(SMARTCTL_CALLS):
        raise WorldError("%s.smartctl: a folder, or an object with info, report, health" % disk["id"])
    fixtures = {}
    for call, answer in value.items():
        if not isinstance(answer, dict) or set(answer) - {"stdout", "stderr", "exit"}:
            raise WorldError("%s.smartctl.%s: {\"stdout\", \"stderr\", \"exit\"}" % (disk["id"], call))
        fixtures[call] = {"stdout": answer.get("stdout", ""), "stderr": answer.get("stderr", ""),
                          "exit": int(answer.get("exit", 0))}
    disk["_smartctl"] = fixtures


def read_fixtures(raw, repository):
    """Read the fixture folders a world names (relative paths: from the repository) into the world.

    The files CALL.stdout, CALL.stderr and CALL.exit (CALL: info, report, health) of a disk's
    smartctl folder become its "_smartctl"; a call without any of its files is left out."""
    for disk in raw.get("disks", []) if isinstance(raw, dict) else []:
        folder = disk.get("smartctl") if isinstance(disk, dict) else None
        if not isinstance(folder, str):
            continue
        path = folder if os.path.isabs(folder) else os.path.join(repository, folder)
        if not os.path.isdir(path):
            raise WorldError("%s.smartctl: no folder %s" % (disk.get("id"), path))
        fixtures = {}
        for call in SMARTCTL_CALLS:
            answer = {}
            for part in ("stdout", "stderr", "exit"):
                try:
                    with open(os.path.join(path, "%s.%s" % (call, part)), "rb") as f:
                        answer[part] = f.read().decode("utf-8", "surrogateescape")
                except FileNotFoundError:
                    continue
            if answer:
                try:
                    answer["exit"] = int(answer.get("exit", "0").strip() or 0)
                except ValueError:
                    raise WorldError("%s.smartctl: %s.exit holds no number" % (disk.get("id"), call))
                answer.setdefault("stdout", "")
                answer.setdefault("stderr", "")
                fixtures[call] = answer
        disk["_smartctl"] = fixtures
    return raw


def find_partition(w, ident):
    for disk in w["disks"]:
        for part in disk["partitions"]:
            if part["id"] == ident:
                return part
    return None


def strip_private(w):
    """A copy without the daemon's private keys (those beginning with "_")."""
    if isinstance(w, dict):
        return {k: strip_private(v) for k, v in w.items() if not k.startswith("_")}
    if isinstance(w, list):
        return [strip_private(v) for v in w]
    return w


def save_atomic(path, data):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def load(path, repository=None):
    """The normalised world of a file; with repository, its fixture folders are read as well."""
    return normalise(load_raw(path, repository))


def load_raw(path, repository=None):
    with open(path, encoding="utf-8") as f:
        try:
            raw = json.load(f)
        except json.JSONDecodeError as e:
            raise WorldError("%s: %s" % (path, e))
    if repository is not None:
        read_fixtures(raw, repository)
    return raw
