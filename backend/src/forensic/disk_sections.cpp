/*
 * Asks diskutil about the whole disk and then about its slices 1 to 10, turns each usable answer
 * into a Partition and moves the results into the report. The whole disk's answer comes first
 * because it gates the slice queries. The main partition is chosen after the loop, once the
 * candidates are complete. The layout listing is a separate query, made even when the first one
 * gave nothing.
 */
#include "forensic/disk_sections.hpp"

#include <fmt/format.h>

#include <vector>

#include "diskutil.hpp"
#include "forensic/apfs_listing.hpp"
#include "forensic/ext_label.hpp"
#include "forensic/info_text.hpp"
#include "forensic/partition.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {
namespace {

constexpr int SLICES = 10;

std::optional<Partition> read_slice(const Analysis& analysis, int number) {
  std::string slice = fmt::format("{}s{}", analysis.disk_id, number);
  auto info = root_output(analysis, fmt::format("{} info {} 2>/dev/null", diskutil::PATH, slice));
  // Output alone does not prove a slice: the text must hold this field. An empty result skips just
  // this number, so s1 and s3 are both collected when there is no s2.
  if (!info || info->find("Device Identifier") == std::string::npos) return std::nullopt;
  Partition partition = partition_from_info(slice, *info);
  if (auto container = partition.fields.find("apfs_container"); container != partition.fields.end()) {
    // As the user: listing containers needs no rights. Not started: nothing to apply.
    std::string listing = diskutil::output_of({"apfs", "list", container->get<std::string>()});
    apply_apfs_listing(partition, parse_apfs_listing(listing));
  }
  find_ext_label(analysis, partition);
  return partition;
}

void collect_disk_and_partitions(Analysis& analysis) {
  std::string quoted = privileged::shell_quote(analysis.disk_id);
  auto whole = root_output(analysis, fmt::format("{} info {} 2>/dev/null", diskutil::PATH, quoted));
  if (!whole) return;
  MapJson disk_info = disk_info_from(*whole);
  std::vector<Partition> partitions;
  for (int number = 1; number <= SLICES; ++number)
    if (auto partition = read_slice(analysis, number)) partitions.push_back(std::move(*partition));
  if (auto main = main_partition(partitions)) copy_main_partition(disk_info, partitions[*main]);
  if (!partitions.empty()) {
    MapJson list = MapJson::array();
    // Moving empties the partitions' fields, so the main partition has to be copied into disk_info
    // before this loop runs.
    for (auto& partition : partitions) list.push_back(std::move(partition.fields));
    analysis.report["partitions"] = std::move(list);
  }
  analysis.report["disk_info"] = std::move(disk_info);
}

void collect_partition_layout(Analysis& analysis) {
  std::string quoted = privileged::shell_quote(analysis.disk_id);
  if (auto listing = root_output(analysis, fmt::format("{} list {} 2>/dev/null", diskutil::PATH, quoted)))
    analysis.report["partition_layout"] = std::string(text::trim(*listing));
}

}  // namespace

Status collect_disk_sections(Analysis& analysis) {
  collect_disk_and_partitions(analysis);
  collect_partition_layout(analysis);
  return {};
}

}  // namespace forensic
