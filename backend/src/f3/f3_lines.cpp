/*
 * Turns the controller's status lines into progress events and keeps its result or parse error in
 * the caller's slots, with the line parsing left to diagnostics::handle_report.
 */
#include "f3_lines.hpp"

#include <algorithm>

#include "diagnostics/numbers.hpp"

namespace f3 {
namespace {

constexpr uint64_t MAX_PERCENT = 99;

}  // namespace

double number(const MapJson& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return 0;
  return it->get<double>();
}

progress::DiagnoseProgressEvent status_event(const MapJson& status) {
  progress::DiagnoseProgressEvent event;
  // The minimum is taken in 64 bits before the cast, so 4294967296 becomes 99; casting first would
  // wrap it to 0.
  event.percent = static_cast<uint32_t>(std::min(diagnostics::unsigned_member(status, "percent").value_or(0),
                                                 MAX_PERCENT));
  auto phase = status.is_object() ? status.find("phase") : status.end();
  event.phase = phase != status.end() && phase->is_string() ? phase->get<std::string>() : "read";
  event.read_speed_mbps = number(status, "read_mib_s");
  event.write_speed_mbps = number(status, "write_mib_s");
  event.details = status;
  return event;
}

void handle_line(AppHandle& app, F3Slots& slots, std::string_view line) {
  diagnostics::handle_report(app, slots, line, "", status_event);
}

process_runner::LineHandler line_handler(AppHandle& app, F3Slots& slots) {
  // Both captures are references, so app and slots must outlive the returned handler.
  return [&app, &slots](std::string_view line) { f3::handle_line(app, slots, line); };
}

}  // namespace f3
