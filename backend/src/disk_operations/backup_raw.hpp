#pragma once
// Raw backup: a drive copied byte for byte, from its first byte, into a new file of
// the user's. The copy runs as root in the supervisor script ("backup" mode), which
// drops to the user's ids before it creates the file, writes "<destination>.partial"
// and publishes it without ever overwriting; a failed or cancelled run removes the
// file it made. With the ISO option only the length of the ISO 9660 file system at
// the start of the drive is copied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace backup_raw {

// The job of the supervisor's "backup" mode.
MapJson backup_job(const std::string& destination, const std::string& disk_id, uint64_t size, uint32_t uid,
                   uint32_t gid);

// The ISO size probe's one argument: "/dev/r" followed by ASCII letters and digits.
bool is_probe_device(std::string_view raw_device);

// The byte count of the probe's first "ISO_SIZE:" line, if any.
std::optional<uint64_t> parse_iso_probe_output(std::string_view out);

// The probe run as root; every problem (no root-safe interpreter, sudo refusing the
// password, no ISO 9660 volume) yields none.
std::optional<uint64_t> detect_iso_size_with_sudo(const std::string& raw_device, const std::string& password);

// Turns the script's "BYTES:<copied>" lines into "progress" events.
class LineHandler {
 public:
  LineHandler(AppHandle& app, uint64_t total) : app_(app), total_(total) {}
  void operator()(std::string_view line) const;

 private:
  AppHandle& app_;
  uint64_t total_;
};

// The copied byte count of a "BYTES:" line, if the line is one.
std::optional<uint64_t> parse_bytes_line(std::string_view line);

// The blocking work: identifier, size, ISO length, unmount, the supervisor run, and
// the remount whatever the run's outcome. Yields the reply text.
Result<std::string> backup_blocking(AppHandle& app, const std::string& disk_id, const std::string& destination,
                                    const std::string& password, bool extract_iso);

// Command (cancel_backup is the registry's: the flag is shared with the file-system
// backup).
Result<Json> backup_usb_raw_command(AppHandle& app, const Args& args);

}  // namespace backup_raw
