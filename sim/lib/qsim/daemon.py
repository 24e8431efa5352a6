"""The simulated Mac's disk daemon (its diskarbitrationd): the world's drives and volumes.

Runs as root inside the sandbox.  DiskDaemon holds the world and what is made of it:
the drives (qsim/images.py: images, tables, loop devices, /dev nodes), the mounted
volumes (qsim/mounts.py), and here the entities as diskutil names them (disk4,
disk4s1, APFS containers and volumes), their facts for the output forms
(qsim/macfmt.py) and the world's export.  qsim/verbs.py runs diskutil's verbs on it;
qsim/server.py answers the stand-ins over a Unix socket.
"""
import os
import re
import threading

from qsim import probe, sysapi
from qsim import world as W
from qsim.host import IMAGES, STATE, VOLS, DiskutilError
from qsim.images import Drives
from qsim.mounts import Mounts, write_files
from qsim.state import export_world


class DiskDaemon(Drives, Mounts):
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
        probe.rescan(self, disk)

