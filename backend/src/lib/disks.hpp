#pragma once
// Disk discovery: the drives the user may pick and small facts about one drive, all
// read from diskutil (started by its absolute path with separate arguments).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "process.hpp"
#include "result.hpp"

namespace disks {

struct DiskInfo {
  std::string id;                // whole-disk identifier as diskutil printed it
  std::string name;              // MediaName, IORegistryEntryName, VolumeName, or "Unknown Device"
  std::string size;              // decimal-unit text, or "Unknown Size"
  std::optional<uint64_t> bytes; // TotalSize, else Size; null when neither is a number
};

Json to_json(const DiskInfo& disk);

// External physical disks in diskutil's order, then removable internal ones; fixed
// internal disks never appear. "diskutil Fehler: {}" when a listing cannot start.
Result<std::vector<DiskInfo>> list_disks();

// diskutil's "info" text for the identifier, whatever its exit status.
Result<std::string> get_disk_info(const std::string& disk_id);

// One disk's DiskInfo from "info -plist"; only a start failure is an error.
Result<DiskInfo> get_disk_details(const std::string& disk_id);

// The disk's TotalSize in bytes; never 0.
Result<uint64_t> get_disk_size(const std::string& disk_id);

// get_disk_size over an "info -plist" run already made.
Result<uint64_t> disk_size_from_info(const process::Output& info);

// disk4s2 -> disk4; anything not "disk" + digit stays unchanged.
std::string whole_disk_of(std::string_view id);

// Steps of 1024, two decimals: "976.56 KB".
std::string format_bytes(uint64_t bytes);

// Pure parts, over diskutil's text.

// Identifiers of the lines that begin with "/dev/disk" (partition lines are
// indented), in listing order; a disk listed twice appears twice.
std::vector<std::string> listed_disk_ids(std::string_view listing);

DiskInfo disk_info_from_plist(std::string disk_id, std::string_view plist);

// RemovableMedia when it holds a boolean, else the "Removable" string.
bool is_removable(std::string_view plist);

// Steps of 1000, one decimal: "15.9 GB".
std::string size_text(uint64_t bytes);

// Command glue for the dispatcher table.
Result<Json> list_disks_command(AppHandle& app, const Args& args);
Result<Json> get_disk_info_command(AppHandle& app, const Args& args);

}  // namespace disks
