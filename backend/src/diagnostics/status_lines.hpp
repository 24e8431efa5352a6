#pragma once
// The line handler of the surface, sampled and speed tests. The supervisor prints
//
//   DSTAT:{status object}     while the test runs → one "diagnose_progress" event each,
//                             the object riding along as the event's details
//   DRESULT:{result object}   once at the end     → kept (the last one counts)
//
// Any other line ("DONE", "dstat:…", "DSTATX:…", a line without a colon) is ignored.
// A DSTAT or DRESULT line whose JSON does not parse is recorded and the run goes on;
// the run's body looks at both slots after process_runner::run has returned.
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "json.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"

namespace diagnostics {

// Written only by the handler during the run, read by the body after it; both on
// the operation's one thread, so no lock.
struct LineSlots {
  std::optional<MapJson> result;     // the last DRESULT value
  std::optional<std::string> error;  // the text of the last malformed line
};

// The event of one status value (operation_id left 0): percent capped at 99 and
// truncated, phase "reading" unless the object names one, sectors from
// readable_bytes, else bytes_checked, divided by 512.
progress::DiagnoseProgressEvent status_event(const MapJson& status);

void handle_line(AppHandle& app, LineSlots& slots, std::string_view line);

// The frame both diagnostic handlers share (this one and the F3 test's): a malformed
// line's text is `error_prefix` + the JSON reader's message; a status value becomes
// `to_event`'s event, stamped with the operation id and emitted.
using StatusEvent = progress::DiagnoseProgressEvent (*)(const MapJson& status);
void handle_report(AppHandle& app, LineSlots& slots, std::string_view line, std::string_view error_prefix,
                   StatusEvent to_event);

// handle_line bound to the application and the slots, for process_runner::run.
process_runner::LineHandler line_handler(AppHandle& app, LineSlots& slots);

}  // namespace diagnostics
