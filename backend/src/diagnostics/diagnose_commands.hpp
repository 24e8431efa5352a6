#pragma once
// The drive-test commands of the diagnose tab. Every test is one registered operation
// under its disk identifier and shares the one cancel flag CANCEL_DIAGNOSE:
//
//   decode ─ own checks (no disk access) ─ begin(disk id) ─refused→ busy text
//     ─ CANCEL_DIAGNOSE = false ─ "operation_start"(id) ─ blocking body(guard), awaited
//
// A refused command never touches the flag, so a cancel meant for the running test
// still reaches it.
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "diagnose_result.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "result.hpp"

namespace diagnostics {

// The front every drive test shares: registration, flag, announcement, and `body` on
// the blocking pool with the guard.
Result<DiagnoseResult> run_test(AppHandle& app, const std::string& disk_id,
                                operations::BlockingWork<DiagnoseResult> body);

// The front of the surface scan, sampled scan and speed test. Mode "surface",
// "sample" or "speed" and profile "quick" or "detailed" (byte for byte), else
// "Ungültiger Diagnosemodus" before anything is registered.
Result<DiagnoseResult> run(AppHandle& app, std::string disk_id, std::string password, std::string_view mode,
                           std::string_view profile);

// Command glue (rows in commands.cpp).
Result<Json> diagnose_surface_scan_command(AppHandle& app, const Args& args);
Result<Json> diagnose_speed_test_command(AppHandle& app, const Args& args);

}  // namespace diagnostics
