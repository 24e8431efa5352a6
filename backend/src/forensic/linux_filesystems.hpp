#pragma once
// The report's `linux_filesystem_details`: the LUKS, ext2/3/4, XFS and Btrfs
// superblocks on the disk and every device of its listing, read as root by the
// embedded Linux file-system probe, one run per device. Afterwards the ext name
// correction (ext_correction.hpp) runs over the report, also when nothing was found.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forensic/analysis.hpp"
#include "json.hpp"
#include "result.hpp"

namespace forensic {

// The whole disk, then each last word of the listing's lines that begins with "disk"
// and is not yet in the list.
std::vector<std::string> linux_probe_devices(const std::string& disk_id, std::string_view listing);

// The root command line of the probe for one device identifier; none without a root
// interpreter.
std::optional<std::string> linux_probe_command(std::string_view device);

// The probe's output when it is exactly one JSON list (white space around it allowed).
std::optional<MapJson> probe_list(std::string_view output);

// Appends each element of `list` unless `results` holds one with an equal `partition`
// and an equal `filesystem` (absent on both sides counts as equal).
void add_probe_results(MapJson& results, const MapJson& list);

Status collect_linux_filesystem_details(Analysis& analysis);

}  // namespace forensic
