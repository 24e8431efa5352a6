"""The ISO size probe, run the way the backup runs it: "-I -c <text> <raw device>"."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from script_loader import script_path

PROBE = script_path("iso_size_probe.py")


def descriptor(kind=1, magic=b"CD001", blocks=0, block_size=2048):
    d = bytearray(2048)
    d[0] = kind
    d[1:6] = magic
    struct.pack_into("<I", d, 80, blocks)
    struct.pack_into(">I", d, 84, blocks)  # both-endian field: the big-endian half must not be read
    struct.pack_into("<H", d, 128, block_size)
    struct.pack_into(">H", d, 130, block_size)
    return bytes(d)


class IsoSizeProbe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_probe(self, path):
        with open(PROBE) as f:
            text = f.read()
        r = subprocess.run([sys.executable, "-I", "-c", text, path], capture_output=True, text=True, check=True)
        return r.stdout, r.stderr

    def image(self, data):
        path = os.path.join(self.dir.name, "drive")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_results(self):
        pad = bytes(32768)
        cases = [
            ("700 MB image", pad + descriptor(blocks=358400) + bytes(4096), "ISO_SIZE:734003200\n"),
            ("block size other than 2048", pad + descriptor(blocks=10, block_size=512), "ISO_SIZE:5120\n"),
            ("largest fields", pad + descriptor(blocks=0xFFFFFFFF, block_size=0xFFFF),
             "ISO_SIZE:%d\n" % (0xFFFFFFFF * 0xFFFF)),
            ("zero length is reported, the backup refuses it", pad + descriptor(blocks=0), "ISO_SIZE:0\n"),
            ("supplementary descriptor", pad + descriptor(kind=2, blocks=10), "NOT_ISO\n"),
            ("wrong magic", pad + descriptor(magic=b"CD002", blocks=10), "NOT_ISO\n"),
            ("empty drive", bytes(65536), "NOT_ISO\n"),
            ("descriptor cut short", pad + descriptor(blocks=10)[:2047], "NOT_ISO\n"),
            ("smaller than the descriptor's offset", bytes(100), "NOT_ISO\n"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                out, err = self.run_probe(self.image(data))
                self.assertEqual(out, expected)
                self.assertEqual(err, "")

    def test_unreadable_device_reports_error_and_not_iso(self):
        out, err = self.run_probe(os.path.join(self.dir.name, "missing"))
        self.assertEqual(out, "NOT_ISO\n")
        self.assertTrue(err.startswith("ERROR:"), err)


if __name__ == "__main__":
    unittest.main()
