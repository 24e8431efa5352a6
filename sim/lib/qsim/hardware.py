"""system_profiler, ioreg and smartctl of the simulated Mac, answered by the disk daemon.

They read the world's hardware (usb_buses, card_readers, each disk's smartctl
fixtures) and the drives' live facts (sizes, mounts, free space).  Each entry
point takes the DiskDaemon and the program's arguments and returns
(exit status, standard output, standard error); verb_of names the call for the
world's fault switches.
"""
import json
import os
import re

from qsim import macfmt

JSON_TYPES = ("SPCardReaderDataType", "SPUSBHostDataType", "SPStorageDataType")
TEXT_TYPES = ("SPUSBDataType",)

# The three calls the SMART reader makes, by their arguments before the device.
SMARTCTL_CALLS = {
    ("-i",): "info",
    ("-j", "-H", "-i", "-c", "-A", "-l", "error", "-l", "selftest", "-l", "scttemp"): "report",
    ("-H", "-A"): "health",
}
SMARTCTL_VERSION = "smartctl 7.4 (simulated Mac stand-in)\n"


def verb_of(program, args):
    """(verb, target disk) of a call, as the fault switches key it."""
    if program == "system_profiler":
        types = [a for a in args if a.startswith("SP")]
        return (types[0] if types else None), None
    if program == "smartctl":
        call = SMARTCTL_CALLS.get(tuple(args[:-1]))
        return call, device_disk(args[-1]) if args else None
    return "registry", None


def device_disk(arg):
    m = re.fullmatch(r"(?:/dev/)?r?(disk\d+)(?:s\d+)*", arg or "")
    return m.group(1) if m else None


def override(obj, overrides):
    for key, value in overrides.items():
        if value is None:
            obj.pop(key, None)
        else:
            obj[key] = value
    return obj


def present(pairs):
    """An object of the pairs whose value is not None, in their order."""
    return {k: v for k, v in pairs if v is not None}


def live_disk(d, ident):
    """The world disk ident while it is attached (not ejected), else None."""
    for disk in d.disks():
        if disk["id"] == ident:
            return disk
    return None


# ================================================================== system_profiler

def system_profiler(d, args):
    as_json = "-json" in args
    types = []
    it = iter(args)
    for a in it:
        if a in ("-json", "-xml"):
            continue
        if a == "-detailLevel":
            next(it, None)
        elif a == "-listDataTypes":
            return 0, "Available Datatypes:\n" + "".join(t + "\n" for t in JSON_TYPES + TEXT_TYPES), ""
        elif a.startswith("-"):
            return 1, "", "system_profiler: unknown option %s\n" % a
        else:
            types.append(a)
    if "-xml" in args:
        return 0, "", ""
    if as_json:
        doc = {}
        for t in types:
            if t in JSON_TYPES and t not in doc:
                doc[t] = JSON_BUILDERS[t](d)
        if not doc:
            return 0, "", ""
        return 0, json.dumps(doc, indent=2, ensure_ascii=False, separators=(",", " : ")) + "\n", ""
    out = []
    for t in types:
        if t in TEXT_TYPES:
            out.append(usb_text(d))
    return 0, "".join(out), ""


def media_entry(d, disk):
    """What a device shows of the disk it carries: the disk and its volumes by BSD name."""
    f = d.facts(disk["id"])
    volumes = []
    for p in disk["partitions"]:
        pf = d.facts(p["id"])
        volumes.append(present([("_name", pf["volume_name"] or None), ("bsd_name", p["id"]),
                                ("file_system", pf["bundle"].upper() if pf["bundle"] else None),
                                ("mount_point", pf["mount_point"]), ("size", macfmt.human(pf["size"])),
                                ("size_in_bytes", pf["size"])]))
    return present([("_name", disk["media_name"]), ("bsd_name", disk["id"]), ("size", macfmt.human(f["size"])),
                    ("size_in_bytes", f["size"]), ("removable_media", "yes" if disk["removable"] else "no"),
                    ("volumes", volumes or None)])


def usb_item(d, dev):
    item = present([
        ("_name", dev["name"] if dev["name"] is not None else (live_disk(d, dev["disk"]) or {}).get("media_name")),
        ("USBDeviceKeyLinkSpeed", dev["link_speed"]),
        ("USBDeviceKeyPowerAllocation", dev["power_allocation"]),
        ("USBDeviceKeyProductID", dev["product_id"]),
        ("USBDeviceKeyProductVersion", dev["version"]),
        ("USBDeviceKeySerialNumber", dev["serial_number"]),
        ("USBDeviceKeyVendorID", dev["vendor_id"]),
        ("USBDeviceKeyVendorName", dev["vendor_name"]),
        ("USBKeyHardwareType", dev["hardware_type"]),
        ("USBKeyLocationID", dev["location_id"]),
    ])
    disk = live_disk(d, dev["disk"]) if dev["disk"] else None
    if disk:
        item["Media"] = [media_entry(d, disk)]
    children = [usb_item(d, c) for c in dev["devices"]]
    if children:
        item["_items"] = children
    return override(item, dev["json_overrides"])


