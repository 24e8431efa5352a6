/*
 * Runs the full write-and-verify test on one drive and builds its record. The body checks the
 * target, unmounts the disk, lets the runner work through the job while the line handler fills the
 * counters, and remounts before it looks at the outcome. The record is computed from those
 * counters alone, so it is built only after a run that ended well.
 */
#include "full_test.hpp"

#include <algorithm>

#include "device_gate.hpp"
#include "diagnose_commands.hpp"
#include "disks.hpp"
#include "diskutil.hpp"
#include "target_safety.hpp"

namespace diagnostics {
namespace {

constexpr uint64_t SECTOR = 512;
constexpr double MIB = 1048576;
// Keeps the division finite when no time was measured: 0 bytes in 0 seconds gives a rate of 0.
constexpr double MIN_SECONDS = 0.000001;

// For example, 1048576 bytes in 0.5 seconds give 2.
double mib_per_second(uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / std::max(seconds, MIN_SECONDS) / MIB;
}

}  // namespace

MapJson full_job(std::string_view disk_id, uint64_t size) {
  MapJson job;
  // The "r" selects the raw device node on macOS: "disk4" becomes "/dev/rdisk4".
  job["device"] = "/dev/r" + std::string(disk_id);
  job["mode"] = "full";
  job["size"] = size;
  return job;
}

DiagnoseResult full_result(const FullTestCounters& counters) {
  DiagnoseResult record;
  record.success = true;
  // Integer division, so a remainder smaller than a sector is not counted.
  record.total_sectors = counters.total / SECTOR;
  record.sectors_checked = counters.total / SECTOR;
  record.errors_found = 0;
  record.read_speed_mbps = mib_per_second(counters.bytes_read, counters.read_seconds);
  record.write_speed_mbps = mib_per_second(counters.bytes_written, counters.write_seconds);
  record.message = "Alle angeforderten Bytes geprüft.";
  return record;
}

// The order matters: the identifier is checked before anything uses it, and the size is read
// before the unmount, so a failure up to there leaves the drive mounted.
Result<DiagnoseResult> run_diagnostic(AppHandle& app, const std::string& disk_id, const std::string& password,
                                      operations::Guard guard, const JobRunner& runner) {
  operations::Guard held = std::move(guard);  // released as this returns, on every path
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  // Nothing of the drive is unmounted before the password is known to be right.
  if (auto checked = target_safety::ensure_target_and_password(disk_id, password); !checked)
    return fail(checked.error());
  auto size = disks::get_disk_size(disk_id);
  if (!size) return fail(size.error());
  if (auto unmounted = target_safety::ensure_disk_unmounted(disk_id); !unmounted) return fail(unmounted.error());

  // The handler holds a reference to this local, so the counters must live until the runner has
  // returned.
  FullTestCounters counters{.total = *size};
  // The status is only stored here; returning on an error at this point would skip the remount
  // below.
  Status run = runner(full_job(disk_id, *size), password, CANCEL_DIAGNOSE, full_line_handler(app, counters));

  (void)diskutil::run({"mountDisk", disk_id});

  if (!run) return fail(run.error());
  return full_result(counters);
}

Result<Json> diagnose_full_test_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string>("diskId", "password");
  if (!a) return fail(a.error());
  auto& [disk_id, password] = *a;
  // Capturing by reference works because run_test waits for the body, so both strings outlive it.
  auto result = run_test(app, disk_id, [&app, &disk_id, &password](operations::Guard guard) {
    return run_diagnostic(app, disk_id, password, std::move(guard));
  });
  if (!result) return fail(result.error());
  return to_json(*result);
}

}  // namespace diagnostics
