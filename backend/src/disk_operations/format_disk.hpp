#pragma once
// Format: erase a whole drive into a new partition scheme with one volume, optionally
// an encrypted APFS volume. The erase is one root shell command run by the
// supervisor's command mode; the driver file systems (NTFS, ext2/3/4) take two
// stages, a FAT32 erase and then a reformat of the new volume with the driver's
// personality, with a marker line between them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "process.hpp"
#include "result.hpp"

namespace format_disk {

// One row of the file-system map.
struct FileSystem {
  std::string_view value;     // as the page sends it
  std::string_view diskutil;  // diskutil's format name, or the driver's personality
  bool two_stage;
};

// Exact, case-sensitive lookup; nullopt for a value outside the map.
std::optional<FileSystem> map_file_system(std::string_view value);

// "MBR" only for exactly "MBR"; everything else is GPT.
std::string_view scheme_token(std::string_view scheme);

// Letters and digits of any script, "-" and "_", at most 11 of them; "USB_STICK" when
// nothing is left. The result is safe inside double quotes in a shell command line.
std::string filter_volume_name(std::string_view name);

// The refusals that come before the drive is touched: unknown file system, encrypted
// HFS+, encryption for anything but APFS.
Result<FileSystem> check_request(std::string_view filesystem, bool encrypted);

// The root command line of the erase. `device` is the block device path /dev/diskN.
std::string build_command(const FileSystem& fs, std::string_view scheme, std::string_view name,
                          std::string_view device);

inline constexpr std::string_view FINAL_STAGE_MARKER = "QUELMOR_FORMAT_FINAL_STAGE";

// What the format's line handler reports for one output line of the erase.
struct LineProgress {
  uint32_t percent;
  std::string status;
};
std::optional<LineProgress> progress_for_line(bool two_stage, std::string_view filesystem, std::string_view line);

// Runs diskutil with the given arguments (as the user) and returns its outcome; the
// seam lets the volume search be tested on recorded outputs.
using Diskutil = std::function<Result<process::Output>(const std::vector<std::string>& args)>;

// The identifier of the APFS volume on the container synthesized for `disk`.
Result<std::string> find_apfs_volume(const std::string& disk);
Result<std::string> find_apfs_volume(const std::string& disk, const Diskutil& diskutil,
                                     const std::function<void()>& pause);

// Starts the encryption of `volume`; the passphrase goes to diskutil's standard input.
Status encrypt_apfs_volume(const std::string& volume, const std::string& passphrase);
// The same with another program in diskutil's place (tests).
Status encrypt_apfs_volume_with(const std::string& program, const std::string& volume, const std::string& passphrase);

struct Request {
  std::string disk;
  std::string filesystem;
  std::string name;
  std::string scheme;
  std::string password;
  bool encrypted = false;
  std::optional<std::string> passphrase;
};

Result<std::string> format_disk_blocking(AppHandle& app, const Request& request);

// Command glue of format_disk.
Result<Json> format_disk_command(AppHandle& app, const Args& args);

}  // namespace format_disk