def usb_host_json(d):
    out = []
    for bus in d.w["usb_buses"]:
        item = present([("_name", bus["name"]), ("USBKeyHostControllerDriver", bus["host_controller"]),
                        ("USBKeyLocationID", bus["location_id"]), ("USBKeyPCIDeviceID", bus["pci_device_id"]),
                        ("USBKeyPCIRevisionID", bus["pci_revision_id"]), ("USBKeyPCIVendorID", bus["pci_vendor_id"])])
        children = [usb_item(d, dev) for dev in bus["devices"]]
        if children:
            item["_items"] = children
        out.append(override(item, bus["json_overrides"]))
    return out


def card_reader_json(d):
    out = []
    for reader in d.w["card_readers"]:
        item = present([("_name", reader["name"]), ("spcardreader_device-id", reader["device_id"]),
                        ("spcardreader_link-speed", reader["link_speed"]),
                        ("spcardreader_link-width", reader["link_width"]),
                        ("spcardreader_revision-id", reader["revision_id"]),
                        ("spcardreader_vendor-id", reader["vendor_id"])])
        cards = []
        for card in reader["cards"]:
            disk = live_disk(d, card["disk"]) if card["disk"] else None
            if card["disk"] and not disk:
                continue  # the card was ejected
            entry = present([
                ("_name", card["name"] if card["name"] is not None else "SDXC Card"),
                ("bsd_name", card["disk"]),
                ("size", card["size"] if card["size"] is not None else
                 (macfmt.human(disk["size"]) if disk else None)),
                ("smart_status", card["smart_status"] if card["smart_status"] is not None else
                 (disk["smart_status"] if disk else None)),
                ("spcardreader_card_manufacturer-id", card["manufacturer_id"]),
                ("spcardreader_card_manufacturing_date", card["manufacturing_date"]),
                ("spcardreader_card_oem-id", card["oem_id"]),
                ("spcardreader_card_productname", card["product_name"]),
                ("spcardreader_card_productrevision", card["product_revision"]),
                ("spcardreader_card_serialnumber", card["serial_number"]),
                ("spcardreader_card_specversion", card["spec_version"]),
            ])
            if disk:
                entry.update({k: v for k, v in media_entry(d, disk).items() if k == "volumes"})
            cards.append(override(entry, card["json_overrides"]))
        if cards:
            item["_items"] = cards
        out.append(override(item, reader["json_overrides"]))
    return out


def storage_json(d):
    """One entry per mounted volume, system volumes first, as the storage profile lists them."""
    system, others = [], []
    for vol, ctx in d.volumes():
        if not vol.get("mounted") or not vol.get("mount_point"):
            continue
        f = d.facts(vol["id"])
        disk = ctx.get("disk") or d.store_disk(ctx["container"])
        total, free = f["total"], f["free"]
        if total is None:
            if ctx["kind"] == "apfsvol":
                cf = d.container_facts(ctx["container"])
                total, free = cf["size"], cf["free"]
            else:
                total, free = f["size"], 0
        internal = bool(disk and disk["internal"])
        drive = present([("device_name", disk["media_name"] if disk else None),
                         ("is_internal_disk", "yes" if internal else "no"),
                         ("media_name", (disk["media_name"] + " Media") if disk else None),
                         ("medium_type", "ssd" if disk and disk["solid_state"] else None),
                         ("partition_map_type", {"MBR": "MBR_partition_map_type", "GPT": "GPT_partition_map_type"}
                          .get(disk["scheme"]) if disk else None),
                         ("protocol", disk["protocol"] if disk else None),
                         ("smart_status", disk["smart_status"] if disk else None)])
        entry = present([("_name", f["volume_name"] or vol["id"]), ("bsd_name", vol["id"]),
                         ("file_system", f["bundle"].upper() if f["bundle"] else None),
                         ("free_space_in_bytes", free), ("ignore_ownership", "no" if internal else "yes"),
                         ("mount_point", f["mount_point"] or vol.get("mount_point")), ("physical_drive", drive),
                         ("size_in_bytes", total), ("volume_uuid", f["volume_uuid"]),
                         ("writable", "yes" if f["volume_writable"] else "no")])
        (system if vol.get("system") else others).append(override(entry, vol.get("storage_overrides") or {}))
    return system + others


