"""Forensic reports for the report view's tests, written from the report's keys as
the backend's sections build them: small reports of typical drives, one report that
holds every key the view reads (FULL), the demo stick's golden report of the
backend's own tests, and `hostile`, which turns a report into one whose every shown
text is a distinct markup payload."""
import copy
import json
from pathlib import Path

GOLDEN = Path(__file__).resolve().parents[1] / "integration" / "forensic_reports" / "disks_and_partitions.json"

EFI_GUID = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
APFS_GUID = "7C3457EF-0000-11AA-AA11-00306543ECAC"
BASIC_DATA_GUID = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"


def golden_stick():
    """The simulated SanDisk stick (MBR, one mounted FAT32 slice), as forensic_analysis returns it."""
    return json.loads(GOLDEN.read_text())[0]


def diskutil_size(text, exact):
    return f"{text} ({exact} Bytes) (exactly {exact // 512} 512-Byte-Units)"


def boot_info(**facts):
    """The boot probe's section: nothing found unless `facts` says otherwise."""
    info = {"gpt_disk_guid": "", "gpt_partitions": "none", "has_efi": False, "has_el_torito_boot": False,
            "has_gpt": False, "has_mbr_signature": False, "is_iso9660": False, "iso_volume_label": "",
            "mbr_partitions": "none"}
    info.update(facts)
    return info


GPT_APFS = {
    "analysis_quality": {"limitations": ["smart_unavailable"], "mode": "read_only", "sections_collected": 9,
                         "sources": ["diskutil", "raw disk header", "system_profiler", "mounted filesystem metadata"]},
    "boot_info": boot_info(gpt_disk_guid="6C1F4B52-2D0B-4D8B-9E43-0A5F2B6A7C11",
                           gpt_partitions=f"1:EFI System Partition:{EFI_GUID.lower()};2:-:{APFS_GUID}",
                           has_efi=True, has_gpt=True, has_mbr_signature=True, mbr_partitions="1:type=0xee,boot=N"),
    "disk_id": "disk5",
    "disk_info": {"block_size": "512 Bytes", "bootable": False, "content_type": "GUID_partition_scheme",
                  "device_id": "disk5", "device_node": "/dev/disk5", "disk_size": diskutil_size("500.1 GB", 500107862016),
                  "is_ssd": True, "media_name": "Samsung Portable SSD T7", "protocol": "USB", "read_only": False,
                  "removable": False, "smart_status": "Not Supported", "filesystem": "Not applicable",
                  "volume_uuid": "Not applicable (no file system)"},
    "filesystem_signatures": {"detected_filesystems": ["APFS (disk5s2)", "EFI (FAT32) (disk5s1)"]},
    "gpt_analysis": {"gpt_revision": "1.0", "gpt_signature": "EFI PART", "header_size_hex": "5c", "valid_gpt": True},
    "mbr_analysis": {"mbr_signature": "55AA", "partition_entries": [
        {"bootable": False, "number": 1, "type_hex": "EE", "type_name": "GPT Protective"}], "valid_mbr": True},
    "partition_layout": "/dev/disk5 (external, physical):\n   0: GUID_partition_scheme *500.1 GB disk5",
    "partitions": [
        {"content_type": "EFI", "filesystem": "MS-DOS FAT32", "free_space": "", "partition_id": "disk5s1",
         "partition_type": "EFI", "total_space": "", "used_space": "", "volume_name": "EFI"},
        {"apfs_container": "disk6", "apfs_volumes": [
            {"filevault": "No", "mount_point": "/Volumes/T7", "name": "T7", "used": "120.4 GB", "volume_id": "disk6s1"},
            {"filevault": "Yes (Unlocked)", "mount_point": "", "name": "Backup", "used": "-", "volume_id": "disk6s2"}],
         "content_type": "Apple_APFS", "filesystem": "", "free_space": "", "partition_id": "disk5s2",
         "partition_type": "Apple_APFS", "total_space": diskutil_size("499.9 GB", 499898105856), "used_space": ""},
    ],
    "raw_header_hex": "00000000: eb58 904d 5357 494e 342e 3100 0208 2000  .X.MSWIN4.1... .",
    "sector_checksums": {"mbr_md5": "0f343b0931126a20f133d67c2b018a3b",
                         "mbr_sha256": "76a9a0ee7e1ce59f8fa7d3d8b54c4d5d1c0e6a1f2b3c4d5e6f708192a3b4c5d6"},
    "timestamp": "2026-12-18 03:04:05",
}

