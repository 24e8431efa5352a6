/*
 * Pulls slice names and a file system name out of line-based tool output, builds the diskutil
 * repair command for a disk or volume, and spreads progress over the targets, keeping no state
 * between calls.
 */
#include "repair_disk.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "privileged.hpp"
#include "text.hpp"

namespace repair_disk {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view last_word(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && is_space(line[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !is_space(line[start - 1])) --start;
  return line.substr(start, end - start);
}

// For disk2 this accepts disk2s1, but rejects disk2 itself, disk20s1 (the rest starts with 0) and
// disk2s1s1 (the second s is no digit).
bool is_slice_of(std::string_view word, std::string_view disk) {
  if (!word.starts_with(disk)) return false;
  std::string_view rest = word.substr(disk.size());
  if (rest.size() < 2 || rest[0] != 's') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> parse_partitions(std::string_view listing, std::string_view disk) {
  std::vector<std::string> slices;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    std::string_view word = last_word(line);
    if (is_slice_of(word, disk)) slices.emplace_back(word);
  }
  return slices;
}

std::string parse_file_system(std::string_view info) {
  while (!info.empty()) {
    size_t nl = info.find('\n');
    std::string_view line = info.substr(0, nl);
    info = nl == std::string_view::npos ? std::string_view() : info.substr(nl + 1);
    if (line.find("File System Personality:") == std::string_view::npos &&
        line.find("Type (Bundle):") == std::string_view::npos)
      continue;
    // The first labelled line decides, even when its value is blank. Text after a second colon is
    // dropped.
    std::string_view value = line.substr(line.find(':') + 1);
    value = value.substr(0, value.find(':'));
    value = text::trim(value);
    return value.empty() ? std::string("Unknown") : std::string(value);
  }
  return "Unknown";
}

std::string repair_command(std::string_view disk, std::string_view target) {
  // Only an exact match with the disk's own name selects the whole-disk verb.
  std::string_view verb = target == disk ? "repairDisk" : "repairVolume";
  return fmt::format("/usr/sbin/diskutil {} {}", verb, privileged::shell_quote(fmt::format("/dev/{}", target)));
}

uint32_t target_percent(size_t index, size_t count) {
  // Needs a count above zero. Multiplying before dividing keeps the fraction: index 1 of 3 gives
  // 15 + 70 / 3 = 38, and an index below count stays under 85.
  return static_cast<uint32_t>(15 + index * 70 / count);
}

}  // namespace repair_disk