JSON_BUILDERS = {"SPCardReaderDataType": card_reader_json, "SPUSBHostDataType": usb_host_json,
                 "SPStorageDataType": storage_json}


def usb_text(d):
    """The text form of SPUSBDataType.  A device's lines come right below its bus's, the disk's
    BSD name 12 lines below the device's name, its volumes' right after: the report looks for
    the bus in the 30 lines above a BSD name, which holds the first device of a bus, also one
    behind a hub, but not a second device with volumes before it."""
    L = ["USB:", ""]
    for bus in d.w["usb_buses"]:
        L.append("    %s:" % bus["name"])
        L.append("")
        for label, key in (("Host Controller Driver", "host_controller"), ("PCI Device ID", "pci_device_id"),
                           ("PCI Revision ID", "pci_revision_id"), ("PCI Vendor ID", "pci_vendor_id")):
            if bus[key] is not None:
                L.append("      %s: %s" % (label, bus[key]))
        L.append("")
        for dev in bus["devices"]:
            usb_text_device(d, dev, 8, L)
    return "\n".join(L) + "\n"


def usb_text_device(d, dev, indent, L):
    pad = " " * indent
    disk = live_disk(d, dev["disk"]) if dev["disk"] else None
    name = dev["name"] if dev["name"] is not None else (disk or {}).get("media_name", "USB Device")
    L.append("%s%s:" % (pad, name))
    for label, value in (("Product ID", dev["product_id"]), ("Vendor ID", dev["vendor_id"]),
                         ("Version", dev["version"]), ("Serial Number", dev["serial_number"]),
                         ("Speed", dev["link_speed"]), ("Manufacturer", dev["vendor_name"]),
                         ("Location ID", dev["location_id"] and "%s / %d" % (dev["location_id"], 1))):
        if value is not None:
            L.append("%s  %s: %s" % (pad, label, value))
    if disk:
        f = d.facts(disk["id"])
        L.append("%s  Media:" % pad)
        L.append("%s    %s:" % (pad, disk["media_name"]))
        L.append("%s      Capacity: %s (%s bytes)" % (pad, macfmt.human(f["size"]), "{:,}".format(f["size"])))
        L.append("%s      Removable Media: %s" % (pad, "Yes" if disk["removable"] else "No"))
        L.append("%s      BSD Name: %s" % (pad, disk["id"]))
        if disk["partitions"]:
            L.append("%s      Volumes:" % pad)
            for p in disk["partitions"]:
                pf = d.facts(p["id"])
                L.append("%s        %s:" % (pad, pf["volume_name"] or p["id"]))
                L.append("%s          BSD Name: %s" % (pad, p["id"]))
                if pf["mount_point"]:
                    L.append("%s          Mount Point: %s" % (pad, pf["mount_point"]))
    L.append("")
    for child in dev["devices"]:
        usb_text_device(d, child, indent + 4, L)


# ================================================================== ioreg

IOREG_USAGE = ("usage: ioreg [-abfilrtxy] [-c class] [-d depth] [-k key] [-n name] [-p plane] "
               "[-w width]\n")


def ioreg(d, args):
    opts = {"l": False, "r": False, "c": None, "n": None}
    it = iter(args)
    for a in it:
        if not a.startswith("-") or a == "-":
            return 1, "", IOREG_USAGE
        flags = a[1:]
        for i, ch in enumerate(flags):
            if ch in "cdknpw":
                value = flags[i + 1:] or next(it, None)
                if value is None:
                    return 1, "", "ioreg: option requires an argument -- %s\n%s" % (ch, IOREG_USAGE)
                if ch in "cn":
                    opts[ch] = value
                break
            if ch not in "abfilrtxy":
                return 1, "", "ioreg: illegal option -- %s\n%s" % (ch, IOREG_USAGE)
            opts[ch] = True
    if opts["c"] not in (None, "IOMedia"):
        return 0, "", ""  # only the storage media are simulated
    trees = [disk_node(d, disk) for disk in sorted(d.disks(), key=lambda x: int(x["id"][4:]))]
    out = []
    for node in trees:
        for match in matching(node, opts["n"]):
            render(match, "", True, opts["l"], out, root=True)
    return 0, "".join(out), ""


class Node:
    counter = 0

    def __init__(self, name, cls, props, children=()):
        Node.counter += 1
        self.name, self.cls, self.props, self.children = name, cls, props, list(children)
        self.id = 0x100000400 + Node.counter * 0x21


