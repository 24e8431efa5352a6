#pragma once
// The full write-and-verify test: every byte of the drive written as 0 and read back,
// then written as 255 and read back, by the supervisor as root. It destroys all data.
//
//   identifier ─ writable target ─ size ─ forced unmount
//     ─ job ─ runner(job, password, CANCEL_DIAGNOSE, full-test line handler)
//     ─ mountDisk (always) ─ run error, or the record from the counters
//
// A failure before the runner leaves the drive as it was: nothing unmounted, no
// remount tried. The first byte that reads back wrong fails the run, so a record
// never counts a defect.
#include <cstdint>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "diagnose_result.hpp"
#include "full_test_lines.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "result.hpp"
#include "scan_run.hpp"

namespace diagnostics {

// {"device": "/dev/r<disk>", "mode": "full", "size": bytes} (keys in byte order).
MapJson full_job(std::string_view disk_id, uint64_t size);

// The record of a run that ended well: both sector counts the size / 512, the rates
// over both passes of a kind in MiB/s, their seconds floored at 0.000001.
DiagnoseResult full_result(const FullTestCounters& counters);

// The blocking body of diagnose_full_test. Holds the registration until it returns,
// remount included.
Result<DiagnoseResult> run_diagnostic(AppHandle& app, const std::string& disk_id, const std::string& password,
                                      operations::Guard guard, const JobRunner& runner = run_supervisor);

// Command glue (row in commands.cpp).
Result<Json> diagnose_full_test_command(AppHandle& app, const Args& args);

}  // namespace diagnostics
