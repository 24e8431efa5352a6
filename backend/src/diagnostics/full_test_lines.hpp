#pragma once
// The line handler of the full write-and-verify test. The supervisor's mode "full"
// prints, for each of its four passes (write 0, read 0, write 255, read 255):
//
//   DIAG:<bytes done>:write:<pattern>      throttled, the pass's last line always
//   TIMING:write:<size>:<seconds>          after the pass and its flush
//   DIAG:<bytes done>:read:<pattern>
//   TIMING:read:<size>:<seconds>
//
// Each DIAG line becomes one "diagnose_progress" event; the counters add up what the
// run's body turns into the record's rates. Only lines of exactly four colon fields
// count; anything else ("DONE" among them) is ignored, and an unreadable number is 0.
#include <cstdint>
#include <string_view>

#include "app_handle.hpp"
#include "process_runner/process_runner.hpp"

namespace diagnostics {

// Filled by the handler during the run, read by the body after it; both on the
// operation's one thread, so no lock.
struct FullTestCounters {
  uint64_t total = 0;          // the disk size, fixed for the run
  uint64_t bytes_written = 0;  // over both write passes (ends at 2 × total)
  uint64_t bytes_read = 0;     // over both read passes (ends at 2 × total)
  uint64_t sectors = 0;        // 512-byte sectors of the current or last read pass
  double write_seconds = 0;    // TIMING lines whose phase is not "read"
  double read_seconds = 0;     // TIMING lines whose phase is "read"
};

void handle_full_line(AppHandle& app, FullTestCounters& counters, std::string_view line);

// handle_full_line bound to the application and the counters, for process_runner::run.
process_runner::LineHandler full_line_handler(AppHandle& app, FullTestCounters& counters);

}  // namespace diagnostics
