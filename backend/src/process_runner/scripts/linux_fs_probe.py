"""Linux file-system probe: the superblocks of LUKS, ext2/3/4, XFS and Btrfs.

Runs as root: python3 -I -c <this text>. The backend fills in the raw device path and
the partition identifier below as JSON string literals (a JSON string is a Python
string literal too). Reads the first 128 KiB once; never decrypts or writes anything.

Prints one JSON list: an object per superblock found, with "filesystem" and
"partition"; keys without a value (None, "", [], {}) are left out, 0 and false stay.

    LUKS   0  "LUKS" BA BE | 6 u16 version | 8 cipher[32] | 40 mode[32] | 72 hash[32]
              | 104 u32 payload offset (sectors) | 168 uuid text[40]        big-endian
    ext    superblock at 1024, magic 53 EF at 56                          little-endian
              0 inodes | 4 blocks | 0C free blocks | 10 free inodes | 18 log block size
              2C mtime | 30 wtime | 34 mount count | 36 max mount count (signed)
              3A state | 40 lastcheck | 58 inode size | 5C compat | 60 incompat
              64 ro_compat | 68 uuid[16] | 78 label[16] | 150/158 high halves (64bit)
              A log block size above 6 (blocks above 64 KiB) makes no valid ext
              superblock: the figures that rest on it are left out, the rest stands.
    XFS    0  "XFSB" | 4 u32 block size | 8 u64 data blocks | 32 uuid[16]
              | 88 u32 allocation groups | 100 u16 version | 104 u16 inode size
              | 108 label[12]                                             big-endian
    Btrfs  superblock at 65536, magic "_BHRfS_M" at 0x40                 little-endian
              20 fsid[16] | 48 generation | 70 total bytes | 78 bytes used
              | 88 devices | 90 sector size | 94 node size | 12B label[256]
"""
import datetime
import json
import os
import struct

device = {DEVICE}
partition = {PARTITION}

READ_SIZE = 131072
# Every figure is taken from on-disk fields; one beyond 64 bits is no size any disk can
# have, and the report's reader takes integers of at most 64 bits.
MAX_FIGURE = (1 << 64) - 1
EXT_MAX_LOG_BLOCK_SIZE = 6  # 1 KiB << 6 = 64 KiB

EXT_INCOMPAT_64BIT = 0x80
EXT4_INCOMPAT = 0x40 | 0x80 | 0x100 | 0x200 | 0x8000 | 0x10000 | 0x20000
EXT4_RO_COMPAT = 0x08 | 0x10 | 0x20 | 0x40 | 0x200 | 0x400 | 0x4000
EXT_FEATURES = [  # (word, bit, name) in report order
    ("compat", 0x04, "journal"),
    ("compat", 0x20, "directory-index"),
    ("incompat", 0x40, "extents"),
    ("incompat", 0x80, "64-bit"),
    ("incompat", 0x200, "flexible-block-groups"),
    ("incompat", 0x10000, "encryption"),
    ("incompat", 0x20000, "casefold"),
    ("ro_compat", 0x200, "bigalloc"),
    ("ro_compat", 0x400, "metadata-checksums"),
]


def read_start(path):
    with open(path, "rb", buffering=0) as f:
        return f.read(READ_SIZE) or b""


def text(raw):
    value = raw.split(b"\0", 1)[0].decode("utf-8", "replace").strip()
    return value or None


def uuid_text(raw):
    h = raw.hex()
    return "-".join((h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]))


def time_text(seconds):
    if not seconds:
        return None
    try:
        moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def bounded(value):
    return value if 0 <= value <= MAX_FIGURE else None


def used_percent(used, total):
    return round(used * 100 / total, 1) if used is not None and total else None


def luks(data):
    version, = struct.unpack_from(">H", data, 6)
    payload, = struct.unpack_from(">I", data, 104)
    return {"filesystem": "LUKS encrypted container", "luks_version": version, "cipher": text(data[8:40]),
            "cipher_mode": text(data[40:72]), "hash": text(data[72:104]), "payload_offset_sectors": payload,
            "uuid": text(data[168:208])}


