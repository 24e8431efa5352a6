"""File-system signature probe: the magic numbers in the first 128 KiB of a raw device.

Runs as root: python3 -I -c <this text>. The backend fills in the device below as the
JSON string literal of its raw device path (a JSON string is a Python string literal
too), so nothing of the path is read as code. Only reads.

Standard output: one "<KEY>:True" line per signature found, in the order of the tests,
then "SUCCESS". Standard error: "READ_BYTES:<n>", notes on the ext version, and
"ERROR:<text>" when something fails (the lines printed before it stand).

Offsets are bytes from the device's start:
       3  "NTFS"                      NTFS boot sector, OEM id
      54  "FAT12" "FAT16" "FAT32   "  FAT12/16 extended boot record, file-system type
      82  "FAT32   "                  FAT32 extended boot record, file-system type
       3  "EXFAT"                     exFAT boot sector, OEM id
    1024  "H+" / "HX"                 HFS+ / HFSX volume header
    1080  53 EF                       ext superblock (at 1024) magic, offset 56
    1116  compat, incompat, ro_compat ext feature words, u32 little-endian
      32  "NXSB"                      APFS container superblock
   65600  "_BHRfS_M"                  Btrfs superblock (at 65536) magic, offset 64
       0  "XFSB"                      XFS superblock
"""
import os
import struct
import sys

device = {DEVICE}

READ_SIZE = 131072
# A raw device refuses reads that do not start and end on a sector, so everything is
# taken from this one read from offset 0, the Btrfs magic included.
BTRFS_MAGIC_AT = 65600

EXT4_INCOMPAT = 0x83C0  # extents, 64bit, mmp, flex_bg, inline_data
EXT4_RO_COMPAT = 0x78  # huge_file, gdt_csum, dir_nlink, extra_isize
EXT3_FLAGS = 0x04  # incompat recover / compat has_journal


def read_start(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.read(fd, READ_SIZE)
    finally:
        os.close(fd)


def ext_key(data):
    print("FS_EXT_DETECTED:True", file=sys.stderr)
    version = 2
    # The word at 1124 needs four bytes more.
    if len(data) >= 1128:
        compat, incompat, ro_compat = struct.unpack_from("<III", data, 1116)
        print("EXT_COMPAT:%08x INCOMPAT:%08x RO_COMPAT:%08x" % (compat, incompat, ro_compat), file=sys.stderr)
        if incompat & EXT4_INCOMPAT or ro_compat & EXT4_RO_COMPAT:
            version = 4
        elif incompat & EXT3_FLAGS or compat & EXT3_FLAGS:
            version = 3
    return "FS_EXT%d" % version


def keys(data):
    """The probe keys of the signatures in `data`, in the order of the tests."""
    n = len(data)
    if n >= 11 and data[3:7] == b"NTFS":
        yield "FS_NTFS"
    if n >= 90:
        if data[82:90] == b"FAT32   " or data[54:62] == b"FAT32   ":
            yield "FS_FAT32"
        elif data[54:59] == b"FAT16":
            yield "FS_FAT16"
        elif data[54:59] == b"FAT12":
            yield "FS_FAT12"
    if n >= 11 and data[3:8] == b"EXFAT":
        yield "FS_EXFAT"
    if n >= 1082 and data[1080:1082] == b"\x53\xef":
        yield ext_key(data)
    if n >= 1026 and data[1024:1026] in (b"H+", b"HX"):
        yield "FS_HFSPLUS"
    if n >= 36 and data[32:36] == b"NXSB":
        yield "FS_APFS"
    if data[BTRFS_MAGIC_AT:BTRFS_MAGIC_AT + 8] == b"_BHRfS_M":
        yield "FS_BTRFS"
    if n >= 4 and data[0:4] == b"XFSB":
        yield "FS_XFS"


def main():
    try:
        data = read_start(device)
        print("READ_BYTES:%d" % len(data), file=sys.stderr)
        for key in keys(data):
            print(key + ":True")
        print("SUCCESS")
    except Exception as e:  # the report goes on without this device's findings
        print("ERROR:%s" % e, file=sys.stderr)


if __name__ == "__main__":
    main()
