#pragma once
// Repair: diskutil's volume repair on every slice of a drive in turn (or its disk
// repair when the drive has no slice), one root run of the supervisor's command mode
// per target, with the drive unmounted before each target and the target remounted
// after a successful repair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace repair_disk {

// The slices of `disk` named in the plain `diskutil list /dev/diskN` output, in
// listing order: the last word of a line counts when it is `disk` followed by "s"
// and digits (so disk1 never takes disk10s1, nor a container's disk5s1).
std::vector<std::string> parse_partitions(std::string_view listing, std::string_view disk);

// The file system named by `diskutil info` ("File System Personality:" or
// "Type (Bundle):"), or "Unknown".
std::string parse_file_system(std::string_view info);

// The root command line repairing `target` of `disk`: the disk repair for the disk
// itself, the volume repair for a slice.
std::string repair_command(std::string_view disk, std::string_view target);

// Progress of target i of n: 15 to 85 percent.
uint32_t target_percent(size_t index, size_t count);

Result<std::string> repair_disk_blocking(AppHandle& app, const std::string& disk, const std::string& password);

// Command glue of repair_disk.
Result<Json> repair_disk_command(AppHandle& app, const Args& args);

}  // namespace repair_disk
