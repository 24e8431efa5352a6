/*
 * Builds the command lines for two label tools, parses what they print and tries the sources in a
 * fixed order until one yields a volume_name. find_ext_label drives this and tests the field after
 * each tool, so one that fails, prints nothing or prints a complaint just hands over to the next
 * source.
 */
#include "forensic/ext_label.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "tools.hpp"

namespace forensic {
namespace {

// Homebrew's e2fsprogs is keg-only: its programs live below opt/, not in bin.
constexpr std::string_view E2FSPROGS = "opt/e2fsprogs/sbin/";
constexpr std::string_view VOLUME_NAME_LINE = "Filesystem volume name";

bool has_name(const Partition& p) { return p.fields.contains("volume_name"); }

}  // namespace

std::string e2label_command(std::string_view slice_id) {
  const auto e2label = tools::below_homebrew(std::string(E2FSPROGS) + "e2label");
  // The shell runs the second path when the first exits with an error, for instance because the
  // program is not installed there. The slice identifier is inserted unquoted, so it must be plain
  // letters and digits.
  return fmt::format("{0} /dev/{2} 2>/dev/null || {1} /dev/{2} 2>/dev/null", e2label[0], e2label[1], slice_id);
}

std::string tune2fs_command(std::string_view slice_id) {
  const auto tune2fs = tools::below_homebrew(std::string(E2FSPROGS) + "tune2fs");
  // A pipeline's status is that of its last command, here grep: the second path is tried whenever
  // the first printed no matching line.
  return fmt::format(
      "{0} -l /dev/{2} 2>/dev/null | /usr/bin/grep '{3}' || {1} -l /dev/{2} 2>/dev/null | /usr/bin/grep '{3}'",
      tune2fs[0], tune2fs[1], slice_id, VOLUME_NAME_LINE);
}

std::optional<std::string> label_from_e2label(std::string_view output) {
  std::string_view label = text::trim(output);
  if (label.empty()) return std::nullopt;
  for (std::string_view complaint : {"Permission denied", "Bad magic", "No such file", "Password:"})
    if (label.find(complaint) != std::string_view::npos) return std::nullopt;
  return std::string(label);
}

std::optional<std::string> label_from_tune2fs(std::string_view output) {
  for (std::string_view line : text::split_lines(output)) {
    if (line.find(VOLUME_NAME_LINE) == std::string_view::npos) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    // Without a second colon find returns npos and substr takes the whole rest of the line.
    std::string_view label = text::trim(rest.substr(0, rest.find(':')));
    if (label.empty() || label == "<none>") return std::nullopt;
    return std::string(label);
  }
  return std::nullopt;
}

std::string_view last_path_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void find_ext_label(const Analysis& analysis, Partition& p) {
  if (has_name(p) || !is_linux_partition(p)) return;
  // The partition must carry partition_id as a text; get throws on any other type.
  std::string slice = p.fields["partition_id"].get<std::string>();
  if (auto out = root_output(analysis, e2label_command(slice)))
    if (auto label = label_from_e2label(*out)) p.fields["volume_name"] = *label;
  if (has_name(p)) return;
  if (auto out = root_output(analysis, tune2fs_command(slice)))
    if (auto label = label_from_tune2fs(*out)) p.fields["volume_name"] = *label;
  if (has_name(p)) return;
  if (auto mount = p.fields.find("mount_point"); mount != p.fields.end()) {
    // "/Volumes/data" gives "data"; the root "/" gives an empty text, and the partition stays
    // unnamed.
    std::string_view last = last_path_component(mount->get_ref<const std::string&>());
    if (!last.empty()) p.fields["volume_name"] = std::string(last);
  }
}

}  // namespace forensic
