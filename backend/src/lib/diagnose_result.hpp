#pragma once
// The reply of every drive test (surface, sampled, speed, full and F3 test). A record
// stands for a test that ran to its end; a failed or cancelled test replies with an
// error text instead.
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"

namespace diagnostics {

struct DiagnoseResult {
  bool success = false;
  uint64_t total_sectors = 0;         // device (F3: test data) in 512-byte sectors
  uint64_t sectors_checked = 0;       // read back successfully, 512-byte sectors
  uint64_t errors_found = 0;
  std::vector<uint64_t> bad_sectors;  // always empty: unreadable places are byte ranges in details
  double read_speed_mbps = 0;         // MiB/s
  double write_speed_mbps = 0;
  std::string message;
  MapJson details;                    // the script's result object (keys byte-sorted), or null
};

Json to_json(const DiagnoseResult& result);

}  // namespace diagnostics
