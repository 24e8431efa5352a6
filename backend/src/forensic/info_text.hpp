#pragma once
// diskutil's information text (`diskutil info ID`), one "Label:   value" pair a line:
//
//    Device Identifier:         disk4s1
//    Volume Name:               Not applicable (no file system)
//    Disk Size:                 66.1 MB (66060288 Bytes) (exactly 129024 512-Byte-Units)
//
// The label is what stands before a line's first ":", the value what follows it,
// both trimmed. Lines without ":" and lines with an empty value say nothing.
#include <string_view>
#include <vector>

#include "json.hpp"

namespace forensic {

struct InfoLine {
  std::string_view label;
  std::string_view value;
};

// The text's pairs in order (views into `text`); a label may occur again.
std::vector<InfoLine> info_lines(std::string_view text);

// `disk_info` from the whole disk's text: the 33 labels it knows (matched exactly),
// ten of them as booleans; a label seen again overwrites. No known label: {}.
MapJson disk_info_from(std::string_view text);

}  // namespace forensic
