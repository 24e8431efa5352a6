#pragma once
// Small rules that several report sections share: the rows of the SMART attribute
// table, first-wins map entries, and the two ways of turning a listing into lines.
//
// Lines everywhere here are the pieces between line feeds, one carriage return at a
// piece's end removed; a final line feed starts no extra line.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "smart_data.hpp"

namespace forensic {

// One object per attribute, in list order: id (number), name, value, raw_value
// (texts), worst, threshold, flags (text or null), prefailure (boolean or null).
// The attribute's status is not carried.
MapJson smart_attribute_row(std::span<const smart::SmartAttribute> attributes);

// The value now stored under `key`: an existing one stays; otherwise `text`, trimmed.
const MapJson& first_wins_text(MapJson& map, const std::string& key, std::string_view text);

// The value now stored under `key`: an existing one stays; otherwise whether `text`
// contains "Yes" (case-sensitive).
const MapJson& first_wins_yes_flag(MapJson& map, const std::string& key, std::string_view text);

// The member `key` of `object` when `object` is an object and the member a JSON text;
// none otherwise (the profiles' members of another type count as absent).
const std::string* text_member(const MapJson& object, std::string_view key);

// Whether `name` is the disk `whole` itself or one of its slices: `whole` followed by
// one or more groups of "s" and ASCII digits ("disk4s1", "disk4s1s2"). A bare prefix
// is not enough: disk41 is no slice of disk4. An empty `whole` names no disk.
bool is_disk_or_slice(std::string_view whole, std::string_view name);

// Every line, trimmed; lines empty after trimming stay as empty texts.
std::vector<std::string> trimmed_lines(std::string_view text);

// Every line that is not empty, unchanged (a line of blanks is kept).
std::vector<std::string> non_empty_lines(std::string_view text);

}  // namespace forensic
