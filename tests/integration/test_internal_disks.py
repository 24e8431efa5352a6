"""The Mac's own disks through every command that unmounts or mounts a drive, inside the
simulated Mac: with a wrong or an empty password, and with the right one, each command
leaves an internal disk, its system container and its recovery container as they were."""
import json
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402
from harness_support import Session, is_reply  # noqa: E402

PW = "inner-Pw-7'$ ü"
MIB = 1024 * 1024

# Calls that change what is mounted, or the drive itself.
CHANGING = {"mount", "mountDisk", "unmount", "unmountDisk", "eject", "eraseDisk", "eraseVolume", "repairDisk",
            "repairVolume", "partitionDisk", "zeroDisk", "randomDisk", "secureErase"}

# The Mac's fixed disk (its APFS stores hold the system container disk1 and the
# recovery container disk3, as in the demo world, at a size a scan gets through), and
# a fixed internal data disk whose volume is not mounted.
TARGETS = ["disk0", "disk1", "disk3", "disk2"]


def mac_world():
    demo = json.loads(simlib.DEMO_WORLD.read_text())
    own = simlib.internal_disk("disk0", size="1GiB")
    own["partitions"] = [{"type": "Apple_Boot", "size": "64MiB", "filesystem": None, "name": "iBootSystemContainer"},
                         {"type": "Apple_APFS", "size": "768MiB"}, {"type": "Apple_APFS", "size": "rest"}]
    data = {"id": "disk2", "media_name": "Internal HDD", "size": "64MiB", "internal": True, "removable": False,
            "ejectable": False, "protocol": "SATA", "scheme": "GPT",
            "partitions": [{"filesystem": "ExFAT", "name": "ARCHIVE", "mounted": False, "files": {"a.txt": "kept\n"}}]}
    containers = [c for c in demo["apfs_containers"] if c["id"] in ("disk1", "disk3")]
    return simlib.world(disks=[own, data], containers=containers, password=PW)


def commands(d, password, files):
    """(name, request) of every command that unmounts or mounts a drive (the boot check
    only reads it), for the disk d."""
    pw = {"password": password}
    return [
        ("burn", {"cmd": "burn_iso", "args": dict({"isoPath": str(files / "small.img"), "diskId": d,
                                                    "verify": True, "eject": False}, **pw)}),
        ("raw backup", {"cmd": "backup_usb_raw", "args": dict({"diskId": d, "destination": str(files / (d + ".img")),
                                                               "diskSize": 0, "extractIso": False}, **pw)}),
        ("format", {"cmd": "format_disk", "args": dict({"diskId": d, "filesystem": "ExFAT", "name": "X",
                                                        "scheme": "GPT", "encrypted": False,
                                                        "encryptionPassword": None}, **pw)}),
        ("repair", {"cmd": "repair_disk", "args": dict({"diskId": d}, **pw)}),
        ("secure erase", {"cmd": "secure_erase", "args": dict({"diskId": d, "level": 0}, **pw)}),
        ("boot check", {"cmd": "check_bootable", "args": dict({"diskId": d}, **pw)}),
        ("surface scan", {"cmd": "diagnose_surface_scan", "args": dict({"diskId": d, "sampled": False}, **pw)}),
        ("sampled scan", {"cmd": "diagnose_surface_scan", "args": dict({"diskId": d, "sampled": True}, **pw)}),
        ("speed test", {"cmd": "diagnose_speed_test", "args": dict({"diskId": d, "profile": "quick"}, **pw)}),
        ("full test", {"cmd": "diagnose_full_test", "args": dict({"diskId": d}, **pw)}),
    ]


def passwordless(d):
    """Commands without a password that mount (volume info) or use a mounted volume (F3)."""
    return [
        ("volume info", {"cmd": "get_volume_info", "args": {"diskId": d}}),
        ("F3 volumes", {"cmd": "list_f3_volumes", "args": {"diskId": d}}),
        ("F3 test", {"cmd": "diagnose_f3", "args": {"diskId": d, "volumeId": d + "s1",
                                                    "volumeUuid": "3D5A8C1E-0B7F-4C2A-9E61-2F4B8D0C7A15"}}),
    ]


