"""Thin wrappers over the Linux system calls the sandbox needs (mount, loop devices).

Everything here runs as root inside the sandbox's private mount namespace.
Only the Python standard library is used (ctypes for mount(2) and friends).
"""
import ctypes
import ctypes.util
import errno
import fcntl
import os
import stat
import struct
import time

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_MOVE = 8192
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2

SYS_pivot_root = 155  # x86_64


def _b(value):
    if value is None:
        return None
    return os.fsencode(value)


def mount(source, target, fstype=None, flags=0, data=None):
    if _libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s (%s): %s" % (source, target, fstype, os.strerror(err)))


def bind(source, target, recursive=True, readonly=False):
    mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))
    if readonly:
        mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | (MS_REC if recursive else 0))


def umount(target, detach=False):
    if _libc.umount2(_b(target), MNT_DETACH if detach else 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "umount %s: %s" % (target, os.strerror(err)))


def pivot_root(new_root, put_old):
    if _libc.syscall(SYS_pivot_root, _b(new_root), _b(put_old)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "pivot_root: " + os.strerror(err))


def mount_points():
    """Mount points of this namespace, in mount order (from /proc/self/mountinfo)."""
    points = []
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            fields = line.split(b" ")
            points.append(unescape(fields[4].decode("utf-8", "surrogateescape")))
    return points


def unescape(path):
    out = []
    i = 0
    while i < len(path):
        if path[i] == "\\" and i + 3 < len(path) and path[i + 1:i + 4].isdigit():
            out.append(chr(int(path[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(path[i])
            i += 1
    return "".join(out)


def is_mount_point(path):
    path = os.path.realpath(path)
    return path in mount_points()


# ---------------------------------------------------------------- loop devices
#
# struct loop_info64 (232 bytes):
#   u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit
#   u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags
#   u8  lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32]
#   u64 lo_init[2]
# struct loop_config (304 bytes): u32 fd, u32 block_size, loop_info64 info, u64 reserved[8]
LOOP_CLR_FD = 0x4C01
LOOP_GET_STATUS64 = 0x4C05
LOOP_CONFIGURE = 0x4C0A
LOOP_CTL_GET_FREE = 0x4C82
LO_FLAGS_READ_ONLY = 1
LO_FLAGS_AUTOCLEAR = 4
BLKFLSBUF = 0x1261
BLKGETSIZE64 = 0x80081272

_INFO = "<QQQQQIIII64s64s32s2Q"
_CONFIG = "<II" + _INFO[1:] + "8Q"


def loop_configure(loop_control, host_dev_dir, backing_path, offset, size, tag, read_only=False):
    """Attach a new loop device (autoclear) over [offset, offset+size) of backing_path.

    Returns (number, fd): the fd keeps the device alive; when the last opener closes
    it (also when the holder is killed), the kernel detaches it (LO_FLAGS_AUTOCLEAR).
    The tag is stored as lo_file_name so a host-side sweep can find leftovers.
    """
    flags = LO_FLAGS_AUTOCLEAR | (LO_FLAGS_READ_ONLY if read_only else 0)
    backing = os.open(backing_path, os.O_RDONLY if read_only else os.O_RDWR)
    try:
        for _attempt in range(200):
            ctl = os.open(loop_control, os.O_RDWR)
            try:
                number = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
            finally:
                os.close(ctl)
            node = os.path.join(host_dev_dir, "loop%d" % number)
            for _ in range(50):
                if os.path.exists(node):
                    break
                time.sleep(0.01)
            try:
                fd = os.open(node, (os.O_RDONLY if read_only else os.O_RDWR) | os.O_CLOEXEC)
            except OSError:
                time.sleep(0.01)
                continue
            name = tag.encode()[:63]
            info = struct.pack(_INFO, 0, 0, 0, offset, size, 0, 0, 0, flags, name, b"", b"", 0, 0)
            config = struct.pack("<II", backing, 512) + info + b"\0" * 64
            try:
                fcntl.ioctl(fd, LOOP_CONFIGURE, config)
            except OSError as e:
                os.close(fd)
                if e.errno in (errno.EBUSY, errno.ENXIO):
                    continue  # another sandbox took it between GET_FREE and CONFIGURE
                raise
            return number, fd
        raise OSError(errno.EBUSY, "no free loop device")
    finally:
        os.close(backing)


def loop_tag(fd):
    data = fcntl.ioctl(fd, LOOP_GET_STATUS64, b"\0" * struct.calcsize(_INFO))
    fields = struct.unpack(_INFO, data)
    return fields[9].split(b"\0", 1)[0].decode("utf-8", "replace")


def loop_detach(fd):
    try:
        fcntl.ioctl(fd, LOOP_CLR_FD)
    except OSError:
        pass


def loop_devnum(number):
    with open("/sys/block/loop%d/dev" % number) as f:
        major, minor = f.read().strip().split(":")
    return os.makedev(int(major), int(minor))


def flush_buffers(path):
    """Drop a block device's page cache (partition and whole-disk loops share a file)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.ioctl(fd, BLKFLSBUF)
    except OSError:
        pass
    finally:
        os.close(fd)


def make_block_node(path, devnum, mode, uid=0, gid=0):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.mknod(path, stat.S_IFBLK | mode, devnum)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def loop_backing_file(name):
    """The backing file's path as sysfs shows it (no request to the file's file system)."""
    try:
        with open("/sys/block/%s/loop/backing_file" % name) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None  # not bound


def _tagged_loops(tag_prefix, skip_backing):
    """(name, open fd) of each bound loop device whose tag starts with tag_prefix; the caller
    closes the fd. A device over a file below one of skip_backing is not opened: asking a loop
    device over a FUSE file for its status is a request to that file system's driver, which
    may belong to another sandbox and not answer."""
    for name in sorted(os.listdir("/sys/block")):
        if not name.startswith("loop"):
            continue
        backing = loop_backing_file(name)
        if backing is None or any(backing.startswith(p) for p in skip_backing):
            continue
        try:
            fd = os.open("/dev/" + name, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if loop_tag(fd).startswith(tag_prefix):
                yield name, fd
        except OSError:
            pass
        finally:
            os.close(fd)


def sweep_loops(tag_prefix, skip_backing=()):
    """Detach every loop device whose tag starts with tag_prefix (host-side safety net)."""
    detached = []
    for name, fd in _tagged_loops(tag_prefix, skip_backing):
        loop_detach(fd)
        detached.append(name)
    return detached


def loops_with_tag(tag_prefix, skip_backing=()):
    return [name for name, _ in _tagged_loops(tag_prefix, skip_backing)]
