"""Mounted volumes: real, size-limited mounts at /Volumes/NAME inside the sandbox.

    ext2/3/4      the kernel's driver on the partition's loop device
    ExFAT, NTFS   the FUSE drivers (mount.exfat-fuse, ntfs-3g)
    FAT           a tmpfs filled from the FAT with mtools, written back at unmount
                  (the kernel here has no vfat)
    ISO 9660      a read-only tmpfs filled from the ISO's directory tree
    APFS, HFS+    a tmpfs per volume below VOLS (its content survives unmounts),
                  bound to the mount point

Mounts is a part of DiskDaemon (qsim/daemon.py): it keeps self.mounts (volume id ->
{"method", "point", "writable", "dev"}) and uses the daemon's entities (volumes(),
store_disk(), container_size(), personality()), its drives (sync_disk(), note_mtime())
and uid/gid.
"""
import base64
import errno
import hashlib
import os
import time

from qsim import macfmt, probe, sysapi
from qsim import world as W
from qsim.host import Q, VOLS, VOLUMES, DiskutilError, fat_capacity, run_tool, tool


class Mounts:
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
                self.tmpfs_copy(point, fat_capacity(dev), 0o755, writable, lambda: fat_fill(dev, point))
                method = "fat-tmpfs"
            elif kind == "iso9660":
                self.tmpfs_copy(point, vol.get("size") or disk["size"], 0o555, False,
                                lambda: probe.iso_extract(dev, point))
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

    def tmpfs_copy(self, point, size, mode, writable, fill):
        """A tmpfs of size bytes at point, filled (by fill()) as the user's, read-only unless writable."""
        sysapi.mount("tmpfs", point, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV,
                     "size=%d,mode=0%o,uid=%d,gid=%d" % (max(size, 4096), mode, self.uid, self.gid))
        try:
            fill()
            chown_tree(point, self.uid, self.gid)
            if not writable:
                sysapi.mount(None, point, None, sysapi.MS_REMOUNT | sysapi.MS_RDONLY |
                             sysapi.MS_NOSUID | sysapi.MS_NODEV)
        except Exception:
            sysapi.umount(point, detach=True)
            raise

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



def fat_fill(dev, point):
    """Copy the files of the FAT on dev below point."""
    p = run_tool([tool("mdir"), "-b", "-i", dev, "::/"], check=False)
    names = [ln[3:].rstrip("/") for ln in p.stdout.decode("utf-8", "replace").splitlines()
             if ln.startswith("::/")]
    names = [n for n in names if n and "/" not in n]
    if names:
        run_tool([tool("mcopy"), "-s", "-p", "-m", "-n", "-Q", "-i", dev] +
                 ["::/" + n for n in names] + [point + "/"], check=False)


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


def wait_unmounted(point, timeout=60.0):
    """Until the FUSE daemon has let go of the mount point; the ceiling is for a
    machine loaded far beyond its cores."""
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

