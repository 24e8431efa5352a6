#pragma once
// Reads single values out of diskutil's property-list output without an XML parser.
// diskutil prints one element per line, so the value of a key is looked for on the
// line right after the line holding "<key>NAME</key>":
//
//     <key>TotalSize</key>        <- key line: arms the next line
//     <integer>15931539456</integer>   <- value line
//
// Values are raw text: XML entities are not decoded. None of the functions fails;
// a value that is not found gives the empty result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plist_scanner {

// The first boolean (<true/> or <false/>, trimmed line) found on a value line.
std::optional<bool> extract_plist_bool(std::string_view plist, std::string_view key);

// The first value line holding both integer tags ends the walk: its text parsed as
// an unsigned decimal, or nothing when it is not one.
std::optional<uint64_t> extract_plist_value(std::string_view plist, std::string_view key);

// The first non-empty string element found on a value line.
std::optional<std::string> extract_plist_string(std::string_view plist, std::string_view key);

// Every non-empty string element found on a value line, in text order.
std::vector<std::string> extract_plist_strings(std::string_view plist, std::string_view key);

}  // namespace plist_scanner
