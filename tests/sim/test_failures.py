"""Stand-ins answer every input in their own error form with a non-zero status, never with a
Python trace (an application shows a stand-in's standard error as its error text)."""
import socket
import unittest

import _path  # noqa: F401
import simlib
from qsim import client, server

LONG = "長" * 90  # 270 bytes of UTF-8: no volume name takes it
FORMATTER_FAILED = "Error: -69832: File system formatter failed\n"

LABEL = "/usr/sbin/blkid -p -s LABEL -o value /dev/%s; ls /Volumes"


@simlib.skip_unless_available
class NamesAndInputs(unittest.TestCase):
    def test_long_and_non_ascii_names_and_unreadable_input(self):
        cases = [
            # (command, check afterwards, rc, standard error, check's output)
            ('diskutil eraseDisk ExFAT "日本語ラベル名前です長" MBR /dev/disk4', LABEL % "disk4s1",
             0, "", "日本語ラベル名前です長\n日本語ラベル名前です長\n"),
            ('diskutil eraseDisk ExFAT "日本語ラベル名前です長い" MBR /dev/disk4', "diskutil list disk4 | tail -1",
             1, FORMATTER_FAILED, "   1:               Windows_NTFS                            66.1 MB   disk4s1\n"),
            ('diskutil eraseVolume ExFAT "ABCDEFGHIJKL" disk4s1', None, 1, FORMATTER_FAILED, None),
            ('diskutil eraseDisk UFSD_EXTFS4 "日本語ラベル名前です長" MBR disk4', LABEL % "disk4s1",
             0, "", "日本語ラベ\n日本語ラベル名前です長\n"),  # ext takes 16 bytes, whole characters
            ('diskutil eraseDisk APFS "%s" GPT disk4' % LONG, "ls /Volumes", 1, FORMATTER_FAILED, ""),
            ('diskutil eraseDisk "MS-DOS FAT32" "日本語ラベル名前です長" MBR disk4', "ls /Volumes", 0, "", "UNTITLED\n"),
            # a stand-in that cannot read its input
            ("diskutil apfs encryptVolume disk4s1 -user disk -stdinpassphrase 0>/dev/null", None, 1,
             "Error: -69876: internal error of the simulated Mac (OSError: [Errno 9] Bad file descriptor)\n", None),
            ("md5 0<&-", None, 1, "md5: internal error of the simulated Mac (AttributeError: 'NoneType' object "
             "has no attribute 'buffer')\n", None),
        ]
        w = simlib.world(disks=[simlib.usb_stick()], personalities=["UFSD_EXTFS4"])
        _, each = simlib.run_each([c for command, check, *_ in cases for c in (command, check or "true")], w,
                                  root=True)
        for case, got, check in zip(cases, each[0::2], each[1::2]):
            with self.subTest(case[0][:60]):
                self.assertNotIn("Traceback", got["stderr"])
                self.assertEqual((got["rc"], got["stderr"], check["stdout"] if case[1] else None), case[2:])


class FailureOfTheSimulation(unittest.TestCase):
    """What the disk daemon answers when the simulation itself fails (no sandbox needed)."""

    class BrokenDaemon:
        lock = None

        def disks(self):
            raise RuntimeError("boom\nsecond line")

    def test_a_failing_verb_gives_one_line_and_keeps_the_trace(self):
        rc, out, err, trace = server.Server(self.BrokenDaemon()).diskutil(["list"], None, 0, {})
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error: -69876: internal error of the simulated Mac (RuntimeError: boom second line)\n")
        self.assertIn("Traceback", trace)

    def test_a_failing_request_is_answered_in_the_stand_ins_frame(self):
        srv = server.Server(self.BrokenDaemon())
        srv.run_program = lambda *a: 1 / 0
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        ours.sendall(b"RUN\0mount\0" + b"0\0" + b"0")
        ours.shutdown(socket.SHUT_WR)
        srv.handle(theirs)
        reply = ours.recv(65536)
        ours.close()
        n, rc, rest = reply.split(b"\0", 2)
        self.assertEqual((int(n), int(rc), rest.decode()),
                         (0, 1, client.failure_line("mount", ZeroDivisionError("division by zero"))))
        self.assertEqual(rest.decode(), "mount: internal error of the simulated Mac "
                                        "(ZeroDivisionError: division by zero)\n")


if __name__ == "__main__":
    unittest.main()
