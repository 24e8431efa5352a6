/*
 * Reads an APFS container listing line by line and copies the outcome into a partition's fields.
 * The parser holds one open volume at a time: a volume heading closes the previous one and opens
 * the next, labelled lines fill it, and the end of the text closes the last.
 */
#include "forensic/apfs_listing.hpp"

#include "text.hpp"

namespace forensic {
namespace {

// "|   Name:  T7 Data" becomes "Name:  T7 Data". A "+->" heading keeps its marker, which the
// parser needs to recognise it.
std::string_view without_tree(std::string_view line) {
  line = text::trim(line);
  while (!line.empty() && (line.front() == '|' || line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The text after the first ":" up to the next ":" (or the end), trimmed.
std::string second_field(std::string_view line) {
  std::string_view rest = line.substr(line.find(':') + 1);
  return std::string(text::trim(rest.substr(0, rest.find(':'))));
}

// In "+-> Volume disk6s1 2BECB3B4" the third word is "disk6s1". A line with fewer words gives
// nothing, and the volume then has no id key.
std::optional<std::string_view> third_word(std::string_view line) {
  for (int word = 1;; ++word) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    size_t end = line.find_first_of(" \t");
    if (word == 3) return line.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(end);
  }
}

}  // namespace

ApfsListing parse_apfs_listing(std::string_view text) {
  ApfsListing listing;
  std::optional<MapJson> volume;
  // Does nothing while no volume is open, so the first heading adds no empty entry. The reset is
  // needed because a moved-from optional still counts as filled.
  auto finish = [&] {
    if (volume) listing.volumes.push_back(std::move(*volume));
    volume.reset();
  };
  for (std::string_view raw : text::split_lines(text)) {
    std::string_view line = without_tree(raw);
    if (line.starts_with("Capacity In Use By Volumes:")) listing.used_space = second_field(line);
    if (line.starts_with("Capacity Not Allocated:")) listing.free_space = second_field(line);
    if (line.starts_with("+-> Volume ")) {
      finish();
      volume = MapJson::object();
      if (auto id = third_word(line)) (*volume)["volume_id"] = std::string(*id);
      continue;
    }
    size_t colon = line.find(':');
    // Labelled lines before the first heading belong to the container and have no volume to go
    // into.
    if (!volume || colon == std::string_view::npos) continue;
    std::string_view label = text::trim(line.substr(0, colon));
    // Only the first colon splits the line, so a volume named "A: B" keeps its whole name.
    std::string value(text::trim(line.substr(colon + 1)));
    if (label == "Name") (*volume)["name"] = value;
    else if (label == "FileVault") (*volume)["filevault"] = value;
    else if (label == "Mount Point") (*volume)["mount_point"] = value;
    else if (label == "Capacity Consumed") (*volume)["used"] = value;
  }
  finish();
  return listing;
}

void apply_apfs_listing(Partition& partition, const ApfsListing& listing) {
  // Without volumes, the partition keeps the name and mount point it already had.
  if (!listing.volumes.empty()) {
    partition.fields["apfs_volumes"] = listing.volumes;
    const MapJson& first = listing.volumes.front();
    if (auto mount = first.find("mount_point"); mount != first.end() && mount->get<std::string>().starts_with('/'))
      partition.fields["mount_point"] = *mount;
    if (auto name = first.find("name"); name != first.end()) partition.fields["volume_name"] = *name;
  }
  if (listing.used_space) partition.fields["used_space"] = *listing.used_space;
  if (listing.free_space) partition.fields["free_space"] = *listing.free_space;
}

}  // namespace forensic