MBR_STICK = {
    "boot_info": boot_info(has_mbr_signature=True, mbr_partitions="1:type=0xb,boot=Y"),
    "disk_id": "disk4",
    "disk_info": {"bootable": False, "content_type": "FDisk_partition_scheme", "device_id": "disk4",
                  "disk_size": diskutil_size("16.0 GB", 16008609792), "filesystem": "MS-DOS FAT32",
                  "media_name": "Kingston DataTraveler 3.0", "mount_point": "/Volumes/STICK", "protocol": "USB",
                  "removable": True, "smart_status": "Not Supported", "uuid": "3F2B1C2E-0000-4000-8000-000000000004"},
    "mbr_analysis": {"mbr_signature": "55AA", "partition_entries": [
        {"bootable": True, "number": 1, "type_hex": "0B", "type_name": "FAT32 (CHS)"}], "valid_mbr": True},
    "partitions": [{"content_type": "DOS_FAT_32", "filesystem": "MS-DOS FAT32", "free_space": "15.2 GB",
                    "mount_point": "/Volumes/STICK", "partition_id": "disk4s1", "partition_type": "DOS_FAT_32",
                    "total_space": "16.0 GB", "used_space": "812.5 MB", "volume_name": "STICK"}],
    "usb_info": {"device_version": "1.00", "hardware_type": "USB Storage Device", "location_id": "0x01100000",
                 "manufacturer": "Kingston Technology", "power_allocation": "", "product_id": "0x1666",
                 "product_name": "DataTraveler 3.0", "serial_number": "E0D55EA574C3F6B0", "usb_speed": "Up to 5 Gb/s",
                 "vendor_id": "0x0951"},
    "timestamp": "2026-12-18 03:05:00",
}

ISO_HYBRID = {
    "boot_info": boot_info(has_el_torito_boot=True, has_mbr_signature=True, is_iso9660=True,
                           iso_volume_label="Debian 12 amd64", mbr_partitions="1:type=0x0,boot=Y;2:type=0xef,boot=N"),
    "disk_id": "disk7",
    "disk_info": {"bootable": False, "content_type": "FDisk_partition_scheme", "device_id": "disk7",
                  "media_name": "Generic Flash Disk", "removable": True},
    "filesystem_signatures": {"detected_filesystems": ["ISO 9660 'Debian 12 amd64' (658.5 MB)"]},
    "mbr_analysis": {"mbr_signature": "55AA", "partition_entries": [
        {"bootable": True, "number": 1, "type_hex": "00", "type_name": "Empty"},
        {"bootable": False, "number": 2, "type_hex": "EF", "type_name": "EFI System"}], "valid_mbr": True},
    "partitions": [],
    "partition_layout": "/dev/disk7 (external, physical):\n   0: FDisk_partition_scheme *8.0 GB disk7\n"
                        "   1: 0xEF 8.2 MB disk7s2",
    "timestamp": "2026-12-18 03:06:00",
}

CARD_READER = {
    "disk_id": "disk8",
    "disk_info": {"device_id": "disk8", "media_name": "SD Card Reader", "protocol": "Secure Digital",
                  "removable": True, "smart_status": "Verified"},
    "smart_info": {"capacity": "31.9 GB", "device_model": "SD32G", "health_status": "Verified ✅",
                   "manufacturer": "SanDisk", "manufacturing_date": "2023-05", "model_family": "SD/SDHC/SDXC Card",
                   "sd_spec_version": "3.0", "serial_number": "0x1a2b3c4d", "smart_supported": False},
    "usb_info": {"capacity": "31.9 GB", "card_model": "SD32G", "hardware_type": "SD Card",
                 "manufacturer": "SanDisk", "manufacturer_id": "0x03", "manufacturing_date": "2023-05",
                 "reader_link_speed": "UHS-I", "reader_vendor_id": "0x05ac", "sd_spec_version": "3.0",
                 "smart_status": "Verified"},
    "timestamp": "2026-12-18 03:07:00",
}

