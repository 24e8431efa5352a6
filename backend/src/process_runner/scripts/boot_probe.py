"""Boot-check probe: reads the first sectors of a raw device and reports its boot structures.

Runs as root: python3 -I -c <this text> /dev/rdiskN; only reads. Output, one flag
a line, then SUCCESS:
    MBR:0|1  GPT:0|1  EFI:0|1  BOOTABLE:0|1  ISO:0|1  ELTORITO:0|1
or a line "ERROR:<message>" and exit status 1.
"""
import os
import struct
import sys
import uuid

SECTOR = 512
# The EFI system partition type as it lies in a GPT entry (mixed-endian GUID).
EFI_SYSTEM_PARTITION = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").bytes_le
ISO_PRIMARY_DESCRIPTOR = 0x8000  # sector 16 of 2,048 bytes
ISO_BOOT_RECORD = 0x8800  # sector 17: El Torito boot record descriptor when type 0


def read_at(dev, offset, size):
    """Up to `size` bytes from `offset`; fewer only at the end of the device."""
    dev.seek(offset, os.SEEK_SET)
    data = b""
    while len(data) < size:
        chunk = dev.read(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def gpt_has_esp(dev, header):
    #  GPT header (LBA 1): 72 u64 entries LBA | 80 u32 entry count | 84 u32 entry size
    start_lba, count, entry_size = struct.unpack_from("<QII", header, 72)
    if not (0 < entry_size <= 1024 and 0 < count <= 256):
        return False
    wanted = (count * entry_size + SECTOR - 1) // SECTOR * SECTOR
    try:
        table = read_at(dev, start_lba * SECTOR, wanted)
    except (OSError, OverflowError, ValueError):
        # A damaged header: the array lies past the drive's end (a device refuses the
        # seek) or past what an offset can hold. What cannot be read holds no ESP.
        return False
    for i in range(count):
        offset = i * entry_size
        if offset + entry_size > len(table):
            break
        if table[offset:offset + 16] == EFI_SYSTEM_PARTITION:
            return True
    return False


def probe(path):
    flags = dict.fromkeys(("MBR", "GPT", "EFI", "BOOTABLE", "ISO", "ELTORITO"), False)
    with open(path, "rb", buffering=0) as dev:
        mbr = read_at(dev, 0, SECTOR)
        if len(mbr) < SECTOR:
            raise ValueError("MBR zu klein")
        flags["MBR"] = mbr[510] == 0x55 and mbr[511] == 0xAA
        header = read_at(dev, SECTOR, SECTOR)
        flags["GPT"] = len(header) >= 8 and header[:8] == b"EFI PART"
        #  MBR partition entries: 4 x 16 bytes from 446; byte 0 boot flag, byte 4 type
        for i in range(4):
            entry = mbr[446 + 16 * i:446 + 16 * (i + 1)]
            if entry[0] == 0x80:
                flags["BOOTABLE"] = True
            if entry[4] == 0xEF:
                flags["EFI"] = True
        if flags["GPT"] and gpt_has_esp(dev, header):
            flags["EFI"] = True
        pvd = read_at(dev, ISO_PRIMARY_DESCRIPTOR, 2048)
        flags["ISO"] = len(pvd) >= 6 and pvd[1:6] == b"CD001"
        if flags["ISO"]:
            record = read_at(dev, ISO_BOOT_RECORD, 2048)
            flags["ELTORITO"] = len(record) >= 6 and record[1:6] == b"CD001" and record[0] == 0
    return flags


def main(argv):
    try:
        if len(argv) != 2:
            raise ValueError("usage: boot_probe.py RAW_DEVICE")
        flags = probe(argv[1])
    except Exception as e:
        print("ERROR:%s" % e, flush=True)
        sys.exit(1)
    for name, value in flags.items():
        print("%s:%d" % (name, 1 if value else 0))
    print("SUCCESS", flush=True)


if __name__ == "__main__":
    main(sys.argv)
