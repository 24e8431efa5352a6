"""Forensic boot probe: what the first 64 KiB of a raw device hold.

Runs as root: python3 -I -c <this text> /dev/rdiskN; only reads. One finding a
line, "KEY:value", booleans as True/False, in this order (each only when its
condition holds), then SUCCESS:

    MBR_SIG     >= 512 bytes      bytes 510, 511 are 55 AA
    PARTITIONS  >= 512 bytes      used MBR slots "N:type=0xT,boot=Y|N" joined by ";", or "none"
    GPT         >= 1,024 bytes    sector 1 begins with "EFI PART"
    GPT_GUID    GPT               disk GUID, upper case
    GPT_EFI     GPT               an entry of the EFI system partition type
    GPT_PARTS   GPT               "N:name:TYPE-GUID" joined by ";", or "none"
    ISO9660     >= 0x8006 bytes   "CD001" at 0x8001
    ISO_LABEL   ISO 9660          volume identifier, trimmed
    EL_TORITO   ISO 9660          boot record descriptor (type 0, "CD001") at 0x8800

Any exception prints "ERROR:<text>" and exits with status 1; the lines before it
stand. A raw device takes only reads of whole sectors at sector offsets, so the
probe reads once from offset 0 and takes every field from that buffer.
"""
import os
import struct
import sys
import uuid

SECTOR = 512
HEAD = 65536
EFI_SYSTEM_PARTITION = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
ISO_IDENTIFIER = 0x8001  # primary volume descriptor at 0x8000: type byte, then "CD001"
ISO_LABEL = 0x8028       # volume identifier, 32 a-characters
ISO_BOOT_RECORD = 0x8800  # the descriptor after it: type 0 is El Torito's boot record
ENTRY_FIELDS = 128       # type GUID at 0, name (UTF-16LE, 36 units) at 56..127


def read_head(path):
    """Up to HEAD bytes from offset 0; fewer only at the end of the device."""
    fd = os.open(path, os.O_RDONLY)
    try:
        data = b""
        while len(data) < HEAD:
            chunk = os.read(fd, HEAD - len(data))
            if not chunk:
                break
            data += chunk
        return data
    finally:
        os.close(fd)


def one_line(text):
    # A name on the drive must not start a line of its own and pose as a finding.
    return text.replace("\r", " ").replace("\n", " ")


def mbr_slots(head):
    #  MBR slots: 4 x 16 bytes from 446; byte 0 status (0x80 active), byte 4 type
    entries = []
    for i in range(4):
        status, ptype = head[446 + 16 * i], head[446 + 16 * i + 4]
        if ptype != 0:
            entries.append("%d:type=%s,boot=%s" % (i + 1, hex(ptype), "Y" if status == 0x80 else "N"))
    return ";".join(entries) or "none"


def gpt_entries(head, header):
    """(an EFI system partition seen, the entry texts) of the table inside `head`."""
    #  GPT header: 72 u64 entries LBA | 80 u32 entry count | 84 u32 entry size
    lba, count, size = struct.unpack_from("<QII", header, 72)
    efi, entries = False, []
    if not (0 < size <= 1024 and 0 < count <= 256):
        return efi, entries
    for i in range(count):
        offset = lba * SECTOR + i * size
        if offset + size > len(head):
            break
        # An entry smaller than its fields reads the missing bytes as zeros.
        entry = head[offset:offset + size].ljust(ENTRY_FIELDS, b"\0")
        ptype = uuid.UUID(bytes_le=bytes(entry[:16]))
        if ptype.int == 0:
            continue
        name = entry[56:128].decode("utf-16-le", "ignore").split("\0", 1)[0].strip()
        name = one_line(name.replace(";", " ").replace(":", " "))
        if ptype == EFI_SYSTEM_PARTITION:
            efi = True
        entries.append("%d:%s:%s" % (i + 1, name or "-", str(ptype).upper()))
    return efi, entries


def findings(head):
    """The probe's lines for the bytes read, in order, each as soon as it is known."""
    if len(head) >= SECTOR:
        yield "MBR_SIG", head[510] == 0x55 and head[511] == 0xAA
        yield "PARTITIONS", mbr_slots(head)
    if len(head) >= 2 * SECTOR:
        header = head[SECTOR:2 * SECTOR]
        gpt = header[:8] == b"EFI PART"
        yield "GPT", gpt
        if gpt:
            yield "GPT_GUID", str(uuid.UUID(bytes_le=bytes(header[56:72]))).upper()
            efi, entries = gpt_entries(head, header)
            yield "GPT_EFI", efi
            yield "GPT_PARTS", ";".join(entries) or "none"
    if len(head) >= ISO_IDENTIFIER + 5:
        iso = head[ISO_IDENTIFIER:ISO_IDENTIFIER + 5] == b"CD001"
        yield "ISO9660", iso
        if iso:
            label = head[ISO_LABEL:ISO_LABEL + 32].decode("ascii", "ignore").strip()
            yield "ISO_LABEL", one_line(label)
            boot_record = (head[ISO_BOOT_RECORD:ISO_BOOT_RECORD + 1] == b"\0"
                           and head[ISO_BOOT_RECORD + 1:ISO_BOOT_RECORD + 6] == b"CD001")
            yield "EL_TORITO", boot_record


def emit(text):
    sys.stdout.buffer.write(text.encode("utf-8", "replace") + b"\n")


def main(argv):
    try:
        if len(argv) != 2:
            raise ValueError("usage: forensic_boot_probe.py RAW_DEVICE")
        for key, value in findings(read_head(argv[1])):
            emit("%s:%s" % (key, value))
        emit("SUCCESS")
    except Exception as e:
        emit("ERROR:%s" % e)
        sys.stdout.flush()
        sys.exit(1)
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv)
