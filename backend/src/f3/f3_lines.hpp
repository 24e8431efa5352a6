#pragma once
// The line handler of the F3 test. The controller prints
//
//   DSTAT:{status object}     at most every 0.5 s while a tool runs, and one
//                             {"kind": "f3", "phase": "cleanup", "percent": 99} at the end
//                             → one "diagnose_progress" event each, the object as details
//   DRESULT:{result object}   once after a clean run → kept (the last one counts)
//   DONE                      noted by the runner; ignored here like every other line
//
// A DSTAT or DRESULT line whose JSON does not parse is recorded (the JSON reader's
// description alone) and the run goes on; the body looks at both slots afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "diagnostics/status_lines.hpp"
#include "json.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"

namespace f3 {

// The last DRESULT value and the JSON reader's description of the last malformed line
// (no prefix of ours). Written by the handler during the run, read by the body after
// it; both on the operation's one thread, so no lock.
using F3Slots = diagnostics::LineSlots;

// The member as a number: an integer converted, a float unchanged, anything else 0.
double number(const MapJson& value, std::string_view key);

// The event of one status value (operation_id left 0): percent only from a
// non-negative integer, at most 99; phase "read" unless the object names one;
// no sector or error counts (the page reads the object itself).
progress::DiagnoseProgressEvent status_event(const MapJson& status);

void handle_line(AppHandle& app, F3Slots& slots, std::string_view line);

process_runner::LineHandler line_handler(AppHandle& app, F3Slots& slots);

}  // namespace f3
