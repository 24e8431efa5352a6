/*
 * Turns a drive test's record into its JSON reply, field by field; details is converted explicitly
 * because it is held in a different JSON type.
 */
#include "diagnose_result.hpp"

namespace diagnostics {

Json to_json(const DiagnoseResult& result) {
  Json j;
  j["success"] = result.success;
  j["total_sectors"] = result.total_sectors;
  j["sectors_checked"] = result.sectors_checked;
  j["errors_found"] = result.errors_found;
  j["bad_sectors"] = result.bad_sectors;
  j["read_speed_mbps"] = result.read_speed_mbps;
  j["write_speed_mbps"] = result.write_speed_mbps;
  j["message"] = result.message;
  j["details"] = Json(result.details);
  return j;
}

}  // namespace diagnostics
