"""get_smart_data inside the simulated Mac: smartctl's fixtures (inline below, and the
folders in smart_fixtures/), diskutil's "SMART Status:" line, and which tools the
reader asked (the stand-ins' call log).

Most cases are rows of one table: each row is a disk of one world, asked once, so a
single sandbox answers them all.
"""
import json
import os
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "sim"))
import simlib  # noqa: E402
from harness_support import past_a_stalled_tool  # noqa: E402

BIN = pathlib.Path(os.environ.get("QUELMOR_BIN_DIR", str(simlib.REPO / "build" / "bin")))
HARNESS = BIN / "quelmor-harness"
FIXTURES = HERE / "smart_fixtures"
SMARTCTL = "/opt/homebrew/bin/smartctl"

NOT_AVAILABLE_TEXT = ("SMART data not available for this device. USB sticks and SD cards typically do not support "
                      "SMART. For USB hard drives, you can install 'smartmontools' (brew install smartmontools).")
DISKUTIL_TEXT = ("Only basic SMART status available. For detailed data, install 'smartmontools' "
                 "(brew install smartmontools).")
TEXT_REPORT_TEXT = "Detailed SMART data could not be read."

FAILING_HDD = json.loads((FIXTURES / "failing-hdd.reply.json").read_text())
KEYS = list(FAILING_HDD)  # the reply's 45 keys in their order

CALLS = {("-i",): "info", ("-j", "-H", "-i", "-c", "-A", "-l", "error", "-l", "selftest", "-l", "scttemp"): "report",
         ("-H", "-A"): "health"}

IDENT = ("smartctl 7.4 2023-08-01 r5530 [Darwin 23.4.0 arm64] (local build)\n\n"
         "=== START OF INFORMATION SECTION ===\n"
         "SMART support is: Available - device has SMART capability.\nSMART support is: Enabled\n")


def record(**fields):
    """A reply with every key null but those given; attributes [] unless given."""
    r = {k: None for k in KEYS}
    r["attributes"] = []
    r.update(fields)
    return r


def basic(health, source, text):
    return record(available=True, health_status=health, source=source, error_message=text)


NOT_AVAILABLE = record(available=False, health_status="Unbekannt", source="none", error_message=NOT_AVAILABLE_TEXT)
DISKUTIL_PASSED = basic("PASSED ✅", "diskutil", DISKUTIL_TEXT)


def report(**members):
    """A JSON report of a SAT drive that passed, with the members given added or replaced."""
    doc = {"device": {"type": "sat", "protocol": "ATA"}, "smart_status": {"passed": True}}
    doc.update(members)
    return json.dumps(doc)


def attr(ident, raw_number, **extra):
    row = {"id": ident, "name": "Attr_%d" % ident, "value": 100, "worst": 99, "thresh": 10,
           "flags": {"string": "-O--CK ", "prefailure": False},
           "raw": {"value": raw_number, "string": str(raw_number)}}
    row.update(extra)
    return row


def shown(ident, raw_value, status, name=None, flags="-O--CK", prefailure=False):
    return {"id": ident, "name": name or "Attr_%d" % ident, "value": "100", "worst": "99", "threshold": "10",
            "raw_value": raw_value, "status": status, "flags": flags, "prefailure": prefailure}


def smartctl(info=IDENT, info_err="", report_out=None, health=None):
    calls = {"info": {"stdout": info, "stderr": info_err, "exit": 0}}
    calls["report"] = {"stdout": report(temperature={"current": 30}) if report_out is None else report_out, "exit": 0}
    if health is not None:
        calls["health"] = {"stdout": health}
    return calls


def drive(ident, smartctl=None, smart_status="Verified", **keys):
    """An empty 1 MiB USB drive: nothing to format, so many fit into one quick sandbox."""
    d = {"id": ident, "media_name": "Test Drive", "size": "1MiB", "internal": False, "removable": True,
         "ejectable": True, "protocol": "USB", "smart_status": smart_status, "smartctl": smartctl}
    d.update(keys)
    return d


def ask(world, disk_ids):
    """The replies to get_smart_data for each disk (raw JSON texts, key order kept) and the Result."""
    lines = "".join(json.dumps({"cmd": "get_smart_data", "args": {"diskId": d}}) + "\n" for d in disk_ids)
    r = simlib.run([HARNESS], world, input=lines, timeout=300)
    out = [line for line in r.stdout.splitlines() if line.startswith('{"cmd":"get_smart_data"')]
    assert len(out) == len(disk_ids), r
    prefix = '{"cmd":"get_smart_data","reply":'
    assert all(line.startswith(prefix) for line in out), r
    return dict(zip(disk_ids, (line[len(prefix):-1] for line in out))), r


