"""Small drive images with known boot structures, built byte by byte.

Each image is IMAGE_SIZE bytes (sparse where possible). BUILT_WITH lists, per
image, the probe flags its structures are built to show and the boot type the
check must report; the probe unittest and the integration test share it.

    python3 boot_fixtures.py DIR     writes DIR/<name>.img for every image
"""
import os
import pathlib
import struct
import sys
import tempfile
import uuid
import zlib

IMAGE_SIZE = 1024 * 1024
SECTOR = 512

ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
BASIC_DATA_TYPE = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")

#               name             MBR GPT EFI BOOTABLE ISO ELTORITO  boot_type
BUILT_WITH = {
    "blank":       (0, 0, 0, 0, 0, 0, "Nicht bootfähig"),
    "mbr_boot":    (1, 0, 0, 1, 0, 0, "Legacy (MBR)"),
    "mbr_efi":     (1, 0, 1, 0, 0, 0, "Hybrid (UEFI + Legacy)"),
    "mbr_plain":   (1, 0, 0, 0, 0, 0, "MBR vorhanden (nicht bootfähig)"),
    "gpt_esp":     (1, 1, 1, 0, 0, 0, "UEFI (GPT)"),
    "gpt_no_esp":  (1, 1, 0, 0, 0, 0, "MBR vorhanden (nicht bootfähig)"),
    "iso_plain":   (0, 0, 0, 0, 1, 0, "ISO (nicht bootfähig)"),
    "iso_eltorito": (0, 0, 0, 0, 1, 1, "ISO Boot (El Torito)"),
    "hybrid_iso":  (1, 0, 1, 1, 1, 1, "Hybrid (UEFI + Legacy)"),
    # Damaged headers: the entry array lies past the drive's end, or so far out that
    # its byte offset overflows (LBA 2^54 * 512 = 2^63); the ESP at LBA 2 goes unread.
    "gpt_entries_beyond_end": (1, 1, 0, 0, 0, 0, "MBR vorhanden (nicht bootfähig)"),
    "gpt_entries_overflow": (1, 1, 0, 0, 0, 0, "MBR vorhanden (nicht bootfähig)"),
}
FLAG_NAMES = ("MBR", "GPT", "EFI", "BOOTABLE", "ISO", "ELTORITO")


def mbr_entry(boot_flag, ptype, first_lba, sectors):
    # 16 bytes: flag, CHS start (unused: 0xFE 0xFF 0xFF), type, CHS end, LBA start, count
    return struct.pack("<B3sB3sII", boot_flag, b"\xfe\xff\xff", ptype, b"\xfe\xff\xff", first_lba, sectors)


def mbr(entries):
    sector = bytearray(SECTOR)
    for i, entry in enumerate(entries):
        sector[446 + 16 * i:446 + 16 * (i + 1)] = entry
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def gpt(partitions, entry_count=128, entry_size=128, total_sectors=IMAGE_SIZE // SECTOR, entries_lba=2):
    """Protective MBR, primary header and table at LBA 1/2, backup at the end.

    partitions: list of (type uuid, first lba, last lba, name); entries_lba: where
    the primary header says its table is. Returns a list of (offset, bytes) pieces
    to write."""
    table = bytearray(entry_count * entry_size)
    for i, (ptype, first, last, name) in enumerate(partitions):
        entry = ptype.bytes_le + uuid.UUID(int=i + 1).bytes_le + struct.pack("<QQQ", first, last, 0)
        entry += name.encode("utf-16-le").ljust(72, b"\0")
        table[i * entry_size:i * entry_size + len(entry)] = entry[:entry_size]
    table_sectors = (len(table) + SECTOR - 1) // SECTOR
    last_lba = total_sectors - 1

    def header(current, backup, entries_lba):
        fields = struct.pack(
            "<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, current, backup,
            2 + table_sectors, last_lba - 1 - table_sectors, uuid.UUID(int=99).bytes_le,
            entries_lba, entry_count, entry_size, zlib.crc32(table))
        fields = fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]
        return fields.ljust(SECTOR, b"\0")

    protective = mbr([mbr_entry(0, 0xEE, 1, min(total_sectors - 1, 0xFFFFFFFF))])
    return [
        (0, protective),
        (SECTOR, header(1, last_lba, entries_lba)),
        (2 * SECTOR, bytes(table)),
        ((last_lba - table_sectors) * SECTOR, bytes(table)),
        (last_lba * SECTOR, header(last_lba, 1, last_lba - table_sectors)),
    ]


