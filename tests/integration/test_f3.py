"""list_f3_volumes and diagnose_f3 inside the simulated Mac, through quelmor-harness:
which volumes are offered, refusals before the controller starts, cancellation, and
whole runs of the bundled f3write/f3read on a small stick and on the counterfeit one."""
import json
import pathlib
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402
from harness_support import HARNESS, Session, harness, is_reply  # noqa: E402

MIB = 1024 * 1024
DONE_MESSAGE = "F3-Dateiprüfung abgeschlossen; nur die geschriebenen Testdateien wurden geprüft."
CANCELLED = "Vorgang abgebrochen; Schreibprozess beendet. F3-Test abgebrochen"
USER = "setpriv --reuid=%d --regid=%d --clear-groups" % (simlib.USER_UID, simlib.USER_GID)

# Inside the sandbox, as the user: the harness fed one request after another, then
# what is left on the tested volumes and among the processes.
#   plan: {"steps": [{"list": DISK} | {"test": DISK, "volume": N, "cancel_in": PHASE}
#                    | {"raw": REQUEST}]}
DRIVER = r"""
import json, os, subprocess, sys
harness, plan = sys.argv[1], json.loads(sys.argv[2])
h = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def ask(cmd, args, cancel_in=None):
    h.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
    h.stdin.flush()
    seen, cancelled = [], False
    for line in h.stdout:
        o = json.loads(line)
        seen.append(o)
        p = o.get("payload")
        if cancel_in and not cancelled and o.get("event") == "diagnose_progress" and p["phase"] == cancel_in:
            h.stdin.write(json.dumps({"cmd": "cancel_diagnose", "args": {}}) + "\n")
            h.stdin.flush()
            cancelled = True
        if o.get("cmd") == cmd:
            return seen
out, listed, tested = [], [], []
for step in plan["steps"]:
    if "list" in step:
        got = ask("list_f3_volumes", {"diskId": step["list"]})
        listed = got[-1].get("reply") or []
    elif "test" in step:
        v = listed[step.get("volume", 0)]
        tested.append(v["mount_point"])
        got = ask("diagnose_f3", {"diskId": step["test"], "volumeId": v["id"], "volumeUuid": v["uuid"]},
                  step.get("cancel_in"))
    else:
        got = ask(step["raw"]["cmd"], step["raw"]["args"])
    out.append(got)
h.stdin.close()
h.wait()
def statvfs(path):
    s = os.statvfs(path)
    return s.f_bavail * s.f_frsize
tools = []
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        cmdline = open("/proc/%s/cmdline" % pid, "rb").read()
    except OSError:
        continue
    if os.path.basename(cmdline.split(b"\0")[0]) in (b"f3write", b"f3read"):
        tools.append(cmdline.decode(errors="replace"))
print(json.dumps({"steps": out, "tools": tools,
                  "volumes": {m: {"entries": sorted(os.listdir(m)), "mounted": os.path.ismount(m),
                                  "free": statvfs(m)} for m in set(tested)}}))
"""


def run_plan(world, steps, root_setup=None, harness_path=HARNESS):
    command = "/.qsim/python3 -I -c %s %s %s" % (shell(DRIVER), harness_path, shell(json.dumps({"steps": steps})))
    if root_setup:
        r = simlib.run("%s && exec %s %s" % (root_setup, USER, command), world, root=True, timeout=300)
    else:
        r = simlib.run(command, world, timeout=300)
    if r.returncode != 0:
        raise AssertionError(r)
    return json.loads(r.stdout.splitlines()[-1]), r


def shell(text):
    return "'" + text.replace("'", "'\\''") + "'"


def reply(objects):
    return objects[-1]


def progress(objects):
    return [o["payload"] for o in objects if o.get("event") == "diagnose_progress"]


def diskutil_verbs(world):
    return [e["args"][0] for e in world.get("log", []) if e.get("program") == "diskutil" and e["args"]]


def fat(name, **keys):
    return dict({"filesystem": "MS-DOS FAT16", "name": name, "mounted": True, "size": "8MiB"}, **keys)


