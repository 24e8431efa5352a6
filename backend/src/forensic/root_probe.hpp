#pragma once
// What the signature and Linux file-system steps share: their embedded probes run as
// root with the device written into the program text, and the device lists they take
// from diskutil's partition listing.
//
// A device reaches a probe only as a JSON string literal, which Python reads as a
// string literal too, so no word of the listing can change what root runs; the whole
// program is one shell-quoted word of the root command line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forensic {

// `text` as a JSON string literal (quotes, backslashes and control characters
// escaped; invalid UTF-8 replaced).
std::string json_literal(std::string_view text);

// `text` with every placeholder replaced by its value, in one pass: a value that
// itself holds a placeholder's name is not replaced again.
std::string fill_placeholders(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

// The root shell line "'INTERPRETER' '-I' '-c' 'PROGRAM'", each word shell-quoted:
// the root interpreter only (a fixed path that root alone may change); none without.
std::optional<std::string> root_python_line(std::string_view program);

// The last white-space-separated word of each line of a listing, in order; blank
// lines give none.
std::vector<std::string> last_words(std::string_view listing);

}  // namespace forensic
