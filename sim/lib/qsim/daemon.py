"""The simulated Mac's disk daemon (its diskarbitrationd).

Runs as root inside the sandbox.  It builds the world's drives (sparse images
with real partition tables and file systems, loop devices, /dev nodes), mounts
the volumes, and answers the stand-ins over a Unix socket: diskutil runs
entirely here (so a diskutil started by the unprivileged user can still mount
and unmount), the other stand-ins ask it for faults and log their calls.

Socket protocol: diskutil and mount send the plain frame of qsim/client.py run();
every other request is one JSON line, answered by one JSON line:
  {"op": "run", "program": "diskutil", "args": [...], "stdin": "..."|null}
      -> {"rc": int, "stdout": str, "stderr": str}
  {"op": "fault", "program": "hdiutil", "verb": "create", "target": null}
      -> {"fault": {...}|null}          (consumes one use of a counted fault)
  {"op": "log", "entry": {...}}         -> {"ok": true}
  {"op": "shutdown"}                    -> {"ok": true}   (root only)
"""
import errno
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from qsim import macfmt, sysapi  # noqa: E402
from qsim import world as W  # noqa: E402

Q = "/.qsim"
HOST_USR = Q + "/host/usr"
HOST_DEV = Q + "/host/dev"
IMAGES = Q + "/images"
VOLS = Q + "/vols"
STATE = Q + "/state"
LIVE_WORLD = STATE + "/world.json"
LOG = STATE + "/log.jsonl"
SOCKET = Q + "/run/diskarbd.sock"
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


def run_tool(args, check=True, input=None, timeout=120):
    p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=TOOL_ENV, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), p.returncode,
                                                   p.stderr.decode("utf-8", "replace").strip()))
    return p


