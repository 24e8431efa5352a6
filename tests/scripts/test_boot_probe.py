"""The boot-check probe on small images, loaded as a module and run the way the
backend runs it ("python3 -I -c <text> <raw device>")."""
import errno
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import boot_fixtures  # noqa: E402
from script_loader import load_script, script_path

PROBE = script_path("boot_probe.py")


def load_probe():
    return load_script(PROBE, "boot_probe")


probe = load_probe()


class BootProbe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def image(self, name, size=boot_fixtures.IMAGE_SIZE):
        path = os.path.join(self.dir.name, name + ".img")
        boot_fixtures.write_image(name, path, size)
        return path

    def run_as_backend(self, path):
        with open(PROBE) as f:
            text = f.read()
        return subprocess.run([sys.executable, "-I", "-c", text, path], capture_output=True, text=True)

    def test_every_fixture_shows_the_structures_it_was_built_with(self):
        for name in boot_fixtures.BUILT_WITH:
            with self.subTest(name):
                self.assertEqual(probe.probe(self.image(name)), boot_fixtures.expected_flags(name))

    def test_output_lines_in_order_then_success(self):
        r = self.run_as_backend(self.image("hybrid_iso"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "MBR:1\nGPT:0\nEFI:1\nBOOTABLE:1\nISO:1\nELTORITO:1\nSUCCESS\n")

    def test_gpt_table_outside_its_limits_is_not_read(self):
        # The ESP sits in the table; a header whose count or entry size is out of
        # bounds must leave has_efi to the MBR entries (a protective 0xEE entry).
        for count, entry_size, efi in [(0, 128, False), (257, 128, False), (128, 0, False),
                                       (1, 1025, False), (256, 128, True), (1, 1024, True), (1, 128, True)]:
            with self.subTest(count=count, entry_size=entry_size):
                path = self.image("gpt_esp")
                with open(path, "r+b") as f:
                    f.seek(512 + 80)
                    f.write(struct.pack("<II", count, entry_size))
                flags = probe.probe(path)
                self.assertTrue(flags["GPT"])
                self.assertEqual(flags["EFI"], efi)

    def test_entries_past_the_end_of_the_drive_stop_the_walk(self):
        # Table at the last sector: only the first 4 of 128 entries fit; the ESP is in
        # entry 0 of that partial read, the rest is never touched.
        size = boot_fixtures.IMAGE_SIZE
        path = self.image("gpt_no_esp")
        with open(path, "r+b") as f:
            f.seek(512 + 72)
            f.write(struct.pack("<Q", size // 512 - 1))
            f.seek(size - 512)
            f.write(boot_fixtures.ESP_TYPE.bytes_le)
        self.assertTrue(probe.probe(path)["EFI"])
        with open(path, "r+b") as f:
            f.seek(512 + 72)
            f.write(struct.pack("<Q", size // 512 + 100))  # beyond the end: nothing read
        self.assertFalse(probe.probe(path)["EFI"])

    def test_unreadable_entry_array_holds_no_esp_and_the_rest_is_reported(self):
        # A drive refuses a seek past its end (EINVAL) and may fail a read (EIO); a
        # plain file only stands in for it, so the device's answer is injected.
        real_read_at = probe.read_at
        for name, failing_offset, error in [
                ("gpt_entries_beyond_end", boot_fixtures.IMAGE_SIZE + 1000 * 512, errno.EINVAL),
                ("gpt_esp", 2 * 512, errno.EIO)]:
            with self.subTest(name=name, error=errno.errorcode[error]):
                def read_at(dev, offset, size):
                    if offset == failing_offset:
                        raise OSError(error, os.strerror(error))
                    return real_read_at(dev, offset, size)

                with mock.patch.object(probe, "read_at", read_at):
                    flags = probe.probe(self.image(name))
                self.assertEqual(flags, dict(boot_fixtures.expected_flags("gpt_no_esp")))
        r = self.run_as_backend(self.image("gpt_entries_overflow"))
        self.assertEqual((r.returncode, r.stdout),
                         (0, "MBR:1\nGPT:1\nEFI:0\nBOOTABLE:0\nISO:0\nELTORITO:0\nSUCCESS\n"), r.stderr)

    def test_iso_descriptor_only_when_cd001_and_boot_record_type_zero(self):
        path = self.image("iso_eltorito")
        with open(path, "r+b") as f:
            f.seek(0x8800)
            f.write(b"\x02")  # a supplementary descriptor in sector 17 is no boot record
        self.assertEqual(probe.probe(path)["ELTORITO"], False)
        self.assertEqual(probe.probe(path)["ISO"], True)
        with open(path, "r+b") as f:
            f.seek(0x8001)
            f.write(b"CD002")
        flags = probe.probe(path)
        self.assertEqual((flags["ISO"], flags["ELTORITO"]), (False, False))

    def test_short_sector_zero_and_unreadable_device_report_errors(self):
        short = self.image("mbr_boot", size=511)
        r = self.run_as_backend(short)
        self.assertEqual((r.returncode, r.stdout), (1, "ERROR:MBR zu klein\n"))
        r = self.run_as_backend(os.path.join(self.dir.name, "missing"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("ERROR:[Errno 2] No such file or directory"), r.stdout)

    def test_drive_of_exactly_one_sector(self):
        flags = probe.probe(self.image("mbr_boot", size=512))
        self.assertEqual((flags["MBR"], flags["BOOTABLE"], flags["GPT"], flags["ISO"]), (True, True, False, False))


if __name__ == "__main__":
    unittest.main()
