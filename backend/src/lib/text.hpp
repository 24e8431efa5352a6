#pragma once
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view s);

// White space as Unicode defines it for ASCII plus the common non-ASCII spaces is not
// needed here: tools print ASCII blanks, so trimming is ASCII white space only.
std::string_view trim(std::string_view s);

}  // namespace text
