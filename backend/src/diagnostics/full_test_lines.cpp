/*
 * Reads the supervisor's output of the full test line by line, adds it to the run's counters and
 * sends a progress event for each DIAG line. Byte counts start again with each pass, so the
 * handler derives from phase and pattern which of the four passes is running and shifts the counts
 * accordingly. TIMING lines only add seconds and send nothing.
 */
#include "full_test_lines.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "progress.hpp"
#include "supervisor_lines.hpp"
#include "text.hpp"

namespace diagnostics {
namespace {

constexpr uint64_t SECTOR = 512;
constexpr size_t FIELDS = 4;

// A finite decimal number, 0 for anything else (the script prints "%.9f").
double seconds_of(std::string_view field) {
  // from_chars does not accept a leading plus sign.
  if (field.starts_with('+')) field.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field has to be a number: "1.5x" gives 0, not 1.5.
  if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(value)) return 0;
  return value;
}

// Truncated towards zero into 0 .. 2^32 - 1 (a count beyond the size is not capped
// at 100; a zero size gives no undefined conversion).
uint32_t saturated_percent(double percent) {
  // Written as a negation so that NaN, which 0 / 0 yields for a zero size, ends here too.
  if (!(percent > 0)) return 0;
  if (percent >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(percent);
}

}  // namespace

void handle_full_line(AppHandle& app, FullTestCounters& counters, std::string_view line) {
  auto field = supervisor_lines::fields(line);
  if (field.size() != FIELDS) return;
  if (field[0] == "TIMING") {
    (field[1] == "read" ? counters.read_seconds : counters.write_seconds) += seconds_of(field[3]);
    return;
  }
  if (field[0] != "DIAG") return;

  uint64_t done = text::parse_u64(field[1]).value_or(0);
  bool writing = field[2] == "write";
  bool second_pattern = field[3] == "255";
  // write 0 → 0, read 0 → 1, write 255 → 2, read 255 → 3
  int pass = (second_pattern ? 2 : 0) + (writing ? 0 : 1);
  // The second pattern continues where the first ended: with a total of 1000, 400 bytes done in it
  // count as 1400.
  uint64_t offset = second_pattern ? counters.total : 0;
  uint64_t cumulative = done > UINT64_MAX - offset ? UINT64_MAX : done + offset;  // a malformed count saturates
  if (writing) {
    counters.bytes_written = cumulative;
  } else {
    counters.bytes_read = cumulative;
    // Changed by read passes only, so during a write pass the events repeat the count of the last
    // read pass.
    counters.sectors = done / SECTOR;
  }
  double fraction = static_cast<double>(done) / static_cast<double>(counters.total);
  // Each pass is a quarter of the bar: halfway through pass 2 gives (2 + 0.5) / 4 * 100 = 62.5,
  // sent as 62.
  progress::emit_diagnose_progress(app, saturated_percent((pass + fraction) / 4 * 100),
                                   fmt::format("{}: {}/{} Bytes", field[2], done, counters.total),
                                   writing ? "writing" : "reading", counters.sectors, 0, 0, 0);
}

process_runner::LineHandler full_line_handler(AppHandle& app, FullTestCounters& counters) {
  return [&app, &counters](std::string_view line) { handle_full_line(app, counters, line); };
}

}  // namespace diagnostics
