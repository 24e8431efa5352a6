/*
 * Runs the F3 capacity test on one mounted volume and turns the controller's result object into a
 * diagnosis record. The command decodes three ids and hands the body to diagnostics::run_test
 * together with a guard parameter. The body checks the target, finds both tools and lets the
 * runner feed output lines to a handler that fills the slots. The slots are read only after the
 * runner has returned, and the first failure found there decides the reply.
 */
#include "diagnose_f3.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "diagnostics/diagnose_commands.hpp"
#include "diagnostics/numbers.hpp"
#include "process.hpp"
#include "target_safety.hpp"

namespace f3 {
namespace {

constexpr uint64_t SECTOR = 512;

bool is_regular_file(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);  // a link to a file counts
}

}  // namespace

namespace detail {

// With "/A/MacOS/app" and "f3read" this gives "/A/MacOS/f3read". A bare "app" has an empty parent
// path and is refused, because the joined path would depend on the working directory.
Result<std::string> binary_beside(const std::string& executable, std::string_view tool) {
  auto folder = std::filesystem::path(executable).parent_path();
  if (folder.empty()) return fail("App-Verzeichnis fehlt");
  auto path = (folder / tool).string();
  if (!is_regular_file(path)) return fail(fmt::format("Mitgeliefertes {} fehlt. Bitte die App neu installieren.", tool));
  return path;
}

}  // namespace detail

Result<std::string> binary(std::string_view tool) {
  auto executable = process::own_executable();
  if (!executable) return fail(executable.error());
  return detail::binary_beside(*executable, tool);
}

MapJson test_job(const std::string& disk_id, const std::string& volume_id, const std::string& volume_uuid,
                 const std::string& f3write, const std::string& f3read) {
  MapJson job;
  job["disk_id"] = disk_id;
  job["volume_id"] = volume_id;
  job["volume_uuid"] = volume_uuid;
  job["f3write"] = f3write;
  job["f3read"] = f3read;
  return job;
}

Result<diagnostics::DiagnoseResult> result_from(const MapJson& result) {
  auto complete = result.is_object() ? result.find("complete") : result.end();
  auto success = result.is_object() ? result.find("success") : result.end();
  auto checked = diagnostics::unsigned_member(result, "bytes_checked");
  // The end() tests stand before the dereferences, so a missing key is rejected without being
  // read. A value that is no object arrives here with both iterators at end().
  if (complete == result.end() || *complete != true || success == result.end() || !success->is_boolean() ||
      !checked)
    return fail("Unvollständiges F3-Ergebnis");
  diagnostics::DiagnoseResult record;
  record.success = success->get<bool>();
  // Integer division drops a partial sector: 1000000 bytes count as 1953 sectors.
  record.total_sectors = *checked / SECTOR;
  record.sectors_checked = record.total_sectors;
  // Unlike the byte count above, an absent error count does not reject the result; it is recorded
  // as 0.
  record.errors_found = diagnostics::unsigned_member(result, "errors_found").value_or(0);
  record.read_speed_mbps = number(result, "read_mib_s");
  record.write_speed_mbps = number(result, "write_mib_s");
  record.message = std::string(MESSAGE);
  record.details = result;
  return record;
}

// A run error hides whatever the slots hold, and a malformed line outweighs a result that did
// arrive. The slots are taken by value so that the error text can be moved out.
Result<diagnostics::DiagnoseResult> outcome(const Status& run, F3Slots slots) {
  if (!run) return fail(run.error());
  if (slots.error) return fail(std::move(*slots.error));
  if (!slots.result) return fail("F3-Ergebnis fehlt");
  return result_from(*slots.result);
}

Result<diagnostics::DiagnoseResult> diagnose_f3(AppHandle& app, operations::Guard guard, const std::string& disk_id,
                                                const std::string& volume_id, const std::string& volume_uuid,
                                                const JobRunner& runner) {
  operations::Guard held = std::move(guard);  // released as this returns, on every path
  // Comes first, so a refused disk never reaches the tool lookup or the runner.
  if (auto target = target_safety::ensure_writable_target(disk_id); !target) return fail(target.error());
  auto f3write = binary("f3write");
  if (!f3write) return fail(f3write.error());
  auto f3read = binary("f3read");
  if (!f3read) return fail(f3read.error());

  // The line handler keeps a reference to these slots, so they must be declared before the run and
  // outlive it.
  F3Slots slots;
  Status run = runner(test_job(disk_id, volume_id, volume_uuid, *f3write, *f3read), CANCEL_DIAGNOSE,
                      f3::line_handler(app, slots));
  return outcome(run, std::move(slots));
}

Result<Json> diagnose_f3_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::string>("diskId", "volumeId", "volumeUuid");
  if (!a) return fail(a.error());
  auto& [disk_id, volume_id, volume_uuid] = *a;
  // The ids are captured by copy and do not depend on this frame; app is captured by reference and
  // must outlive the test.
  auto result = diagnostics::run_test(app, disk_id, [&app, disk_id, volume_id, volume_uuid](operations::Guard guard) {
    return diagnose_f3(app, std::move(guard), disk_id, volume_id, volume_uuid);
  });
  if (!result) return fail(result.error());
  return diagnostics::to_json(*result);
}

}  // namespace f3