def smartctl_calls(result, disk_id):
    return [CALLS.get(tuple(c["args"][:-1]), c["args"]) for c in result.calls("smartctl")
            if c["args"][-1] == "/dev/" + disk_id]


def diskutil_asked(result, disk_id):
    return any(c["args"] == ["info", disk_id] for c in result.calls("diskutil"))


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# (name, drive keys, expected reply, smartctl calls, diskutil asked)
GATE_REPORT = report(model_name="Never Read")
ROWS = [
    # The identification gate: each output but the last holds "SMART support is:" too, so
    # only the row's own test can stop it; a report is there if the gate lets it through.
    ("gate: device type unknown", dict(smartctl=smartctl(info=IDENT + "Device type: unknown\n",
                                                          report_out=GATE_REPORT)),
     DISKUTIL_PASSED, ["info"], True),
    ("gate: SMART support unavailable", dict(smartctl=smartctl(
        info="=== START OF INFORMATION SECTION ===\nSMART support is: Unavailable - device lacks SMART capability.\n",
        report_out=GATE_REPORT)), DISKUTIL_PASSED, ["info"], True),
    ("gate: unknown USB bridge on standard output", dict(smartctl=smartctl(
        info=IDENT + "/dev/disk: Unknown USB bridge [0x152d:0x0578 (0x100)]\n", report_out=GATE_REPORT)),
     DISKUTIL_PASSED, ["info"], True),
    ("gate: unknown USB bridge on standard error", dict(smartctl=smartctl(
        info_err="/dev/disk: Unknown USB bridge [0x152d:0x0578 (0x100)]\n", report_out=GATE_REPORT)),
     DISKUTIL_PASSED, ["info"], True),
    ("gate: device type not detected", dict(smartctl=smartctl(
        info_err="/dev/disk: Unable to detect device type\nPlease specify device type with the -d option.\n",
        report_out=GATE_REPORT)), DISKUTIL_PASSED, ["info"], True),
    ("gate: device does not support SMART", dict(smartctl=smartctl(
        info=IDENT + "Device does not support SMART\n", report_out=GATE_REPORT)), DISKUTIL_PASSED, ["info"], True),
    ("gate: no SMART words at all", dict(smartctl=smartctl(
        info="=== START OF INFORMATION SECTION ===\nDevice Model: Stick\n", report_out=GATE_REPORT)),
     DISKUTIL_PASSED, ["info"], True),
    ("gate passed by a health status alone", dict(smartctl=smartctl(
        info="=== START OF READ SMART DATA SECTION ===\nSMART Health Status: OK\n",
        report_out=report(model_name="Read"))),
     record(available=True, health_status="PASSED ✅", source="smartctl", device_model="Read", device_type="sat",
            protocol="ATA"), ["info", "report"], False),
    ("report of an unknown device type, despite its verdict", dict(smartctl=smartctl(
        report_out=report(device={"type": "unknown"}))), DISKUTIL_PASSED, ["info", "report"], True),
    ("report without a verdict, a negative temperature", dict(smartctl=smartctl(
        report_out=json.dumps({"device": {"type": "scsi"}, "temperature": {"current": -5}}))),
     record(available=True, health_status="Unbekannt", source="smartctl", temperature=-5, device_type="scsi"),
     ["info", "report"], False),
    ("a fractional temperature; no attribute 5", dict(smartctl=smartctl(report_out=report(
        temperature={"current": 31.5}, ata_smart_attributes={"table": [attr(194, 31)]}))),
     record(available=True, health_status="PASSED ✅", source="smartctl", device_type="sat", protocol="ATA",
            attributes=[shown(194, "31", "ok")]), ["info", "report"], False),
    ("attribute rows that warn and count", dict(smartctl=smartctl(report_out=report(ata_smart_attributes={"table": [
        attr(5, 8, flags={"string": "  PO--CK  ", "prefailure": True}), attr(196, 3), attr(241, 123456)]}))),
     record(available=True, health_status="PASSED ✅", source="smartctl", device_type="sat", protocol="ATA",
            reallocated_sectors=8, total_lbas_written=123456,
            attributes=[shown(5, "8", "warning", flags="PO--CK", prefailure=True), shown(196, "3", "warning"),
                        shown(241, "123456", "ok")]), ["info", "report"], False),
    ("attribute 5 at zero", dict(smartctl=smartctl(report_out=report(ata_smart_attributes={"table": [attr(5, 0)]}))),
     record(available=True, health_status="PASSED ✅", source="smartctl", device_type="sat", protocol="ATA",
            reallocated_sectors=0, attributes=[shown(5, "0", "ok")]), ["info", "report"], False),
    ("raw values written as texts, and a row that is no object", dict(smartctl=smartctl(report_out=report(
        ata_smart_attributes={"table": [attr(i, 0, raw={"value": "8", "string": "8"}) for i in (5, 197, 198, 241, 242)]
                              + [42]}))),
     record(available=True, health_status="PASSED ✅", source="smartctl", device_type="sat", protocol="ATA",
            reallocated_sectors=0, pending_sectors=0, uncorrectable_sectors=0, total_lbas_written=0, total_lbas_read=0,
            attributes=[shown(i, "-", "ok") for i in (5, 197, 198, 241, 242)]
            + [{"id": 0, "name": "Unknown", "value": "-", "worst": None, "threshold": None, "raw_value": "-",
                "status": "ok", "flags": None, "prefailure": None}]), ["info", "report"], False),
    ("a report that is not JSON, a text report that failed", dict(smartctl=smartctl(
        report_out="smartctl: option -j: JSON output unavailable\n",
        health="SMART support is: Available\nSMART overall-health self-assessment test result: FAILED!\n")),
     basic("FAILED ❌", "smartctl", TEXT_REPORT_TEXT), ["info", "report", "health"], False),
    ("a report that is not JSON, a text report without SMART", dict(smartctl=smartctl(
        report_out="{\"device\": ", health="SMART support is: Unavailable\nPASSED\n")),
     DISKUTIL_PASSED, ["info", "report", "health"], True),
    ("the full report of a failing hard disk", dict(smartctl=str(FIXTURES / "failing-hdd")),
     FAILING_HDD, ["info", "report"], False),
    # diskutil alone: no fixtures, so smartctl cannot open the device.
    ("diskutil: Not Supported first, Verified later", dict(info_fault="   SMART Status:   Not Supported\n"
                                                                      "   SMART Status:   Verified\n"),
     NOT_AVAILABLE, ["info"], True),
    ("diskutil: a failing drive", dict(smart_status="Failing"),
     basic("FAILED ❌", "diskutil", DISKUTIL_TEXT), ["info"], True),
    ("diskutil: a lower-case fail is no verdict word", dict(info_fault="   SMART Status:     about to fail  \r\n"),
     basic("about to fail", "diskutil", DISKUTIL_TEXT), ["info"], True),
    ("diskutil: the verdict ends at a second colon", dict(info_fault="   SMART Status:   Pending: 3 sectors\n"),
     basic("Pending", "diskutil", DISKUTIL_TEXT), ["info"], True),
    ("diskutil: no SMART Status line", dict(info_overrides={"SMART Status": None}),
     NOT_AVAILABLE, ["info"], True),
]


