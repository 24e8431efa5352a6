"""The forensic boot probe on fixture images, run the way the backend runs it
("python3 -I -c <text> <raw device>"), and loaded as a module where a device's
behaviour (refused reads) has to be injected."""
import contextlib
import errno
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import boot_fixtures  # noqa: E402
import forensic_boot_fixtures as fixtures  # noqa: E402
from script_loader import load_script, script_path  # noqa: E402

PROBE = script_path("forensic_boot_probe.py")
probe = load_script(PROBE, "forensic_boot_probe")

ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
GUID = fixtures.DISK_GUID.upper()
PROTECTIVE = "MBR_SIG:True\nPARTITIONS:1:type=0xee,boot=N\nGPT:True\n"
NO_ISO = "ISO9660:False\nSUCCESS\n"


class ForensicBootProbe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def image(self, name, size=fixtures.IMAGE_SIZE):
        path = os.path.join(self.dir.name, name + ".img")
        fixtures.write_image(name, path)
        with open(path, "r+b") as f:
            f.truncate(size)
        return path

    def patch(self, path, offset, data):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def run_as_backend(self, path):
        with open(PROBE) as f:
            text = f.read()
        r = subprocess.run([sys.executable, "-I", "-c", text, path], capture_output=True)
        return r.returncode, r.stdout.decode("utf-8")

    def run_in_process(self, path):
        out = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
        code = 0
        with contextlib.redirect_stdout(out):
            try:
                probe.main(["probe", path])
            except SystemExit as e:
                code = e.code
        out.flush()
        return code, out.buffer.getvalue().decode("utf-8")

    def test_fixture_images(self):
        parts = ("1:EFI System Partition:%s;2:Microsoft reserved partition:%s;3:Data  one  two:%s;4:-:%s"
                 % (ESP, fixtures.MS_RESERVED, fixtures.BASIC_DATA, fixtures.LINUX_DATA))
        gpt_none = PROTECTIVE + "GPT_GUID:%s\nGPT_EFI:False\nGPT_PARTS:none\n" + NO_ISO
        cases = {
            "blank": "MBR_SIG:False\nPARTITIONS:none\nGPT:False\n" + NO_ISO,
            "sfdisk_mbr": "MBR_SIG:True\nPARTITIONS:2:type=0xc,boot=Y\nGPT:False\n" + NO_ISO,
            "mbr_odd": "MBR_SIG:True\nPARTITIONS:1:type=0x9f,boot=N\nGPT:False\n" + NO_ISO,
            "sfdisk_gpt": PROTECTIVE + "GPT_GUID:%s\nGPT_EFI:True\nGPT_PARTS:%s\n" % (GUID, parts) + NO_ISO,
            "gpt_table_beyond_64k": gpt_none % "00000000-0000-0000-0000-000000000063",
            "gpt_entry_size_0": gpt_none % GUID,
            "gpt_entry_size_1025": gpt_none % GUID,
            "iso_plain": "MBR_SIG:False\nPARTITIONS:none\nGPT:False\n"
                         "ISO9660:True\nISO_LABEL:QUELMOR ISO\nEL_TORITO:False\nSUCCESS\n",
            "iso_eltorito": "MBR_SIG:False\nPARTITIONS:none\nGPT:False\n"
                            "ISO9660:True\nISO_LABEL:QUELMOR BOOT\nEL_TORITO:True\nSUCCESS\n",
            "hybrid_iso": "MBR_SIG:True\nPARTITIONS:2:type=0xef,boot=N\nGPT:False\n"
                          "ISO9660:True\nISO_LABEL:FIXTURE\nEL_TORITO:True\nSUCCESS\n",
        }
        self.assertEqual(set(cases), set(fixtures.IMAGES))
        for name, expected in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_as_backend(self.image(name)), (0, expected))

    def test_what_a_short_device_shows(self):
        # Each group of lines needs its bytes: 512, 1,024, 0x8006.
        head = "MBR_SIG:True\nPARTITIONS:none\n"
        for size, expected in [(0, "SUCCESS\n"), (511, "SUCCESS\n"), (512, head + "SUCCESS\n"),
                               (1023, head + "SUCCESS\n"), (1024, head + "GPT:False\nSUCCESS\n"),
                               (0x8005, head + "GPT:False\nSUCCESS\n"),
                               (0x8006, head + "GPT:False\nISO9660:True\nISO_LABEL:\nEL_TORITO:False\nSUCCESS\n")]:
            with self.subTest(size=size):
                path = self.image("iso_plain", size)
                self.patch(path, 510, b"\x55\xaa"[:max(0, size - 510)])
                self.assertEqual(self.run_as_backend(path), (0, expected))

    def test_entries_are_read_only_inside_the_first_64_kib(self):
        # Table at LBA 126: entries 1-8 end exactly at 64 KiB, the ninth lies beyond.
        for index, seen in [(7, True), (8, False)]:
            with self.subTest(entry=index + 1):
                path = self.image("blank")
                entry = uuid.UUID(ESP).bytes_le + bytes(40) + "ESP".encode("utf-16-le")
                pieces = boot_fixtures.gpt([], entry_count=16, total_sectors=fixtures.IMAGE_SIZE // 512,
                                           entries_lba=126)
                self.patch(path, 0, pieces[0][1])
                self.patch(path, 512, pieces[1][1])
                self.patch(path, 126 * 512 + 128 * index, entry)
                code, out = self.run_as_backend(path)
                self.assertIn("GPT_EFI:%s\n" % seen, out)
                self.assertIn("GPT_PARTS:%s\n" % ("%d:ESP:%s" % (index + 1, ESP) if seen else "none"), out)

    def test_a_table_offset_past_any_device_reads_nothing(self):
        # Entry LBA 2^54 (byte offset 2^63) and 2^64 - 1: nothing to read, nothing fails.
        for lba in (2 ** 54, 2 ** 64 - 1):
            with self.subTest(lba=lba):
                path = self.image("sfdisk_gpt")
                self.patch(path, 512 + 72, struct.pack("<Q", lba))
                code, out = self.run_as_backend(path)
                self.assertEqual(code, 0, out)
                self.assertIn("GPT_EFI:False\nGPT_PARTS:none\nISO9660:False\nSUCCESS\n", out)

    def test_an_iso_label_keeps_only_its_ascii(self):
        path = self.image("iso_plain")
        self.patch(path, 0x8028, "  ÄB\u00e7C:D ".encode("latin-1").ljust(32, b" "))
        self.assertIn("ISO_LABEL:BC:D\n", self.run_as_backend(path)[1])

    def test_names_on_the_drive_never_start_a_line(self):
        # A GPT name and an ISO label that try to pass for findings of their own; a lone
        # surrogate in the name is dropped.
        path = self.image("hybrid_iso")
        header = boot_fixtures.gpt([], total_sectors=fixtures.IMAGE_SIZE // 512)[1][1]
        name = "x\nGPT_EFI:True\r\n".encode("utf-16-le") + b"\x00\xdc" + "y".encode("utf-16-le")
        self.patch(path, 512, header)
        self.patch(path, 1024, uuid.UUID(fixtures.BASIC_DATA).bytes_le + bytes(40) + name)
        self.patch(path, 0x8028, b"LABEL:\nISO9660:False".ljust(32))
        code, out = self.run_as_backend(path)
        self.assertEqual(code, 0)
        self.assertIn("GPT_EFI:False\nGPT_PARTS:1:x GPT_EFI True  y:%s\n" % fixtures.BASIC_DATA, out)
        self.assertIn("ISO9660:True\nISO_LABEL:LABEL: ISO9660:False\nEL_TORITO:True\n", out)

    def test_an_entry_smaller_than_its_fields_ends_nothing(self):
        # Entry size 8: the type GUID's second half and the name read as zeros; the
        # second entry is all zeros and skipped.
        path = self.image("hybrid_iso")
        pieces = boot_fixtures.gpt([], entry_count=2, entry_size=8, total_sectors=fixtures.IMAGE_SIZE // 512)
        self.patch(path, 512, pieces[1][1])
        self.patch(path, 1024, b"\x01" * 8)
        code, out = self.run_as_backend(path)
        self.assertEqual(code, 0, out)
        self.assertIn("GPT_PARTS:1:-:01010101-0101-0101-0000-000000000000\n", out)
        self.assertTrue(out.endswith("ISO9660:True\nISO_LABEL:FIXTURE\nEL_TORITO:True\nSUCCESS\n"), out)

    def test_a_device_that_refuses_unaligned_reads_still_shows_its_iso_lines(self):
        # A macOS raw device takes reads of whole sectors at sector offsets only.
        real_read = os.read

        def sector_read(fd, size):
            if os.lseek(fd, 0, os.SEEK_CUR) % 512 or size % 512:
                raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
            return real_read(fd, size)

        path = self.image("iso_eltorito")
        fd = os.open(path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        os.lseek(fd, 0x8001, os.SEEK_SET)
        with self.assertRaises(OSError, msg="the reader refuses an ISO field's own offset"):
            sector_read(fd, 5)
        with mock.patch.object(probe.os, "read", sector_read):
            code, out = self.run_in_process(path)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.endswith("ISO9660:True\nISO_LABEL:QUELMOR BOOT\nEL_TORITO:True\nSUCCESS\n"), out)

    def test_a_device_that_cannot_be_read_gives_an_error_line_only(self):
        code, out = self.run_as_backend(os.path.join(self.dir.name, "missing"))
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("ERROR:[Errno 2] No such file or directory"), out)
        self.assertEqual(out.count("\n"), 1)

        def failing_read(fd, size):
            raise OSError(errno.EIO, os.strerror(errno.EIO))

        path = self.image("sfdisk_gpt")
        with mock.patch.object(probe.os, "read", failing_read):
            code, out = self.run_in_process(path)
        self.assertEqual((code, out), (1, "ERROR:[Errno 5] Input/output error\n"))

    def test_lines_before_an_exception_stay(self):
        path = self.image("sfdisk_gpt")
        with mock.patch.object(probe, "gpt_entries", side_effect=struct.error("damaged")):
            code, out = self.run_in_process(path)
        self.assertEqual((code, out), (1, PROTECTIVE + "GPT_GUID:%s\nERROR:damaged\n" % GUID))


if __name__ == "__main__":
    unittest.main()
