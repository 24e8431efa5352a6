#pragma once
// An image write counts as done only when the supervisor script confirmed it. The
// line handler collects the confirmations in Evidence; finish() combines them with
// the run's outcome, ejects or remounts the drive, and builds the reply.
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "json.hpp"
#include "result.hpp"

namespace burn_completion {

// The failed final step of a good write.
struct CompletionWarning {
  std::string action;  // "eject" or "mount"
  std::string detail;
};

struct BurnResult {
  bool written = true;
  bool verified = false;
  std::optional<CompletionWarning> warning;
};

Json to_json(const BurnResult& r);

struct Evidence {
  bool written = false;   // "WRITE_SUCCESS" seen: data written and flushed
  bool verified = false;  // "VERIFY_SUCCESS" seen: every block read back intact

  Result<BurnResult> finish(const Status& run, bool verify, bool eject, AppHandle& app,
                            const std::string& disk_id) const;
};

}  // namespace burn_completion
