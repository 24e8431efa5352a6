/*
 * Names the file systems on a disk by three routes: the ISO descriptor of the whole disk, the
 * personality diskutil reports for each partition, and a root probe for devices not yet named. The
 * device list starts with the disk itself, and both loops depend on that position. Findings keeps
 * the results in order, and the "(device)" suffix in them tells the probe loop which devices are
 * settled. The information texts fetched for the personalities are reused to recognise EFI
 * partitions.
 */
#include "forensic/filesystem_signatures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "disks.hpp"
#include "diskutil.hpp"
#include "embedded_scripts.hpp"
#include "forensic/root_probe.hpp"
#include "forensic/special_structures.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {
namespace {

// The primary volume descriptor (sector 16 of 2,048 bytes): "CD001" at 1, the volume
// identifier (32 bytes) at 40, the volume space size (blocks, u32 LE) at 80.
constexpr uint64_t ISO_DESCRIPTOR = 32768;
constexpr uint64_t ISO_BLOCK = 2048;

// Marks are compared with case, which is why both "ExFAT" and "exFAT" are listed. The rules are
// tried in order and the first matching mark decides.
struct PersonalityRule {
  bool prefix;  // begins with (else contains)
  std::vector<std::string_view> marks;
  std::string_view name;
};

const std::vector<PersonalityRule>& personality_rules() {
  static const std::vector<PersonalityRule> rules = {
      {true, {"UFSD_EXTFS"}, "ext"},
      {true, {"UFSD_NTFS"}, "NTFS"},
      {false, {"APFS"}, "APFS"},
      {false, {"HFS", "Mac OS Extended"}, "HFS+"},
      {false, {"FAT32", "MS-DOS FAT32"}, "FAT32"},
      {false, {"FAT16"}, "FAT16"},
      {false, {"ExFAT", "exFAT"}, "exFAT"},
  };
  return rules;
}

const std::map<std::string_view, std::string_view>& probe_key_names() {
  static const std::map<std::string_view, std::string_view> names = {
      {"FS_NTFS", "NTFS"},   {"FS_FAT32", "FAT32"}, {"FS_FAT16", "FAT16"},     {"FS_FAT12", "FAT12"},
      {"FS_EXFAT", "exFAT"}, {"FS_EXT4", "ext4"},   {"FS_EXT3", "ext3"},       {"FS_EXT2", "ext2"},
      {"FS_HFSPLUS", "HFS+"}, {"FS_APFS", "APFS"},  {"FS_BTRFS", "Btrfs"},     {"FS_XFS", "XFS"},
  };
  return names;
}

// The text between a line's first ':' and the next one (or its end), trimmed.
std::string_view second_field(std::string_view line) {
  // Without a colon, npos + 1 wraps to 0 and the line is taken from its start.
  std::string_view rest = line.substr(line.find(':') + 1);
  return text::trim(rest.substr(0, rest.find(':')));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// An ordered list without duplicates; the linear search suits the few entries a disk yields.
class Findings {
 public:
  void add(std::string finding) {
    if (std::find(list_.begin(), list_.end(), finding) == list_.end()) list_.push_back(std::move(finding));
  }
  bool names(std::string_view device) const {
    // Both parentheses belong to the mark, so "disk4s1" is not found in "ext4 (disk4s10)".
    std::string mark = fmt::format("({})", device);
    return std::any_of(list_.begin(), list_.end(), [&](const std::string& f) { return contains(f, mark); });
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

std::optional<std::string> iso_check(const Analysis& analysis) {
  auto identifier = root_output(analysis, iso_identifier_command(analysis.disk_id));
  // The identifier gates the other two reads. After it, a failed label or size read merely
  // shortens the finding.
  if (!identifier || !identifier->starts_with("CD001")) return std::nullopt;
  std::string label;
  if (auto out = root_output(analysis, iso_label_command(analysis.disk_id))) label = text::trim(*out);
  std::optional<uint64_t> size;
  if (auto command = iso_size_command(analysis.disk_id))
    if (auto out = root_output(analysis, *command)) size = iso_size_from(*out);
  return iso_finding(label, size);
}

}  // namespace

std::string iso_identifier_command(std::string_view disk_id) {
  // With bs=1, skip counts bytes: 32768 + 1 = 32769 is where the identifier starts. Piping through
  // cat makes the pipeline's status cat's instead of dd's.
  return fmt::format("/bin/dd if={} bs=1 skip={} count=5 2>/dev/null | /bin/cat",
                     privileged::shell_quote(fmt::format("/dev/{}", disk_id)), ISO_DESCRIPTOR + 1);
}

std::string iso_label_command(std::string_view disk_id) {
  // tr drops NUL bytes; xargs without a command echoes its words, which strips the padding blanks
  // and reduces inner runs of blanks to one.
  return fmt::format("/bin/dd if={} bs=1 skip={} count=32 2>/dev/null | /usr/bin/tr -d '\\0' | /usr/bin/xargs",
                     privileged::shell_quote(fmt::format("/dev/{}", disk_id)), ISO_DESCRIPTOR + 40);
}

std::optional<std::string> iso_size_command(std::string_view disk_id) {
  // Seeks to 32768 + 80 = 32848 and reads the block count there; a count of 1000 prints 2048000
  // bytes. The JSON literal of the device path also serves as a Python string literal.
  std::string program = fmt::format(
      "import os; f=os.open({}, os.O_RDONLY); os.lseek(f, {}, 0); d=os.read(f, 4); os.close(f); "
      "print(int.from_bytes(d, \"little\") * {})",
      json_literal(fmt::format("/dev/{}", disk_id)), ISO_DESCRIPTOR + 80, ISO_BLOCK);
  auto line = root_python_line(program);
  if (!line) return std::nullopt;
  return *line + " 2>/dev/null";
}

std::optional<uint64_t> iso_size_from(std::string_view output) {
  auto size = text::parse_u64(text::trim(output));
  // Zero counts as no size, so the finding leaves the capacity out.
  if (!size || *size == 0) return std::nullopt;
  return size;
}

std::string iso_finding(std::string_view label, std::optional<uint64_t> size) {
  std::string size_text = size ? disks::format_bytes(*size) : "";
  if (!label.empty() && size) return fmt::format("ISO 9660 '{}' ({})", label, size_text);
  if (!label.empty()) return fmt::format("ISO 9660 '{}'", label);
  if (size) return fmt::format("ISO 9660 ({})", size_text);
  return "ISO 9660";
}

std::vector<std::string> signature_devices(const std::string& disk_id, std::string_view listing) {
  // The disk goes in front and is not repeated when the listing names it. Other repeats may stay:
  // the information cache and Findings absorb them.
  std::vector<std::string> devices{disk_id};
  for (std::string& word : last_words(listing))
    if (word.size() >= 4 && word.starts_with("disk") && word != disk_id) devices.push_back(std::move(word));
  return devices;
}

std::optional<std::string> personality_name(std::string_view info_text) {
  std::optional<std::string_view> value;
  // There is no break, so the last matching line supplies the value.
  for (std::string_view line : text::split_lines(info_text))
    if (contains(line, "File System Personality:")) value = second_field(line);
  if (!value || value->empty()) return std::nullopt;
  for (const PersonalityRule& rule : personality_rules())
    for (std::string_view mark : rule.marks)
      if (rule.prefix ? value->starts_with(mark) : contains(*value, mark)) return std::string(rule.name);
  return std::nullopt;
}

std::vector<std::string> probe_names(std::string_view probe_output) {
  std::vector<std::string> names;
  for (std::string_view line : text::split_lines(probe_output)) {
    size_t colon = line.find(':');
    // The comparison is exact: "FS_EXT4:True" yields "ext4", while "FS_EXT4:False" yields nothing.
    // Keys missing from the table are ignored as well.
    if (colon == std::string_view::npos || line.substr(colon + 1) != "True") continue;
    auto name = probe_key_names().find(line.substr(0, colon));
    if (name != probe_key_names().end()) names.emplace_back(name->second);
  }
  return names;
}

bool is_efi_type(std::string_view info_text) {
  std::string type_lines;
  // Restricting the search to these lines keeps an "efi" in a volume name from marking the
  // partition.
  for (std::string_view line : text::split_lines(info_text))
    if (contains(line, "Partition Type")) type_lines.append(line).push_back('\n');
  // Tested before lower-casing, which would turn the mark into "0xef" and defeat this comparison.
  if (contains(type_lines, "0xEF")) return true;
  std::transform(type_lines.begin(), type_lines.end(), type_lines.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return contains(type_lines, "efi");
}

std::optional<std::string> signature_probe_command(std::string_view device) {
  // The "r" prefix selects the macOS raw character device, such as /dev/rdisk4s1.
  std::string raw = fmt::format("/dev/r{}", device);
  return root_python_line(
      fill_placeholders(embedded_scripts::fs_signature_probe_py, {{"{DEVICE}", json_literal(raw)}}));
}

std::optional<MapJson> detect_filesystem_signatures(const Analysis& analysis) {
  Findings findings;
  if (auto iso = iso_check(analysis)) findings.add(std::move(*iso));

  // As the user: the listing and the partitions' information need no rights.
  std::vector<std::string> devices = signature_devices(analysis.disk_id, diskutil::output_of({"list", analysis.disk_id}));
  // The disk must still be at index 0 afterwards: the next loop skips that entry and the probe
  // loop treats it as the whole disk.
  keep_own_devices(analysis.disk_id, devices);
  std::map<std::string, std::string> infos;  // the information text of each partition
  for (size_t i = 1; i < devices.size(); ++i) {
    const std::string& device = devices[i];
    if (!infos.contains(device)) infos[device] = diskutil::output_of({"info", device});
    if (auto name = personality_name(infos[device])) findings.add(fmt::format("{} ({})", *name, device));
  }

  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string& device = devices[i];
    // A device named by its personality is not probed, which saves a root command and avoids a
    // second name for it.
    if (findings.names(device)) continue;
    auto command = signature_probe_command(device);
    if (!command) break;  // no root interpreter: no device can be probed
    auto output = root_output(analysis, *command);
    if (!output) continue;
    bool whole = i == 0;
    for (const std::string& name : probe_names(*output)) {
      // The whole disk's names carry no device suffix. A FAT32 partition of EFI type becomes "EFI
      // (FAT32) (disk4s1)", any other FAT32 partition "FAT32 (disk4s1)".
      if (whole) {
        findings.add(name);
        continue;
      }
      std::string shown = is_efi_type(infos[device]) ? fmt::format("EFI ({})", name) : name;
      findings.add(fmt::format("{} ({})", shown, device));
    }
  }

  // Returning nothing keeps the key out of the report, so an empty list is not stored.
  if (findings.list().empty()) return std::nullopt;
  MapJson result = MapJson::object();
  result["detected_filesystems"] = findings.list();
  return result;
}

Status collect_filesystem_signatures(Analysis& analysis) {
  if (auto signatures = detect_filesystem_signatures(analysis))
    analysis.report["filesystem_signatures"] = std::move(*signatures);
  return {};
}

}  // namespace forensic
