#pragma once
// The report's `special_structures`, present only with at least one key:
//
//   special_partitions    the lines of the disk's diskutil listing that name an EFI,
//                         recovery, hidden or Microsoft Reserved partition, trimmed
//   has_windows_recovery  true when a mounted volume of the disk holds a top-level
//                         folder "recovery" in any ASCII case (absent otherwise)
//
// A volume belongs to the disk when its device is a slice of the disk, or when it is
// an APFS volume whose container has its physical store on the disk.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "forensic/analysis.hpp"

namespace forensic {

// The APFS physical stores diskutil names for a device ("disk6s1" -> {"disk5s2"}).
using PhysicalStores = std::function<std::vector<std::string>(const std::string& device)>;

// The APFS physical stores of a device in diskutil's information, asked as the user.
std::vector<std::string> diskutil_physical_stores(const std::string& device);

// Whether the device is the disk, one of its slices, or an APFS disk or volume whose
// container has a physical store on the disk. `stores` is asked only in that last case.
bool belongs_to_disk(std::string_view disk_id, const std::string& device, const PhysicalStores& stores);

// Drops the devices that neither belong to the disk nor are its physical stores: a
// volume name with a line feed can end a line of diskutil's listing with another
// disk's identifier.
void keep_own_devices(std::string_view disk_id, std::vector<std::string>& devices);

// The mount points of the disk in a macOS `mount` listing, in line order:
//   /dev/disk4s1 on /Volumes/NAME (msdos, local, nodev, nosuid, noowners)
// `stores` is asked only for devices that are no slice of the disk.
std::vector<std::string> disk_mount_points(std::string_view listing, std::string_view disk_id,
                                           const PhysicalStores& stores);

// Whether the folder holds an entry named "recovery" in any ASCII case that is a
// folder (a link to one counts). A folder that cannot be listed holds none.
bool holds_recovery_folder(const std::string& folder);

Status detect_special_structures(Analysis& analysis);

}  // namespace forensic
