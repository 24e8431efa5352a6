/*
 * Repairs a drive slice by slice and reports one result line per target. The text output of
 * diskutil supplies the slices and their file system names; each target then goes through a cancel
 * check, an unmount of the drive, a root repair command and a remount. The first failed repair
 * ends the loop, and the lines gathered so far become part of the error text.
 */
#include "repair_disk.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "diskutil.hpp"
#include "operations.hpp"
#include "privileged.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "target_safety.hpp"
#include "text.hpp"

namespace repair_disk {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += "\n";
    joined += line;
  }
  return joined;
}

// Trailing blanks are skipped first. A blank line yields an empty view, which is_slice_of rejects
// for any non-empty disk name.
std::string_view last_word(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && is_space(line[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !is_space(line[start - 1])) --start;
  return line.substr(start, end - start);
}

// At least one digit must follow the "s" and nothing else may come after: for disk4, "disk4s2"
// passes, while "disk4s" and "disk4s1s1" do not.
bool is_slice_of(std::string_view word, std::string_view disk) {
  if (!word.starts_with(disk)) return false;
  std::string_view rest = word.substr(disk.size());
  if (rest.size() < 2 || rest[0] != 's') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> parse_partitions(std::string_view listing, std::string_view disk) {
  std::vector<std::string> slices;
  for (std::string_view line : text::split_lines(listing)) {
    std::string_view word = last_word(line);
    if (is_slice_of(word, disk)) slices.emplace_back(word);
  }
  return slices;
}

// The first line holding either label decides, even if its value turns out empty. The value is the
// text between the first colon and the next one, trimmed, so "Type (Bundle):   msdos" gives
// "msdos".
std::string parse_file_system(std::string_view info) {
  for (std::string_view line : text::split_lines(info)) {
    if (line.find("File System Personality:") == std::string_view::npos &&
        line.find("Type (Bundle):") == std::string_view::npos)
      continue;
    std::string_view value = line.substr(line.find(':') + 1);
    value = value.substr(0, value.find(':'));
    value = text::trim(value);
    return value.empty() ? std::string("Unknown") : std::string(value);
  }
  return "Unknown";
}

std::string repair_command(std::string_view disk, std::string_view target) {
  std::string_view verb = target == disk ? "repairDisk" : "repairVolume";
  return fmt::format("{} {} {}", diskutil::PATH, verb, privileged::shell_quote(fmt::format("/dev/{}", target)));
}

// Multiplying before dividing keeps the steps even in integer arithmetic: three targets start at
// 15, 38 and 61 percent. `count` must not be zero; the caller ensures that by falling back to the
// whole disk when no slice was found.
uint32_t target_percent(size_t index, size_t count) {
  return static_cast<uint32_t>(15 + index * 70 / count);
}

Result<std::string> repair_disk_blocking(AppHandle& app, const std::string& disk, const std::string& password) {
  if (auto target = target_safety::ensure_writable_target(disk); !target) return fail(target.error());
  progress::emit_progress(app, 5, "Starting disk repair...", "tools");

  std::vector<std::string> targets = parse_partitions(diskutil::output_of({"list", "/dev/" + disk}), disk);
  progress::emit_progress(app, 10, fmt::format("Found {} partition(s)", targets.size()), "tools");
  if (targets.empty()) targets.push_back(disk);

  std::vector<std::string> lines;
  bool failed = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    const std::string device = "/dev/" + target;
    std::string fs = parse_file_system(diskutil::output_of({"info", device}));
    progress::emit_progress(app, target_percent(i, targets.size()), fmt::format("Repairing {} ({})...", target, fs),
                            "tools");
    if (CANCEL_TOOLS.load(std::memory_order_acquire)) return fail("Reparatur abgebrochen");
    // Repeated for each target because a successful repair mounts its slice again at the end of
    // the loop body.
    if (auto unmounted = target_safety::ensure_disk_unmounted(disk); !unmounted) return fail(unmounted.error());

    MapJson job{{"mode", "command"}, {"script", repair_command(disk, target)}};
    auto run = process_runner::run(job, password, CANCEL_TOOLS, [](std::string_view) {});
    if (!run) {
      lines.push_back(fmt::format("✗ {}: {}", target, run.error()));
      failed = true;
      // Later slices are left untouched, and the failed one is not remounted here.
      break;
    }
    lines.push_back(fmt::format("✓ {}: OK", target));
    (void)diskutil::output_of({"mount", device});
  }

  progress::emit_progress(app, 100, "Repair complete!", "tools");
  if (failed) return fail(fmt::format("Repair failed:\n{}", join_lines(lines)));
  return fmt::format("Repair completed:\n{}", join_lines(lines));
}

Result<Json> repair_disk_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string>("diskId", "password");
  if (!a) return fail(a.error());
  auto& [disk, password] = *a;

  auto result = operations::run_long_running<std::string>(
      app, disk, CANCEL_TOOLS, operations::Start::announce_then_clear,
      [&](operations::Guard) { return repair_disk_blocking(app, disk, password); });
  if (!result) return fail(result.error());
  return Json(*result);
}

}  // namespace repair_disk
