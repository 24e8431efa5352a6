"""Re-reading a drive after raw writes: partition table (sfdisk) and file systems.

macOS re-reads a disk's partition map and probes its volumes when a raw device
is closed after writing (an image write, a secure erase).  The daemon does the
same lazily: before answering diskutil, a disk whose image changed behind its
back (and that has nothing mounted) is rescanned here.
"""
import json
import os
import struct
import subprocess
import uuid as uuidlib

from qsim import world as W
from qsim.host import TOOL_ENV, tool

NAMESPACE = uuidlib.UUID("8c0f1a52-6a1f-4a5e-9d67-3b4a1c2e5f70")


def probe_fs(dev):
    """(world file-system name, label, uuid) of what dev holds, or (None, None, None)."""
    try:
        with open(dev, "rb") as f:
            head = f.read(128 * 1024)
    except OSError:
        return None, None, None
    if len(head) >= 88 and head[32:36] == b"NXSB":
        return "APFS", None, str(uuidlib.UUID(bytes=head[72:88])).upper()
    if len(head) >= 1026 and head[1024:1026] in (b"H+", b"HX"):
        return "Journaled HFS+", None, None
    p = subprocess.run([tool("blkid"), "-p", "-o", "export", dev], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=TOOL_ENV)
    if p.returncode != 0:
        return None, None, None
    info = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            info[k] = v
    t = info.get("TYPE")
    label = info.get("LABEL")
    raw_uuid = info.get("UUID")
    if t == "vfat":
        version = info.get("VERSION", "FAT32")
        name = {"FAT12": "MS-DOS FAT12", "FAT16": "MS-DOS FAT16"}.get(version, "MS-DOS FAT32")
        return name, label or "NO NAME", mac_uuid(raw_uuid)
    if t == "exfat":
        return "ExFAT", label or "Untitled", mac_uuid(raw_uuid)
    if t == "ntfs":
        return "ntfs", label or "Untitled", mac_uuid(raw_uuid)
    if t in ("ext2", "ext3", "ext4"):
        return t, label or "", (raw_uuid or "").upper() or None
    if t == "iso9660":
        return "ISO 9660", label or "CDROM", mac_uuid(raw_uuid)
    if t == "hfsplus":
        return "Journaled HFS+", label, mac_uuid(raw_uuid)
    return None, None, None


def mac_uuid(raw):
    if not raw:
        return None
    try:
        return str(uuidlib.UUID(raw)).upper()
    except ValueError:
        return str(uuidlib.uuid5(NAMESPACE, raw)).upper()


