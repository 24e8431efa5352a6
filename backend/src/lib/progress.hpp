#pragma once
// The "progress" event of the disk operations. Every payload carries the id of the
// registered operation, so the page can drop late events of an earlier one.
#include <cstdint>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "json.hpp"

namespace progress {

struct ProgressEvent {
  uint32_t percent = 0;     // 0..100, kept in range by each producer
  std::string status;       // text shown, or a key the page translates
  std::string operation;    // "burn", "backup" or "tools"
  uint64_t operation_id = 0;  // operations::current_id() at the emit; 0 when none
};

Json to_json(const ProgressEvent& event);

// Builds the payload, stamps it with operations::current_id() and emits "progress"
// to the whole application. Callable from any thread; a failed emit is ignored.
void emit_progress(AppHandle& app, uint32_t percent, std::string_view status, std::string_view operation);

}  // namespace progress
