/*
 * Parses text made of "label: value" lines and translates known labels into report keys.
 * info_lines splits the text and drops lines that carry no value; disk_info_from looks each pair
 * up in LABELS, whose kind decides between a copied text and a boolean. Unknown labels are passed
 * over.
 */
#include "forensic/info_text.hpp"

#include <array>
#include <string>

#include "text.hpp"

namespace forensic {
namespace {

// `yes` and `removable` store true for exactly "Yes" or "Removable" and false for any other value.
// A label with no value gets no key at all, so false and absent mean different things.
enum class Kind { text, yes, removable };

struct Label {
  std::string_view label;
  std::string_view key;
  Kind kind;
};

// Labels are compared whole and case-sensitively, and each stands here once, so the order does not
// affect the result. Two rows sharing a key would overwrite each other.
constexpr auto LABELS = std::to_array<Label>({
    {"Whole", "is_whole_disk", Kind::yes},
    {"Mounted", "is_mounted", Kind::yes},
    {"Virtual", "is_virtual", Kind::yes},
    {"Protocol", "protocol", Kind::text},
    {"Bootable", "bootable", Kind::yes},
    {"Disk Size", "disk_size", Kind::text},
    {"Boot Disk", "is_boot_disk", Kind::yes},
    {"Media Type", "media_type", Kind::text},
    {"Device Node", "device_node", Kind::text},
    {"Volume Name", "volume_name", Kind::text},
    {"Mount Point", "mount_point", Kind::text},
    {"Solid State", "is_ssd", Kind::yes},
    {"Volume UUID", "volume_uuid", Kind::text},
    {"SMART Status", "smart_status", Kind::text},
    {"Part of Whole", "parent_disk", Kind::text},
    {"Type (Bundle)", "filesystem_bundle", Kind::text},
    {"Partition Type", "partition_type", Kind::text},
    {"Read-Only Media", "read_only", Kind::yes},
    {"Device Location", "location", Kind::text},
    {"Removable Media", "removable", Kind::removable},
    {"Read-Only Volume", "volume_read_only", Kind::yes},
    {"Device Identifier", "device_id", Kind::text},
    {"Device Block Size", "block_size", Kind::text},
    {"Volume Free Space", "free_space", Kind::text},
    {"Volume Used Space", "used_space", Kind::text},
    {"Volume Total Space", "total_space", Kind::text},
    {"Device / Media Name", "media_name", Kind::text},
    {"Content (IOContent)", "content_type", Kind::text},
    {"Name (User Visible)", "filesystem_name", Kind::text},
    {"OS Can Be Installed", "os_installable", Kind::yes},
    {"Allocation Block Size", "allocation_block_size", Kind::text},
    {"Disk / Partition UUID", "uuid", Kind::text},
    {"File System Personality", "filesystem", Kind::text},
});

}  // namespace

std::vector<InfoLine> info_lines(std::string_view text) {
  std::vector<InfoLine> lines;
  for (std::string_view line : text::split_lines(text)) {
    // Only the first colon separates: "Mount Point: /Volumes/a:b" keeps "/Volumes/a:b" as its
    // value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = text::trim(line.substr(colon + 1));
    // Keeps empty texts out of the result, and keeps a bare heading such as "Volume Name:" from
    // overwriting an earlier value.
    if (value.empty()) continue;
    lines.push_back({text::trim(line.substr(0, colon)), value});
  }
  return lines;
}

MapJson disk_info_from(std::string_view text) {
  MapJson info = MapJson::object();
  for (const auto& [label, value] : info_lines(text)) {
    for (const auto& known : LABELS) {
      if (known.label != label) continue;
      std::string key(known.key);
      switch (known.kind) {
        // Assignment means the last line wins when a label appears twice.
        case Kind::text: info[key] = std::string(value); break;
        // Stores the outcome of the comparison: "Solid State: No" sets is_ssd to false.
        case Kind::yes: info[key] = value == "Yes"; break;
        case Kind::removable: info[key] = value == "Removable"; break;
      }
      // Leaves the search through LABELS; the breaks above end only the switch.
      break;
    }
  }
  return info;
}

}  // namespace forensic
