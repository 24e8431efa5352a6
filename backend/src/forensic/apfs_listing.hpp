#pragma once
// What a partition takes from its APFS container's listing (`diskutil apfs list
// CONTAINER`, text form):
//
//   +-- Container disk6 AAC5C591-…
//       Capacity In Use By Volumes:   135168 B (135.2 KB) (0.1% used)     -> used_space
//       Capacity Not Allocated:       201191424 B (201.2 MB) (99.9% free) -> free_space
//       |
//       +-> Volume disk6s1 2BECB3B4-…                                     -> volume_id
//       |   Name:                      T7 Data (Case-insensitive)         -> name
//       |   Mount Point:               /Volumes/T7 Data                   -> mount_point
//       |   Capacity Consumed:         4096 B (4.1 KB)                    -> used
//       |   FileVault:                 No                                 -> filevault
//       |
//       +-> Volume disk6s2 …            (the last volume's lines have no "|")
//
// The tree's "|" continuations stand in front of every volume's lines but the last,
// so each line is read without its leading "|" and blanks.
#include <optional>
#include <string>
#include <string_view>

#include "forensic/partition.hpp"
#include "json.hpp"

namespace forensic {

struct ApfsListing {
  MapJson volumes = MapJson::array();  // objects with the keys whose lines were found
  std::optional<std::string> used_space;
  std::optional<std::string> free_space;
};

ApfsListing parse_apfs_listing(std::string_view text);

// apfs_volumes, the first volume's name and mount point (an absolute path only: an
// unmounted volume reads "Not Mounted"), and the container's capacities.
void apply_apfs_listing(Partition& partition, const ApfsListing& listing);

}  // namespace forensic
