#pragma once
// The volume name of a Linux partition that diskutil does not name (no ext driver,
// as on most Macs): e2label, then tune2fs's "Filesystem volume name", then the last
// part of its mount point. Both tools run as root from Homebrew's e2fsprogs.
#include <optional>
#include <string>
#include <string_view>

#include "forensic/analysis.hpp"
#include "forensic/partition.hpp"

namespace forensic {

// The root command lines for one slice identifier ("disk4s1", letters and digits).
std::string e2label_command(std::string_view slice_id);
std::string tune2fs_command(std::string_view slice_id);

// The label in e2label's output: the trimmed text, unless it is empty or a complaint.
std::optional<std::string> label_from_e2label(std::string_view output);

// The label in the first "Filesystem volume name" line, unless empty or "<none>".
std::optional<std::string> label_from_tune2fs(std::string_view output);

// The text after the last "/" (the whole text when there is none).
std::string_view last_path_component(std::string_view path);

// Gives a Linux partition without volume_name one, when any source has it.
void find_ext_label(const Analysis& analysis, Partition& partition);

}  // namespace forensic