def append_log(entry):
    entry = dict(entry)
    entry.setdefault("time", round(time.time(), 3))
    line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def read_log():
    entries = []
    try:
        with open(LOG, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        entries.append(json.loads(line))
                    except ValueError:
                        pass
    except FileNotFoundError:
        pass
    return entries


def export_world(w, export_path):
    out = W.strip_private(w)
    out["log"] = read_log()
    W.save_atomic(LIVE_WORLD, out)
    if export_path:
        W.save_atomic(export_path, out)


class DiskDaemon:
    def __init__(self, world, tag, export_path=None):
        self.w = world
        self.tag = tag
        self.export_path = export_path
        self.lock = threading.RLock()
        self.loops = {}      # ident -> {"num", "fd", "dev"}
        self.mounts = {}     # volume id -> {"method", "point", "writable"}
        self.mtimes = {}     # disk id -> image mtime after our own last change
        self.setup_mtimes = {}  # disk id -> image mtime when the world was ready
        self.uid = world["user"]["uid"]
        self.gid = world["user"]["gid"]
        self.dev_mode = int(str(world["raw_device_mode"]), 8)
        self.running = True
        self.fault_counted = False

    # ============================================================ world setup

    def setup(self):
        os.makedirs(IMAGES, exist_ok=True)
        os.makedirs(VOLS, exist_ok=True)
        for disk in self.w["disks"]:
            self.create_disk(disk)
        for c in self.w["apfs_containers"]:
            self.make_container_nodes(c)
        for vol, ctx in list(self.volumes()):
            self.prepare_volume(vol, ctx)
        for disk in self.w["disks"]:
            self.sync_disk(disk)
            self.note_mtime(disk)
            self.setup_mtimes[disk["id"]] = self.mtimes[disk["id"]][0]
        self.save()

    def image(self, disk):
        return os.path.join(IMAGES, disk["id"] + ".img")

    def create_disk(self, disk):
        img = self.image(disk)
        with open(img, "wb") as f:
            f.truncate(disk["size"])
        if disk["scheme"] != "none":
            self.write_table(disk)
        self.attach_disk(disk)
        for part in disk["partitions"]:
            if part.get("image_file"):
                self.copy_image_file(part, "/dev/" + part["id"], part["size"])
            elif part["_kind"] and not part.get("container"):
                self.make_fs(part, "/dev/" + part["id"], part["size"])
            elif part.get("container"):
                self.make_fs(dict(part, _kind="apfs"), "/dev/" + part["id"], part["size"])
        if disk["scheme"] == "none" and disk.get("image_file"):
            self.copy_image_file(disk, "/dev/" + disk["id"], disk["size"])
        elif disk["scheme"] == "none" and disk.get("_kind"):
            self.make_fs(disk, "/dev/" + disk["id"], disk["size"])

    def copy_image_file(self, ent, dev, size):
        """The world's image_file becomes the entity's content in place of a new file system.

        The drive image is fresh (all zeros), so zero blocks are skipped and it stays sparse."""
        path = ent["image_file"]
        try:
            if os.path.getsize(path) > size:
                raise W.WorldError("%s.image_file: %s is larger than %d bytes" % (ent["id"], path, size))
            with open(path, "rb") as src, open(dev, "r+b", buffering=0) as out:
                while True:
                    chunk = src.read(1024 * 1024)
                    if not chunk:
                        break
                    if chunk.count(0) == len(chunk):
                        out.seek(len(chunk), os.SEEK_CUR)
                    else:
                        out.write(chunk)
                os.fsync(out.fileno())
        except OSError as e:
            raise W.WorldError("%s.image_file: %s" % (ent["id"], e))

    def write_table(self, disk):
        """Write the world's partition table with sfdisk, then read the real geometry back."""
        scheme = disk["scheme"]
        total = disk["size"] // 512
        lines = []
        if scheme == "MBR":
            lines += ["label: dos", "unit: sectors"]
            next_start = 2048
        else:
            if disk.get("disk_uuid") is None:
                disk["disk_uuid"] = str(uuidlib.uuid4()).upper()
            lines += ["label: gpt", "label-id: %s" % disk["disk_uuid"], "first-lba: 34", "unit: sectors"]
            next_start = 40
        parts = disk["partitions"]
        for i, part in enumerate(parts):
            start = part["offset"] // 512 if part.get("offset") is not None else next_start
            fields = ["start=%d" % start]
            size = part.get("size")
            if size in (None, "rest"):
                if i != len(parts) - 1:
                    raise W.WorldError("%s: only the last partition may omit its size" % part["id"])
            else:
                if size % 512:
                    raise W.WorldError("%s.size: a multiple of 512" % part["id"])
                fields.append("size=%d" % (size // 512))
                next_start = start + size // 512
            code, guid = W.PARTITION_TYPES[part["type"]]
            if scheme == "MBR":
                if code is None:
                    raise W.WorldError("%s: type %s has no MBR code" % (part["id"], part["type"]))
                fields.append("type=%x" % code)
            else:
                fields.append("type=%s" % guid)
                if part.get("disk_uuid") is None:
                    part["disk_uuid"] = str(uuidlib.uuid4()).upper()
                fields.append("uuid=%s" % part["disk_uuid"])
                if part["type"] == "EFI":
                    fields.append('name="EFI System Partition"')
            lines.append(", ".join(fields))
        script = ("\n".join(lines) + "\n").encode()
        p = run_tool([tool("sfdisk"), "--no-reread", "--no-tell-kernel", "-q", self.image(disk)],
                     check=False, input=script)
        if p.returncode != 0:
            raise W.WorldError("%s: sfdisk refused the table: %s" % (disk["id"], p.stderr.decode().strip()))
        geometry = self.read_table(disk)
        for part in parts:
            number = int(part["id"].rsplit("s", 1)[1])
            g = geometry.get(number)
            if g is None:
                raise W.WorldError("%s: not in the written table" % part["id"])
            part["offset"] = g["start"] * 512
            part["size"] = g["size"] * 512
        if total * 512 != disk["size"]:
            raise W.WorldError("size mismatch")

    def read_table(self, disk):
        p = run_tool([tool("sfdisk"), "-J", self.image(disk)], check=False)
        if p.returncode != 0:
            return {}
        table = json.loads(p.stdout)["partitiontable"]
        out = {}
        img = self.image(disk)
        for entry in table.get("partitions", []):
            number = int(entry["node"][len(img):])
            entry["label"] = table["label"]
            out[number] = entry
        return out

    def attach(self, ident, disk, offset, size, read_only=False):
        self.detach(ident)
        num, fd = sysapi.loop_configure(HOST_DEV + "/loop-control", HOST_DEV, self.image(disk), offset, size,
                                        "%s:%s" % (self.tag, ident), read_only=read_only)
        dev = sysapi.loop_devnum(num)
        self.loops[ident] = {"num": num, "fd": fd, "dev": dev}
        for prefix in ("disk", "rdisk"):
            sysapi.make_block_node("/dev/" + prefix + ident[4:], dev, self.dev_mode, 0, 5)
        return dev

    def detach(self, ident):
        info = self.loops.pop(ident, None)
        for prefix in ("disk", "rdisk"):
            try:
                os.unlink("/dev/" + prefix + ident[4:])
            except FileNotFoundError:
                pass
        if info:
            sysapi.loop_detach(info["fd"])
            os.close(info["fd"])

    def attach_disk(self, disk):
        ro = not disk["writable"]
        self.attach(disk["id"], disk, 0, disk["size"], ro)
        for part in disk["partitions"]:
            self.attach(part["id"], disk, part["offset"], part["size"], ro)

    def make_container_nodes(self, c):
        store = self.loops.get(c["physical_stores"][0])
        if not store:
            return
        idents = [c["id"]] + [v["id"] for v in c["volumes"]]
        for ident in idents:
            for prefix in ("disk", "rdisk"):
                sysapi.make_block_node("/dev/" + prefix + ident[4:], store["dev"], self.dev_mode, 0, 5)

    def remove_nodes(self, ident):
        for prefix in ("disk", "rdisk"):
            try:
                os.unlink("/dev/" + prefix + ident[4:])
            except FileNotFoundError:
                pass

    def sync_disk(self, disk):
        """Make the whole-disk and partition loops agree: flush each, drop its cache."""
        idents = [disk["id"]] + [p["id"] for p in disk["partitions"]]
        for ident in idents:
            info = self.loops.get(ident)
            if not info:
                continue
            try:
                os.fsync(info["fd"])
            except OSError:
                pass
        for ident in idents:
            if ident in self.loops:
                sysapi.flush_buffers("/dev/" + ident)

    def note_mtime(self, disk):
        try:
            st = os.stat(self.image(disk))
            self.mtimes[disk["id"]] = (st.st_mtime_ns, st.st_size)
        except OSError:
            pass

    # ------------------------------------------------------------ file systems

    def make_fs(self, vol, dev, size, name=None):
        kind = vol["_kind"]
        label = vol.get("name", "") if name is None else name
        # clear old signatures at the start of the volume
        with open(dev, "r+b", buffering=0) as f:
            f.write(b"\0" * min(size, 1024 * 1024))
            os.fsync(f.fileno())
        if kind in ("fat32", "fat16", "fat12", "fat"):
            args = [tool("mkfs.fat")]
            if kind != "fat":
                args += ["-F", kind[3:]]
            if size < 512 * 1024 * 1024:
                args += ["-s", "1"]
            label = fat_label(label)
            if label:
                args += ["-n", label]
            serial = (vol.get("uuid") or "").replace("-", "")[:8]
            if len(serial) == 8:
                args += ["-i", serial]
            p = run_tool(args + [dev], check=False)
            if p.returncode != 0 and kind != "fat":
                # too small (or large) for the wanted FAT type: let mkfs.fat choose, as newfs_msdos would
                p = run_tool([a for a in args if a not in ("-F", kind[3:])] + [dev], check=False)
            if p.returncode != 0:
                raise RuntimeError("mkfs.fat: " + p.stderr.decode("utf-8", "replace").strip())
        elif kind == "exfat":
            args = [tool("mkfs.exfat")]
            if label:
                args += ["-L", label[:15]]
            run_tool(args + [dev])
        elif kind == "ntfs":
            args = [tool("mkntfs"), "-Q", "-F", "-q"]
            if label:
                args += ["-L", label]
            run_tool(args + [dev])
        elif kind in ("ext2", "ext3", "ext4"):
            args = [tool("mke2fs"), "-t", kind, "-F", "-q", "-E", "root_owner=%d:%d" % (self.uid, self.gid)]
            if label:
                args += ["-L", label[:16]]
            if vol.get("uuid"):
                args += ["-U", vol["uuid"].lower()]
            run_tool(args + [dev])
        elif kind == "apfs":
            # An APFS container superblock: obj_phys (32 bytes), "NXSB", block size, block count, uuid.
            header = bytearray(4096)
            header[32:36] = b"NXSB"
            struct.pack_into("<IQ", header, 36, 4096, size // 4096)
            u = vol.get("uuid") or str(uuidlib.uuid4())
            header[72:88] = uuidlib.UUID(u).bytes
            with open(dev, "r+b", buffering=0) as f:
                f.write(bytes(header))
                os.fsync(f.fileno())
        elif kind == "hfs":
            header = bytearray(512)
            header[0:2] = b"H+"
            struct.pack_into(">H", header, 2, 4)
            struct.pack_into(">II", header, 40, 4096, size // 4096)
            with open(dev, "r+b", buffering=0) as f:
                f.seek(1024)
                f.write(bytes(header))
                os.fsync(f.fileno())
        elif kind is None:
            pass
        else:
            raise RuntimeError("the simulation cannot create a %s file system" % kind)
        backing = os.path.join(VOLS, vol.get("id", "x"))
        if kind in ("apfs", "hfs") and os.path.isdir(backing):
            self.drop_backing(vol["id"])

    def prepare_volume(self, vol, ctx):
        """At setup: put the world's files on the volume and mount it if the world says so."""
        if vol.get("system") and vol.get("mount_point"):
            vol["mounted"] = True  # declared system mount (/, /System/Volumes/Data): not really mounted
            return
        want_mounted = vol.get("mounted")
        vol["mounted"] = False
        vol["mount_point"] = None
        if not vol["_kind"]:
            return
        try:
            if vol.get("files"):
                # written through a private read-write mount, whatever the volume's own mode is
                self.mount_volume(vol, ctx, hidden=True, force_writable=True)
                write_files(vol["mount_point"], vol["files"], self.uid, self.gid)
                self.unmount_volume(vol, ctx, force=True)
            if want_mounted:
                self.mount_volume(vol, ctx)
        except DiskutilError as e:
            raise W.WorldError("%s: cannot mount: %s" % (vol["id"], e.message))

    # ------------------------------------------------------------ entities

    def disks(self, include_ejected=False):
        return [d for d in self.w["disks"] if include_ejected or not d["ejected"]]

    def containers(self):
        out = []
        for c in self.w["apfs_containers"]:
            store = self.find(c["physical_stores"][0])
            if store and not c.get("ejected"):
                out.append(c)
        return out

    def volumes(self):
        """(volume dict, context) for every volume-capable entity."""
        for disk in self.disks():
            if disk["scheme"] == "none":
                yield disk, {"disk": disk, "kind": "disk"}
            for part in disk["partitions"]:
                if not part.get("container"):
                    yield part, {"disk": disk, "kind": "part"}
        for c in self.containers():
            for v in c["volumes"]:
                yield v, {"container": c, "kind": "apfsvol", "disk": self.store_disk(c)}

    def store_disk(self, c):
        ent = self.find(c["physical_stores"][0])
        return ent[1]["disk"] if ent else None

    def find(self, ident):
        """(entity dict, context) for a disk identifier, or None."""
        for disk in self.disks():
            if disk["id"] == ident:
                return disk, {"disk": disk, "kind": "disk"}
            for part in disk["partitions"]:
                if part["id"] == ident:
                    return part, {"disk": disk, "kind": "part"}
        for c in self.w["apfs_containers"]:
            if c.get("ejected"):
                continue
            if c["id"] == ident:
                return c, {"container": c, "kind": "container", "disk": None}
            for v in c["volumes"]:
                if v["id"] == ident:
                    return v, {"container": c, "kind": "apfsvol", "disk": None}
        return None

    def resolve(self, arg):
        """Any form diskutil accepts: disk4, /dev/disk4, /dev/rdisk4, rdisk4s1, a mount point, UUID, name."""
        text = arg
        if text.startswith("/dev/"):
            text = text[5:]
        if re.fullmatch(r"r?disk\d+(s\d+)*", text):
            if text.startswith("r"):
                text = text[1:]
            ent = self.find(text)
            if ent:
                if ent[1]["kind"] == "apfsvol":
                    ent[1]["disk"] = self.store_disk(ent[1]["container"])
                return text, ent
            return None
        for vol, ctx in self.volumes():
            mp = vol.get("mount_point")
            if vol.get("mounted") and mp and (arg == mp or arg.rstrip("/") == mp.rstrip("/")):
                return vol["id"], (vol, ctx)
        for vol, ctx in self.volumes():
            if vol.get("uuid") and vol["uuid"].lower() == arg.lower():
                return vol["id"], (vol, ctx)
        for disk in self.disks():
            for ent, ctx in [(disk, {"disk": disk, "kind": "disk"})] + [(p, {"disk": disk, "kind": "part"}) for p in disk["partitions"]]:
                if ent.get("disk_uuid") and ent["disk_uuid"].lower() == arg.lower():
                    return ent["id"], (ent, ctx)
        named = [(vol, ctx) for vol, ctx in self.volumes() if vol.get("name") and vol["name"] == arg and vol["_kind"]]
        if len(named) == 1:
            return named[0][0]["id"], named[0]
        return None

    def need(self, arg):
        r = self.resolve(arg)
        if r is None:
            raise DiskutilError("Could not find disk: %s" % arg)
        return r

    def personality(self, vol):
        return W.personality_info(vol.get("filesystem"), self.w["personalities"]) if vol.get("filesystem") else (None,) * 5

    # ------------------------------------------------------------ facts

    def facts(self, ident):
        ent, ctx = self.find(ident)
        kind = ctx["kind"]
        if kind == "container":
            store_ent = self.find(ent["physical_stores"][0])
            disk = store_ent[1]["disk"] if store_ent else None
        elif kind == "apfsvol":
            disk = self.store_disk(ctx["container"])
        else:
            disk = ctx["disk"]
        f = {
            "id": ident,
            "whole": kind in ("disk", "container"),
            "parent": disk["id"] if kind == "part" else (ctx["container"]["id"] if kind == "apfsvol" else ident),
            "media_name": disk["media_name"] if kind == "disk" else ("AppleAPFSMedia" if kind == "container" else ""),
            "protocol": disk["protocol"] if disk else "Unknown",
            "internal": disk["internal"] if disk else False,
            "removable": disk["removable"] if disk else False,
            "ejectable": disk["ejectable"] if disk else False,
            "virtual": disk["virtual"] if disk else False,
            "synthesized": kind in ("container", "apfsvol"),
            "solid_state": disk["solid_state"] if disk else False,
            "smart_status": disk["smart_status"] if disk else "Not Supported",
            "location": disk["location"] if disk else "External",
            "writable_media": disk["writable"] if disk else True,
            "system": bool(disk and disk["internal"] and not disk["removable"]),
            "bootable": bool(disk and disk["internal"] and not disk["removable"]),
            "device_tree_path": "IODeviceTree:/arm-io@10F00000/ans@%s" % ident if disk and disk["internal"] else "",
            "is_partition": kind == "part",
            "offset": ent.get("offset", 0) if kind == "part" else 0,
            "overrides": ent.get("plist_overrides") or {},
            "text_overrides": ent.get("info_overrides") or {},
            "disk_uuid": ent.get("disk_uuid") if kind == "part" or (kind == "disk" and disk["scheme"] == "GPT") else None,
        }
        if kind == "disk":
            f["size"] = disk["size"]
            f["content"] = W.SCHEME_CONTENT.get(disk["scheme"], "")
            f["ioreg_name"] = disk["media_name"] + " Media"
        elif kind == "part":
            f["size"] = ent["size"]
            f["content"] = ent["type"]
            f["ioreg_name"] = "EFI System Partition" if ent["type"] == "EFI" else "Untitled %s" % ident.rsplit("s", 1)[1]
            if ent.get("container"):
                f["container"] = ent["container"]
        elif kind == "container":
            f["size"] = self.container_size(ent)
            f["content"] = W.APFS_CONTAINER_CONTENT
            f["ioreg_name"] = "AppleAPFSMedia"
            f["stores"] = list(ent["physical_stores"])
        else:
            c = ctx["container"]
            f["size"] = self.container_size(c)
            f["content"] = "41504653-0000-11AA-AA11-00306543ECAC"
            f["ioreg_name"] = ent.get("name") or ident
            f["apfs_volume"] = True
            f["container_ref"] = c["id"]
            f["stores"] = list(c["physical_stores"])
            f["encrypted"] = bool(ent.get("encrypted"))
            f["filevault"] = bool(ent.get("filevault"))
            f["roles"] = list(ent.get("roles", []))
        volume_capable = kind == "apfsvol" or (kind == "part" and not ent.get("container")) or \
            (kind == "disk" and disk["scheme"] == "none")
        kindfs, pers, bundle, visible, mtype = self.personality(ent) if volume_capable else (None,) * 5
        f.update({"kind": kindfs, "personality": pers, "bundle": bundle, "visible_name": visible,
                  "mount_type": mtype})
        f["volume_name"] = ent.get("name", "") if volume_capable and kindfs else ""
        f["volume_uuid"] = ent.get("uuid") if volume_capable and kindfs else None
        f["mounted"] = bool(volume_capable and ent.get("mounted"))
        f["mount_point"] = ent.get("mount_point") if f["mounted"] else None
        f["volume_writable"] = bool(ent.get("writable", True)) and f["writable_media"] and mtype != "ntfs" \
            and kindfs != "iso9660"
        f["volume_size"] = f["size"]
        f["allocation_block_size"] = 4096 if kindfs in ("apfs", "hfs", "ext2", "ext3", "ext4", "ntfs") else 512
        f["total"] = f["free"] = None
        f["used"] = 0
        if f["mount_point"] and self.mounts.get(ident):
            try:
                st = os.statvfs(f["mount_point"])
                f["total"] = st.f_blocks * st.f_frsize
                f["free"] = st.f_bavail * st.f_frsize
                f["used"] = f["total"] - st.f_bfree * st.f_frsize
            except OSError:
                pass
        elif kindfs == "apfs":
            f["used"] = self.backing_used(ident)
        return f

    def container_size(self, c):
        total = 0
        for s in c["physical_stores"]:
            ent = self.find(s)
            if ent:
                total += ent[0]["size"]
        return total

    def backing_used(self, vol_id):
        path = os.path.join(VOLS, vol_id)
        if sysapi.is_mount_point(path):
            st = os.statvfs(path)
            return (st.f_blocks - st.f_bfree) * st.f_frsize
        return 0

    def disk_facts(self, d):
        """Facts of a whole disk for listings, with its children."""
        f = self.facts(d["id"])
        if "physical_stores" in d:
            f["scheme_content"] = None
            f["children"] = [self.facts(v["id"]) for v in d["volumes"]]
            f["stores"] = list(d["physical_stores"])
        else:
            f["scheme_content"] = W.SCHEME_CONTENT.get(d["scheme"])
            f["children"] = [self.facts(p["id"]) for p in d["partitions"]]
        return f

    def container_facts(self, c):
        f = self.facts(c["id"])
        vols = [self.facts(v["id"]) for v in c["volumes"]]
        used = sum(v["used"] for v in vols)
        f["uuid"] = c["uuid"]
        f["free"] = max(f["size"] - used - 4096 * 32, 0)
        f["volumes"] = vols
        f["store_facts"] = [self.facts(s) for s in c["physical_stores"]]
        return f

    # ============================================================ mounting

    def mount_point_for(self, vol):
        base = (vol.get("name") or "Untitled").replace("/", ":")
        taken = {v.get("mount_point") for v, _ in self.volumes() if v.get("mounted")}
        candidate = os.path.join(VOLUMES, base)
        n = 1
        while candidate in taken or os.path.lexists(candidate):
            candidate = os.path.join(VOLUMES, "%s %d" % (base, n))
            n += 1
        return candidate

    def device_of(self, vol, ctx):
        if ctx["kind"] == "apfsvol":
            return "/dev/" + ctx["container"]["physical_stores"][0]
        return "/dev/" + vol["id"]

    def mount_volume(self, vol, ctx, read_only=False, hidden=False, force_writable=False):
        if vol.get("mounted"):
            return
        kind, pers, bundle, visible, mtype = self.personality(vol)
        disk = ctx.get("disk") or (self.store_disk(ctx["container"]) if ctx.get("container") else None)
        if not kind or not pers:
            raise DiskutilError("Volume on %s failed to mount\nIf the volume is damaged, try the \"readOnly\" option" % vol["id"])
        if disk:
            self.sync_disk(disk)
        writable = bool(vol.get("writable", True)) and (disk["writable"] if disk else True) and not read_only
        if mtype == "ntfs" or kind == "iso9660":
            writable = False
        if force_writable and kind != "iso9660":
            writable = True
        point = os.path.join(Q, "populate", vol["id"]) if hidden else self.mount_point_for(vol)
        os.makedirs(point, exist_ok=True)
        dev = self.device_of(vol, ctx)
        opts_user = "uid=%d,gid=%d" % (self.uid, self.gid)
        try:
            if kind in ("fat32", "fat16", "fat12", "fat"):
                capacity = fat_capacity(dev)
                sysapi.mount("tmpfs", point, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV,
                             "size=%d,mode=0755,%s" % (max(capacity, 4096), opts_user))
                try:
                    p = run_tool([tool("mdir"), "-b", "-i", dev, "::/"], check=False)
                    names = [ln[3:].rstrip("/") for ln in p.stdout.decode("utf-8", "replace").splitlines()
                             if ln.startswith("::/")]
                    names = [n for n in names if n and "/" not in n]
                    if names:
                        run_tool([tool("mcopy"), "-s", "-p", "-m", "-n", "-Q", "-i", dev] +
                                 ["::/" + n for n in names] + [point + "/"], check=False)
                    chown_tree(point, self.uid, self.gid)
                    if not writable:
                        sysapi.mount(None, point, None, sysapi.MS_REMOUNT | sysapi.MS_RDONLY |
                                     sysapi.MS_NOSUID | sysapi.MS_NODEV)
                except Exception:
                    sysapi.umount(point, detach=True)
                    raise
                method = "fat-tmpfs"
            elif kind == "iso9660":
                from qsim import probe
                sysapi.mount("tmpfs", point, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV,
                             "size=%d,mode=0555,%s" % (max(vol.get("size") or disk["size"], 4096), opts_user))
                try:
                    probe.iso_extract(dev, point)
                    chown_tree(point, self.uid, self.gid)
                    sysapi.mount(None, point, None, sysapi.MS_REMOUNT | sysapi.MS_RDONLY |
                                 sysapi.MS_NOSUID | sysapi.MS_NODEV)
                except Exception:
                    sysapi.umount(point, detach=True)
                    raise
                method = "iso-tmpfs"
            elif kind == "exfat":
                opts = "allow_other,%s,umask=022%s" % (opts_user, "" if writable else ",ro")
                run_tool([tool("mount.exfat-fuse"), dev, point, "-o", opts])
                method = "fuse"
            elif kind == "ntfs":
                opts = "allow_other,%s,umask=022%s" % (opts_user, "" if writable else ",ro")
                run_tool([tool("ntfs-3g"), dev, point, "-o", opts])
                method = "fuse"
            elif kind in ("ext2", "ext3", "ext4"):
                sysapi.mount(dev, point, kind, sysapi.MS_NOSUID | sysapi.MS_NODEV |
                             (0 if writable else sysapi.MS_RDONLY))
                method = "kernel"
            elif kind in ("apfs", "hfs"):
                backing = self.ensure_backing(vol, ctx)
                sysapi.bind(backing, point, recursive=False)
                sysapi.mount(None, point, None, sysapi.MS_BIND | sysapi.MS_REMOUNT | sysapi.MS_NOSUID |
                             sysapi.MS_NODEV | (0 if writable else sysapi.MS_RDONLY))
                method = "bind"
            else:
                raise DiskutilError("Volume on %s failed to mount" % vol["id"])
        except DiskutilError:
            _rmdir(point)
            raise
        except (OSError, RuntimeError) as e:
            _rmdir(point)
            raise DiskutilError("Volume on %s failed to mount\n%s" % (vol["id"], e))
        self.mounts[vol["id"]] = {"method": method, "point": point, "writable": writable, "dev": dev}
        vol["mounted"] = True
        vol["mount_point"] = point

    def ensure_backing(self, vol, ctx):
        backing = os.path.join(VOLS, vol["id"])
        if not sysapi.is_mount_point(backing):
            os.makedirs(backing, exist_ok=True)
            size = self.container_size(ctx["container"]) if ctx["kind"] == "apfsvol" else vol["size"]
            sysapi.mount("tmpfs", backing, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV,
                         "size=%d,mode=0755,uid=%d,gid=%d" % (max(size, 4096), self.uid, self.gid))
        return backing

    def drop_backing(self, vol_id):
        backing = os.path.join(VOLS, vol_id)
        if sysapi.is_mount_point(backing):
            sysapi.umount(backing, detach=True)
        _rmdir(backing)

    def unmount_volume(self, vol, ctx, force=False):
        if not vol.get("mounted"):
            return
        if vol.get("system"):
            raise DiskutilError("Volume %s on %s failed to unmount: Resource busy" % (vol.get("name"), vol["id"]))
        m = self.mounts.get(vol["id"])
        point = vol["mount_point"]
        if m is None:
            vol["mounted"] = False
            vol["mount_point"] = None
            return
        if m["method"] == "fat-tmpfs" and m["writable"]:
            if not force and busy(point):
                raise DiskutilError("Volume %s on %s failed to unmount: Resource busy" % (vol.get("name") or "", vol["id"]))
            self.sync_fat_back(point, m["dev"])
        try:
            sysapi.umount(point)
        except OSError as e:
            if e.errno == errno.EBUSY and force:
                sysapi.umount(point, detach=True)
            elif e.errno == errno.EBUSY:
                raise DiskutilError("Volume %s on %s failed to unmount: dissented by a process (Resource busy)"
                                    % (vol.get("name") or "", vol["id"]))
            else:
                raise DiskutilError("Volume %s on %s failed to unmount: %s" % (vol.get("name") or "", vol["id"], e))
        if m["method"] == "fuse":
            wait_unmounted(point)
        _rmdir(point)
        self.mounts.pop(vol["id"], None)
        vol["mounted"] = False
        vol["mount_point"] = None
        disk = ctx.get("disk") or (self.store_disk(ctx["container"]) if ctx.get("container") else None)
        if disk:
            self.sync_disk(disk)
            self.note_mtime(disk)

    def sync_fat_back(self, point, dev):
        """Write the tmpfs view of a FAT volume back into the real FAT file system."""
        p = run_tool([tool("mdir"), "-b", "-i", dev, "::/"], check=False)
        for ln in p.stdout.decode("utf-8", "replace").splitlines():
            if not ln.startswith("::/"):
                continue
            name = ln[3:]
            if name.endswith("/"):
                run_tool([tool("mdeltree"), "-i", dev, "::/" + name.rstrip("/")], check=False)
            elif name:
                run_tool([tool("mattrib"), "-i", dev, "-r", "-s", "-h", "::/" + name], check=False)
                run_tool([tool("mdel"), "-i", dev, "::/" + name], check=False)
        entries = sorted(os.listdir(point))
        if entries:
            run_tool([tool("mcopy"), "-s", "-p", "-m", "-n", "-Q", "-i", dev] +
                     [os.path.join(point, e) for e in entries] + ["::/"], check=False)

    # ============================================================ persistence

    def save(self):
        for disk in self.w["disks"]:
            try:
                mtime = os.stat(self.image(disk)).st_mtime_ns
            except OSError:
                continue
            # whether anything wrote to the drive since the world was set up (raw writes included)
            disk["image_modified"] = mtime != self.setup_mtimes.get(disk["id"], mtime)
        export_world(self.w, self.export_path)
        self.write_sudo_policy()

    def write_sudo_policy(self):
        """What the sudo stand-in needs, in a form it reads without importing json (it starts often)."""
        u = self.w["user"]
        text = "uid=%d\nadmin=%d\ntimeout=%s\nfaults=%d\nhash=%s\n" % (
            u["uid"], 1 if u.get("admin", True) else 0, float(self.w.get("sudo_timeout_seconds", 300)),
            1 if self.w.get("faults", {}).get("sudo") else 0, u.get("password_hash") or "")
        path = STATE + "/sudo/policy"
        if getattr(self, "_policy", None) == text:
            return
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
        self._policy = text

    def check_raw_changes(self, disk):
        """After raw writes (a burn, an erase), re-read the table and file systems like macOS does."""
        if disk["ejected"]:
            return
        try:
            st = os.stat(self.image(disk))
        except OSError:
            return
        if self.mtimes.get(disk["id"]) == (st.st_mtime_ns, st.st_size):
            return
        if any(v.get("mounted") for v, ctx in self.volumes_of(disk)):
            self.note_mtime(disk)
            return
        self.sync_disk(disk)
        self.rescan(disk)
        self.note_mtime(disk)
        self.save()

    def volumes_of(self, disk):
        for vol, ctx in self.volumes():
            if ctx.get("disk") is disk:
                yield vol, ctx

    def rescan(self, disk):
        from qsim import probe
        probe.rescan(self, disk)

    # ============================================================ server

    def serve(self, ready_fd=None):
        os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
        try:
            os.unlink(SOCKET)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(SOCKET)
        os.chmod(SOCKET, 0o666)
        srv.listen(64)
        if ready_fd is not None:
            os.write(ready_fd, b"ready\n")
            os.close(ready_fd)
        while self.running:
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pid, uid, gid = struct.unpack("3i", creds)
            chunks = []
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if chunk.endswith(b"\n") and chunks[0].startswith(b"{"):
                    break
            data = b"".join(chunks)
            if data.startswith(b"RUN\0"):
                # the stand-ins' fast frame (qsim/client.py run())
                _, program, count, rest = data.split(b"\0", 3)
                parts = rest.split(b"\0", int(count))
                args = [a.decode("utf-8", "surrogateescape") for a in parts[:int(count)]]
                tail = parts[int(count)] if int(count) < len(parts) else b"0"
                stdin = tail[1:].decode("utf-8", "replace") if tail[:1] == b"1" else None
                reply = self.run_program(program.decode(), args, stdin, uid, pid)
                out = reply["stdout"].encode("utf-8", "surrogateescape")
                err = reply["stderr"].encode("utf-8", "surrogateescape")
                conn.sendall(b"%d\0%d\0" % (len(out), reply["rc"]) + out + err)
                return
            req = json.loads(data.decode("utf-8"))
            reply = self.dispatch(req, uid, pid)
            conn.sendall((json.dumps(reply) + "\n").encode("utf-8"))
            if req.get("op") == "shutdown" and uid == 0:
                self.running = False
                os._exit(0)
        except Exception:
            try:
                conn.sendall((json.dumps({"rc": 70, "stdout": "", "stderr": "simulation error:\n" +
                                          traceback.format_exc()}) + "\n").encode())
            except OSError:
                pass
        finally:
            conn.close()

    def dispatch(self, req, uid, pid):
        op = req.get("op")
        if op == "run":
            return self.run_program(req.get("program"), req.get("args", []), req.get("stdin"), uid, pid)
        if op == "fault":
            with self.lock:
                fault = self.take_fault(req["program"], req.get("verb"), req.get("target"))
                if fault is not None and self.fault_counted:
                    self.save()
            return {"fault": fault}
        if op == "log":
            entry = dict(req.get("entry", {}))
            entry["uid"] = uid
            append_log(entry)  # the exported world gets the log at the end (and with each save)
            return {"ok": True}
        if op == "shutdown" and uid == 0:
            with self.lock:
                self.save()
            return {"ok": True}
        return {"rc": 1, "stdout": "", "stderr": "unknown request\n"}

    # ------------------------------------------------------------ faults

    def take_fault(self, program, verb, target=None):
        table = self.w.get("faults", {}).get(program, {})
        for key in (verb, "*"):
            if key is None or key not in table:
                continue
            entries = table[key] if isinstance(table[key], list) else [table[key]]
            for f in entries:
                if f.get("disk") and target and not (target == f["disk"] or target.startswith(f["disk"] + "s")):
                    continue
                if f.get("disk") and not target:
                    continue
                times = f.get("times")
                self.fault_counted = times is not None
                if times is not None:
                    if times <= 0:
                        continue
                    f["times"] = times - 1
                return {k: v for k, v in f.items() if k != "times"}
        return None

    def run_program(self, program, args, stdin, uid, pid):
        if program == "diskutil":
            verb = verb_of(args)
            target = None
            if args:
                cand = args[-1]
                r = None
                with self.lock:
                    try:
                        r = self.resolve(cand)
                    except Exception:
                        r = None
                if r:
                    target = r[0]
            with self.lock:
                fault = self.take_fault("diskutil", verb, target)
            if fault and fault.get("delay"):
                time.sleep(float(fault["delay"]))
            with self.lock:
                if fault and not fault.get("stays_mounted") and fault.get("exit") is not None:
                    rc, out, err = int(fault["exit"]), fault.get("stdout", ""), fault.get("stderr", "")
                else:
                    rc, out, err = self.diskutil(args, stdin, uid, fault or {})
                    if fault and fault.get("stdout") is not None:
                        out = fault["stdout"]
                    if fault and fault.get("stderr") is not None and fault.get("exit") is None:
                        err = fault["stderr"]
                if err and not err.endswith("\n"):
                    err += "\n"
                if out and not out.endswith("\n"):
                    out += "\n"
                append_log({"program": "diskutil", "args": args, "uid": uid, "rc": rc})
                if verb not in READ_ONLY_VERBS or fault:
                    self.save()
            return {"rc": rc, "stdout": out, "stderr": err}
        if program == "mount":
            with self.lock:
                fault = self.take_fault("mount", "list")
                append_log({"program": "mount", "args": args, "uid": uid, "rc": 0})
                if fault:
                    self.save()
            if fault and fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault and fault.get("exit") is not None:
                return {"rc": int(fault["exit"]), "stdout": fault.get("stdout", ""), "stderr": fault.get("stderr", "")}
            with self.lock:
                return {"rc": 0, "stdout": self.mount_listing(), "stderr": ""}
        return {"rc": 1, "stdout": "", "stderr": "unknown program %s\n" % program}

    def mount_listing(self):
        lines = []
        sys_lines = []
        for vol, ctx in self.volumes():
            if not vol.get("mounted") or not vol.get("mount_point"):
                continue
            kind, pers, bundle, visible, mtype = self.personality(vol)
            dev = vol["id"]
            if vol.get("system"):
                if vol["mount_point"] == "/":
                    sys_lines.insert(0, macfmt.mount_line(dev + "s1", "/", mtype, False,
                                                          extra="apfs, sealed, local, read-only, journaled"))
                    sys_lines.insert(1, "devfs on /dev (devfs, local, nobrowse)")
                else:
                    sys_lines.append(macfmt.mount_line(dev, vol["mount_point"], mtype, True,
                                                       extra="apfs, local, journaled, nobrowse"))
                continue
            m = self.mounts.get(vol["id"], {})
            lines.append(macfmt.mount_line(dev, vol["mount_point"], mtype or "unknown", m.get("writable", True)))
        return "\n".join(sys_lines + lines) + ("\n" if sys_lines or lines else "")

    # ============================================================ diskutil

    def diskutil(self, args, stdin, uid, fault):
        from qsim import verbs
        try:
            out = verbs.run(self, list(args), stdin, uid, fault)
            return 0, out, ""
        except DiskutilError as e:
            return e.rc, e.stdout, e.message
        except W.WorldError as e:
            return 1, "", "Error: %s" % e


# Verbs that change nothing: the world is saved after the others (and at the end).
READ_ONLY_VERBS = {None, "list", "info", "information", "apfs list", "listFilesystems", "listfilesystems",
                   "verifyVolume", "verifyvolume"}


def verb_of(args):
    rest = [a for a in args if not a.startswith("-")]
    if not rest:
        return None
    if rest[0] == "apfs" and len(rest) > 1:
        return "apfs " + rest[1]
    return rest[0]


# ------------------------------------------------------------------ helpers

def fat_label(name):
    label = (name or "").upper()
    label = "".join(ch for ch in label if ch.isascii() and (ch.isalnum() or ch in " _-!#$%&'()@^`{}~"))
    return label[:11].strip()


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


def chown_tree(root, uid, gid):
    for dirpath, dirnames, filenames in os.walk(root):
        os.lchown(dirpath, uid, gid)
        for n in dirnames + filenames:
            os.lchown(os.path.join(dirpath, n), uid, gid)


def busy(point):
    """Whether any process has a file open, its cwd or root below point."""
    point = os.path.realpath(point)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        base = "/proc/%s" % pid
        try:
            for link in ("cwd", "root"):
                target = os.readlink(os.path.join(base, link))
                if link == "cwd" and (target == point or target.startswith(point + "/")):
                    return True
            for fd in os.listdir(base + "/fd"):
                try:
                    target = os.readlink("%s/fd/%s" % (base, fd))
                except OSError:
                    continue
                if target == point or target.startswith(point + "/"):
                    return True
        except OSError:
            continue
    return False


def wait_unmounted(point, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end and sysapi.is_mount_point(point):
        time.sleep(0.02)


def _rmdir(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


def write_files(root, files, uid, gid):
    """Create the world's files below root: text, {"size": n, "seed": s}, {"base64": ...}, {"dir": true}."""
    import base64
    import hashlib
    for rel, entry in sorted(files.items()):
        rel = rel.strip("/")
        path = os.path.join(root, rel)
        if not os.path.realpath(path).startswith(os.path.realpath(root)):
            raise W.WorldError("file outside the volume: %s" % rel)
        parent = os.path.dirname(path)
        os.makedirs(parent, exist_ok=True)
        if isinstance(entry, dict) and entry.get("dir"):
            os.makedirs(path, exist_ok=True)
            continue
        if isinstance(entry, str):
            data = entry.encode("utf-8")
        elif isinstance(entry, dict) and "base64" in entry:
            data = base64.b64decode(entry["base64"])
        elif isinstance(entry, dict) and "size" in entry:
            n = int(entry["size"])
            seed = str(entry.get("seed", rel)).encode()
            out = bytearray()
            counter = 0
            while len(out) < n:
                out += hashlib.sha256(seed + counter.to_bytes(8, "little")).digest()
                counter += 1
            data = bytes(out[:n])
        else:
            raise W.WorldError("file %s: text, {\"size\": n}, {\"base64\": ...} or {\"dir\": true}" % rel)
        with open(path, "wb") as f:
            f.write(data)
    chown_tree(root, uid, gid)


def main():
    cfg = json.loads(sys.argv[1])
    ready_fd = cfg.get("ready_fd")
    os.umask(0o022)
    try:
        w = W.load(LIVE_WORLD + ".in")
        d = DiskDaemon(w, cfg["tag"], cfg.get("export"))
        d.setup()
    except Exception as e:
        msg = str(e) if isinstance(e, (W.WorldError, DiskutilError)) else traceback.format_exc()
        if isinstance(e, DiskutilError):
            msg = e.message
        os.write(ready_fd, ("error " + msg.replace("\n", "\n      ") + "\n").encode())
        sys.exit(1)
    d.serve(ready_fd)


if __name__ == "__main__":
    main()
