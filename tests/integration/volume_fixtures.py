"""Small file-system images for the volume signature tests.

    python3 volume_fixtures.py DIR     writes DIR/<name>.img for every image and
                                       DIR/expected.json

Every image but XFS comes from Debian's own tools (mkfs.*, xorriso); XFS refuses
file systems under 300 MiB, so its superblock is written here byte by byte.
expected.json holds, per image, what its signature must tell: the file-system
name, the label (or null), the total and used sizes in bytes (or null). Sizes are
taken from the tools' own reports (dumpe2fs, the volume size handed to mkntfs and
xorriso's volume descriptor as isoinfo-style fields), never from our decoder.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid as uuidlib

MIB = 1024 * 1024


# The mkfs tools live in the system directories, which a user's PATH may lack.
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def ext(path, tool, label):
    sparse(path, 8 * MIB)
    args = [tool, "-q", "-F"]
    if label is not None:
        args += ["-L", label]
    run(*args, path)
    # dumpe2fs speaks for the file system: "Block count:", "Free blocks:", "Block size:".
    fields = dumpe2fs(path)
    block = int(fields["Block size"])
    blocks = int(fields["Block count"])
    free = int(fields["Free blocks"])
    return blocks * block, (blocks - free) * block


def make_ntfs(path):
    # 4 KiB sectors, so the size is a product of both boot-sector fields. mkntfs keeps
    # the volume's last sector for the backup boot sector.
    sectors = 3000
    sparse(path, sectors * 4096)
    run("mkntfs", "-F", "-f", "-q", "-s", "4096", "-L", "WINDATA", path, str(sectors))
    return {"filesystem": "NTFS", "label": None, "total": 4096 * (sectors - 1), "used": None}


def make_ext(version, label):
    def make(path):
        total, used = ext(path, "mkfs." + version.lower(), label)
        text = label.decode("latin-1") if isinstance(label, bytes) else label
        return {"filesystem": version, "label": text, "total": total, "used": used}
    return make


def make_fat(bits, size, label):
    def make(path):
        sparse(path, size)
        args = ["mkfs.vfat", "-F", str(bits)]
        if label is not None:
            args += ["-n", label]
        run(*args, path)
        shown = None if label is None else label.strip()
        return {"filesystem": f"FAT{bits}", "label": shown, "total": None, "used": None}
    return make


def make_exfat(path):
    sparse(path, 8 * MIB)
    run("mkfs.exfat", "-L", "EXLABEL", path)
    return {"filesystem": "exFAT", "label": None, "total": None, "used": None}


def make_iso(path):
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "README.TXT"), "wb") as f:
            f.write(b"fixture\n" * 4096)
        if os.path.exists(path):
            os.unlink(path)
        run("xorriso", "-as", "mkisofs", "-quiet", "-V", "QUELMOR_ISO", "-o", path, tree)
    # The primary volume descriptor's both-endian fields, read back in big-endian form
    # (our decoder reads the little-endian halves).
    with open(path, "rb") as f:
        f.seek(0x8000)
        pvd = f.read(2048)
    blocks = struct.unpack(">I", pvd[84:88])[0]
    block_size = struct.unpack(">H", pvd[130:132])[0]
    # The image must reach past the 128 KiB the signature test reads.
    if os.path.getsize(path) < 0x20000:
        with open(path, "r+b") as f:
            f.truncate(0x20000)
    return {"filesystem": "ISO 9660", "label": "QUELMOR_ISO", "total": blocks * block_size,
            "used": blocks * block_size}


def make_btrfs(path, fs_uuid=None):
    """A Btrfs image, by default with a fresh UUID: mkfs.btrfs refuses a UUID that a
    block device of a test running beside this one already carries."""
    sparse(path, 128 * MIB)
    run("mkfs.btrfs", "-q", "-f", "-L", "ignored", "-U", fs_uuid or str(uuidlib.uuid4()), path)
    return {"filesystem": "Btrfs", "label": None, "total": None, "used": None}


def make_xfs(path):
    # The first fields of an XFS superblock (all big-endian): magic "XFSB", block size,
    # data blocks, ..., sector size at 102, the 12-byte name at 108.
    size = 16 * MIB
    block = 4096
    sb = bytearray(512)
    sb[0:4] = b"XFSB"
    struct.pack_into(">IQ", sb, 4, block, size // block)
    struct.pack_into(">H", sb, 100, 0xB4A5)  # version 5 with its feature bits
    struct.pack_into(">H", sb, 102, 512)
    sb[108:120] = b"xfs-fixture\0"
    sparse(path, size)
    with open(path, "r+b") as f:
        f.write(sb)
    return {"filesystem": "XFS", "label": "xfs-fixture", "total": None, "used": None}


def make_blank(path):
    sparse(path, 4 * MIB)
    return None


# Superblocks for the forensic Linux file-system probe and the signature probe. ext
# images come from mke2fs with a fixed clock; the other headers are written here at
# their documented offsets, every field known to the test.
FIXED_TIME = 1706702400  # 2024-01-31T12:00:00Z

# dumpe2fs's feature words and the report's names, in the report's order.
EXT_FEATURE_NAMES = [("has_journal", "journal"), ("dir_index", "directory-index"), ("extent", "extents"),
                     ("64bit", "64-bit"), ("flex_bg", "flexible-block-groups"), ("encrypt", "encryption"),
                     ("casefold", "casefold"), ("bigalloc", "bigalloc"), ("metadata_csum", "metadata-checksums")]


def dumpe2fs(path):
    """The header fields of dumpe2fs -h, by label."""
    report = subprocess.run(["dumpe2fs", "-h", path], check=True, capture_output=True, encoding="latin-1",
                            env=ENV).stdout
    fields = {}
    for line in report.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields


def make_ext_variant(path, tool, options=(), label=None, uuid=None, size=8 * MIB):
    """An ext image by mkfs.ext2/3/4 with extra options, at FIXED_TIME; returns what
    dumpe2fs reports of it."""
    sparse(path, size)
    args = [tool, "-q", "-F"] + list(options)
    if label is not None:
        args += ["-L", label]
    if uuid is not None:
        args += ["-U", uuid]
    subprocess.run(args + [path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(ENV, E2FSPROGS_FAKE_TIME=str(FIXED_TIME)))
    return dumpe2fs(path)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def luks_header(version=1, cipher=b"aes", mode=b"xts-plain64", hash_name=b"sha256", payload=4096,
                uuid=b"5c3a9f7e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"):
    """A LUKS1 phdr (big-endian): magic, version, cipher name and mode, hash, payload
    offset, key bytes, master-key digest, salt and iterations, UUID text, then the key
    slots; the digest and salt bytes are filled so that nothing else may leak out."""
    h = bytearray(1024)
    h[0:6] = b"LUKS\xba\xbe"
    struct.pack_into(">H", h, 6, version)
    h[8:8 + len(cipher)] = cipher
    h[40:40 + len(mode)] = mode
    h[72:72 + len(hash_name)] = hash_name
    struct.pack_into(">II", h, 104, payload, 32)
    h[112:164] = bytes(range(1, 53))  # digest and salt
    struct.pack_into(">I", h, 164, 1000)
    h[168:168 + len(uuid)] = uuid
    return bytes(h)


def xfs_superblock(block=4096, blocks=4096, uuid=bytes(range(0x10, 0x20)), agcount=4, version=0xB4A5, inode=512,
                   label=b"xfs-label"):
    """The XFS superblock's first 264 bytes (big-endian fields)."""
    sb = bytearray(512)
    sb[0:4] = b"XFSB"
    struct.pack_into(">IQ", sb, 4, block, blocks)
    sb[32:48] = uuid
    struct.pack_into(">I", sb, 84, blocks // agcount)
    struct.pack_into(">I", sb, 88, agcount)
    struct.pack_into(">HHH", sb, 100, version, 512, inode)
    sb[108:108 + len(label)] = label
    return bytes(sb)


def btrfs_superblock(fsid=bytes(range(0xA0, 0xB0)), generation=7, total=1 << 30, used=3 << 20, devices=1,
                     sector=4096, node=16384, label=b"btrfs-label"):
    """A Btrfs superblock (4 KiB, little-endian) for byte 65,536 of a device."""
    sb = bytearray(4096)
    sb[0x20:0x30] = fsid
    sb[0x40:0x48] = b"_BHRfS_M"
    struct.pack_into("<Q", sb, 0x48, generation)
    struct.pack_into("<QQQQ", sb, 0x70, total, used, 0, devices)
    struct.pack_into("<II", sb, 0x90, sector, node)
    sb[0x12B:0x12B + len(label)] = label
    return bytes(sb)


def iso_descriptor(label=b"LABEL", blocks=1000):
    """An ISO 9660 primary volume descriptor (for byte 32,768): the volume identifier
    padded with blanks, the volume space size in both byte orders."""
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[40:72] = label.ljust(32, b" ")
    struct.pack_into("<I", pvd, 80, blocks)
    struct.pack_into(">I", pvd, 84, blocks)
    return bytes(pvd)


def write_image(path, size, parts):
    """A sparse image of `size` bytes with each (offset, bytes) of `parts` written."""
    sparse(path, size)
    for offset, data in parts:
        patch(path, offset, data)


IMAGES = {
    "ntfs": make_ntfs,
    "ext2": make_ext("EXT2", b"Caf\xe9 two"),
    "ext3": make_ext("EXT3", None),
    "ext4": make_ext("EXT4", "stick4"),
    "fat32": make_fat(32, 40 * MIB, "MY STICK"),
    "fat16": make_fat(16, 16 * MIB, None),
    "fat12": make_fat(12, 4 * MIB, "TWELVE"),
    "exfat": make_exfat,
    "iso": make_iso,
    "btrfs": make_btrfs,
    "xfs": make_xfs,
    "blank": make_blank,
}


def make_all(directory):
    os.makedirs(directory, exist_ok=True)
    expected = {}
    for name, make in IMAGES.items():
        expected[name] = make(os.path.join(directory, name + ".img"))
    with open(os.path.join(directory, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1)
    return expected


def missing_tools():
    tools = ["mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "dumpe2fs", "mkfs.vfat", "mkfs.exfat", "mkntfs",
             "mkfs.btrfs", "xorriso"]
    return [t for t in tools if shutil.which(t, path=ENV["PATH"]) is None]


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: volume_fixtures.py DIR")
    missing = missing_tools()
    if missing:
        sys.exit("volume_fixtures.py: missing tools: " + " ".join(missing) + " (run scripts/setup)")
    make_all(sys.argv[1])
