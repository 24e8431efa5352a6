#pragma once
// Three read-only views of the disk's hardware, each one tool run as the user:
//
//   hardware_info    ioreg -r -c IOMedia -l | grep -A50 '"BSD Name" = "diskN"' | head -60
//                    the disk's media object: Size, block sizes (texts), Removable,
//                    Ejectable, Whole (Yes -> true); the first line of a property wins,
//                    so the slices listed below the disk cannot override it
//   controller_info  system_profiler SPUSBDataType | grep -w -B30 diskN | head -35
//                    the bus line and the host controller's lines above the disk's
//                    "BSD Name"; the last line of a kind wins (the nearest bus)
//   storage_info     system_profiler SPStorageDataType -json
//                    the first volume entry of the disk or one of its slices
//
// A tool that cannot be started, unusable output or an empty result leaves the key out.
#include <optional>
#include <string_view>

#include "forensic/analysis.hpp"
#include "json.hpp"

namespace forensic {

// From the ioreg lines; an empty map when no property was found.
MapJson hardware_info_from(std::string_view ioreg_output);

// From the profile lines; an empty map when no line was of use.
MapJson controller_info_from(std::string_view profile_output);

// From the parsed storage profile: the entry of the disk, as far as it has the keys.
std::optional<MapJson> storage_info_from(const MapJson& storage_profile, std::string_view disk_id);

Status collect_hardware_info(Analysis& analysis);
Status collect_controller_info(Analysis& analysis);
Status collect_storage_info(Analysis& analysis);

}  // namespace forensic