def both_endian(fmt, value):
    return struct.pack("<" + fmt, value) + struct.pack(">" + fmt, value)


def iso9660(boot_record, label="FIXTURE"):
    """System area left for the caller; descriptors at sectors 16.. of 2,048 bytes."""
    blocks = IMAGE_SIZE // 2048
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[8:40] = b" " * 32
    pvd[40:72] = label.encode().ljust(32)
    pvd[80:88] = both_endian("I", blocks)
    pvd[120:124] = both_endian("H", 1)
    pvd[124:128] = both_endian("H", 1)
    pvd[128:132] = both_endian("H", 2048)
    pvd[881] = 1
    descriptors = [bytes(pvd)]
    if boot_record:
        record = bytearray(2048)
        record[0:7] = b"\x00CD001\x01"
        record[7:39] = b"EL TORITO SPECIFICATION".ljust(32, b"\0")
        record[0x47:0x4B] = struct.pack("<I", 19)  # boot catalog sector
        descriptors.append(bytes(record))
    descriptors.append(b"\xffCD001\x01".ljust(2048, b"\0"))
    pieces = [(0x8000 + 2048 * i, d) for i, d in enumerate(descriptors)]
    if boot_record:
        # Boot catalog: validation entry (checksummed) and a no-emulation default entry.
        validation = bytearray(32)
        validation[0] = 1
        validation[0x1E:0x20] = b"\x55\xaa"
        words = struct.unpack("<16H", bytes(validation))
        validation[0x1C:0x1E] = struct.pack("<H", (-sum(words)) & 0xFFFF)
        default = struct.pack("<BBHBBHI", 0x88, 0, 0, 0, 0, 4, 20).ljust(32, b"\0")
        pieces.append((19 * 2048, bytes(validation) + default))
    return pieces


def pieces(name):
    if name == "blank":
        return []
    if name == "mbr_boot":
        return [(0, mbr([mbr_entry(0x80, 0x0C, 64, 1024)]))]
    if name == "mbr_efi":
        return [(0, mbr([mbr_entry(0x00, 0xEF, 64, 1024)]))]
    if name == "mbr_plain":
        return [(0, mbr([mbr_entry(0x00, 0x83, 64, 1024)]))]
    if name == "gpt_esp":
        return gpt([(ESP_TYPE, 64, 1023, "EFI System Partition"), (BASIC_DATA_TYPE, 1024, 2000, "data")])
    if name == "gpt_no_esp":
        return gpt([(BASIC_DATA_TYPE, 64, 2000, "data")])
    if name in ("gpt_entries_beyond_end", "gpt_entries_overflow"):
        lba = IMAGE_SIZE // SECTOR + 1000 if name == "gpt_entries_beyond_end" else 2 ** 54
        return gpt([(ESP_TYPE, 64, 1023, "EFI System Partition")], entries_lba=lba)
    if name == "iso_plain":
        return iso9660(boot_record=False)
    if name == "iso_eltorito":
        return iso9660(boot_record=True)
    if name == "hybrid_iso":
        # An installer image written to a stick: boot-flagged entry over the ISO, an
        # EFI entry for the boot image, El Torito for optical boot.
        table = mbr([mbr_entry(0x80, 0x00, 0, IMAGE_SIZE // SECTOR), mbr_entry(0x00, 0xEF, 80, 64)])
        return [(0, table)] + iso9660(boot_record=True)
    raise KeyError(name)


def write_image(name, path, size=IMAGE_SIZE):
    """A smaller size cuts the structures off at the end, as a short drive would."""
    with open(path, "wb") as f:
        for offset, data in pieces(name):
            f.seek(offset)
            f.write(data)
        f.truncate(size)


def expected_flags(name):
    return dict(zip(FLAG_NAMES, (bool(v) for v in BUILT_WITH[name][:6])))


def write_images(out, names, write):
    """out/<name>.img for each name, written by write(name, path); readable by everyone,
    as the simulated user must read them."""
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o755)
    for name in names:
        path = os.path.join(out, name + ".img")
        write(name, path)
        os.chmod(path, 0o644)


def fixture_folder(prefix, names, write):
    """A new folder below /tmp holding the images (write_images); the caller removes it."""
    out = tempfile.mkdtemp(prefix=prefix)
    write_images(out, names, write)
    return pathlib.Path(out)


def main(argv):
    write_images(argv[1], BUILT_WITH, write_image)


if __name__ == "__main__":
    main(sys.argv)
