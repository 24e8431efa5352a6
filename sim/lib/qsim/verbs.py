"""diskutil's verbs, run by the disk daemon (as root) for any caller.

Each verb returns its standard output text or raises DiskutilError (standard
error text and exit status).  The daemon holds its lock around every call.
"""
import uuid as uuidlib

from qsim import macfmt
from qsim import world as W
from qsim.host import DiskutilError, fat_label, run_tool, tool

USAGE = """Disk Utility Tool
Utility to manage local disks and volumes
Most commands require an administrator or root user

WARNING: Most destructive operations are not prompted

Usage:  diskutil [quiet] <verb> <options>, where <verb> is as follows:

     list                   (List the partitions of a disk)
     info[rmation]          (Get information on a specific disk or partition)
     listFilesystems        (List file systems available for formatting)
     mount                  (Mount a single volume)
     unmount | umount       (Unmount a single volume)
     mountDisk              (Mount an entire disk (all mountable volumes))
     unmountDisk | umountDisk (Unmount an entire disk (all volumes))
     eject                  (Eject a disk)
     verifyVolume           (Verify the file system data structures of a volume)
     repairVolume           (Repair the file system data structures of a volume)
     repairDisk             (Repair the partition map layout of a whole disk)
     eraseDisk              (Erase an existing disk, removing all volumes)
     eraseVolume            (Erase an existing volume)
     apfs                   (Apple APFS: list, encryptVolume)

diskutil <verb> with no options will provide help on that verb
"""


def run(d, args, stdin, uid, fault):
    if args and args[0] == "quiet":
        args = args[1:]
    if not args:
        return USAGE
    verb, rest = args[0], args[1:]
    handler = VERBS.get(verb) or VERBS.get(verb.lower())
    if handler is None:
        raise DiskutilError('diskutil: did not recognize verb "%s"; type "diskutil" for a list' % verb)
    for disk in d.disks():
        d.check_raw_changes(disk)
    return handler(d, rest, stdin, uid, fault)


def usage(text):
    raise DiskutilError("Usage:  diskutil %s" % text)


# ------------------------------------------------------------------ list

def v_list(d, args, stdin, uid, fault):
    plist = False
    location = None
    physical = None
    target = None
    for a in args:
        if a == "-plist":
            plist = True
        elif a in ("internal", "external"):
            location = a
        elif a in ("physical", "virtual"):
            physical = a
        elif target is None and not a.startswith("-"):
            target = a
        else:
            usage("list [-plist] [internal | external] [physical | virtual] [<device>]")
    wholes = []
    if target is not None:
        ident, (ent, ctx) = d.need(target)
        if ctx["kind"] in ("part",):
            ent = ctx["disk"]
        elif ctx["kind"] == "apfsvol":
            ent = ctx["container"]
        wholes = [ent]
        if not plist and "physical_stores" not in ent:
            # the text listing of a disk goes on with the synthesized disks of its APFS stores
            wholes += [c for c in d.containers() if any(s.startswith(ent["id"] + "s") for s in c["physical_stores"])]
    else:
        entries = [(int(x["id"][4:]), x) for x in d.disks()] + [(int(c["id"][4:]), c) for c in d.containers()]
        for _, ent in sorted(entries, key=lambda e: e[0]):
            wholes.append(ent)

    def keep(ent):
        if "physical_stores" in ent:
            store = d.store_disk(ent)
            internal = bool(store and store["internal"])
            virtual = True
        else:
            internal = ent["internal"]
            virtual = ent["virtual"]
        if location == "internal" and not internal:
            return False
        if location == "external" and internal:
            return False
        if physical == "physical" and virtual:
            return False
        if physical == "virtual" and not virtual:
            return False
        return True

    wholes = [e for e in wholes if keep(e)]
    facts = [d.disk_facts(e) for e in wholes]
    if plist:
        return macfmt.list_plist(facts, None)
    return "\n".join(macfmt.list_text_section(f) for f in facts)


# ------------------------------------------------------------------ info

