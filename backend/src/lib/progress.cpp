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
  ProgressEvent event{percent, std::string(status), std::string(operation), operations::current_id()};
  (void)app.emit("progress", to_json(event));
}

}  // namespace progress