def listing_world(faults=None):
    """disk4: ten slices of every kind and an APFS container on its eighth; a container
    spanning disk4s9 and disk5s1; a fixed internal disk0."""
    parts = [fat("ONE"), fat("TWO"), fat("RO", writable=False), fat("OFF", mounted=False),
             fat("NONAME", plist_overrides={"VolumeName": None}),
             fat("LINKED", plist_overrides={"MountPoint": "/Volumes/LINK"}),
             # Unmounted, but diskutil still names the folder that was its mount point.
             fat("STALE", mounted=False, plist_overrides={"MountPoint": "/Volumes/STALE", "Mounted": True,
                                                          "Writable": True, "WritableVolume": True,
                                                          "ReadOnlyVolume": False}),
             {"type": "Apple_APFS", "size": "16MiB"}, {"type": "Apple_APFS", "size": "16MiB"}, fat("TEN")]
    disk4 = {"id": "disk4", "media_name": "Many Slices", "size": "100MiB", "internal": False, "removable": True,
             "protocol": "USB", "scheme": "GPT", "partitions": parts}
    disk5 = simlib.usb_stick("disk5", filesystem=None, scheme="GPT")
    disk5["partitions"][0]["type"] = "Apple_APFS"
    on_disk4 = simlib.apfs_container("disk6", "disk4s8", [
        {"name": "Work", "roles": [], "mounted": True}, {"name": "Backup", "roles": ["Backup"], "mounted": True}] +
        [{"name": role, "roles": [role], "mounted": True} for role in ("System", "Data", "Preboot", "Recovery", "VM")])
    spanning = {"id": "disk7", "physical_stores": ["disk4s9", "disk5s1"],
                "volumes": [{"name": "Span", "roles": [], "mounted": True}]}
    return simlib.world(disks=[disk4, disk5, simlib.internal_disk("disk0", size="1GiB")],
                        containers=[on_disk4, spanning], faults=faults)


LISTING_SETUP = ("ln -s /Volumes/LINKED /Volumes/LINK && mkdir /Volumes/STALE && chown %d:%d /Volumes/STALE"
                 % (simlib.USER_UID, simlib.USER_GID))


@simlib.skip_unless_available
class Listing(unittest.TestCase):
    def test_which_volumes_are_offered(self):
        steps = [{"list": "disk4"}, {"list": "disk5"}]
        got, r = run_plan(listing_world(), steps, LISTING_SETUP)
        listed = reply(got["steps"][0])["reply"]
        self.assertEqual([(v["id"], v["name"], v["mount_point"]) for v in listed], [
            ("disk4s1", "ONE", "/Volumes/ONE"),
            ("disk4s10", "TEN", "/Volumes/TEN"),
            ("disk4s2", "TWO", "/Volumes/TWO"),
            ("disk4s5", "disk4s5", "/Volumes/NONAME"),
            ("disk6s1", "Work", "/Volumes/Work"),
            ("disk6s2", "Backup", "/Volumes/Backup"),
        ])
        for v in listed:
            self.assertEqual(list(v), ["free_bytes", "id", "mount_point", "name", "uuid"])
            self.assertEqual(v["uuid"], r.volume(v["id"])["uuid"])
        self.assertEqual(reply(got["steps"][1])["reply"], [])  # only the spanning container's volume

    def test_free_bytes_are_the_users_available_blocks(self):
        world = simlib.world(disks=[simlib.usb_stick("disk4", files={"big.bin": {"size": 3 * MIB, "seed": "x"}})])
        code = ("import json, os, subprocess, sys; "
                "out = subprocess.run([sys.argv[1]], input=sys.argv[2], capture_output=True, text=True).stdout; "
                "s = os.statvfs('/Volumes/STICK'); "
                "print(json.dumps([json.loads(out)['reply'], s.f_bavail * s.f_frsize]))")
        r = simlib.python(code, world, HARNESS, json.dumps({"cmd": "list_f3_volumes", "args": {"diskId": "disk4"}}))
        [volume], free = json.loads(r.stdout)
        self.assertEqual(volume["free_bytes"], free)
        self.assertLess(free, 61 * MIB)

    def test_refusals_and_diskutil_faults(self):
        cases = [
            ("disk0", None, "Refusing to operate on 'disk0': only external or removable devices are permitted"),
            ("disk", None, "Invalid disk identifier"),
            ("disk4\u0000", None, "Invalid disk identifier"),
            ("disk4s1", None, "Invalid disk identifier"),
            ("disk9", None, "Refusing to operate on 'disk9': only external or removable devices are permitted"),
            ("disk4", {"diskutil": {"apfs list": {"exit": 1, "stderr": "Unable to list APFS containers"}}},
             "Command '['/usr/sbin/diskutil', 'apfs', 'list', '-plist']' returned non-zero exit status 1."),
            ("disk4", {"diskutil": {"list": {"exit": 3}}},
             "Command '['/usr/sbin/diskutil', 'list', '-plist', 'disk4']' returned non-zero exit status 3."),
        ]
        for disk, faults, error in cases:
            with self.subTest(disk=disk, faults=faults):
                objects, r = harness(listing_world(faults), {"cmd": "list_f3_volumes", "args": {"diskId": disk}})
                self.assertEqual(objects, [{"cmd": "list_f3_volumes", "error": error}])
                if faults is None:
                    # Refused before the controller ran: it would have asked for the APFS list.
                    self.assertNotIn("apfs", diskutil_verbs(r.world))

    def test_answered_while_an_f3_test_of_the_disk_runs(self):
        # Every diskutil info takes 0.3 s, so the test is still registered when the
        # requests behind it arrive.
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="48MiB")],
                             faults={"diskutil": {"info": {"delay": 0.3}}})
        session = Session(world)
        try:
            session.send({"cmd": "list_f3_volumes", "args": {"diskId": "disk4"}})
            [volume] = session.until(is_reply("list_f3_volumes"))["reply"]
            session.send({"cmd": "diagnose_f3", "args": {"diskId": "disk4", "volumeId": volume["id"],
                                                         "volumeUuid": volume["uuid"]}})
            session.until(lambda o: o.get("event") == "operation_start")
            session.send({"cmd": "list_f3_volumes", "args": {"diskId": "disk4"}})
            session.send({"cmd": "reserve_update", "args": {}})
            replies = {o["cmd"]: o for o in (session.until(lambda o: "cmd" in o) for _ in range(3))}
        finally:
            session.close()
        # The update reservation, asked after the listing, still found the test
        # registered; the listing was answered all the same.
        self.assertEqual(replies["reserve_update"]["error"],
                         "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten.")
        self.assertEqual([v["id"] for v in replies["list_f3_volumes"]["reply"]], ["disk4s1"])
        self.assertTrue(replies["diagnose_f3"]["reply"]["success"], replies["diagnose_f3"])


