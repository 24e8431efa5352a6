"""Drive images for the forensic report's boot structures and partition tables.

Tables come from sfdisk, ISO 9660 images from xorriso, and the odd cases (status
bytes sfdisk does not write, damaged GPT headers, hybrid images) are written byte
by byte with boot_fixtures' builders. Every image is IMAGE_SIZE bytes.

    python3 forensic_boot_fixtures.py DIR     writes DIR/<name>.img for every image
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_fixtures  # noqa: E402
from boot_fixtures import ESP_TYPE, SECTOR, mbr, mbr_entry  # noqa: E402

IMAGE_SIZE = 4 * 1024 * 1024
DISK_GUID = "abcdef12-3456-4789-8abc-def012345678"
MS_RESERVED = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX_DATA = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"

SFDISK_MBR = """label: dos
label-id: 0x5a5a0001
{dev}2 : start=2048, size=2048, type=c, bootable
"""
SFDISK_GPT = """label: gpt
label-id: {guid}
start=2048, size=2048, type={esp}, uuid=00000000-0000-4000-8000-000000000001, name="EFI System Partition"
start=4096, size=256, type={msr}, uuid=00000000-0000-4000-8000-000000000002, name="Microsoft reserved partition"
start=4352, size=1024, type={data}, uuid=00000000-0000-4000-8000-000000000003, name="Data: one; two"
start=5376, size=1024, type={linux}, uuid=00000000-0000-4000-8000-000000000004
""".format(guid=DISK_GUID, esp=ESP_TYPE, msr=MS_RESERVED, data=BASIC_DATA, linux=LINUX_DATA)


def tool(name):
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin")
    if not found:
        raise RuntimeError("%s is missing (scripts/packages.txt)" % name)
    return found


def blank(path):
    pass


def sfdisk(path, script):
    subprocess.run([tool("sfdisk"), "--quiet", "--no-reread", "--no-tell-kernel", path],
                   input=script.format(dev=path).encode(), check=True, stdout=subprocess.DEVNULL)


def sfdisk_mbr(path):
    """Slot 2 only: FAT32 (LBA), active."""
    sfdisk(path, SFDISK_MBR)


def sfdisk_gpt(path):
    """EFI, Microsoft Reserved, a data partition named "Data: one; two", an unnamed one."""
    sfdisk(path, SFDISK_GPT)


def write_pieces(path, pieces):
    with open(path, "r+b") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


def mbr_odd(path):
    """A type no table names (0x9F) with a status byte that is not 0x80 (0x81)."""
    write_pieces(path, [(0, mbr([mbr_entry(0x81, 0x9F, 64, 1024)]))])


def patch_entry_size(size):
    def build(path):
        sfdisk_gpt(path)
        write_pieces(path, [(SECTOR + 84, struct.pack("<I", size))])
    build.__doc__ = "The sfdisk GPT with entry size %d in its header." % size
    return build


def gpt_table_beyond_64k(path):
    """An ESP in a table at LBA 200, past the 64 KiB the probe reads."""
    pieces = boot_fixtures.gpt([(ESP_TYPE, 2048, 4095, "EFI System Partition")],
                               total_sectors=IMAGE_SIZE // SECTOR, entries_lba=200)
    table = pieces[2][1]
    write_pieces(path, pieces + [(200 * SECTOR, table)])


def xorriso(path, label, boot):
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "readme.txt"), "w") as f:
            f.write("fixture\n")
        with open(os.path.join(tree, "boot.img"), "wb") as f:
            f.write(bytes(2048))
        options = ["-b", "boot.img", "-no-emul-boot", "-boot-load-size", "4", "-c", "boot.cat"] if boot else []
        iso = os.path.join(tree, "out.iso")
        subprocess.run([tool("xorriso"), "-as", "mkisofs", "-quiet", "-V", label] + options + ["-o", iso, tree],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(iso, "rb") as f:
            write_pieces(path, [(0, f.read())])


def iso_plain(path):
    xorriso(path, "QUELMOR ISO", boot=False)


def iso_eltorito(path):
    xorriso(path, "QUELMOR BOOT", boot=True)


def hybrid_iso(path):
    """MBR with an active entry and an EFI entry over an El Torito ISO (label FIXTURE)."""
    write_pieces(path, boot_fixtures.pieces("hybrid_iso"))


IMAGES = {
    "blank": blank,
    "sfdisk_mbr": sfdisk_mbr,
    "mbr_odd": mbr_odd,
    "sfdisk_gpt": sfdisk_gpt,
    "gpt_table_beyond_64k": gpt_table_beyond_64k,
    "gpt_entry_size_0": patch_entry_size(0),
    "gpt_entry_size_1025": patch_entry_size(1025),
    "iso_plain": iso_plain,
    "iso_eltorito": iso_eltorito,
    "hybrid_iso": hybrid_iso,
}


def write_image(name, path, size=IMAGE_SIZE):
    with open(path, "wb") as f:
        f.truncate(size)
    IMAGES[name](path)


def main(argv):
    boot_fixtures.write_images(argv[1], IMAGES, write_image)


if __name__ == "__main__":
    main(sys.argv)