def rescan(d, disk):
    old = {p["id"]: p for p in disk["partitions"]}
    for p in disk["partitions"]:
        d.detach(p["id"])
    table = d.read_table(disk)
    label = next(iter(table.values()))["label"] if table else None
    if label is None:
        # an empty table is still a table: sfdisk -J tells the label even without partitions
        p = subprocess.run([tool("sfdisk"), "-J", d.image(disk)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=TOOL_ENV)
        if p.returncode == 0:
            label = json.loads(p.stdout)["partitiontable"].get("label")
    disk["scheme"] = {"dos": "MBR", "gpt": "GPT"}.get(label, "none")
    parts = []
    for number in sorted(table):
        e = table[number]
        ident = "%ss%d" % (disk["id"], number)
        if e["label"] == "dos":
            code = int(e["type"], 16)
            ptype = W.MBR_NAMES.get(code, "0x%02X" % code)
        else:
            ptype = W.GPT_NAMES.get(e["type"].upper(), e["type"].upper())
        part = {"id": ident, "type": ptype, "offset": e["start"] * 512, "size": e["size"] * 512,
                "disk_uuid": (e.get("uuid") or "").upper() or None, "mounted": False, "writable": True,
                "files": {}, "mount_point": None, "system": False}
        parts.append(part)
    disk["partitions"] = parts
    for part in parts:
        d.attach(part["id"], disk, part["offset"], part["size"], read_only=not disk["writable"])
    for k in ("filesystem", "name", "uuid", "_kind"):
        disk.pop(k, None)
    targets = parts if parts else [disk]
    if not parts:
        disk["mounted"] = False
        disk["mount_point"] = None
    kept_containers = set()
    for ent in targets:
        fs, lab, uid = probe_fs("/dev/" + ent["id"])
        if fs == "APFS" and ent is not disk:
            prev = old.get(ent["id"])
            cont = next((c for c in d.w["apfs_containers"] if ent["id"] in c["physical_stores"]), None)
            if cont and prev and prev.get("offset") == ent["offset"]:
                ent["container"] = cont["id"]
                ent["filesystem"] = "APFS"
                ent["_kind"] = "apfs"
                kept_containers.add(cont["id"])
                continue
        ent["filesystem"] = fs
        ent["name"] = lab or ""
        ent["uuid"] = uid
        try:
            ent["_kind"] = W.personality_info(fs, d.w["personalities"])[0]
        except W.WorldError:
            ent["filesystem"] = None
            ent["_kind"] = None
    for c in list(d.w["apfs_containers"]):
        on_disk = any(s.startswith(disk["id"] + "s") for s in c["physical_stores"])
        if on_disk and c["id"] not in kept_containers:
            for v in c["volumes"]:
                d.drop_backing(v["id"])
            for ident in [c["id"]] + [v["id"] for v in c["volumes"]]:
                d.remove_nodes(ident)
            d.w["apfs_containers"].remove(c)
    for c in d.w["apfs_containers"]:
        if c["id"] in kept_containers:
            d.make_container_nodes(c)
    d.sync_disk(disk)


def iso_extract(dev, dest):
    """Copy the files of an ISO 9660 file system (primary directory tree) below dest."""
    with open(dev, "rb") as f:
        f.seek(16 * 2048)
        pvd = f.read(2048)
        if pvd[1:6] != b"CD001":
            raise OSError("no ISO 9660 volume")
        block = struct.unpack_from("<H", pvd, 128)[0] or 2048
        root = pvd[156:156 + 34]

        def walk(record, path, depth):
            extent = struct.unpack_from("<I", record, 2)[0]
            length = struct.unpack_from("<I", record, 10)[0]
            f.seek(extent * block)
            data = f.read(length)
            pos = 0
            while pos < len(data):
                rlen = data[pos]
                if rlen == 0:
                    pos = (pos // block + 1) * block
                    continue
                rec = data[pos:pos + rlen]
                pos += rlen
                nlen = rec[32]
                name = rec[33:33 + nlen]
                if name in (b"\x00", b"\x01"):
                    continue
                text = name.decode("latin-1").split(";")[0].rstrip(".")
                rr = rock_ridge_name(rec[33 + nlen + (1 - nlen % 2):])
                if rr:
                    text = rr
                target = os.path.join(path, text)
                if rec[25] & 2:
                    if depth < 32:
                        os.makedirs(target, exist_ok=True)
                        here = f.tell()
                        walk(rec, target, depth + 1)
                        f.seek(here)
                else:
                    ext = struct.unpack_from("<I", rec, 2)[0]
                    size = struct.unpack_from("<I", rec, 10)[0]
                    here = f.tell()
                    f.seek(ext * block)
                    with open(target, "wb") as out:
                        remaining = size
                        while remaining > 0:
                            chunk = f.read(min(remaining, 1 << 20))
                            if not chunk:
                                break
                            out.write(chunk)
                            remaining -= len(chunk)
                    f.seek(here)

        walk(root, dest, 0)


def rock_ridge_name(su):
    pos = 0
    name = b""
    while pos + 4 <= len(su):
        sig, ln = su[pos:pos + 2], su[pos + 2]
        if ln < 4:
            break
        if sig == b"NM":
            name += su[pos + 5:pos + ln]
        pos += ln
    return name.decode("utf-8", "replace") if name else None
