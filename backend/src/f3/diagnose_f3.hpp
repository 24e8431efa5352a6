#pragma once
// The F3 fake-capacity test: the controller script drives f3write and f3read, as the
// user, inside a private folder on one mounted volume of the disk. No password, no
// unmount, no raw device.
//
//   diagnose_f3 (diskId, volumeId, volumeUuid)
//     begin(disk id) ─ CANCEL_DIAGNOSE = false ─ "operation_start" ─ blocking body:
//       writable target ─ f3write, then f3read, beside the executable ─ job
//       ─ process_runner::run_f3(job, CANCEL_DIAGNOSE, F3 line handler)
//       ─ outcome: run error ▸ malformed line ▸ no result ▸ incomplete result ▸ record
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "diagnose_result.hpp"
#include "f3_lines.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "process_runner/process_runner.hpp"
#include "result.hpp"

namespace f3 {

inline constexpr std::string_view MESSAGE =
    "F3-Dateiprüfung abgeschlossen; nur die geschriebenen Testdateien wurden geprüft.";

// The absolute path of "f3write" or "f3read" in the running executable's folder.
Result<std::string> binary(std::string_view tool);

// The test job (keys in byte order):
//   {"disk_id", "f3read", "f3write", "volume_id", "volume_uuid"}
MapJson test_job(const std::string& disk_id, const std::string& volume_id, const std::string& volume_uuid,
                 const std::string& f3write, const std::string& f3read);

// The record of a result object; "Unvollständiges F3-Ergebnis" unless "complete" is
// true, "success" a boolean and "bytes_checked" a non-negative integer.
Result<diagnostics::DiagnoseResult> result_from(const MapJson& result);

// What decides the reply once the run is over, in this order.
Result<diagnostics::DiagnoseResult> outcome(const Status& run, F3Slots slots);

using JobRunner = std::function<Status(const MapJson& job, const std::atomic<bool>& cancel,
                                       const process_runner::LineHandler& on_line)>;

// The blocking body; holds the registration until it returns.
Result<diagnostics::DiagnoseResult> diagnose_f3(AppHandle& app, operations::Guard guard, const std::string& disk_id,
                                                const std::string& volume_id, const std::string& volume_uuid,
                                                const JobRunner& runner = process_runner::run_f3);

// Command glue (row in commands.cpp).
Result<Json> diagnose_f3_command(AppHandle& app, const Args& args);

namespace detail {
// binary() with the executable's path given.
Result<std::string> binary_beside(const std::string& executable, std::string_view tool);
}  // namespace detail

}  // namespace f3