@simlib.skip_unless_available
class SmartReader(unittest.TestCase):
    def test_sources_in_order(self):
        disks, faults = [], []
        for n, (_, keys, _, _, _) in enumerate(ROWS):
            keys = dict(keys)
            ident = "disk%d" % (n + 4)
            fault = keys.pop("info_fault", None)
            if fault is not None:
                faults.append({"stdout": fault, "disk": ident})
            disks.append(drive(ident, **keys))
        world = simlib.world(disks=disks, tools={"smartctl": [SMARTCTL]}, faults={"diskutil": {"info": faults}})
        ids = [d["id"] for d in disks]
        replies, r = ask(world, ids)
        for ident, (name, _, expected, calls, asked) in zip(ids, ROWS):
            with self.subTest(name):
                self.assertEqual(replies[ident], compact(expected), r)
                self.assertEqual(smartctl_calls(r, ident), calls)
                self.assertEqual(diskutil_asked(r, ident), asked)

    def test_without_smartctl_diskutil_answers(self):
        world = simlib.world(disks=[drive("disk4", smartctl=str(FIXTURES / "failing-hdd"))], tools={"smartctl": []})
        replies, r = ask(world, ["disk4"])
        self.assertEqual(replies["disk4"], compact(DISKUTIL_PASSED), r)
        self.assertEqual(r.calls("smartctl"), [])