def v_info(d, args, stdin, uid, fault):
    plist = "-plist" in args
    rest = [a for a in args if a not in ("-plist", "-all")]
    if "-all" in args:
        idents = [x["id"] for x in d.disks()] + [c["id"] for c in d.containers()]
        for disk in d.disks():
            idents += [p["id"] for p in disk["partitions"]]
        for c in d.containers():
            idents += [v["id"] for v in c["volumes"]]
        texts = [macfmt.info_text(d.facts(i)) for i in sorted(set(idents))]
        return ("*" * 10 + "\n\n").join(texts)
    if len(rest) != 1:
        usage("info[rmation] [-plist] <device> | -all")
    ident, _ = d.need(rest[0])
    f = d.facts(ident)
    return macfmt.info_plist(f) if plist else macfmt.info_text(f)


# ------------------------------------------------------------------ apfs

def v_apfs(d, args, stdin, uid, fault):
    if not args:
        usage("apfs <verb> <options>")
    sub, rest = args[0], args[1:]
    if sub == "list":
        plist = "-plist" in rest
        targets = [a for a in rest if a != "-plist"]
        conts = d.containers()
        if targets:
            ident, (ent, ctx) = d.need(targets[0])
            if ctx["kind"] == "container":
                conts = [ent]
            elif ctx["kind"] == "apfsvol":
                conts = [ctx["container"]]
            elif ctx["kind"] == "part" and ent.get("container"):
                conts = [c for c in conts if c["id"] == ent["container"]]
            else:
                raise DiskutilError("Error: -69808: %s is not an APFS Container" % targets[0])
        facts = [d.container_facts(c) for c in conts]
        return macfmt.apfs_list_plist(facts) if plist else macfmt.apfs_list_text(facts)
    if sub == "encryptVolume":
        return apfs_encrypt(d, rest, stdin)
    raise DiskutilError('Could not find APFS verb "%s"' % sub)


def apfs_encrypt(d, args, stdin):
    if not args:
        usage("apfs encryptVolume <volume> -user disk [-passphrase <p> | -stdinpassphrase]")
    target = args[0]
    opts = args[1:]
    if "-user" not in opts:
        usage("apfs encryptVolume <volume> -user disk [-passphrase <p> | -stdinpassphrase]")
    if "-stdinpassphrase" in opts:
        passphrase = (stdin or "").split("\n", 1)[0]
    elif "-passphrase" in opts and opts.index("-passphrase") + 1 < len(opts):
        passphrase = opts[opts.index("-passphrase") + 1]
    else:
        raise DiskutilError("Error: a passphrase is required (-passphrase or -stdinpassphrase)")
    ident, (ent, ctx) = d.need(target)
    if ctx["kind"] != "apfsvol":
        raise DiskutilError("Error: -69830: %s is not an APFS Volume" % ident)
    if not passphrase:
        raise DiskutilError("Error: -69582: The passphrase must not be empty")
    if ent.get("encrypted"):
        raise DiskutilError("Error: -69594: The APFS Volume %s is already encrypted" % ident)
    ent["encrypted"] = True
    ent["filevault"] = True
    ent["passphrase_hash"] = W.hash_password(passphrase, iterations=1000)
    return ("Encrypting APFS Volume %s with an initial user\n"
            "The APFS Volume %s (%s) is now being encrypted in the background\n"
            % (ident, ident, ent.get("name", "")))


# ------------------------------------------------------------------ listFilesystems

def v_list_filesystems(d, args, stdin, uid, fault):
    third = [(p, W.THIRD_PARTY_PERSONALITIES[p]) for p in d.w["personalities"]]
    if "-plist" in args:
        return macfmt.list_filesystems_plist(W.BUILTIN_PERSONALITIES, third)
    return macfmt.list_filesystems_text(W.BUILTIN_PERSONALITIES, third)


# ------------------------------------------------------------------ mount / unmount

def v_mount(d, args, stdin, uid, fault):
    read_only = False
    rest = []
    it = iter(args)
    for a in it:
        if a == "readOnly":
            read_only = True
        elif a == "-mountPoint":
            next(it, None)
        else:
            rest.append(a)
    if len(rest) != 1:
        usage("mount [readOnly] [-mountPoint <path>] <device>")
    ident, (ent, ctx) = d.need(rest[0])
    if ctx["kind"] in ("disk", "container") and not (ctx["kind"] == "disk" and ent["scheme"] == "none"):
        raise DiskutilError('Volume on %s failed to mount\nThis is not a mountable file system; '
                            'if it has a partitioning scheme, use "diskutil mountDisk"' % ident)
    if ent.get("mounted"):
        return "Volume %s on %s mounted\n" % (ent.get("name") or "", ident)
    d.mount_volume(ent, ctx, read_only=read_only)
    return "Volume %s on %s mounted\n" % (ent.get("name") or "", ident)