PERMISSION_SCAN = {
    "content_analysis": {"detected_os": ["macOS"], "top_level_items": [".Spotlight-V100", "Users", "notes.txt"],
                         "total_items": 110, "user_items": 14},
    "disk_id": "disk4",
    "filesystem_details": {
        "capacity_percent": "41%", "directory_count": 12, "hidden_files_count": 2, "inode_usage_percent": "1%",
        "largest_files": [{"path": "/Users/anna/film.mov", "size_bytes": 1572864000, "size_human": "1.46 GB"}],
        "file_type_distribution": [{"count": 40, "extension": "txt"}, {"count": 3, "extension": "(no extension)"}],
        "recently_modified": ["/Users/anna/notes.txt"],
        "scan_quality": {"complete": False, "duration_ms": 12, "elevated": True, "error_count": 3,
                         "errors": ["/.Trashes: Permission denied (os error 13)",
                                    "/private: Operation not permitted (os error 1)",
                                    "/Users/bob: Permission denied (os error 13)"],
                         "follows_symlinks": False, "io_error_count": 0, "list_limit": 15, "max_depth": None,
                         "other_error_count": 0, "permission_denied_count": 3, "skipped_mounts": 0,
                         "type_overflow": 0},
        "symlink_count": 1, "total_file_count": 96, "user_directory_count": 5, "user_file_count": 9,
    },
    "timestamp": "2026-12-18 03:08:00",
}


# A SATA drive behind a bridge that passes SMART through: every field of the
# section's groups, one the section does not show, and attribute rows of each kind
# (a pre-fail row, an old-age row, a row whose optional figures are null, one
# without them at all).
SMART_DRIVE = {
    "ata_security_enabled": False, "ata_security_frozen": True, "ata_version": "ACS-4 T13/BSR INCITS 529 revision 5",
    "attributes_table": [
        {"flags": "PO-R--", "id": 1, "name": "Raw_Read_Error_Rate", "prefailure": True, "raw_value": "0",
         "threshold": 6, "value": 100, "worst": 100},
        {"flags": "-O--CK", "id": 9, "name": "Power_On_Hours", "prefailure": False, "raw_value": "1234",
         "threshold": 0, "value": 99, "worst": 99},
        {"flags": None, "id": 5, "name": "Reallocated_Sector_Ct", "prefailure": None, "raw_value": "0",
         "threshold": None, "value": "100", "worst": None},
        {"id": 194, "name": "Temperature_Celsius", "raw_value": "31", "value": 69},
    ],
    "capacity": "500.1 GB", "device_model": "Samsung SSD 870 EVO 500GB", "device_type": "SSD",
    "endurance_used_percent": "2 %", "error_log_count": 0, "firmware_version": "SVT02B6Q",
    "form_factor": "2.5 inches", "health_status": "PASSED ✅", "interface_speed_current": "6.0 Gb/s",
    "interface_speed_max": "6.0 Gb/s", "logical_block_size": 512, "model_family": "Samsung based SSDs",
    "pending_sectors": 0, "physical_block_size": 512, "power_cycle_count": 87, "power_on_hours": "1234 h",
    "protocol": "ATA", "read_lookahead_enabled": True, "reallocated_sectors": 0, "rotation_rate": "Solid State Device",
    "sata_version": "SATA 3.3", "sct_temperature_current": "31 °C", "sct_temperature_lifetime_max": "52 °C",
    "sct_temperature_lifetime_min": "18 °C", "sct_temperature_op_limit": "70 °C", "self_test_extended_minutes": 85,
    "self_test_log_count": 2, "self_test_short_minutes": 2, "self_test_status": "Completed without error",
    "serial_number": "S5Y1NG0R123456", "smart_enabled": True, "smart_supported": True, "source": "smartctl",
    "spare_available_percent": "100 %", "temperature": 31, "total_data_read": "3.2 TB", "total_data_written": "4.1 TB",
    "trim_supported": True, "uncorrectable_sectors": 0, "write_cache_enabled": False,
}


