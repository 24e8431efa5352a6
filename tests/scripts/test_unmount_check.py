"""The unmount check over fake diskutil answers (the real tool runs in the
simulated Mac's integration tests)."""
import contextlib
import io
import os
import subprocess
import sys
import threading
import unittest
from unittest import mock

from script_loader import load_script, script_path

SCRIPT = script_path("unmount_check.py")


def load():
    return load_script(SCRIPT, "unmount_check_under_test")


def info(identifier, mount_point="", mounted=False, reported=None):
    return {"DeviceIdentifier": reported or identifier, "MountPoint": mount_point, "Mounted": mounted}


class World:
    """diskutil answers: the whole-disk listing, the APFS containers and per-target info."""

    def __init__(self, all_disks, containers=(), infos=None):
        self.all_disks = list(all_disks)
        self.containers = list(containers)
        self.infos = infos or {}
        self.info_calls = []

    def __call__(self, *args):
        if args[:2] == ("list", "-plist"):
            return {"AllDisks": self.all_disks, "WholeDisks": []}
        if args == ("apfs", "list", "-plist"):
            return {"Containers": self.containers}
        if args[:2] == ("info", "-plist"):
            self.info_calls.append(args[2])
            if args[2] not in self.infos:
                raise subprocess.CalledProcessError(1, ["/usr/sbin/diskutil", *args])
            return self.infos[args[2]]
        raise AssertionError(args)


def apfs_container(store, volumes):
    return {"PhysicalStores": [{"DeviceIdentifier": store}],
            "Volumes": [{"DeviceIdentifier": v} for v in volumes]}