def ext(data):
    sb = data[1024:2048]
    u32 = lambda at: struct.unpack_from("<I", sb, at)[0]  # noqa: E731
    u16 = lambda at: struct.unpack_from("<H", sb, at)[0]  # noqa: E731
    words = {"compat": u32(0x5C), "incompat": u32(0x60), "ro_compat": u32(0x64)}
    compat, incompat, ro_compat = words["compat"], words["incompat"], words["ro_compat"]
    if incompat & EXT4_INCOMPAT or ro_compat & EXT4_RO_COMPAT:
        name = "ext4"
    elif compat & 0x04:
        name = "ext3"
    else:
        name = "ext2"
    total, free = u32(0x04), u32(0x0C)
    if incompat & EXT_INCOMPAT_64BIT:
        total |= u32(0x150) << 32
        free |= u32(0x158) << 32
    log_block_size = u32(0x18)
    if log_block_size <= EXT_MAX_LOG_BLOCK_SIZE:
        block_size = 1024 << log_block_size
        total_bytes = bounded(total * block_size)
        free_bytes = bounded(free * block_size)
        used = bounded(max(total - free, 0) * block_size)
    else:
        block_size = total_bytes = free_bytes = used = None
    state = u16(0x3A)
    return {
        "filesystem": name,
        "block_size_bytes": block_size,
        "total_bytes": total_bytes,
        "free_bytes": free_bytes,
        "used_bytes": used,
        "used_percent": used_percent(used, total_bytes),
        "uuid": uuid_text(sb[0x68:0x78]),
        "label": text(sb[0x78:0x88]),
        "last_mounted_at": time_text(u32(0x2C)),
        "last_written_at": time_text(u32(0x30)),
        "last_checked_at": time_text(u32(0x40)),
        "inode_size_bytes": u16(0x58) or 128,
        "inode_count": u32(0x00),
        "free_inodes": u32(0x10),
        "mount_count": u16(0x34),
        "max_mount_count": struct.unpack_from("<h", sb, 0x36)[0],
        "state": "clean" if state & 0x01 else "not cleanly unmounted",
        "has_errors": bool(state & 0x02),
        "needs_recovery": bool(incompat & 0x04),
        "has_journal": bool(compat & 0x04),
        "features": [feature for word, bit, feature in EXT_FEATURES if words[word] & bit],
    }


def xfs(data):
    block_size, blocks = struct.unpack_from(">IQ", data, 4)
    return {"filesystem": "XFS", "uuid": uuid_text(data[32:48]), "label": text(data[108:120]),
            "block_size_bytes": block_size, "inode_size_bytes": struct.unpack_from(">H", data, 104)[0],
            "total_bytes": bounded(blocks * block_size), "allocation_groups": struct.unpack_from(">I", data, 88)[0],
            "version": struct.unpack_from(">H", data, 100)[0] & 0x0F}


def btrfs(data):
    sb = data[65536:69632]
    u64 = lambda at: struct.unpack_from("<Q", sb, at)[0]  # noqa: E731
    u32 = lambda at: struct.unpack_from("<I", sb, at)[0]  # noqa: E731
    total, used = u64(0x70), u64(0x78)
    return {"filesystem": "Btrfs", "uuid": uuid_text(sb[0x20:0x30]), "label": text(sb[0x12B:0x22B]),
            "sectorsize_bytes": u32(0x90), "nodesize_bytes": u32(0x94), "total_bytes": total,
            "used_bytes": used, "free_bytes": max(total - used, 0), "used_percent": used_percent(used, total),
            "device_count": u64(0x88), "generation": u64(0x48)}


TESTS = [  # (matches, decode) in report order
    (lambda d: len(d) >= 208 and d[0:6] == b"LUKS\xba\xbe", luks),
    (lambda d: len(d) >= 2048 and d[1080:1082] == b"\x53\xef", ext),
    (lambda d: len(d) >= 264 and d[0:4] == b"XFSB", xfs),
    (lambda d: len(d) >= 69632 and d[65600:65608] == b"_BHRfS_M", btrfs),
]


def found(data):
    """The superblocks in `data`, each as its JSON text; the first failing decode ends
    the tests."""
    results = []
    try:
        for matches, decode in TESTS:
            if matches(data):
                entry = dict(decode(data), partition=partition)
                entry = {k: v for k, v in entry.items() if v not in (None, "", [], {})}
                results.append(json.dumps(entry, ensure_ascii=False))
    except Exception:
        pass
    return results


def main():
    try:
        data = read_start(device)
    except Exception:
        data = b""
    # Each entry is already text, so this list always prints.
    print("[" + ", ".join(found(data)) + "]")


if __name__ == "__main__":
    main()
