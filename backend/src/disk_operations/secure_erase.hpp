#pragma once
// Secure erase: overwrite every byte of a drive's raw device once per pass, following
// one of five levels. Each pass is one run of the supervisor's "erase" mode as root;
// the cancel flag CANCEL_TOOLS is looked at between passes, and all passes share one
// progress bar from 5 % to 95 %.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace secure_erase {

struct ErasePass {
  std::string_view label;   // shown in the progress text
  std::string_view source;  // "/dev/zero" or "/dev/urandom"
};

// Random data exactly when the source names the random device.
bool is_random(std::string_view source);

// "1x Zeros" … "DoE 3-Pass"; "Unknown" above 4.
std::string_view level_name(uint32_t level);

// The passes of a level in order; empty for an unknown level.
std::span<const ErasePass> level_passes(uint32_t level);

// Whether the cancel flag is looked at before pass `pass` (from 1) of `level`.
bool cancel_check_before(uint32_t level, uint32_t pass);

// The supervisor job of one pass.
MapJson erase_job(std::string_view raw_device, uint64_t size, bool random);

// What the line handler of one pass knows.
struct PassState {
  uint64_t size;
  uint32_t pass;    // p, from 1
  uint32_t passes;  // T
  std::string_view label;
};

struct PassProgress {
  uint32_t percent;
  std::string status;
};

// The progress that a "BYTES:<n>" line reports; nothing for any other line.
std::optional<PassProgress> progress_for_line(const PassState& state, std::string_view line);

// One pass through the process runner with CANCEL_TOOLS; the runner's error text on failure.
Status write_pass(AppHandle& app, const std::string& raw_device, uint64_t size, std::string_view source,
                  uint32_t pass, uint32_t passes, std::string_view label, const std::string& password);

// The whole erase; runs on a blocking thread.
Result<std::string> secure_erase_blocking(AppHandle& app, const std::string& disk_id, uint32_t level,
                                          const std::string& password);

// Command glue of secure_erase.
Result<Json> secure_erase_command(AppHandle& app, const Args& args);

}  // namespace secure_erase