def refusal(d):
    return "Refusing to operate on '%s': only external or removable devices are permitted" % d


def marker(i):
    """A call that only names itself in the call log: it splits the log into rows."""
    return {"cmd": "get_disk_info", "args": {"diskId": "row-%d" % i}}


def is_marker(entry):
    return entry.get("program") == "diskutil" and entry["args"][:1] == ["info"] and \
        entry["args"][-1].startswith("row-")


def states(world):
    """Every disk's, partition's and APFS volume's mount state, and which drives were written."""
    mounted = {}
    for d in world.get("disks", []):
        for v in [d] + d.get("partitions", []):
            mounted[v["id"]] = (v.get("mounted"), v.get("mount_point"))
    for c in world.get("apfs_containers", []):
        for v in c.get("volumes", []):
            mounted[v["id"]] = (v.get("mounted"), v.get("mount_point"))
    written = {d["id"]: d.get("image_modified") for d in world.get("disks", [])}
    return mounted, written


def rows_of_log(log):
    """The call log cut at the markers: rows[i] holds the calls made by row i."""
    rows, current = [], []
    for entry in log:
        if is_marker(entry):
            rows.append(current)
            current = []
        elif entry.get("program") in ("diskutil", "sudo"):
            current.append(entry)
    return rows


@simlib.skip_unless_available
class InternalDisksStayAsTheyWere(unittest.TestCase):
    def test_every_mounting_command_with_every_password(self):
        with simlib.user_dir() as files:
            (files / "small.img").write_bytes(b"\x5a" * MIB)
            (files / "small.img").chmod(0o644)
            # (what, disk, password kind, request); password kinds: wrong, empty, right, none
            rows = []
            for d in TARGETS:
                for kind, password in (("wrong", "not-" + PW), ("empty", ""), ("right", PW)):
                    rows += [(name, d, kind, request) for name, request in commands(d, password, files)
                             if not (kind == "right" and name == "boot check")]  # reads any disk, by design
                rows += [(name, d, "none", request) for name, request in passwordless(d)]

            session = Session(mac_world())
            try:
                session.send(marker(0))
                session.until(is_reply("get_disk_info"))
                initial = states(json.loads(session.export.read_text()))
                replies, after_each = [], []
                for i, (_, _, _, request) in enumerate(rows, start=1):
                    session.send(request)
                    replies.append(session.until(is_reply(request["cmd"])))
                    session.send(marker(i))
                    session.until(is_reply("get_disk_info"))
                    # Rewritten by the simulation after every change of a mount or a drive.
                    after_each.append(states(json.loads(session.export.read_text())))
            finally:
                final = session.close()

        calls = rows_of_log(final.get("log", []))[1:]
        self.assertEqual(len(calls), len(rows))
        before_each = [initial] + after_each[:-1]
        for (name, d, kind, request), reply, before, state, made in zip(rows, replies, before_each, after_each, calls):
            with self.subTest(command=name, disk=d, password=kind):
                changing = [e["args"] for e in made if e["program"] == "diskutil" and e["args"][0] in CHANGING]
                root_runs = [e["args"][-1][:60] for e in made if e["program"] == "sudo" and e.get("result") == "run"]
                self.assertEqual((changing, root_runs), ([], []))
                self.assertEqual(state, before)
                if name == "boot check":
                    self.assertIn("error", reply)
                    continue
                if name == "volume info":
                    self.assertEqual(reply, {"cmd": request["cmd"], "reply": None})
                else:
                    self.assertEqual(reply.get("error"), refusal(d), reply)
                # The target check is the first thing that runs, and the only one.
                self.assertEqual([(e["program"], e.get("args")) for e in made], [("diskutil", ["info", "-plist", d])])

        mounted, written = states(final)
        self.assertEqual(mounted, initial[0])
        self.assertEqual(written, {"disk0": False, "disk2": False})
        self.assertEqual(mounted["disk2s1"], (False, None))
        self.assertTrue(mounted["disk1s1"][0])


if __name__ == "__main__":
    unittest.main()
