#pragma once
// The blocking body of the surface scan, the sampled scan and the speed test: one run
// of the supervisor as root, with the drive unmounted around it.
//
//   identifier ─ writable target (speed only) ─ size ─ forced unmount
//     ─ job ─ runner(job, password, CANCEL_DIAGNOSE, line handler) ─ mountDisk (always)
//     ─ outcome: run error ▸ malformed line ▸ no result ▸ result_from(result, size)
//
// A failure before the runner leaves the drive as it was: nothing unmounted, no
// remount tried.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "diagnose_result.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "process_runner/process_runner.hpp"
#include "result.hpp"
#include "status_lines.hpp"

namespace diagnostics {

// The supervisor job (keys in byte order):
//   {"device": "/dev/r<disk>", "mode": mode, "seconds": 30, "size": bytes,
//    "speed_profile": profile}
// "seconds" is the quick speed test's time budget per phase; the scans ignore it and
// the profile.
MapJson scan_job(std::string_view disk_id, std::string_view mode, std::string_view profile, uint64_t size);

// What decides the reply once the run is over, in this order: the run's own error,
// a malformed DSTAT/DRESULT line, a missing result, then result_from.
Result<DiagnoseResult> scan_outcome(const Status& run, LineSlots slots, uint64_t size);

// How the job is run: process_runner::run in the product; a test puts a script of
// its own in place of the supervisor (process_runner::run_script).
using JobRunner = std::function<Status(const MapJson& job, std::string_view password,
                                       const std::atomic<bool>& cancel, const process_runner::LineHandler& on_line)>;

Status run_supervisor(const MapJson& job, std::string_view password, const std::atomic<bool>& cancel,
                      const process_runner::LineHandler& on_line);

// Mode "surface", "sample" or "speed" and profile "quick" or "detailed", checked by
// the caller. Holds the registration until it returns, remount included.
Result<DiagnoseResult> run_blocking(AppHandle& app, const std::string& disk_id, const std::string& password,
                                    const std::string& mode, const std::string& profile, operations::Guard guard,
                                    const JobRunner& runner = run_supervisor);

}  // namespace diagnostics
