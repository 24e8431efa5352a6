#pragma once
// One partition slice as the report describes it, read from its `diskutil info`
// text, and the choice of the disk's main partition.
//
// A partition object's keys (sorted in the report): partition_id, size, volume_name,
// mount_point, volume_uuid, partition_type, apfs_container, filesystem_name,
// content_type, total_space, free_space, used_space, filesystem, apfs_volumes — each
// only when something gave it. Two working values stay out of the report.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json.hpp"

namespace forensic {

struct Partition {
  MapJson fields = MapJson::object();
  uint64_t size_bytes = 0;  // from "Disk Size"; 0 when not read
  bool efi = false;
};

// The byte count of a "Disk Size" value, "66.1 MB (66060288 Bytes) (exactly …)": the
// digits between the first "(" and the first " Bytes" after it, "," removed.
std::optional<uint64_t> size_in_bytes(std::string_view value);

// A partition from its slice identifier and information text. The file-system name
// rules run as each line is handled, so the order of diskutil's lines decides which
// name stays: the personality always sets it, content and MBR type codes only fill
// an empty one, an Apple_APFS partition type always makes it "APFS Container".
Partition partition_from_info(std::string_view slice_id, std::string_view info_text);

// Whether the partition holds (or names) a Linux file system.
bool is_linux_partition(const Partition& partition);

// The largest non-EFI partition with a known size; the first of equal sizes.
std::optional<size_t> main_partition(std::span<const Partition> partitions);

// Copies the main partition's volume facts into `disk_info` when the whole disk names
// no volume of its own (no name, an empty one, or "Not applicable …").
void copy_main_partition(MapJson& disk_info, const Partition& main);

}  // namespace forensic