def full_report():
    """Every key the view reads, each section drawn (partition cards, so no layout text)."""
    report = copy.deepcopy(GPT_APFS)
    report.update({
        "content_analysis": copy.deepcopy(PERMISSION_SCAN["content_analysis"]),
        "controller_info": {"host_controller": "XHCI", "pci_device_id": "0x15ec", "pci_revision_id": "0x0006",
                            "pci_vendor_id": "0x8086", "usb_bus": "0x01"},
        "filesystem_details": copy.deepcopy(PERMISSION_SCAN["filesystem_details"]),
        "hardware_info": {"ejectable": True, "exact_size_bytes": "500107862016", "hardware_removable": False,
                          "is_whole_disk": True, "physical_block_size": "4096", "preferred_block_size": "512"},
        "linux_filesystem_details": {"filesystems": [{
            "block_size_bytes": 4096, "cipher": "aes", "cipher_mode": "xts-plain64", "features": ["has_journal", "extent"],
            "filesystem": "ext4", "free_bytes": 1000000, "free_inodes": 900, "has_journal": True, "inode_count": 1024,
            "inode_size_bytes": 256, "label": "LINUX", "last_checked_at": "2026-12-01 10:00:00",
            "last_mounted_at": "2026-12-02 11:00:00", "last_written_at": "2026-12-03 12:00:00", "luks_version": "2",
            "needs_recovery": False, "partition": "disk5s3", "state": "clean", "total_bytes": 5000000,
            "used_bytes": 4000000, "used_percent": 80, "uuid": "0d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6"}]},
        "paragon_drivers": {"extfs": False, "extfs_description": "Paragon extFS nicht installiert",
                            "ntfs": True, "ntfs_description": "Paragon NTFS installiert"},
        "smart_info": copy.deepcopy(SMART_DRIVE),
        "special_structures": {"has_windows_recovery": False,
                               "special_partitions": ["1: EFI EFI 209.7 MB disk5s1", "", "3: Recovery 1 GB disk5s3"]},
        "storage_info": {"free_space_in_bytes": 300000000000, "ignore_ownership": "no", "size_in_bytes": 499898105856,
                         "storage_name": "T7", "writable": "yes"},
        "usb_info": copy.deepcopy(MBR_STICK["usb_info"]),
    })
    report["disk_info"].update({"filesystem": "APFS", "free_space": "379.5 GB", "mount_point": "/Volumes/T7",
                                "total_space": "499.9 GB", "used_space": "120.4 GB", "uuid": "AAAA-1",
                                "volume_name": "T7", "volume_uuid": "BBBB-2"})
    return report


# ---- the hostile report ----

# Every template is a payload that would act if it reached the markup unescaped;
# {p} is the value's path. "&lt;" shows whether a value was escaped twice.
TEMPLATES = [
    """<img src=x onerror="window.__hit='{p}'">""",
    """"><script>window.__hit='{p}'</script>""",
    """</style><svg onload="window.__hit='{p}'">""",
    """' onmouseover='window.__hit="{p}"' x='""",
    """&lt;b&gt;{p}&amp;lt;""",
    """</pre></details><iframe srcdoc="<script>parent.__hit='{p}'</script>">""",
    """<a href="javascript:window.__hit='{p}'">{p}</a>""",
    """<form><input autofocus onfocus="window.__hit='{p}'"></form><base href="//x/">""",
]

# Object keys that the view shows as labels (fieldLabel draws "_" as a blank, so
# these payloads avoid it: "\\x5f" is "_" inside the script text).
KEY_TEMPLATE = """<img src=x onerror="window['\\x5f\\x5fhit']='{p}'">"""
SHOWN_KEYS = ("usb_info", "special_structures", "hardware_info", "controller_info", "storage_info")