def v_mount_disk(d, args, stdin, uid, fault):
    if len(args) != 1:
        usage("mountDisk <device>")
    ident, (ent, ctx) = d.need(args[0])
    disk = whole_of(d, ent, ctx)
    vols = volumes_on(d, disk)
    mountable = [(v, c) for v, c in vols if d.personality(v)[1] and d.personality(v)[0]
                 and v.get("type") != "EFI"]
    failed = []
    for v, c in mountable:
        if v.get("mounted"):
            continue
        try:
            d.mount_volume(v, c)
        except DiskutilError:
            failed.append(v["id"])
    if not mountable:
        raise DiskutilError("Volume(s) on %s failed to mount" % disk["id"])
    if failed and len(failed) == len(mountable):
        raise DiskutilError("Volume(s) on %s failed to mount" % disk["id"])
    return "Volume(s) mounted successfully\n"


def split_force(args):
    """The "force" word of the unmount verbs, and the other arguments."""
    return "force" in args, [a for a in args if a != "force"]


def v_unmount(d, args, stdin, uid, fault):
    force, rest = split_force(args)
    if len(rest) != 1:
        usage("unmount [force] <device>")
    ident, (ent, ctx) = d.need(rest[0])
    vol_capable = ctx["kind"] in ("part", "apfsvol") or (ctx["kind"] == "disk" and ent["scheme"] == "none")
    if not vol_capable or not ent.get("mounted"):
        raise DiskutilError('%s was already unmounted or it has a partitioning scheme so use '
                            '"diskutil unmountDisk" instead' % ident)
    name = ent.get("name") or ""
    if not fault.get("stays_mounted"):
        d.unmount_volume(ent, ctx, force=force)
    return "Volume %s on %s %sunmounted\n" % (name, ident, "force " if force else "")


def v_unmount_disk(d, args, stdin, uid, fault):
    force, rest = split_force(args)
    if len(rest) != 1:
        usage("unmountDisk [force] <device>")
    ident, (ent, ctx) = d.need(rest[0])
    disk = whole_of(d, ent, ctx)
    if not fault.get("stays_mounted"):
        unmount_all(d, disk, force)
    return "%s of all volumes on %s was successful\n" % ("Forced unmount" if force else "Unmount", disk["id"])


def unmount_all(d, disk, force):
    failed = []
    for v, c in volumes_on(d, disk):
        if v.get("mounted"):
            try:
                d.unmount_volume(v, c, force=force)
            except DiskutilError:
                failed.append(v["id"])
    if failed:
        raise DiskutilError("Unmount of %s failed: at least one volume could not be unmounted" % disk["id"])


def whole_of(d, ent, ctx):
    if ctx["kind"] == "part":
        return ctx["disk"]
    if ctx["kind"] == "apfsvol":
        return ctx["container"]
    return ent


def volumes_on(d, disk):
    """Volumes of a whole disk, including those of APFS containers whose store is on it."""
    out = []
    if "physical_stores" in disk:
        return [(v, {"container": disk, "kind": "apfsvol", "disk": d.store_disk(disk)}) for v in disk["volumes"]]
    for v, c in d.volumes():
        if c["kind"] in ("disk", "part") and c["disk"] is disk:
            out.append((v, c))
    for cont in d.containers():
        if any(s.startswith(disk["id"] + "s") for s in cont["physical_stores"]):
            out += [(v, {"container": cont, "kind": "apfsvol", "disk": disk}) for v in cont["volumes"]]
    return out


# ------------------------------------------------------------------ eject

