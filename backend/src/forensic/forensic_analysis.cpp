/*
 * Runs the report collection for one disk while that disk is registered: the command decodes its
 * two arguments, run_registered supplies the guard, and the blocking part gives it back once
 * collection has ended.
 */
#include "forensic/forensic_analysis.hpp"

#include "forensic/collect_forensic.hpp"

namespace forensic {

Result<MapJson> forensic_analysis_blocking(const std::string& disk_id, const std::string& password,
                                           operations::Guard guard) {
  auto report = collect_forensic(disk_id, password);
  // Comes after the collection, so the registration covers all of it.
  guard.release();
  return report;
}

Result<Json> forensic_analysis_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string, std::string>("diskId", "password");
  if (!a) return fail(a.error());
  const auto& [disk_id, password] = *a;
  auto report = operations::run_registered<MapJson>(disk_id, [&](operations::Guard guard) {
    return forensic_analysis_blocking(disk_id, password, std::move(guard));
  });
  if (!report) return fail(report.error());
  // Converted in the map's byte order, which the reply keeps.
  return Json(*report);
}

}  // namespace forensic