# Values of the full report that the view does not show, by design: keys it does not
# read, the second and third choice of a "first non-empty" value, the user count of
# a total that is no number, and sizes it formats itself ("-" or "0 B" for a text).
NOT_SHOWN = {
    "analysis_quality.mode", "gpt_analysis.header_size_hex", "mbr_analysis.mbr_signature",
    "paragon_drivers.extfs_description", "paragon_drivers.ntfs_description",
    "partitions[0].partition_type", "partitions[0].content_type",
    "partitions[1].partition_type", "partitions[1].content_type",
    "content_analysis.user_items", "filesystem_details.user_file_count", "filesystem_details.user_directory_count",
    "filesystem_details.largest_files[0].size_bytes", "filesystem_details.largest_files[0].size_human",
    "filesystem_details.scan_quality.duration_ms", "filesystem_details.scan_quality.error_count",
    "filesystem_details.scan_quality.list_limit", "filesystem_details.scan_quality.type_overflow",
    "smart_info.source",
} | {f"linux_filesystem_details.filesystems[0].{key}"
     for key in ("total_bytes", "used_bytes", "free_bytes", "block_size_bytes", "inode_size_bytes")}


def hostile(report):
    """(report, payloads): the report with every text value, every shown object key and
    every number the view formats replaced by a distinct payload naming its path;
    payloads maps each path to the text that must show verbatim."""
    payloads = {}
    counter = [0]

    def payload(path, template=None):
        text = (template or TEMPLATES[counter[0] % len(TEMPLATES)]).replace("{p}", path.replace("'", ""))
        counter[0] += 1
        payloads[path] = text
        return text

    def walk(value, path, keys_shown):
        if isinstance(value, dict):
            out = {}
            for key, item in value.items():
                child = f"{path}.{key}" if path else key
                new_key = payload(child.replace("_", "-") + "{key}", KEY_TEMPLATE) if keys_shown else key
                out[new_key] = walk(item, child, False)
            return out
        if isinstance(value, list):
            return [walk(item, f"{path}[{i}]", False) for i, item in enumerate(value)]
        if isinstance(value, str) or (isinstance(value, (int, float)) and not isinstance(value, bool)):
            return payload(path)
        return value

    out = {}
    for key, value in report.items():
        out[key] = walk(value, key, key in SHOWN_KEYS) if isinstance(value, dict) else walk(value, key, False)
    # The GPT entry text is parsed: its fields are separate payloads (no ":" or ";"
    # inside), around a type GUID the table knows.
    boot = out.get("boot_info")
    if isinstance(boot, dict) and "boot_info.gpt_partitions" in payloads:
        del payloads["boot_info.gpt_partitions"]
        index = payload("gpt.index", """<img src=x onerror="window.__hit='gpt.index'">""")
        name = payload("gpt.name", """</style><svg onload="window.__hit='gpt.name'">""")
        boot["gpt_partitions"] = f"{index}:{name}:{BASIC_DATA_GUID}"
    return out, payloads


# ---- what a rendered hostile report is checked for ----

# Elements the renderer never makes, and those it does.
FORBIDDEN_TAGS = ["script", "style", "img", "svg", "iframe", "object", "embed", "link", "meta", "form", "input", "a",
                  "base"]
MADE_TAGS = {"div", "span", "strong", "section", "aside", "h4", "h5", "p", "ul", "li", "pre", "details", "summary", "br",
             "table", "thead", "tbody", "tr", "th", "td", "bdi"}

# Facts of the markup below the element args[0] (a selector) in the page.
MARKUP_FACTS = """(() => {
  const root = document.querySelector(args[0]);
  const all = Array.from(root.querySelectorAll('*'));
  return {forbidden: %s.filter((tag) => root.querySelector(tag)),
          tags: Array.from(new Set(all.map((e) => e.localName))),
          attributes: Array.from(new Set(all.flatMap((e) => e.getAttributeNames()))),
          handlers: all.filter((e) => e.getAttributeNames().some((n) => n.startsWith('on'))).length,
          styles: Array.from(new Set(all.filter((e) => e.hasAttribute('style')).map((e) => e.getAttribute('style')))),
          hit: window.__hit === undefined ? null : String(window.__hit),
          text: root.textContent};
})()""" % json.dumps(FORBIDDEN_TAGS)


def lost_payloads(payloads, text):
    """The paths whose payload the view should show but `text` lacks verbatim."""
    return [path for path, payload in payloads.items() if path not in NOT_SHOWN and payload not in text]
