/*
 * Sorts the supervisor's output lines as they arrive: status values become progress events at
 * once, while a result or a parse error is only stored in the caller's LineSlots. Nothing here
 * stops the run or judges its outcome.
 */
#include "status_lines.hpp"

#include <algorithm>

#include "numbers.hpp"
#include "operations.hpp"
#include "supervisor_lines.hpp"

namespace diagnostics {
namespace {

constexpr uint64_t SECTOR = 512;
constexpr double MAX_PERCENT = 99;

}  // namespace

progress::DiagnoseProgressEvent status_event(const MapJson& status) {
  progress::DiagnoseProgressEvent event;
  // number() has already turned a missing or negative value into 0, so the cast stays in range:
  // 42.9 gives 42, and 100 gives 99.
  event.percent = static_cast<uint32_t>(std::min(number(status, "percent"), MAX_PERCENT));
  auto phase = status.find("phase");  // end() also for a value that is no object
  event.phase = phase != status.end() && phase->is_string() ? phase->get<std::string>() : "reading";
  auto bytes = unsigned_member(status, "readable_bytes");
  // A readable_bytes written as 4096.0 counts as absent too, since unsigned_member takes integers
  // only.
  if (!bytes) bytes = unsigned_member(status, "bytes_checked");
  event.sectors_checked = bytes.value_or(0) / SECTOR;
  event.errors_found = unsigned_member(status, "errors_found").value_or(0);
  event.read_speed_mbps = number(status, "read_mib_s");
  event.write_speed_mbps = number(status, "write_mib_s");
  event.details = status;
  return event;
}

void handle_report(AppHandle& app, LineSlots& slots, std::string_view line, std::string_view error_prefix,
                   StatusEvent to_event) {
  auto report = supervisor_lines::report(line);
  if (!report) return;
  if (!report->value) {
    slots.error = std::string(error_prefix) + report->value.error();
    return;
  }
  MapJson value(*report->value);
  if (report->result) {
    slots.result = std::move(value);
    return;
  }
  auto event = to_event(value);
  event.operation_id = operations::current_id();
  progress::emit_diagnose_event(app, event);
}

void handle_line(AppHandle& app, LineSlots& slots, std::string_view line) {
  handle_report(app, slots, line, "Ungültige Diagnosemeldung: ", status_event);
}

// The closure holds references, so both arguments must live until the last line has been handled.
process_runner::LineHandler line_handler(AppHandle& app, LineSlots& slots) {
  return [&app, &slots](std::string_view line) { handle_line(app, slots, line); };
}

}  // namespace diagnostics