def v_eject(d, args, stdin, uid, fault):
    if len(args) != 1:
        usage("eject <device>")
    ident, (ent, ctx) = d.need(args[0])
    disk = whole_of(d, ent, ctx)
    if "physical_stores" in disk:
        disk = d.store_disk(disk)
    if not disk["ejectable"]:
        raise DiskutilError("Unable to eject %s: the disk is not ejectable" % disk["id"])
    if not fault.get("stays_mounted"):
        unmount_all(d, disk, force=False)
        eject_disk(d, disk)
    return "Disk %s ejected\n" % disk["id"]


def eject_disk(d, disk):
    for c in d.containers():
        if any(s.startswith(disk["id"] + "s") for s in c["physical_stores"]):
            c["ejected"] = True
            for ident in [c["id"]] + [v["id"] for v in c["volumes"]]:
                d.remove_nodes(ident)
    d.sync_disk(disk)
    for p in disk["partitions"]:
        d.detach(p["id"])
    d.detach(disk["id"])
    disk["ejected"] = True


# ------------------------------------------------------------------ erase

def parse_personality(d, name, allow_third_party=True):
    key = name.lower()
    if key in W.PERSONALITIES and key not in ("ext2", "ext3", "ext4"):
        info = W.PERSONALITIES[key]
        if info[1] in W.THIRD_PARTY_PERSONALITIES or key.startswith("ufsd"):
            installed = {p.lower() for p in d.w["personalities"]}
            canonical = info[1].lower()
            if key not in installed and canonical not in installed:
                raise DiskutilError('Unrecognized file system personality "%s"' % name)
        if key == "ntfs":
            raise DiskutilError("Error: -69879: The file system NTFS does not support erasing")
        return info
    raise DiskutilError('Unrecognized file system personality "%s"' % name)


