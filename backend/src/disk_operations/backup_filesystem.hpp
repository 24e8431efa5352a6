#pragma once
// File-system backup: the file tree of a mounted volume saved as a compressed
// read-only disk image made by hdiutil. Runs as the user (no password, no sudo): the
// image holds only what the user may read and belongs to the user. The volume stays
// mounted throughout; the image is made at "<destination>.partial.dmg" and
// published without ever overwriting. A failed or cancelled run removes that file
// when the run made it, so the same backup can run again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace backup_filesystem {

// The job of the supervisor's "filesystem_backup" mode. It names no device, so the
// runner applies no device gate.
MapJson filesystem_backup_job(const std::string& mount_point, const std::string& destination,
                              const std::string& volume_name);

// One hdiutil progress line, "PERCENT:<number>", as the page shows it.
struct PercentLine {
  uint32_t percent;    // truncated toward zero, held to 0..2^32-1, not capped at 100
  std::string status;  // "{:.0f}% erstellt"
};

std::optional<PercentLine> parse_percent_line(std::string_view line);

// Turns hdiutil's "PERCENT:" lines into "progress" events; every other line is
// ignored.
class LineHandler {
 public:
  explicit LineHandler(AppHandle& app) : app_(app) {}
  void operator()(std::string_view line) const;

 private:
  AppHandle& app_;
};

// The blocking work: the supervisor run as the user. Yields the reply text.
Result<std::string> filesystem_backup_blocking(AppHandle& app, const std::string& mount_point,
                                               const std::string& destination, const std::string& volume_name);

// Command, registered under the mount point.
Result<Json> backup_usb_filesystem_command(AppHandle& app, const Args& args);

}  // namespace backup_filesystem
