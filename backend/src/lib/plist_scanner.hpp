#pragma once
// Reads single values out of diskutil's property-list output without an XML parser.
// diskutil prints one element per line, so the value of a key is looked for on the
// line right after the line holding "<key>NAME</key>":
//
//     <key>TotalSize</key>        <- key line: arms the next line
//     <integer>15931539456</integer>   <- value line
//
// String values are decoded as XML text: diskutil escapes "&", "<" and ">" (a drive
// named "Kingston & Co" reads "Kingston &amp; Co"), and may write numeric character
// references. None of the functions fails; a value that is not found gives the
// empty result.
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

// The five predefined entities and decimal or hexadecimal character references
// replaced by their characters; anything else (an unknown entity, a reference to no
// valid character, a lone "&") stays as written.
std::string decode_xml_text(std::string_view text);

}  // namespace plist_scanner
