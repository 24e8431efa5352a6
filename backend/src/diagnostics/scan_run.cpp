/*
 * Takes one diagnostic job from the identifier check to the reply. Everything that can refuse the
 * job comes before the unmount. While the runner works, the line handler fills a LineSlots owned
 * by run_blocking, and scan_outcome reads it once the runner is back.
 */
#include "scan_run.hpp"

#include "device_gate.hpp"
#include "disks.hpp"
#include "diskutil.hpp"
#include "result_from.hpp"
#include "target_safety.hpp"

namespace diagnostics {
namespace {

constexpr uint64_t QUICK_SECONDS = 30;

}  // namespace

MapJson scan_job(std::string_view disk_id, std::string_view mode, std::string_view profile, uint64_t size) {
  MapJson job;
  job["device"] = "/dev/r" + std::string(disk_id);
  job["mode"] = std::string(mode);
  job["seconds"] = QUICK_SECONDS;
  job["size"] = size;
  job["speed_profile"] = std::string(profile);
  return job;
}

Result<DiagnoseResult> scan_outcome(const Status& run, LineSlots slots, uint64_t size) {
  if (!run) return fail(run.error());
  // A malformed line outranks a result that did arrive: one bad status line fails the run even if
  // its DRESULT parsed.
  if (slots.error) return fail(std::move(*slots.error));
  if (!slots.result) return fail("Diagnose-Ergebnis fehlt");
  return result_from(std::move(*slots.result), size);
}

Status run_supervisor(const MapJson& job, std::string_view password, const std::atomic<bool>& cancel,
                      const process_runner::LineHandler& on_line) {
  return process_runner::run(job, password, cancel, on_line);
}

Result<DiagnoseResult> run_blocking(AppHandle& app, const std::string& disk_id, const std::string& password,
                                    const std::string& mode, const std::string& profile, operations::Guard guard,
                                    const JobRunner& runner) {
  operations::Guard held = std::move(guard);  // released as this returns, on every path
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  // Only the drives the page offers, and nothing of the drive is unmounted before the
  // password is known to be right: a refused scan leaves its volumes as they were.
  if (auto checked = target_safety::ensure_target_and_password(disk_id, password); !checked)
    return fail(checked.error());
  // Read ahead of the unmount, so that a failure here still finds the volumes mounted.
  auto size = disks::get_disk_size(disk_id);
  if (!size) return fail(size.error());
  if (auto unmounted = target_safety::ensure_disk_unmounted(disk_id); !unmounted) return fail(unmounted.error());

  LineSlots slots;
  // The status is kept, not returned at once, so the remount below also follows a failed or
  // cancelled run. The handler refers to `app` and `slots`, which therefore have to outlive this
  // call.
  Status run = runner(scan_job(disk_id, mode, profile, *size), password, CANCEL_DIAGNOSE, line_handler(app, slots));

  (void)diskutil::run({"mountDisk", disk_id});

  return scan_outcome(run, std::move(slots), *size);
}

}  // namespace diagnostics
