"""Length of the ISO 9660 file system at the start of a drive.

Run as root: python3 -I -c <this text> /dev/rdiskN. Prints exactly one line on
standard output: "ISO_SIZE:" and the byte count, or "NOT_ISO".

Primary volume descriptor, at byte 32768 (sector 16 of 2048 bytes):
    offset 0      type, 1 for the primary descriptor
    offset 1..5   "CD001"
    offset 80     volume space size in logical blocks, u32 little-endian
    offset 128    logical block size in bytes, u16 little-endian
"""
import os
import struct
import sys

DESCRIPTOR_OFFSET = 32768
DESCRIPTOR_SIZE = 2048


def read_descriptor(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, DESCRIPTOR_OFFSET, os.SEEK_SET)
        data = b""
        while len(data) < DESCRIPTOR_SIZE:
            chunk = os.read(fd, DESCRIPTOR_SIZE - len(data))
            if not chunk:
                break
            data += chunk
        return data
    finally:
        os.close(fd)


def iso_size(descriptor):
    if len(descriptor) != DESCRIPTOR_SIZE or descriptor[0] != 1 or descriptor[1:6] != b"CD001":
        return None
    blocks = struct.unpack_from("<I", descriptor, 80)[0]
    block_size = struct.unpack_from("<H", descriptor, 128)[0]
    return blocks * block_size


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: iso_size_probe.py RAW_DEVICE")
    try:
        descriptor = read_descriptor(argv[1])
    except OSError as e:
        print("ERROR:" + str(e), file=sys.stderr)
        descriptor = b""
    size = iso_size(descriptor)
    print("NOT_ISO" if size is None else "ISO_SIZE:%d" % size)


if __name__ == "__main__":
    main(sys.argv)
