/*
 * Turns progress events into JSON and emits them under two event names. The functions taking
 * single values stamp the operation id current at the call, while emit_diagnose_event sends its
 * event unchanged, so a caller that fills the event itself must set the id too.
 */
#include "progress.hpp"

#include "operations.hpp"

namespace progress {

Json to_json(const ProgressEvent& event) {
  Json j;
  j["percent"] = event.percent;
  j["status"] = event.status;
  j["operation"] = event.operation;
  j["operation_id"] = event.operation_id;
  return j;
}

void emit_progress(AppHandle& app, uint32_t percent, std::string_view status, std::string_view operation) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of ProgressEvent.
  ProgressEvent event{percent, std::string(status), std::string(operation), operations::current_id()};
  (void)app.emit("progress", to_json(event));
}

Json to_json(const DiagnoseProgressEvent& event) {
  Json j;
  j["percent"] = event.percent;
  j["status"] = event.status;
  j["phase"] = event.phase;
  j["sectors_checked"] = event.sectors_checked;
  j["errors_found"] = event.errors_found;
  j["read_speed_mbps"] = event.read_speed_mbps;
  j["write_speed_mbps"] = event.write_speed_mbps;
  j["operation_id"] = event.operation_id;
  // The key is written for every event, also when there is no status object.
  j["details"] = Json(event.details);
  return j;
}

void emit_diagnose_event(AppHandle& app, const DiagnoseProgressEvent& event) {
  (void)app.emit("diagnose_progress", to_json(event));
}

void emit_diagnose_progress(AppHandle& app, uint32_t percent, std::string_view status, std::string_view phase,
                            uint64_t sectors_checked, uint64_t errors_found, double read_speed_mbps,
                            double write_speed_mbps) {
  // Naming the fields keeps the two counts and the two speeds, which share their types, from being
  // swapped unnoticed.
  DiagnoseProgressEvent event{.percent = percent,
                              .status = std::string(status),
                              .phase = std::string(phase),
                              .sectors_checked = sectors_checked,
                              .errors_found = errors_found,
                              .read_speed_mbps = read_speed_mbps,
                              .write_speed_mbps = write_speed_mbps,
                              .operation_id = operations::current_id(),
                              .details = nullptr};
  emit_diagnose_event(app, event);
}

}  // namespace progress
