/*
 * Asks the embedded controller script for a disk's volumes and replies with the JSON it prints.
 * The command runs the body through runtime::run_blocking, and the body checks the target before
 * it looks for Python.
 */
#include "list_f3_volumes.hpp"

#include <fmt/format.h>

#include "embedded_scripts.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "target_safety.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace f3 {

MapJson list_job(const std::string& disk_id) {
  MapJson job;
  job["action"] = "list";
  job["disk_id"] = disk_id;
  return job;
}

Result<MapJson> list_f3_volumes(const std::string& disk_id) {
  if (auto target = target_safety::ensure_writable_target(disk_id); !target) return fail(target.error());
  auto python = tools::get_python3_path();
  if (!python) return fail("Python 3 fehlt zur Volume-Prüfung");

  process::Options options;
  options.cwd = "/";
  // Option -I keeps the user's site-packages and PYTHON* variables out of the run. After -c and
  // the script text, the job is the script's first argument.
  auto done = process::run({*python, "-I", "-c", std::string(embedded_scripts::f3_controller_py),
                            list_job(disk_id).dump()},
                           std::nullopt, options);
  if (!done) return fail(done.error());
  if (!done->status.success()) return fail(std::string(text::trim(text::utf8_lossy(done->err))));
  // A successful exit does not prove that the output is JSON; parse throws on bad text, and the
  // catch turns that into an error result.
  try {
    return MapJson::parse(done->out);
  } catch (const MapJson::exception& e) {
    return fail(fmt::format("Ungültige Volume-Liste: {}", e.what()));
  }
}

Result<Json> list_f3_volumes_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string>("diskId");
  if (!a) return fail(a.error());
  auto disk_id = std::get<0>(*a);
  auto listed = runtime::run_blocking<MapJson>([disk_id] { return list_f3_volumes(disk_id); });
  if (!listed) return fail(listed.error());
  return Json(*listed);
}

}  // namespace f3
