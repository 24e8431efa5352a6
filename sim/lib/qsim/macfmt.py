"""Output forms of the macOS tools, built from the daemon's entity facts.

A "facts" dict describes one disk, partition, APFS container or APFS volume as
diskutil sees it (see DiskDaemon.facts).  These functions only format.
"""
import plistlib


def human(n):
    """Decimal size as diskutil prints it: 64.0 MB, 500.3 GB, 512 Bytes."""
    if n < 1000:
        return "%d Bytes" % n if n != 1 else "1 Byte"
    value = float(n)
    for unit in ("KB", "MB", "GB", "TB", "PB"):
        value /= 1000.0
        if value < 1000 or unit == "PB":
            return "%.1f %s" % (value, unit)


def size_line(n):
    return "%s (%d Bytes) (exactly %d 512-Byte-Units)" % (human(n), n, n // 512)


def plist_text(obj):
    """XML property list, one element per line, tab-indented (plistlib's form, as diskutil)."""
    return plistlib.dumps(obj, fmt=plistlib.FMT_XML, sort_keys=True).decode("utf-8")


def isolate(name):
    # macOS 11 and later wrap names in the list table with FIRST STRONG ISOLATE / POP DIRECTIONAL ISOLATE.
    return "\u2068%s\u2069" % name


# ------------------------------------------------------------------ diskutil list

def list_header_kind(d):
    if d["synthesized"]:
        return "synthesized"
    if d["virtual"]:
        return "disk image"
    return "%s, physical" % ("internal" if d["internal"] else "external")


def _row(index, type_text, name, size_text, ident):
    name_col = isolate(name) if name else ""
    pad = 23 - len(name)
    line = "%4s:%27s %s%s %10s   %s" % (index, type_text, name_col, " " * max(pad, 0), size_text, ident)
    return line


def list_text_section(d):
    """One disk's block of `diskutil list` (text)."""
    out = ["/dev/%s (%s):" % (d["id"], list_header_kind(d)),
           "   #:                       TYPE NAME                    SIZE       IDENTIFIER"]
    if d["synthesized"]:
        out.append(_row("0", "APFS Container Scheme", "-", "+" + human(d["size"]), d["id"]))
        for store in d["stores"]:
            out.append("                                 Physical Store %s" % store)
        for i, v in enumerate(d["children"], start=1):
            out.append(_row(str(i), "APFS Volume", v["volume_name"] or "-", human(v["used"]), v["id"]))
    elif d["scheme_content"]:
        out.append(_row("0", d["scheme_content"], "", "*" + human(d["size"]), d["id"]))
        for p in d["children"]:
            name = p["volume_name"]
            if p.get("container"):
                name = "Container %s" % p["container"]
            out.append(_row(p["id"].split("s")[-1], p["content"], name, human(p["size"]), p["id"]))
    else:
        fs = d["personality"] or ""
        out.append(_row("0", fs, d["volume_name"] or "", "*" + human(d["size"]), d["id"]))
    return "\n".join(out) + "\n"


def list_plist(disks, all_entities):
    """`diskutil list -plist` for the given whole disks (facts)."""
    all_disks = []
    adp = []
    volumes = []
    whole = []
    for d in disks:
        whole.append(d["id"])
        all_disks.append(d["id"])
        entry = {"DeviceIdentifier": d["id"], "OSInternal": d["system"], "Size": d["size"],
                 "Content": d["content"]}
        if d["synthesized"]:
            entry["APFSPhysicalStores"] = [{"DeviceIdentifier": s} for s in d["stores"]]
            vols = []
            for v in d["children"]:
                all_disks.append(v["id"])
                vols.append(_plist_volume_entry(v))
                if v["volume_name"]:
                    volumes.append(v["volume_name"])
            entry["APFSVolumes"] = vols
        elif d["scheme_content"]:
            parts = []
            for p in d["children"]:
                all_disks.append(p["id"])
                pe = _plist_volume_entry(p)
                pe["Content"] = p["content"]
                if p.get("disk_uuid"):
                    pe["DiskUUID"] = p["disk_uuid"]
                parts.append(pe)
                if p["volume_name"] and p["mount_point"]:
                    volumes.append(p["volume_name"])
            entry["Partitions"] = parts
        else:
            entry.update({k: v for k, v in _plist_volume_entry(d).items() if k not in ("DeviceIdentifier", "Size")})
            if d["volume_name"] and d["mount_point"]:
                volumes.append(d["volume_name"])
        adp.append(entry)
    return plist_text({"AllDisks": all_disks, "AllDisksAndPartitions": adp,
                       "VolumesFromDisks": volumes, "WholeDisks": whole})


def _plist_volume_entry(v):
    e = {"DeviceIdentifier": v["id"], "Size": v["size"]}
    if v["mount_point"]:
        e["MountPoint"] = v["mount_point"]
    if v["volume_name"]:
        e["VolumeName"] = v["volume_name"]
    if v.get("volume_uuid"):
        e["VolumeUUID"] = v["volume_uuid"]
    if v.get("kind") == "apfs" and v.get("apfs_volume"):
        e["OSInternal"] = v["system"]
    return e


# ------------------------------------------------------------------ diskutil info

def info_plist(f):
    p = {
        "Bootable": f["bootable"],
        "BusProtocol": f["protocol"],
        "CanBeMadeBootable": False,
        "CanBeMadeBootableRequiresDestroy": False,
        "Content": f["content"],
        "DeviceBlockSize": 512,
        "DeviceIdentifier": f["id"],
        "DeviceNode": "/dev/" + f["id"],
        "DeviceTreePath": f["device_tree_path"],
        "Ejectable": f["ejectable"],
        "EjectableMediaAutomaticUnderSoftwareControl": f["ejectable"],
        "EjectableOnly": f["ejectable"],
        "GlobalPermissionsEnabled": bool(f["mount_point"]),
        "IOKitSize": f["size"],
        "IORegistryEntryName": f["ioreg_name"],
        "Internal": f["internal"],
        "LowLevelFormatSupported": False,
        "MediaName": f["media_name"],
        "MediaType": "Generic",
        "MountPoint": f["mount_point"] or "",
        "Mounted": bool(f["mounted"]),
        "OSInternalMedia": f["system"],
        "ParentWholeDisk": f["parent"],
        "PartitionMapPartition": f["is_partition"],
        "RAIDMaster": False,
        "RAIDSlice": False,
        "Removable": f["removable"],
        "RemovableMedia": f["removable"],
        "RemovableMediaOrExternalDevice": f["removable"] or not f["internal"],
        "SMARTStatus": f["smart_status"],
        "Size": f["size"],
        "SolidState": f["solid_state"],
        "SupportsGlobalPermissionsDisable": bool(f["mount_point"]),
        "SystemImage": False,
        "TotalSize": f["size"],
        "VirtualOrPhysical": "Virtual" if (f["virtual"] or f["synthesized"]) else "Physical",
        "VolumeName": f["volume_name"] or "",
        "VolumeSize": f["volume_size"] if f["personality"] else 0,
        "WholeDisk": f["whole"],
        "Writable": f["writable_media"] and (f["volume_writable"] if f["mount_point"] else True),
        "WritableMedia": f["writable_media"],
        "WritableVolume": bool(f["mount_point"]) and f["volume_writable"],
    }
    if f["personality"]:
        p["FilesystemName"] = f["personality"]
        p["FilesystemType"] = f["bundle"]
        p["FilesystemUserVisibleName"] = f["visible_name"]
        if f.get("volume_uuid"):
            p["VolumeUUID"] = f["volume_uuid"]
        p["VolumeAllocationBlockSize"] = f["allocation_block_size"]
        p["ReadOnlyVolume"] = bool(f["mounted"]) and not f["volume_writable"]
        if f.get("free") is not None:
            p["FreeSpace"] = f["free"]
            if f["kind"] == "apfs":
                p["APFSContainerFree"] = f["free"]
    if f.get("disk_uuid"):
        p["DiskUUID"] = f["disk_uuid"]
    if f.get("container"):
        p["APFSContainerReference"] = f["container"]
    if f.get("apfs_volume"):
        p["APFSContainerReference"] = f["container_ref"]
        p["APFSPhysicalStores"] = [{"APFSPhysicalStore": s} for s in f["stores"]]
        p["APFSVolumeGroupID"] = f["volume_uuid"]
        p["Encryption"] = f["encrypted"]
        p["FileVault"] = f["filevault"]
        p["Locked"] = False
        p["APFSSnapshot"] = False
    if f["synthesized"]:
        p["APFSPhysicalStores"] = [{"APFSPhysicalStore": s} for s in f["stores"]]
        p["APFSContainerReference"] = f["id"]
    for key, value in f.get("overrides", {}).items():
        if value is None:
            p.pop(key, None)
        else:
            p[key] = value
    return plist_text(p)


def info_text(f):
    L = []

    def row(label, value):
        L.append("   %-27s%s" % (label + ":", value))

    def blank():
        L.append("")

    yes = lambda b: "Yes" if b else "No"
    row("Device Identifier", f["id"])
    row("Device Node", "/dev/" + f["id"])
    row("Whole", yes(f["whole"]))
    row("Part of Whole", f["parent"])
    if f["whole"]:
        row("Device / Media Name", f["media_name"])
    blank()
    if f["personality"]:
        row("Volume Name", f["volume_name"] or "")
        row("Mounted", yes(f["mounted"]))
        if f["mount_point"]:
            row("Mount Point", f["mount_point"])
        blank()
        if f["is_partition"]:
            row("Partition Type", f["content"])
        row("File System Personality", f["personality"])
        row("Type (Bundle)", f["bundle"])
        row("Name (User Visible)", f["visible_name"])
        if f["kind"] == "hfs" and "Journaled" in f["personality"]:
            row("Journal", "Journal size 8192 KB at offset 0x1000")
        row("Owners", "Disabled" if f["kind"] != "apfs" else "Enabled")
    else:
        row("Volume Name", "Not applicable (no file system)")
        row("Mounted", "Not applicable (no file system)")
        row("File System", "None")
        blank()
        if f["is_partition"]:
            row("Partition Type", f["content"])
        else:
            row("Content (IOContent)", f["content"] or "None")
    if f["personality"] and not f["is_partition"]:
        row("Content (IOContent)", f["content"] or "None")
    elif f["personality"] and f["is_partition"]:
        row("Content (IOContent)", f["content"])
    if f.get("container"):
        row("APFS Container", f["container"])
    if f.get("apfs_volume"):
        row("APFS Container", f["container_ref"])
        row("APFS Physical Store", ", ".join(f["stores"]))
        row("APFS Volume Group", f["volume_uuid"])
        row("FileVault", yes(f["filevault"]))
        row("Roles", ", ".join(f["roles"]) if f["roles"] else "(none)")
        row("Encrypted", yes(f["encrypted"]))
    if f["synthesized"]:
        row("APFS Physical Stores", ", ".join(f["stores"]))
    row("OS Can Be Installed", "No")
    row("Media Type", "Generic")
    row("Protocol", f["protocol"])
    row("SMART Status", f["smart_status"])
    if f.get("volume_uuid"):
        row("Volume UUID", f["volume_uuid"])
    if f.get("disk_uuid"):
        row("Disk / Partition UUID", f["disk_uuid"])
    if f["is_partition"]:
        row("Partition Offset", "%d Bytes (%d 512-Byte-Device-Blocks)" % (f["offset"], f["offset"] // 512))
    blank()
    row("Disk Size", size_line(f["size"]))
    row("Device Block Size", "512 Bytes")
    if f["personality"] and f.get("total") is not None:
        blank()
        row("Volume Total Space", size_line(f["total"]))
        row("Volume Used Space", size_line(f["total"] - f["free"]))
        row("Volume Free Space", size_line(f["free"]))
        row("Allocation Block Size", "%d Bytes" % f["allocation_block_size"])
    blank()
    row("Read-Only Media", yes(not f["writable_media"]))
    if f["personality"]:
        row("Read-Only Volume", yes(not f["volume_writable"]) if f["mounted"] else "Not applicable (not mounted)")
    blank()
    row("Device Location", f["location"])
    row("Removable Media", "Removable" if f["removable"] else "Fixed")
    if f["removable"]:
        row("Media Removal", "Software-Activated")
    blank()
    row("Solid State", yes(f["solid_state"]) if f["internal"] or f["solid_state"] else "Info not available")
    row("Virtual", yes(f["virtual"] or f["synthesized"]))
    if f["whole"]:
        row("Bootable", yes(f["bootable"]))
        row("Boot Disk", yes(f["system"]))
    for key, value in f.get("text_overrides", {}).items():
        prefix = "   %s:" % key
        L[:] = [ln for ln in L if not ln.startswith(prefix)]
        if value is not None:
            row(key, value)
    L = [ln for ln in L if ln is not None]
    # collapse double blank lines
    out = []
    for ln in L:
        if ln == "" and (not out or out[-1] == ""):
            continue
        out.append(ln)
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


# ------------------------------------------------------------------ apfs list

def apfs_list_plist(containers):
    out = []
    for c in containers:
        out.append({
            "APFSContainerUUID": c["uuid"],
            "CapacityCeiling": c["size"],
            "CapacityFree": c["free"],
            "ContainerReference": c["id"],
            "DesignatedPhysicalStore": c["stores"][0],
            "Fusion": False,
            "PhysicalStores": [{"DeviceIdentifier": s["id"], "DiskUUID": s["disk_uuid"] or "", "Size": s["size"]}
                               for s in c["store_facts"]],
            "Volumes": [{
                "APFSVolumeUUID": v["volume_uuid"],
                "CapacityInUse": v["used"],
                "CapacityQuota": 0,
                "CapacityReserve": 0,
                "CryptoMigrationOn": False,
                "DeviceIdentifier": v["id"],
                "Encryption": v["encrypted"],
                "FileVault": v["filevault"],
                "Locked": False,
                "Name": v["volume_name"],
                "Roles": list(v["roles"]),
            } for v in c["volumes"]],
        })
    return plist_text({"Containers": out})


def apfs_list_text(containers):
    if not containers:
        return "No APFS Containers found\n"
    L = ["APFS Container%s (%d found)" % ("s" if len(containers) != 1 else "", len(containers))]
    for ci, c in enumerate(containers):
        last_c = ci == len(containers) - 1
        bar = " " if last_c else "|"
        used = c["size"] - c["free"]
        pct_used = 100.0 * used / c["size"] if c["size"] else 0.0
        L.append("|")
        L.append("+-- Container %s %s" % (c["id"], c["uuid"]))
        L.append("%s   ====================================================" % bar)
        L.append("%s   APFS Container Reference:     %s" % (bar, c["id"]))
        L.append("%s   Size (Capacity Ceiling):      %d B (%s)" % (bar, c["size"], human(c["size"])))
        L.append("%s   Capacity In Use By Volumes:   %d B (%s) (%.1f%% used)" % (bar, used, human(used), pct_used))
        L.append("%s   Capacity Not Allocated:       %d B (%s) (%.1f%% free)" % (bar, c["free"], human(c["free"]), 100.0 - pct_used))
        for s in c["store_facts"]:
            L.append("%s   |" % bar)
            L.append("%s   +-< Physical Store %s %s" % (bar, s["id"], s["disk_uuid"] or ""))
            L.append("%s   |   -----------------------------------------------------------" % bar)
            L.append("%s   |   APFS Physical Store Disk:   %s" % (bar, s["id"]))
            L.append("%s   |   Size:                       %d B (%s)" % (bar, s["size"], human(s["size"])))
        for vi, v in enumerate(c["volumes"]):
            inner = " " if vi == len(c["volumes"]) - 1 else "|"
            role = ", ".join(v["roles"]) if v["roles"] else "No specific role"
            L.append("%s   |" % bar)
            L.append("%s   +-> Volume %s %s" % (bar, v["id"], v["volume_uuid"]))
            L.append("%s   %s   ---------------------------------------------------" % (bar, inner))
            L.append("%s   %s   APFS Volume Disk (Role):   %s (%s)" % (bar, inner, v["id"], role))
            L.append("%s   %s   Name:                      %s (Case-insensitive)" % (bar, inner, v["volume_name"]))
            L.append("%s   %s   Mount Point:               %s" % (bar, inner, v["mount_point"] or "Not Mounted"))
            L.append("%s   %s   Capacity Consumed:         %d B (%s)" % (bar, inner, v["used"], human(v["used"])))
            L.append("%s   %s   Sealed:                    %s" % (bar, inner, "Yes" if "System" in v["roles"] else "No"))
            L.append("%s   %s   FileVault:                 %s" % (bar, inner, "Yes" if v["filevault"] else "No"))
    return "\n".join(L) + "\n"


# ------------------------------------------------------------------ listFilesystems

def list_filesystems_text(builtin, third_party):
    L = ["Formattable file systems", "",
         "These file system personalities can be used for erasing and partitioning.",
         "When specifying a personality as a parameter to a verb, case is not considered.",
         "Certain common aliases (also case-insensitive) are listed below as well.", "",
         "-" * 79,
         "%-31s %-47s" % ("PERSONALITY", "USER VISIBLE NAME"),
         "-" * 79]
    for name, visible, aliases in builtin:
        L.append("%-31s %-47s" % (name, visible))
        for a in aliases:
            L.append("  (or) %s" % a)
    for name, visible in third_party:
        L.append("%-31s %-47s" % (name, visible))
    L.append("-" * 79)
    return "\n".join(ln.rstrip() for ln in L) + "\n"


def list_filesystems_plist(builtin, third_party):
    items = [{"FilesystemName": n, "LocalizedName": v, "Aliases": list(a)} for n, v, a in builtin]
    items += [{"FilesystemName": n, "LocalizedName": v, "Aliases": []} for n, v in third_party]
    return plist_text(items)


# ------------------------------------------------------------------ mount(8)

MOUNT_FLAGS = {
    "msdos": "msdos, local, nodev, nosuid, noowners",
    "exfat": "exfat, local, nodev, nosuid, noowners",
    "ntfs": "ntfs, local, nodev, nosuid, read-only, noowners",
    "ufsd_NTFS": "ufsd_NTFS, local, nodev, nosuid, noowners",
    "ufsd_ExtFS": "ufsd_ExtFS, local, nodev, nosuid, noowners",
    "apfs": "apfs, local, nodev, nosuid, journaled, noowners",
    "hfs": "hfs, local, nodev, nosuid, journaled, noowners",
    "cd9660": "cd9660, local, nodev, nosuid, read-only, noowners",
}


def mount_line(dev, mount_point, mount_type, writable, system=False, extra=None):
    if extra:
        flags = extra
    else:
        flags = MOUNT_FLAGS.get(mount_type, "%s, local, nodev, nosuid, noowners" % mount_type)
        if not writable and "read-only" not in flags:
            parts = flags.split(", ")
            parts.insert(2, "read-only")
            flags = ", ".join(parts)
    return "/dev/%s on %s (%s)" % (dev, mount_point, flags)