class UnmountCheck(unittest.TestCase):
    def setUp(self):
        self.uc = load()

    def outcome(self, world, disk="disk4"):
        err = io.StringIO()
        with mock.patch.object(self.uc, "diskutil", world), mock.patch.object(sys, "argv", ["-c", disk]), \
                mock.patch.object(sys, "stderr", err):
            try:
                self.uc.main()
            except SystemExit as exit_:
                return exit_.code, err.getvalue()
        return 0, err.getvalue()

    def test_cases(self):
        two = ["disk4", "disk4s1", "disk4s2"]
        unmounted = {d: info(d) for d in two}
        cases = [
            ("all unmounted", World(two, infos=unmounted), (0, "")),
            ("a mounted partition", World(two, infos=dict(unmounted, disk4s2=info("disk4s2", "/Volumes/DATA", True))),
             (1, "Volume weiterhin eingehängt: disk4s2")),
            ("mounted without a mount point", World(two, infos=dict(unmounted, disk4s1=info("disk4s1", "", True))),
             (1, "Volume weiterhin eingehängt: disk4s1")),
            ("a mount point while Mounted is false", World(two, infos=dict(unmounted, disk4s1=info("disk4s1", "/x"))),
             (1, "Volume weiterhin eingehängt: disk4s1")),
            ("unknown disk", World(["disk0", "disk0s1"], infos=unmounted), (1, "Datenträgerliste unvollständig")),
            ("changed identifier", World(two, infos=dict(unmounted, disk4s1=info("disk4s1", reported="disk5s1"))),
             (1, "Gerätekennung hat sich geändert")),
            ("target vanished", World(two, infos={"disk4": info("disk4")}), (1, "returned non-zero exit status 1")),
        ]
        for name, world, (code, text) in cases:
            with self.subTest(name):
                got_code, err = self.outcome(world)
                self.assertEqual(got_code, code, err)
                if code:
                    self.assertTrue(err.startswith("Aushängen konnte nicht bestätigt werden: "), err)
                    self.assertIn(text, err)
                    self.assertTrue(err.endswith("\n"))
                else:
                    self.assertEqual(err, "")

    def test_synthesized_apfs_volume_counts(self):
        disks = ["disk4", "disk4s1", "disk5", "disk5s1", "disk5s2"]
        infos = {d: info(d) for d in disks}
        infos["disk5s2"] = info("disk5s2", "/Volumes/Mac", True)
        container = apfs_container("disk4s1", ["disk5s1", "disk5s2"])
        world = World(disks, [apfs_container("disk0s2", ["disk1s1"]), container], infos)
        self.assertEqual(self.outcome(world),
                         (1, "Aushängen konnte nicht bestätigt werden: Volume weiterhin eingehängt: disk5s2\n"))
        self.assertEqual(sorted(world.info_calls), ["disk4", "disk4s1", "disk5s1", "disk5s2"])

    def test_disk4_is_not_disk41(self):
        disks = ["disk4", "disk4s1", "disk41", "disk41s1"]
        infos = {d: info(d) for d in disks}
        infos["disk41s1"] = info("disk41s1", "/Volumes/OTHER", True)
        world = World(disks, [apfs_container("disk41s1", ["disk42s1"])], infos)
        self.assertEqual(self.outcome(world), (0, ""))
        self.assertEqual(sorted(world.info_calls), ["disk4", "disk4s1"])

    def test_targets_sorted_first_failure_named(self):
        disks = ["disk4", "disk4s10", "disk4s2"]
        infos = {d: info(d, "/m/" + d, True) for d in disks}
        infos["disk4"] = info("disk4")
        self.assertIn("eingehängt: disk4s10\n", self.outcome(World(disks, infos=infos))[1])

    def test_calls_run_side_by_side_within_a_bound(self):
        # Round one: the two listings and the whole disk's information at once (each
        # call waits for the other two); then the slices, never more than AT_ONCE.
        slices = ["disk4s%d" % n for n in range(1, 21)]
        world = World(["disk4"] + slices, infos={d: info(d) for d in ["disk4"] + slices})
        first_round = threading.Barrier(3, timeout=60)
        lock = threading.Lock()
        running = [0, 0]  # now, most

        def diskutil(*args):
            if args[:2] in (("list", "-plist"), ("apfs", "list")) or args == ("info", "-plist", "disk4"):
                first_round.wait()
                return world(*args)
            with lock:
                running[0] += 1
                running[1] = max(running)
            try:
                return world(*args)
            finally:
                with lock:
                    running[0] -= 1

        self.assertEqual(self.outcome(diskutil), (0, ""))
        self.assertEqual(sorted(world.info_calls), sorted(["disk4"] + slices))
        self.assertLessEqual(running[1], self.uc.AT_ONCE)

    def test_a_failed_whole_disk_query_waits_for_the_listing(self):
        # The listing's own failure is named first, as when the calls ran one by one.
        world = World(["disk0"], infos={})
        self.assertEqual(self.outcome(world), (1, "Aushängen konnte nicht bestätigt werden: Datenträgerliste unvollständig\n"))

    def test_incomplete_listings(self):
        for name, answers, text in [
            ("no container list", {"Containers": None}, "APFS-Liste unvollständig"),
            ("store without identifier", {"Containers": [{"PhysicalStores": [{}]}]}, "'DeviceIdentifier'"),
        ]:
            with self.subTest(name):
                def diskutil(*args, answers=answers):
                    if args[0] == "list":
                        return {"AllDisks": ["disk4"]}
                    if args[0] == "apfs":
                        return answers
                    return info(args[2])
                self.assertEqual(self.outcome(diskutil), (1, "Aushängen konnte nicht bestätigt werden: %s\n" % text))

    def test_tool_call_is_bounded_and_checked(self):
        calls = []

        def run(argv, **kwargs):
            calls.append((argv, kwargs))
            return subprocess.CompletedProcess(argv, 0, b"<?xml version='1.0'?><plist version='1.0'><dict/></plist>", b"")

        with mock.patch.object(self.uc.subprocess, "run", run):
            self.assertEqual(self.uc.diskutil("info", "-plist", "disk4"), {})
        argv, kwargs = calls[0]
        self.assertEqual(argv, ["/usr/sbin/diskutil", "info", "-plist", "disk4"])
        self.assertEqual((kwargs["timeout"], kwargs["check"]), (30, True))

    def test_unparsable_output_fails(self):
        with mock.patch.object(self.uc.subprocess, "run",
                               lambda argv, **kw: subprocess.CompletedProcess(argv, 0, b"not a plist", b"")):
            with contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(Exception):
                    self.uc.diskutil("list", "-plist", "disk4")


if __name__ == "__main__":
    unittest.main()
