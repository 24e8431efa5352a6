#pragma once
#include <string>
#include <string_view>

#include "result.hpp"

namespace file_io {

// Whole-file read; the error is the operating system's text.
Result<std::string> read_file(const std::string& path);

// Creates or truncates (mode 0666 less the umask) and writes all of `content`.
// Errors are the operating system's text without a prefix.
Status write_file(const std::string& path, std::string_view content);

// The page's export writer: "Datei konnte nicht erstellt werden: {}" when the file
// cannot be opened, "Schreibfehler: {}" when writing fails.
Status write_text_file(const std::string& path, std::string_view content);

}  // namespace file_io