# A smartctl of the test's own for output no fixture file can carry: invalid UTF-8, a
# report of tens of megabytes, odd JSON. It answers by the device's disk.
HOSTILE_SMARTCTL = r'''#!/.qsim/python3 -I
import sys
DEEP = 200000
REPORTS = {
    "/dev/disk4": lambda: b'{"device":{"type":"sat"},"model_name":"A\xffB\xc3","serial_number":"\xed\xa0\x80"}',
    "/dev/disk5": lambda: (b'{"device":{"type":"sat"},"padding":"' + b"x" * (48 << 20) + b'","nested":'
                           + b"[" * DEEP + b"]" * DEEP + b',"model_name":"Big"}'),
    "/dev/disk6": lambda: b'{"device":{"type":"sat"},"model_name":"\\ud800"}',
    "/dev/disk7": lambda: b'{"device":{"type":"sat"}}\n{"device":{"type":"sat"}}\n',
    "/dev/disk8": lambda: b'\xef\xbb\xbf{"device":{"type":"sat"}}',
}
call, device = sys.argv[1], sys.argv[-1]
if call == "-i":
    sys.stdout.buffer.write(b"SMART support is: Available \xff\xfe\n")
elif call == "-H":
    sys.stdout.buffer.write(b"SMART support is: Available\nSMART overall-health self-assessment test result: PASSED\n")
else:
    sys.stdout.buffer.write(REPORTS[device]())
'''


@simlib.skip_unless_available
class HostileSmartctl(unittest.TestCase):
    def test_odd_output_gives_a_valid_reply(self):
        cases = [
            ("invalid UTF-8 in the texts", "disk4",
             record(available=True, health_status="Unbekannt", source="smartctl", device_type="sat",
                    device_model=b"A\xffB\xc3".decode("utf-8", "replace"),
                    serial_number=b"\xed\xa0\x80".decode("utf-8", "replace"))),
            ("a 48 MiB report nested 200,000 deep", "disk5",
             record(available=True, health_status="Unbekannt", source="smartctl", device_type="sat",
                    device_model="Big")),
            ("an escaped lone surrogate: no JSON, the text report", "disk6",
             basic("PASSED ✅", "smartctl", TEXT_REPORT_TEXT)),
            ("two JSON documents: the text report", "disk7", basic("PASSED ✅", "smartctl", TEXT_REPORT_TEXT)),
            ("a byte-order mark before the JSON: the text report", "disk8",
             basic("PASSED ✅", "smartctl", TEXT_REPORT_TEXT)),
        ]
        world = simlib.world(disks=[drive(ident) for _, ident, _ in cases],
                             tools={"smartctl": [{"path": SMARTCTL, "script": HOSTILE_SMARTCTL}]})
        replies, r = ask(world, [ident for _, ident, _ in cases])
        for name, ident, expected in cases:
            with self.subTest(name):
                self.assertEqual(replies[ident], compact(expected), r)

    def test_smartctl_that_cannot_start(self):
        world = simlib.world(disks=[drive("disk4", smartctl=str(FIXTURES / "failing-hdd"))],
                             tools={"smartctl": [{"path": SMARTCTL, "script": "#!/no/such/interpreter\n"}]})
        replies, r = ask(world, ["disk4"])
        self.assertEqual(replies["disk4"], compact(DISKUTIL_PASSED), r)


# smartctl's time limit in the reader, and room for a machine loaded to twice its cores.
SMARTCTL_LIMIT = 15
MARGIN = 30


@simlib.skip_unless_available
class StalledSmartctl(unittest.TestCase):
    def test_a_smartctl_that_never_answers_is_ended_and_the_next_command_runs(self):
        # A drive without SMART in diskutil's view, behind a bridge where smartctl hangs.
        world = simlib.world(disks=[drive("disk4", smartctl=smartctl(), smart_status="Not Supported")],
                             tools={"smartctl": [SMARTCTL]}, faults={"smartctl": {"info": {"delay": 600}}})
        reply, seconds, left, listing = past_a_stalled_tool(
            world, {"cmd": "get_smart_data", "args": {"diskId": "disk4"}}, "/dev/disk4", SMARTCTL_LIMIT + MARGIN)
        self.assertEqual(reply.get("reply"), NOT_AVAILABLE, reply)
        self.assertGreaterEqual(seconds, SMARTCTL_LIMIT)
        self.assertLess(seconds, SMARTCTL_LIMIT + MARGIN)
        self.assertEqual(left, [])
        self.assertEqual([d["id"] for d in listing.get("reply", [])], ["disk4"], listing)

