#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view s);

// White space as Unicode defines it for ASCII plus the common non-ASCII spaces is not
// needed here: tools print ASCII blanks, so trimming is ASCII white space only.
std::string_view trim(std::string_view s);
bool is_ascii_space(char c);

// Only the ASCII letters change case; every other byte stays as it is.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// Full Unicode case mapping, the same in every locale (the root locale); invalid
// UTF-8 is decoded lossily first. ASCII-only text takes a short path.
std::string lower_case(std::string_view s);
std::string upper_case(std::string_view s);

// An unsigned decimal as tools print it: an optional leading "+", then ASCII digits
// only, within 64 bits. Anything else (empty, blanks, a sign alone) is no number.
std::optional<uint64_t> parse_u64(std::string_view s);

// min(100, done * 100 / total) with the product saturating at 2^64 - 1 and an
// integer division; a zero total counts as complete.
uint32_t percent_of(uint64_t done, uint64_t total);

// The lines of a tool's output: split at "\n", a "\r" before it removed, no empty
// last line after a final "\n". The views point into `s`.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace text
