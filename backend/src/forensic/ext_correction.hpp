#pragma once
// The ext name correction. The third-party ext driver names its volumes by itself
// (personality "UFSD_EXTFS4", names like "extFS"), never by the ext version on the
// disk; the Linux superblock probe does tell the version. The correction makes the
// report's partitions, disk_info and signature findings name what the probe found,
// or plainly "ext" / "extFS" when it found nothing for them.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace forensic {

// Partition identifier -> ext version ("ext4"), from the Linux probe's objects.
using ExtNameMap = std::map<std::string, std::string>;

// From `linux_filesystem_details` (empty when the report has none): each object whose
// `partition` is a text and whose `filesystem` begins with "ext"; later ones win.
ExtNameMap ext_name_map(const MapJson& report);

// A driver's name: begins with "ufsd_extfs" or "extfs", or holds "ext2/3/4" (ASCII
// letters compared in lower case).
bool is_ext_driver_name(std::string_view name);

// Rewrites the driver names of one object: `filesystem` to the name (or "ext"),
// `filesystem_name` to "extFS 4" for "ext4" (or "extFS").
void apply_ext_correction(MapJson& object, const std::optional<std::string>& name);

// The correction of the whole report: every partition, disk_info, and the signature
// findings "extN (DEVICE)" whose device the probe found as another version.
void correct_ext_names(MapJson& report, const ExtNameMap& names);

}  // namespace forensic