def matching(node, name):
    if name is None or node.name == name:
        return [node]
    return [m for c in node.children for m in matching(c, name)]


def ioreg_value(v):
    if isinstance(v, bool):
        return "Yes" if v else "No"
    if isinstance(v, int):
        return str(v)
    return '"%s"' % v


def media_props(d, f, bsd, leaf, overrides):
    """An IOMedia object's properties, its BSD name first (the report reads the lines after it)."""
    disk_number, _, slice_number = bsd[4:].partition("s")
    props = [("BSD Name", bsd), ("BSD Major", 1), ("BSD Minor", int(disk_number) * 16 + int(slice_number or 0)),
             ("BSD Unit", int(disk_number)), ("Content", f["content"] or ""), ("Content Hint", f["content"] or ""),
             ("Ejectable", f["ejectable"]), ("Leaf", leaf), ("Open", True),
             ("Physical Block Size", 512), ("Preferred Block Size", 512), ("Removable", f["removable"]),
             ("Size", f["size"]), ("Whole", f["whole"]), ("Writable", f["writable_media"])]
    if f["is_partition"]:
        props[6:6] = [("Base", f["offset"]), ("Partition ID", int(slice_number))]
    if f.get("disk_uuid"):
        props.append(("UUID", f["disk_uuid"]))
    props = dict(props)
    override(props, overrides)
    return props


def disk_node(d, disk):
    f = d.facts(disk["id"])
    children = []
    if disk["partitions"]:
        scheme = {"MBR": "IOFDiskPartitionScheme", "GPT": "IOGUIDPartitionScheme"}.get(disk["scheme"],
                                                                                      "IOPartitionScheme")
        parts = [partition_node(d, p) for p in disk["partitions"]]
        children.append(Node(scheme, scheme, {"Content Mask": f["content"]}, parts))
    props = media_props(d, f, disk["id"], not disk["partitions"], disk.get("ioreg_overrides") or {})
    return Node(disk["media_name"] + " Media", "IOMedia", props, children)


def partition_node(d, p):
    f = d.facts(p["id"])
    children = []
    container = next((c for c in d.containers() if p["id"] in c["physical_stores"]), None)
    if container:
        cf = d.facts(container["id"])
        vols = []
        for v in container["volumes"]:
            vf = d.facts(v["id"])
            vols.append(Node(vf["ioreg_name"], "IOMedia", media_props(d, vf, v["id"], True, {})))
        children.append(Node("AppleAPFSContainer", "AppleAPFSContainer", {"UUID": container["uuid"]}, [
            Node("AppleAPFSMedia", "IOMedia", media_props(d, cf, container["id"], False, {}), vols)]))
    props = media_props(d, f, p["id"], not container, p.get("ioreg_overrides") or {})
    return Node("%s@%s" % (f["ioreg_name"], p["id"].rsplit("s", 1)[1]), "IOMedia", props, children)


def render(node, prefix, last, with_props, out, root=False):
    out.append("%s+-o %s  <class %s, id 0x%x, registered, matched, active, busy 0 (0 ms), retain %d>\n"
               % (prefix, node.name, node.cls, node.id, 8 + len(node.children)))
    inner = prefix + ("  " if last or root else "| ")
    bar = "| " if node.children else "  "
    if with_props:
        out.append("%s%s{\n" % (inner, bar))
        for key, value in node.props.items():
            out.append('%s%s  "%s" = %s\n' % (inner, bar, key, ioreg_value(value)))
        out.append("%s%s}\n" % (inner, bar))
        out.append("%s%s\n" % (inner, bar.rstrip()))
    for i, child in enumerate(node.children):
        render(child, inner, i == len(node.children) - 1, with_props, out)


# ================================================================== smartctl

def smartctl(d, args):
    if args in (["--version"], ["-V"]):
        return 0, SMARTCTL_VERSION, ""
    call = SMARTCTL_CALLS.get(tuple(args[:-1])) if args else None
    if call is None:
        return 1, "", ("smartctl: the simulated Mac answers only -i, -H -A and -j -H -i -c -A -l error "
                       "-l selftest -l scttemp, each followed by /dev/diskN\n")
    device = args[-1]
    ident = device_disk(device)
    disk = live_disk(d, ident) if ident else None
    answer = ((disk or {}).get("_smartctl") or {}).get(call)
    if answer is None:
        return 2, "", "Smartctl open device: %s failed: No such device\n" % device
    return answer["exit"], answer["stdout"], answer["stderr"]
