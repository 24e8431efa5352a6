/*
 * Turns the output of three system tools into report sections. Each collect function builds a
 * command line, hands the output to its `_from` parser and stores the result only when there is
 * one. The parsers work on their arguments alone and run nothing. The collect functions return the
 * same default Status on each path, so a tool that gives nothing shows only as an absent key.
 */
#include "forensic/hardware_sections.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "forensic/fragments.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {
namespace {

// Property names in quotes, so "Size" is not found inside "Preferred Block Size".
// The first that a line holds decides what it gives.
struct Property {
  std::string_view quoted;
  const char* key;
  bool flag;  // true: "Yes" anywhere in the line; false: the text after "="
};
constexpr Property PROPERTIES[] = {
    {R"("Size")", "exact_size_bytes", false},
    {R"("Preferred Block Size")", "preferred_block_size", false},
    {R"("Physical Block Size")", "physical_block_size", false},
    {R"("Removable")", "hardware_removable", true},
    {R"("Ejectable")", "ejectable", true},
    {R"("Whole")", "is_whole_disk", true},
};

constexpr std::pair<std::string_view, const char*> CONTROLLER_LINES[] = {
    {"Host Controller", "host_controller"},
    {"PCI Device ID", "pci_device_id"},
    {"PCI Vendor ID", "pci_vendor_id"},
    {"PCI Revision ID", "pci_revision_id"},
};

bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// Between the first "=" and the next one (or the end); none without "=".
std::optional<std::string_view> property_value(std::string_view line) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(equals + 1);
  // A line `"Size" = 512 = x` gives " 512 "; the blanks go later, in first_wins_text.
  return rest.substr(0, rest.find('='));
}

// `entry` must be an object, which the caller has settled by finding its "bsd_name". With
// `texts_only` false the value is copied in whatever JSON type it has, so a number stays a number;
// with true, a member of another type is treated as absent.
void copy_member(MapJson& info, const char* key, const MapJson& entry, const char* member, bool texts_only) {
  auto at = entry.find(member);
  if (at != entry.end() && (!texts_only || at->is_string())) info[key] = *at;
}

// No output becomes an empty text, from which the parsers make an empty map, so callers need no
// separate failure branch.
std::string text_output(std::string_view command_line) {
  return user_output(command_line).value_or(std::string());
}

}  // namespace

MapJson hardware_info_from(std::string_view ioreg_output) {
  MapJson info = MapJson::object();
  for (const std::string& line : trimmed_lines(ioreg_output)) {
    for (const Property& property : PROPERTIES) {
      if (!contains(line, property.quoted)) continue;
      if (property.flag) {
        first_wins_yes_flag(info, property.key, line);
      } else if (auto value = property_value(line)) {
        // A line without "=" stores nothing, so a later line of the same property can still supply
        // the value.
        first_wins_text(info, property.key, *value);
      }
      break;
    }
  }
  return info;
}

MapJson controller_info_from(std::string_view profile_output) {
  MapJson info = MapJson::object();
  for (const std::string& line : trimmed_lines(profile_output)) {
    // The lines arrive trimmed, which lets an indented "USB 3.1 Bus:" pass starts_with. The whole
    // line is stored, colon included, and a later bus line replaces it.
    if (line.starts_with("USB") && contains(line, "Bus")) {
      info["usb_bus"] = line;
      continue;
    }
    for (const auto& [label, key] : CONTROLLER_LINES) {
      if (!contains(line, label)) continue;
      // Splits at the first colon: "PCI Device ID: 0x1234" gives "0x1234". Plain assignment lets a
      // later line overwrite an earlier one, the reverse of hardware_info_from.
      if (size_t colon = line.find(':'); colon != std::string::npos)
        info[key] = std::string(text::trim(std::string_view(line).substr(colon + 1)));
      break;
    }
  }
  return info;
}

std::optional<MapJson> storage_info_from(const MapJson& profile, std::string_view disk_id) {
  if (!profile.is_object()) return std::nullopt;
  auto entries = profile.find("SPStorageDataType");
  if (entries == profile.end() || !entries->is_array()) return std::nullopt;
  for (const MapJson& entry : *entries) {
    const std::string* bsd_name = text_member(entry, "bsd_name");
    // Tested both ways round: the disk "disk4" accepts an entry "disk4s1", and the disk "disk4s1"
    // accepts an entry "disk4". Two sibling slices, "disk4s1" and "disk4s2", do not match each
    // other.
    if (!bsd_name || !(is_disk_or_slice(*bsd_name, disk_id) || is_disk_or_slice(disk_id, *bsd_name))) continue;
    MapJson info = MapJson::object();
    copy_member(info, "storage_name", entry, "_name", true);
    copy_member(info, "size_in_bytes", entry, "size_in_bytes", false);
    copy_member(info, "free_space_in_bytes", entry, "free_space_in_bytes", false);
    copy_member(info, "writable", entry, "writable", true);
    copy_member(info, "ignore_ownership", entry, "ignore_ownership", true);
    // The first matching entry decides. If it has none of the members, later entries are not
    // tried.
    if (info.empty()) return std::nullopt;
    return info;
  }
  return std::nullopt;
}

Status collect_hardware_info(Analysis& analysis) {
  // "/dev/disk4" becomes "disk4", the form searched for after "BSD Name". The view points into
  // analysis.disk_id.
  std::string_view name = analysis.disk_id;
  while (name.starts_with("/dev/")) name.remove_prefix(5);
  // The closing quote belongs to the pattern, so the lines of disk12 are no hit for disk1. The
  // pattern contains blanks and double quotes and therefore has to be quoted as one shell word.
  std::string pattern = privileged::shell_quote(fmt::format(R"("BSD Name" = "{}")", name));
  MapJson info = hardware_info_from(
      text_output(fmt::format("ioreg -r -c IOMedia -l 2>/dev/null | grep -A50 {} | head -60", pattern)));
  if (!info.empty()) analysis.report["hardware_info"] = std::move(info);
  return {};
}

Status collect_controller_info(Analysis& analysis) {
  // -w: the lines above disk12's "BSD Name" are no answer for disk1.
  MapJson info = controller_info_from(
      text_output(fmt::format("system_profiler SPUSBDataType 2>/dev/null | grep -w -B30 {} | head -35",
                              privileged::shell_quote(analysis.disk_id))));
  if (!info.empty()) analysis.report["controller_info"] = std::move(info);
  return {};
}

Status collect_storage_info(Analysis& analysis) {
  auto profile = user_json("system_profiler SPStorageDataType -json 2>/dev/null");
  if (!profile) return {};
  if (auto info = storage_info_from(*profile, analysis.disk_id)) analysis.report["storage_info"] = std::move(*info);
  return {};
}

}  // namespace forensic
