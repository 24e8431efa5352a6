/*
 * Turns diskutil's information text for one slice into a set of report fields plus a byte count
 * and an EFI mark, and uses those two to choose the disk's main partition. Each label and value
 * pair goes through handle, which changes the partition in place, so later lines see what earlier
 * ones set. The chosen partition's volume fields can then be copied into the whole disk's facts.
 * The text fields hold diskutil's wording unchanged; the file-system name may instead come from
 * the two tables.
 */
#include "forensic/partition.hpp"

#include <array>

#include "forensic/info_text.hpp"
#include "text.hpp"

namespace forensic {
namespace {

struct Name {
  std::string_view from;
  std::string_view filesystem;
};

// Looked up by exact, case-sensitive match on the whole value; a content name not listed here
// leaves the file system unset.
constexpr auto CONTENT_NAMES = std::to_array<Name>({
    {"Apple_HFS", "HFS+"},
    {"Apple_HFSX", "HFS+ (Case-sensitive)"},
    {"Apple_Boot", "Apple Boot"},
    {"Apple_APFS_ISC", "APFS (System)"},
    {"Apple_APFS_Recovery", "APFS (Recovery)"},
    {"Linux Filesystem", "Linux (ext2/3/4)"},
    {"Linux Swap", "Linux Swap"},
    {"Microsoft Basic Data", "NTFS/FAT/exFAT"},
});

// MBR partition type codes as diskutil prints them: "0x" and two upper-case digits.
constexpr auto MBR_TYPE_NAMES = std::to_array<Name>({
    {"0x00", "Leer/Unpartitioniert"},
    {"0xEF", "EFI System Partition"},
    {"0x07", "NTFS/exFAT/HPFS"},
    {"0x0B", "FAT32"},
    {"0x0C", "FAT32"},
    {"0x01", "FAT16/FAT12"},
    {"0x04", "FAT16/FAT12"},
    {"0x06", "FAT16/FAT12"},
    {"0x0E", "FAT16/FAT12"},
    {"0x83", "Linux (ext2/3/4)"},
    {"0x82", "Linux Swap"},
    {"0x8E", "Linux LVM"},
    {"0xFD", "Linux RAID"},
    {"0xAF", "Apple HFS/HFS+"},
    {"0xAB", "Apple Boot"},
    {"0xA5", "FreeBSD"},
    {"0xA6", "OpenBSD"},
    {"0xA9", "NetBSD"},
});

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An absent key and a value that is not a string both give an empty text, so callers can search
// the result without a test of their own.
std::string text_of(const MapJson& fields, const char* key) {
  auto at = fields.find(key);
  return at != fields.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Never replaces a name: once an earlier line has set one, the table is not even searched.
void fill_filesystem(Partition& p, std::span<const Name> names, std::string_view value) {
  if (p.fields.contains("filesystem")) return;
  for (const auto& name : names) {
    if (name.from == value) {
      p.fields["filesystem"] = std::string(name.filesystem);
      return;
    }
  }
}

// Repeated labels overwrite their field, while the EFI mark is only ever raised and no later line
// clears it.
void handle(Partition& p, std::string_view label, std::string_view value) {
  auto set = [&](const char* key) { p.fields[key] = std::string(value); };
  if (label == "Disk Size") {
    set("size");
    // An unreadable byte count leaves size_bytes as it was, though the size text is still kept for
    // the report.
    if (auto bytes = size_in_bytes(value)) p.size_bytes = *bytes;
  } else if (label == "Volume Name") {
    if (!contains(value, "Not applicable")) set("volume_name");
  } else if (label == "Mount Point") {
    if (!contains(value, "Not applicable")) set("mount_point");
  } else if (label == "Volume UUID") {
    set("volume_uuid");
  } else if (label == "Partition Type") {
    set("partition_type");
    if (contains(value, "EFI") || value == "0xEF") p.efi = true;
    // Has to stand before the table lookup and matches part of the value. With content
    // Apple_APFS_ISC first, the name is "APFS (System)"; a later partition type containing
    // Apple_APFS turns it into "APFS Container".
    if (contains(value, "Apple_APFS")) p.fields["filesystem"] = "APFS Container";
    fill_filesystem(p, MBR_TYPE_NAMES, value);
  } else if (label == "APFS Container") {
    set("apfs_container");
  } else if (label == "Volume Free Space") {
    set("free_space");
  } else if (label == "Volume Used Space") {
    set("used_space");
  } else if (label == "Volume Total Space") {
    set("total_space");
  } else if (label == "Name (User Visible)") {
    set("filesystem_name");
  } else if (label == "Content (IOContent)") {
    set("content_type");
    if (contains(value, "EFI")) p.efi = true;
    fill_filesystem(p, CONTENT_NAMES, value);
  } else if (label == "File System Personality") {
    set("filesystem");
  }
}

}  // namespace

std::optional<uint64_t> size_in_bytes(std::string_view value) {
  size_t open = value.find('(');
  size_t bytes = value.find(" Bytes");
  // The two positions can't be equal, so past this test the length below never wraps. For "66.1 MB
  // (66060288 Bytes)" they are 8 and 17, which leaves the 8 digits.
  if (open == std::string_view::npos || bytes == std::string_view::npos || bytes < open) return std::nullopt;
  std::string digits;
  for (char c : text::trim(value.substr(open + 1, bytes - open - 1)))
    if (c != ',') digits += c;
  return text::parse_u64(digits);
}

Partition partition_from_info(std::string_view slice_id, std::string_view info_text) {
  Partition p;
  p.fields["partition_id"] = std::string(slice_id);
  for (const auto& [label, value] : info_lines(info_text)) handle(p, label, value);
  return p;
}

bool is_linux_partition(const Partition& p) {
  // Type 0x82 has no "Linux" in its own text, but it still counts when the table has named its
  // file system "Linux Swap".
  auto linux_type = [](const std::string& v) { return v == "0x83" || contains(v, "Linux"); };
  std::string filesystem = text_of(p.fields, "filesystem");
  return linux_type(text_of(p.fields, "content_type")) || linux_type(text_of(p.fields, "partition_type")) ||
         contains(filesystem, "ext") || contains(filesystem, "Linux") || contains(filesystem, "EXTFS") ||
         contains(filesystem, "UFSD");
}

std::optional<size_t> main_partition(std::span<const Partition> partitions) {
  std::optional<size_t> main;
  uint64_t largest = 0;
  for (size_t i = 0; i < partitions.size(); ++i) {
    // Starting from 0 with a strict comparison leaves out unread sizes and keeps the first of
    // equals: an EFI slice followed by two of 500 bytes gives index 1. With no candidate the
    // result stays empty.
    if (!partitions[i].efi && partitions[i].size_bytes > largest) {
      largest = partitions[i].size_bytes;
      main = i;
    }
  }
  return main;
}

void copy_main_partition(MapJson& disk_info, const Partition& main) {
  auto name = disk_info.find("volume_name");
  if (name != disk_info.end() && name->is_string() && !name->get<std::string>().empty() &&
      !contains(name->get<std::string>(), "Not applicable"))
    return;
  for (const char* key :
       {"volume_name", "mount_point", "filesystem", "filesystem_name", "total_space", "free_space", "used_space"}) {
    // A field the partition lacks keeps its old value in disk_info, so a "Not applicable" volume
    // name stays when the partition has no name either.
    if (auto at = main.fields.find(key); at != main.fields.end()) disk_info[key] = *at;
  }
}

}  // namespace forensic