def stick_world(**keys):
    return simlib.world(disks=[simlib.usb_stick("disk4", size="48MiB", name="F3STICK", **keys),
                               simlib.internal_disk("disk0", size="1GiB")])


@simlib.skip_unless_available
class Runs(unittest.TestCase):
    def test_a_48_mib_stick_end_to_end(self):
        got, r = run_plan(stick_world(), [{"list": "disk4"}, {"test": "disk4"}])
        [volume] = reply(got["steps"][0])["reply"]
        self.assertEqual((volume["id"], volume["mount_point"]), ("disk4s1", "/Volumes/F3STICK"))
        test = got["steps"][1]
        self.assertEqual(test[0], {"event": "operation_start", "payload": 1})
        result = reply(test)["reply"]
        self.assertEqual((result["success"], result["message"], result["details"]["kind"]),
                         (True, DONE_MESSAGE, "f3"))
        self.assertGreater(result["read_speed_mbps"], 0)
        self.assertGreater(result["write_speed_mbps"], 0)
        details = result["details"]
        self.assertEqual((details["volume"], details["mount_point"], details["initial_free_bytes"], details["success"]),
                         ("F3STICK", "/Volumes/F3STICK", volume["free_bytes"], True))
        self.assertEqual(details["good_bytes"], details["bytes_checked"])
        self.assertEqual(result["total_sectors"], details["bytes_checked"] // 512)
        self.assertGreater(details["bytes_checked"], 40 * MIB)

        events = progress(test)
        self.assertEqual(sorted({e["phase"] for e in events}), ["cleanup", "read", "write"])
        self.assertEqual(events[-1]["phase"], "cleanup")
        for e in events:
            self.assertEqual(e["operation_id"], 1)
            self.assertLessEqual(e["percent"], 99)
            self.assertEqual(e["details"]["phase"], e["phase"])
        left = got["volumes"]["/Volumes/F3STICK"]
        self.assertEqual((left["entries"], left["mounted"], got["tools"]), ([], True, []))
        self.assertTrue(r.volume("disk4s1")["mounted"])

    def test_the_counterfeit_stick(self):
        got, r = run_plan(None, [{"list": "disk7"}, {"test": "disk7"}])
        result = reply(got["steps"][1])["reply"]
        self.assertEqual((result["success"], result["message"]), (False, DONE_MESSAGE))
        self.assertGreater(result["errors_found"], 0)
        self.assertGreater(result["details"]["overwritten_sectors"], 0)
        self.assertEqual(result["details"]["errors_found"], result["errors_found"])
        left = got["volumes"]["/Volumes/FLASH64"]
        self.assertEqual((left["entries"], left["mounted"], got["tools"]), (["lost+found"], True, []))

    def test_cancel_during_the_write_phase(self):
        got, r = run_plan(stick_world(), [{"list": "disk4"}, {"test": "disk4", "cancel_in": "write"},
                                          {"raw": {"cmd": "reserve_update", "args": {}}}])
        test = got["steps"][1]
        self.assertEqual(reply(test), {"cmd": "diagnose_f3", "error": CANCELLED})
        self.assertNotIn("cleanup", [e["phase"] for e in progress(test)])
        self.assertEqual(reply(got["steps"][2]), {"cmd": "reserve_update", "reply": None})
        left = got["volumes"]["/Volumes/F3STICK"]
        self.assertEqual((left["entries"], left["mounted"], got["tools"]), ([], True, []))

    def test_the_harness_killed_mid_test(self):
        # The controller sees its control channel end: it stops the tool and removes
        # its folder, although nobody reads its lines any more. Ctrl-C in the terminal
        # the application runs from signals its whole process group: the controller
        # must not be part of it, or it dies before its clean-up.
        code = r"""
import json, os, signal, subprocess, sys, time
h = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                     start_new_session=True)
def send(cmd, args):
    h.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
    h.stdin.flush()
send("list_f3_volumes", {"diskId": "disk4"})
[v] = json.loads(h.stdout.readline())["reply"]
send("diagnose_f3", {"diskId": "disk4", "volumeId": v["id"], "volumeUuid": v["uuid"]})
for line in h.stdout:
    if '"diagnose_progress"' in line:
        break
def running():
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        if int(p) == os.getpid():
            continue
        try:
            argv = open("/proc/%s/cmdline" % p, "rb").read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) in (b"f3write", b"f3read") or any(b".quelmor-f3-" in a for a in argv[1:]):
            found.append(p)
    return found
before = running()
if sys.argv[2] == "group":
    os.killpg(h.pid, signal.SIGINT)
else:
    h.send_signal(signal.SIGKILL)
h.wait()
deadline = time.monotonic() + 60
while (running() or os.listdir(v["mount_point"])) and time.monotonic() < deadline:
    time.sleep(0.05)
print(json.dumps({"before": before, "after": running(), "left": os.listdir(v["mount_point"]),
                  "mounted": os.path.ismount(v["mount_point"])}))
"""
        world = simlib.world(disks=[simlib.usb_stick("disk4", size="128MiB", name="BIG")])
        for how in ("harness", "group"):
            with self.subTest(signalled=how):
                r = simlib.python(code, world, HARNESS, how, timeout=120)
                self.assertEqual(r.returncode, 0, r)
                got = json.loads(r.stdout.splitlines()[-1])
                self.assertTrue(got["before"], got)
                self.assertEqual((got["after"], got["left"], got["mounted"]), ([], [], True))

    def test_refused_before_the_controller_starts(self):
        def f3(disk="disk4", volume="disk4s1", uuid="U"):
            return {"cmd": "diagnose_f3", "args": {"diskId": disk, "volumeId": volume, "volumeUuid": uuid}}
        invalid = "Prozessstart: Invalid argument (os error 22)"
        cases = [
            (f3(volume="disk4s1\u0000"), invalid),
            (f3(uuid="\u0000"), invalid),
            (f3(disk="disk0"), "Refusing to operate on 'disk0': only external or removable devices are permitted"),
            (f3(disk="disk"), "Invalid disk identifier"),
            (f3(volume="disk4s2"), "Vorgang fehlgeschlagen: Das gewählte Volume ist nicht mehr verfügbar. "
                                   "Bitte neu auswählen."),
        ]
        got, r = run_plan(stick_world(), [{"raw": request} for request, _ in cases])
        self.assertEqual([reply(step).get("error") for step in got["steps"]], [error for _, error in cases])
        # Only the last request ran the controller (it asks diskutil for the APFS list).
        self.assertEqual(diskutil_verbs(r.world).count("apfs"), 1)
        starts = [o["payload"] for step in got["steps"] for o in step if o.get("event") == "operation_start"]
        self.assertEqual(starts, [1, 2, 3, 4, 5])

    def test_tools_missing_beside_the_executable(self):
        with simlib.user_dir() as d:
            shutil.copy(HARNESS, d / "quelmor-harness")
            got, r = run_plan(stick_world(), [{"list": "disk4"}, {"test": "disk4"}],
                              harness_path=d / "quelmor-harness")
        self.assertEqual(reply(got["steps"][1]),
                         {"cmd": "diagnose_f3", "error": "Mitgeliefertes f3write fehlt. Bitte die App neu installieren."})
        self.assertEqual(diskutil_verbs(r.world).count("apfs"), 1)  # the listing's, no test's
        self.assertEqual(got["volumes"]["/Volumes/F3STICK"]["entries"], [])


if __name__ == "__main__":
    unittest.main()
