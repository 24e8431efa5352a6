#pragma once
// The disk as diskutil sees it: `partitions`, `disk_info` and `partition_layout`.
//
//   diskutil info DISK          (root)  -> disk_info; missing when it cannot start,
//                                          and then no slice is read either
//   diskutil info DISKs1 … s10  (root)  -> one partition per slice that answers
//                                          with a "Device Identifier"
//     diskutil apfs list C      (user)  -> volumes and capacities of an APFS container
//     e2label / tune2fs         (root)  -> the label of an unnamed Linux partition
//   main partition's volume facts       -> disk_info, when the disk names no volume
//   diskutil list DISK          (root)  -> partition_layout
#include "forensic/analysis.hpp"

namespace forensic {

Status collect_disk_sections(Analysis& analysis);

}  // namespace forensic
