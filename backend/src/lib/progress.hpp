#pragma once
// The "progress" event of the disk operations and the "diagnose_progress" event of
// the drive tests. Every payload carries the id of the registered operation, so the
// page can drop late events of an earlier one.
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

struct DiagnoseProgressEvent {
  uint32_t percent = 0;           // 0..100 (the scripts' status lines give at most 99)
  std::string status;             // the full test's status line; empty beside a status object
  std::string phase;              // "writing", "reading", or the status object's phase
  uint64_t sectors_checked = 0;   // 512-byte sectors
  uint64_t errors_found = 0;
  double read_speed_mbps = 0;     // MiB/s; 0 when not measured
  double write_speed_mbps = 0;
  uint64_t operation_id = 0;      // operations::current_id() at the emit; 0 when none
  MapJson details;                // the script's status object (keys byte-sorted), or null
};

Json to_json(const DiagnoseProgressEvent& event);

// Emits "diagnose_progress" to the whole application; a failed emit is ignored. The
// producers that attach a status object fill the whole event themselves.
void emit_diagnose_event(AppHandle& app, const DiagnoseProgressEvent& event);

// An event without details, stamped with operations::current_id() (the full test).
void emit_diagnose_progress(AppHandle& app, uint32_t percent, std::string_view status, std::string_view phase,
                            uint64_t sectors_checked, uint64_t errors_found, double read_speed_mbps,
                            double write_speed_mbps);

}  // namespace progress
