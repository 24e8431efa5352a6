/*
 * Builds a lookup from partition identifier to probed ext version out of the report, then uses it
 * to rewrite driver names in three places of that report. The lookup must be built once
 * linux_filesystem_details is in the report, because an earlier call yields an empty map and the
 * rewrites fall back to the plain names. Missing or wrongly typed keys are passed over, so a
 * partial report is corrected as far as it goes.
 */
#include "forensic/ext_correction.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace forensic {
namespace {

std::optional<std::string> text_at(const MapJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto at = object.find(key);
  if (at == object.end() || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::string> name_for(const ExtNameMap& names, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto at = names.find(*id);
  if (at == names.end()) return std::nullopt;
  return at->second;
}

// "ext4" -> " 4": every leading "ext" removed.
std::string_view version_of(std::string_view name) {
  while (name.starts_with("ext")) name.remove_prefix(3);
  return name;
}

// "NAME (DEVICE)" of a finding that begins with "ext", rewritten to the probed name.
std::optional<std::string> corrected_finding(const std::string& finding, const ExtNameMap& names) {
  if (!finding.starts_with("ext")) return std::nullopt;
  size_t p = finding.find(" (");
  if (p == std::string::npos || p < 3) return std::nullopt;
  // For "ext3 (disk4s1)" p is 4, so the text from p + 2 is "disk4s1)" and the loop below leaves
  // "disk4s1", the key for the map.
  std::string_view inner = std::string_view(finding).substr(p + 2);
  while (inner.ends_with(')')) inner.remove_suffix(1);
  auto name = names.find(std::string(inner));
  if (name == names.end() || name->second == std::string_view(finding).substr(0, p)) return std::nullopt;
  return fmt::format("{} ({})", name->second, inner);
}

}  // namespace

ExtNameMap ext_name_map(const MapJson& report) {
  ExtNameMap names;
  auto details = report.find("linux_filesystem_details");
  if (details == report.end() || !details->is_object()) return names;
  auto list = details->find("filesystems");
  if (list == details->end() || !list->is_array()) return names;
  for (const MapJson& entry : *list) {
    auto partition = text_at(entry, "partition");
    auto filesystem = text_at(entry, "filesystem");
    if (partition && filesystem && filesystem->size() >= 3 && filesystem->starts_with("ext"))
      names[*partition] = *filesystem;
  }
  return names;
}

// The corrected "ext4" matches none of these tests. The corrected "extFS 4" does match, but the
// same name turns it into the same text, so a repeated correction changes nothing.
bool is_ext_driver_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.starts_with("ufsd_extfs") || lower.starts_with("extfs") ||
         lower.find("ext2/3/4") != std::string::npos;
}

// The two keys are judged separately: with the name "ext4", a filesystem of "NTFS" stays as it is
// while a filesystem_name of "UFSD_EXTFS4" still becomes "extFS 4".
void apply_ext_correction(MapJson& object, const std::optional<std::string>& name) {
  if (!object.is_object()) return;
  auto filesystem = text_at(object, "filesystem");
  auto filesystem_name = text_at(object, "filesystem_name");
  if (filesystem && is_ext_driver_name(*filesystem)) object["filesystem"] = name.value_or("ext");
  if (filesystem_name && is_ext_driver_name(*filesystem_name))
    object["filesystem_name"] = name ? fmt::format("extFS {}", version_of(*name)) : std::string("extFS");
}

void correct_ext_names(MapJson& report, const ExtNameMap& names) {
  if (auto partitions = report.find("partitions"); partitions != report.end() && partitions->is_array())
    for (MapJson& partition : *partitions)
      if (partition.is_object()) apply_ext_correction(partition, name_for(names, text_at(partition, "partition_id")));

  if (auto disk = report.find("disk_info"); disk != report.end() && disk->is_object()) {
    auto name = name_for(names, text_at(*disk, "device_id"));
    // The probe's keys are partitions, so a whole disk's identifier may match none. A single
    // probed partition then speaks for the disk; with two or more the version would be ambiguous,
    // and the plain name is used.
    if (!name && names.size() == 1) name = names.begin()->second;
    apply_ext_correction(*disk, name);
  }

  auto signatures = report.find("filesystem_signatures");
  if (signatures == report.end() || !signatures->is_object()) return;
  auto findings = signatures->find("detected_filesystems");
  if (findings == signatures->end() || !findings->is_array()) return;
  for (MapJson& finding : *findings)
    if (finding.is_string())
      if (auto corrected = corrected_finding(finding.get<std::string>(), names)) finding = *corrected;
}

}  // namespace forensic
