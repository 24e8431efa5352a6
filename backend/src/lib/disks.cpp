/*
 * Lists the drives a user may choose and reads their names and sizes by running diskutil and
 * scanning its output. list_disks takes identifiers from the plain listings, then queries each
 * disk for a property list, from which the small parsers pick name, size and removability. The
 * parsers take text and run nothing themselves. get_disk_size is the strict variant for callers
 * that need an exact byte count: it gives an error where the list would show a placeholder.
 */
#include "disks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "diskutil.hpp"
#include "plist_scanner.hpp"
#include "text.hpp"

namespace disks {
namespace {

using plist_scanner::extract_plist_bool;
using plist_scanner::extract_plist_string;
using plist_scanner::extract_plist_value;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// First "/dev/disk<digits>" anywhere in the line, as "disk<digits>".
std::optional<std::string> device_id_in(std::string_view line) {
  constexpr std::string_view PREFIX = "/dev/disk";
  // An occurrence without digits does not end the search; the next one in the line is tried.
  for (size_t at = line.find(PREFIX); at != std::string_view::npos; at = line.find(PREFIX, at + 1)) {
    size_t digits = at + PREFIX.size();
    size_t end = digits;
    while (end < line.size() && is_ascii_digit(line[end])) ++end;
    // The 5 is the length of "/dev/". For "/dev/disk12 (external)" at is 0 and end is 11, so six
    // characters from position 5 give "disk12".
    if (end > digits) return std::string(line.substr(at + 5, end - at - 5));
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const DiskInfo& disk) {
  Json j;
  j["id"] = disk.id;
  j["name"] = disk.name;
  j["size"] = disk.size;
  // An unknown byte count becomes null, so the page can tell it from zero.
  j["bytes"] = disk.bytes ? Json(*disk.bytes) : Json();
  return j;
}

std::vector<std::string> listed_disk_ids(std::string_view listing) {
  std::vector<std::string> ids;
  for (auto line : text::split_lines(listing)) {
    // Only lines that begin with the device path head a disk; indented partition rows are skipped.
    // Repeated identifiers are kept, and list_disks sorts them out.
    if (!line.starts_with("/dev/disk")) continue;
    auto id = device_id_in(line);
    if (id) ids.push_back(std::move(*id));
  }
  return ids;
}

// Counts in steps of 1000: 999 gives "999 B" and 64000000000 gives "64.0 GB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} {}", bytes, "B");
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The second condition stops at the last unit, so 2000000000000000 bytes read "2000.0 TB"
  // instead of running past the array.
  while (value >= 1000.0 && unit + 1 < std::size(UNITS)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

// Counts in steps of 1024 under the same unit names, so the two texts are not interchangeable:
// 1073741824 bytes are "1.00 GB" here and "1.1 GB" in size_text.
std::string format_bytes(uint64_t bytes) {
  constexpr uint64_t KIB = 1024, MIB = KIB << 10, GIB = MIB << 10, TIB = GIB << 10;
  auto d = static_cast<double>(bytes);
  if (bytes >= TIB) return fmt::format("{:.2f} TB", d / static_cast<double>(TIB));
  if (bytes >= GIB) return fmt::format("{:.2f} GB", d / static_cast<double>(GIB));
  if (bytes >= MIB) return fmt::format("{:.2f} MB", d / static_cast<double>(MIB));
  if (bytes > 1023) return fmt::format("{:.2f} KB", d / static_cast<double>(KIB));
  return fmt::format("{} B", bytes);
}

// Cuts a partition suffix: "disk4s2" becomes "disk4". Text that does not start with "disk" and a
// digit comes back unchanged, "/dev/disk4" included, so the result is no proof of a valid
// identifier.
std::string whole_disk_of(std::string_view id) {
  if (!id.starts_with("disk")) return std::string(id);
  std::string_view rest = id.substr(4);
  size_t n = 0;
  while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
  if (n == 0) return std::string(id);
  return fmt::format("disk{}", rest.substr(0, n));
}

DiskInfo disk_info_from_plist(std::string disk_id, std::string_view plist) {
  DiskInfo disk{std::move(disk_id), "Unknown Device", "Unknown Size", std::nullopt};
  // The first key present wins, so the order is a ranking; without any of them the placeholder
  // name stays.
  for (auto key : {"MediaName", "IORegistryEntryName", "VolumeName"}) {
    if (auto name = extract_plist_string(plist, key)) {
      disk.name = std::move(*name);
      break;
    }
  }
  disk.bytes = extract_plist_value(plist, "TotalSize");
  if (!disk.bytes) disk.bytes = extract_plist_value(plist, "Size");
  if (disk.bytes) disk.size = size_text(*disk.bytes);
  return disk;
}

bool is_removable(std::string_view plist) {
  // The boolean settles the matter whenever it is present, even when false. Only without it is the
  // text value consulted, and with neither the disk counts as not removable.
  if (auto media = extract_plist_bool(plist, "RemovableMedia")) return *media;
  auto removable = extract_plist_string(plist, "Removable");
  if (!removable) return false;
  std::string lower = *removable;
  // The unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII
  // bytes can be where char is signed.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "removable" || lower == "true" || lower == "yes";
}

Result<DiskInfo> get_disk_details(const std::string& disk_id) {
  auto info = diskutil::run({"info", "-plist", disk_id});
  if (!info) return fail(fmt::format("diskutil info Fehler: {}", info.error()));
  return disk_info_from_plist(disk_id, text::utf8_lossy(info->out));
}

// A listing that cannot be run fails the whole call, but a single disk whose details cannot be
// read is just left out.
Result<std::vector<DiskInfo>> list_disks() {
  std::vector<DiskInfo> disks;
  std::set<std::string, std::less<>> taken;

  auto external = diskutil::run({"list", "external", "physical"});
  if (!external) return fail(fmt::format("diskutil Fehler: {}", external.error()));
  // The identifiers are copies, so they outlive the temporary text they were cut from.
  for (auto& id : listed_disk_ids(text::utf8_lossy(external->out))) {
    if (taken.contains(id)) continue;
    if (auto disk = get_disk_details(id)) {
      // Marked only once the details were read, so an identifier that failed here can still be
      // picked up by the internal listing.
      taken.insert(id);
      disks.push_back(std::move(*disk));
    }
  }

  // Internal disks only when their medium is removable (a built-in card reader):
  // the system disk must never be offered as a target.
  auto internal = diskutil::run({"list", "internal", "physical"});
  if (!internal) return fail(fmt::format("diskutil Fehler: {}", internal.error()));
  for (auto& id : listed_disk_ids(text::utf8_lossy(internal->out))) {
    if (taken.contains(id)) continue;
    auto info = diskutil::run({"info", "-plist", id});
    // If the query fails, removability is unproven and the disk is left out.
    if (!info || !is_removable(text::utf8_lossy(info->out))) continue;
    if (auto disk = get_disk_details(id)) {
      taken.insert(id);
      disks.push_back(std::move(*disk));
    }
  }
  return disks;
}

Result<std::string> get_disk_info(const std::string& disk_id) {
  auto info = diskutil::run({"info", disk_id});
  if (!info) return fail(fmt::format("diskutil Fehler: {}", info.error()));
  return text::utf8_lossy(info->out);
}

Result<uint64_t> get_disk_size(const std::string& disk_id) {
  auto info = diskutil::run({"info", "-plist", disk_id});
  if (!info) return fail(fmt::format("diskutil: {}", info.error()));
  return disk_size_from_info(*info);
}

// Accepts only a successful exit and a non-zero "TotalSize"; unlike the list, it does not fall
// back to "Size".
Result<uint64_t> disk_size_from_info(const process::Output& info) {
  if (!info.status.success()) return fail("Datenträgergröße konnte nicht gelesen werden");
  auto size = extract_plist_value(text::utf8_lossy(info.out), "TotalSize");
  if (!size || *size == 0) return fail("Ungültige Datenträgergröße");
  return *size;
}

Result<Json> list_disks_command(AppHandle&, const Args&) {
  auto disks = list_disks();
  if (!disks) return fail(disks.error());
  // Starts as an array so that no disks gives an empty list, not null.
  Json list = Json::array();
  for (const auto& disk : *disks) list.push_back(to_json(disk));
  return list;
}

Result<Json> get_disk_info_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string>("diskId");
  if (!a) return fail(a.error());
  auto info = get_disk_info(std::get<0>(*a));
  if (!info) return fail(info.error());
  return Json(*info);
}

}  // namespace disks