def efi_size(disk_size):
    if disk_size >= 2 * 1024 ** 3:
        return 200 * 1024 * 1024
    return max(1024 * 1024, (disk_size // 16) // (1024 * 1024) * 1024 * 1024)


def v_erase_disk(d, args, stdin, uid, fault):
    if len(args) not in (3, 4):
        usage("eraseDisk <format> <name> [APM[Format]|MBR[Format]|GPT[Format]] <device>")
    fmt, name = args[0], args[1]
    scheme = "GPT"
    if len(args) == 4:
        s = args[2].upper().replace("FORMAT", "")
        if s not in ("APM", "MBR", "GPT"):
            usage("eraseDisk <format> <name> [APM[Format]|MBR[Format]|GPT[Format]] <device>")
        if s == "APM":
            raise DiskutilError("Error: -69771: the simulation cannot write an Apple partition map")
        scheme = s
    ident, (ent, ctx) = d.need(args[-1])
    if ctx["kind"] != "disk":
        raise DiskutilError("Error: -69873: %s is not a whole disk" % ident)
    disk = ent
    info = parse_personality(d, fmt)
    kind = info[0]
    if not disk["writable"]:
        raise DiskutilError("Error: -69772: Forbidden to run while the disk is write-locked")
    out = ["Started erase on %s" % ident, "Unmounting disk"]
    try:
        unmount_all(d, disk, force=False)
    except DiskutilError:
        raise DiskutilError("Error: -69888: Couldn't unmount disk", stdout="\n".join(out) + "\n")
    # containers on this disk disappear
    for c in list(d.w["apfs_containers"]):
        if any(s.startswith(disk["id"] + "s") for s in c["physical_stores"]):
            for v in c["volumes"]:
                d.drop_backing(v["id"])
            for i in [c["id"]] + [v["id"] for v in c["volumes"]]:
                d.remove_nodes(i)
            d.w["apfs_containers"].remove(c)
    for p in disk["partitions"]:
        d.detach(p["id"])
    with open(d.image(disk), "r+b") as f:
        f.truncate(0)
        f.truncate(disk["size"])
    d.sync_disk(disk)
    parts = []
    data_index = 1
    if scheme == "GPT":
        parts.append({"id": ident + "s1", "type": "EFI", "filesystem": "MS-DOS FAT16", "name": "EFI",
                      "size": efi_size(disk["size"])})
        data_index = 2
    if kind is not None:
        ptype = W.default_partition_type(kind, scheme)
        parts.append({"id": "%ss%d" % (ident, data_index), "type": ptype, "filesystem": info[1], "name": name})
    disk["scheme"] = scheme
    disk["disk_uuid"] = None
    disk["partitions"] = parts
    for k in ("filesystem", "name", "uuid", "_kind"):
        disk.pop(k, None)
    for p in parts:
        p["uuid"] = str(uuidlib.uuid4()).upper()
        p["_kind"] = W.personality_info(p["filesystem"], d.w["personalities"])[0]
        p.update({"mounted": False, "writable": True, "files": {}, "mount_point": None, "system": False})
    out.append("Creating the partition map")
    d.write_table(disk)
    out.append("Waiting for partitions to activate")
    d.attach_disk(disk)
    for p in parts:
        if p["type"] == "EFI":
            mib = 1024 * 1024
            p["filesystem"] = "MS-DOS FAT32" if p["size"] >= 33 * mib else (
                "MS-DOS FAT16" if p["size"] >= 3 * mib else "MS-DOS FAT12")
            p["_kind"] = W.personality_info(p["filesystem"], ())[0]
            format_volume(d, disk, p, out)
    data = parts[-1] if kind is not None else None
    if data is not None:
        visible = info[3]
        if kind == "apfs":
            data["filesystem"] = "APFS"
            data["_kind"] = "apfs"
            out.append("Creating a new empty APFS Container")
            format_volume(d, disk, data, out)
            cid = next_disk_id(d)
            data["container"] = cid
            cont = {"id": cid, "uuid": str(uuidlib.uuid4()).upper(), "physical_stores": [data["id"]],
                    "volumes": [{"id": cid + "s1", "name": name, "filesystem": info[1], "roles": [],
                                 "encrypted": False, "filevault": False, "uuid": str(uuidlib.uuid4()).upper(),
                                 "mounted": False, "writable": True, "files": {}, "mount_point": None,
                                 "system": False, "_kind": "apfs"}]}
            data.pop("name", None)
            data["uuid"] = None
            d.w["apfs_containers"].append(cont)
            d.make_container_nodes(cont)
            out.append("Formatting %s as %s with name %s" % (data["id"], visible, name))
            mount_target = (cont["volumes"][0], {"container": cont, "kind": "apfsvol", "disk": disk})
        else:
            if kind.startswith("fat"):
                data["name"] = macfmt_fat_name(name)
            out.append("Formatting %s as %s with name %s" % (data["id"], visible, data["name"]))
            format_volume(d, disk, data, out)
            out += fs_chatter(kind, data)
            mount_target = (data, {"disk": disk, "kind": "part"})
        d.sync_disk(disk)
        out.append("Mounting disk")
        try:
            d.mount_volume(*mount_target)
        except DiskutilError:
            out.append("Could not mount disk")
    d.sync_disk(disk)
    d.note_mtime(disk)
    out.append("Finished erase on %s" % ident)
    return "\n".join(out) + "\n"


def format_volume(d, disk, vol, out):
    """Make vol's file system; when the formatter fails, vol has none and diskutil fails after out."""
    try:
        d.make_fs(vol, "/dev/" + vol["id"], vol["size"])
    except DiskutilError as e:
        vol.update(filesystem=None, _kind=None, name="", uuid=None)
        d.sync_disk(disk)
        d.note_mtime(disk)
        raise DiskutilError(e.message, stdout="\n".join(out) + "\n" + e.stdout)


def macfmt_fat_name(name):
    return fat_label(name) or "UNTITLED"


def fs_chatter(kind, vol):
    if kind in ("fat32", "fat16", "fat12", "fat"):
        return ["512 bytes per physical sector",
                "/dev/r%s: %d sectors in FAT%s clusters" % (vol["id"], vol["size"] // 512,
                                                             "32" if kind == "fat32" else "16")]
    if kind == "hfs":
        return ["Initialized /dev/r%s as a %d MB case-insensitive HFS Plus volume with a 8192k journal"
                % (vol["id"], vol["size"] // 1000000)]
    return []


def next_disk_id(d):
    used = {int(x["id"][4:]) for x in d.w["disks"]} | {int(c["id"][4:]) for c in d.w["apfs_containers"]}
    n = 0
    while n in used:
        n += 1
    return "disk%d" % n


def v_erase_volume(d, args, stdin, uid, fault):
    if len(args) != 3:
        usage("eraseVolume <format> <name> <device>")
    fmt, name, target = args
    info = parse_personality(d, fmt)
    kind = info[0]
    ident, (ent, ctx) = d.need(target)
    if ctx["kind"] == "apfsvol":
        raise DiskutilError("Error: -69830: %s is an APFS Volume; the simulated Mac does not erase single "
                            "APFS volumes" % ident)
    if ctx["kind"] == "container" or (ctx["kind"] == "disk" and ent["partitions"]):
        raise DiskutilError("Error: -69873: %s has a partition map; use \"diskutil eraseDisk\"" % ident)
    if kind == "apfs":
        raise DiskutilError("Error: -69830: use \"diskutil eraseDisk APFS\" to create an APFS container")
    disk = ctx["disk"]
    if fmt.upper().startswith("UFSD"):
        answer = (stdin or "").split("\n", 1)[0].strip()
        if answer.lower() not in ("y", "yes"):
            raise DiskutilError("Erase of %s cancelled: not confirmed with \"y\" on standard input" % ident)
    if not disk["writable"]:
        raise DiskutilError("Error: -69772: Forbidden to run while the disk is write-locked")
    out = ["Started erase on %s %s" % (ident, ent.get("name") or ""), "Unmounting disk"]
    if ent.get("mounted"):
        try:
            d.unmount_volume(ent, ctx, force=False)
        except DiskutilError:
            raise DiskutilError("Error: -69888: Couldn't unmount disk", stdout="\n".join(out) + "\n")
    ent["filesystem"] = info[1]
    ent["_kind"] = kind
    ent["name"] = macfmt_fat_name(name) if kind and kind.startswith("fat") else name
    ent["uuid"] = str(uuidlib.uuid4()).upper() if kind else None
    ent["files"] = {}
    out.append("Erasing")
    format_volume(d, disk, ent, out)
    out += fs_chatter(kind, ent)
    if ctx["kind"] == "part" and kind:
        new_type = W.default_partition_type(kind, disk["scheme"])
        if new_type != ent["type"]:
            code, guid = W.PARTITION_TYPES[new_type]
            number = ident.rsplit("s", 1)[1]
            value = ("%x" % code) if disk["scheme"] == "MBR" else guid
            run_tool([tool("sfdisk"), "--no-reread", "--no-tell-kernel", "-q", "--part-type", d.image(disk),
                      number, value], check=False)
            ent["type"] = new_type
    d.sync_disk(disk)
    d.note_mtime(disk)
    out.append("Mounting disk")
    try:
        d.mount_volume(ent, ctx)
    except DiskutilError:
        out.append("Could not mount disk")
    out.append("Finished erase on %s %s" % (ident, ent.get("name") or ""))
    return "\n".join(out) + "\n"


# ------------------------------------------------------------------ repair

FSCK = {
    "fat": ("fsck_msdos", ["fsck.fat", "-a", "-w"]),
    "exfat": ("fsck_exfat", ["fsck.exfat", "-y"]),
    "ntfs": ("fsck_ntfs", ["ntfsfix"]),
    "ext": ("fsck_ext", ["e2fsck", "-f", "-p"]),
}


def v_repair_volume(d, args, stdin, uid, fault, verify=False):
    if len(args) != 1:
        usage("%s <device>" % ("verifyVolume" if verify else "repairVolume"))
    ident, (ent, ctx) = d.need(args[0])
    kind, pers = d.personality(ent)[:2] if ctx["kind"] != "container" else (None, None)
    if ctx["kind"] == "container":
        return "Started file system verification on %s\nFinished file system verification on %s\n" % (ident, ident)
    if not kind:
        raise DiskutilError("Error starting file system %s for %s: Unrecognized file system (-69846)"
                            % ("verification" if verify else "repair", ident))
    name = ent.get("name") or ""
    action = "verification" if verify else "repair"
    out = ["Started file system %s on %s %s" % (action, ident, name),
           "Checking file system%s" % ("" if verify else " and repairing if necessary and if possible")]
    was_mounted = bool(ent.get("mounted"))
    if was_mounted:
        try:
            d.unmount_volume(ent, ctx, force=False)
        except DiskutilError:
            raise DiskutilError("Error: -69673: Unable to unmount volume for repair", stdout="\n".join(out) + "\n")
        out.append("Volume was successfully unmounted")
    family = "fat" if kind.startswith("fat") else ("ext" if kind.startswith("ext") else kind)
    code = 0
    if family in FSCK:
        label, cmd = FSCK[family]
        cmd = list(cmd)
        if verify:
            cmd = {"fat": ["fsck.fat", "-n"], "exfat": ["fsck.exfat", "-n"], "ntfs": ["ntfsfix", "-n"],
                   "ext": ["e2fsck", "-f", "-n"]}[family]
        out.append("Performing %s -y /dev/r%s" % (label, ident))
        p = run_tool([tool(cmd[0])] + cmd[1:] + [d.device_of(ent, ctx)], check=False)
        code = p.returncode
        if family == "ext" and code in (1, 2):
            code = 0
        for ln in p.stdout.decode("utf-8", "replace").splitlines()[:20]:
            if ln.strip():
                out.append("** " + ln.strip())
        out.append("File system check exit code is %d" % code)
    else:
        out.append("Checking the %s volume" % pers)
        out.append("File system check exit code is 0")
    if ctx.get("disk"):
        d.sync_disk(ctx["disk"])
        d.note_mtime(ctx["disk"])
    if was_mounted:
        out.append("Restoring the original state found as mounted")
        try:
            d.mount_volume(ent, ctx)
        except DiskutilError:
            pass
    if code != 0:
        raise DiskutilError("Error: -69845: File system verify or repair failed", stdout="\n".join(out) + "\n")
    out.append("Finished file system %s on %s %s" % (action, ident, name))
    return "\n".join(out) + "\n"


def v_verify_volume(d, args, stdin, uid, fault):
    return v_repair_volume(d, args, stdin, uid, fault, verify=True)


def v_repair_disk(d, args, stdin, uid, fault):
    if len(args) != 1:
        usage("repairDisk <device>")
    ident, (ent, ctx) = d.need(args[0])
    if ctx["kind"] != "disk":
        raise DiskutilError("Error: -69873: %s is not a whole disk" % ident)
    out = ["Started partition map repair on %s" % ident, "Checking prerequisites", "Checking the partition list"]
    if ent["scheme"] == "none":
        raise DiskutilError("Error: -69874: The disk %s has no partition map to repair" % ident,
                            stdout="\n".join(out) + "\n")
    p = run_tool([tool("sfdisk"), "--verify", "-q", d.image(ent)], check=False)
    if p.returncode != 0:
        out.append("Problems were found with the partition map")
        raise DiskutilError("Error: -69766: The partition map needs to be repaired: %s"
                            % p.stderr.decode("utf-8", "replace").strip(), stdout="\n".join(out) + "\n")
    out += ["Adjusting partition map to fit whole disk as required"]
    if ent["scheme"] == "GPT":
        out += ["Checking for an EFI system partition", "Checking the EFI system partition's size"]
    out += ["Checking all HFS data partition loader spaces", "Checking booter partitions",
            "Reviewing boot support loaders", "The partition map appears to be OK",
            "Finished partition map repair on %s" % ident]
    return "\n".join(out) + "\n"


VERBS = {
    "list": v_list,
    "info": v_info,
    "information": v_info,
    "apfs": v_apfs,
    "listFilesystems": v_list_filesystems,
    "listfilesystems": v_list_filesystems,
    "mount": v_mount,
    "mountDisk": v_mount_disk,
    "mountdisk": v_mount_disk,
    "unmount": v_unmount,
    "umount": v_unmount,
    "unmountDisk": v_unmount_disk,
    "unmountdisk": v_unmount_disk,
    "umountDisk": v_unmount_disk,
    "umountdisk": v_unmount_disk,
    "eject": v_eject,
    "eraseDisk": v_erase_disk,
    "erasedisk": v_erase_disk,
    "eraseVolume": v_erase_volume,
    "erasevolume": v_erase_volume,
    "repairVolume": v_repair_volume,
    "repairvolume": v_repair_volume,
    "verifyVolume": v_verify_volume,
    "verifyvolume": v_verify_volume,
    "repairDisk": v_repair_disk,
    "repairdisk": v_repair_disk,
}
