"""The drives: sparse image files, their partition tables, loop devices and /dev nodes.

Each disk is IMAGES/diskN.img; one loop device covers the whole image and one each
partition (offset and size limit), all tagged with the sandbox's tag so the launcher
can find leftovers.  /dev/diskN, /dev/rdiskN, /dev/diskNsM and /dev/rdiskNsM are
block nodes of those loops (root, group 5).  File systems are made here too.

Drives is a part of DiskDaemon (qsim/daemon.py): it keeps self.loops (identifier ->
{"num", "fd", "dev"}) and self.mtimes (disk id -> image (mtime, size) after our own
last change), and uses the daemon's tag, dev_mode, uid, gid and drop_backing().
"""
import json
import os
import struct
import uuid as uuidlib

from qsim import faultdrive, sysapi
from qsim import world as W
from qsim.host import (FORMATTER_ENV, FORMATTER_FAILED, HOST_DEV, IMAGES, LOOPS, VOLS, DiskutilError, fat_label,
                       run_tool, tool, utf8_prefix)


class Drives:
    def image(self, disk):
        """The drive's bytes as its loop devices see them: the image file, or a fault drive's
        file of the FUSE driver (qsim/faultdrive.py)."""
        return disk.get("_drive_path") or os.path.join(IMAGES, disk["id"] + ".img")

    def create_disk(self, disk):
        if W.is_fault_drive(disk) and not disk.get("_drive_path"):
            disk["_drive_path"] = faultdrive.start(disk, self.tag)
        img = self.image(disk)
        with open(img, "wb") as f:
            f.truncate(disk["size"])
        if disk["scheme"] != "none":
            self.write_table(disk)
        self.attach_disk(disk)
        for ent in disk["partitions"] + ([disk] if disk["scheme"] == "none" else []):
            dev = "/dev/" + ent["id"]
            try:
                if ent.get("image_file"):
                    self.copy_image_file(ent, dev, ent["size"])
                elif ent.get("container"):
                    self.make_fs(dict(ent, _kind="apfs"), dev, ent["size"])
                elif ent.get("_kind"):
                    self.make_fs(ent, dev, ent["size"])
            except DiskutilError as e:
                raise W.WorldError("%s: %s" % (ent["id"], " ".join((e.message + " " + e.stdout).split())))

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
            lines += ["label: dos", "label-id: 0x%08x" % disk["disk_signature"], "unit: sectors"]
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
        self.record_loops()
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
            self.record_loops()
            sysapi.loop_detach(info["fd"])
            os.close(info["fd"])

    def record_loops(self):
        """The teardown detaches exactly these devices: it never asks another sandbox's loop device
        for its tag, which for a loop over a fault drive is a request to that sandbox's driver."""
        tmp = LOOPS + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join("%d\n" % info["num"] for info in self.loops.values()))
        os.replace(tmp, LOOPS)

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
        if kind and not kind.startswith("fat") and len(label.encode("utf-8", "surrogateescape")) > 255:
            # no file system here takes it, nor /Volumes as a folder name
            raise DiskutilError(FORMATTER_FAILED, stdout="%s: the volume name is longer than 255 bytes\n" % dev)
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
            formatted(p)
        elif kind == "exfat":
            args = [tool("mkfs.exfat")]
            if label:
                args += ["-L", label]  # at most 11 UTF-16 units: mkfs.exfat refuses longer names
            formatted(run_tool(args + [dev], check=False, env=FORMATTER_ENV))
        elif kind == "ntfs":
            args = [tool("mkntfs"), "-Q", "-F", "-q"]
            if label:
                args += ["-L", label]
            formatted(run_tool(args + [dev], check=False, env=FORMATTER_ENV))
        elif kind in ("ext2", "ext3", "ext4"):
            args = [tool("mke2fs"), "-t", kind, "-F", "-q", "-E", "root_owner=%d:%d" % (self.uid, self.gid)]
            if label:
                args += ["-L", utf8_prefix(label, 16)]  # mke2fs cuts at 16 bytes, mid-character too
            if vol.get("uuid"):
                args += ["-U", vol["uuid"].lower()]
            formatted(run_tool(args + list(vol.get("mkfs_options") or []) + [dev], check=False, env=FORMATTER_ENV))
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


def formatted(p):
    """A formatter's run: its complaint becomes diskutil's failure, the formatter's text on stdout."""
    if p.returncode != 0:
        text = (p.stderr or p.stdout).decode("utf-8", "replace").strip()
        raise DiskutilError(FORMATTER_FAILED, stdout=text + "\n" if text else "")
