#pragma once
// Image writing: burn_iso checks the target and the image, unmounts the drive and
// runs the supervisor's "burn" mode as root; the line handler turns its lines into
// "progress" and "burn_phase" events and the write and verify evidence.
//
//   blocking body: target and disk size (one "info -plist") → image size (xz:
//                  uncompressed) → fits? → forced unmount → "writing"
//                  → runner("burn": password, device gate, script) → completion
#include <cstdint>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "burn_completion.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "result.hpp"

namespace burn {

struct Request {
  std::string iso_path;
  std::string disk_id;
  std::string password;
  bool verify = false;
  bool eject = false;
};

// The job of the supervisor's "burn" mode; xz_path empty for a plain image. The mode
// opens the image and runs the decoder with the user's ids (`uid`, `gid`), so root
// reads only what the user may.
MapJson burn_job(const std::string& disk_id, const std::string& source, uint64_t size, bool verify,
                 const std::string& xz_path, uint32_t uid, uint32_t gid);

// Reads the script's lines: markers set the evidence, BYTES and VERIFY lines become
// progress events of the "burn" family.
class LineHandler {
 public:
  LineHandler(burn_completion::Evidence& evidence, bool verify, AppHandle& app, uint64_t size)
      : evidence_(evidence), verify_(verify), app_(app), size_(size) {}
  void operator()(std::string_view line);

 private:
  burn_completion::Evidence& evidence_;
  bool verify_;
  AppHandle& app_;
  uint64_t size_;
};

Result<burn_completion::BurnResult> burn_blocking(AppHandle& app, const Request& request, operations::Guard guard);

Result<Json> burn_iso_command(AppHandle& app, const Args& args);

}  // namespace burn
