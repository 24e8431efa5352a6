#pragma once
// Whole-file reads and writes of the backend's own small files. Only regular files
// are read or written: a FIFO would block the command forever and a device could
// feed endless bytes, so anything else is refused before a byte moves.
#include <cstddef>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace file_io {

// Whole-file read of a regular file of at most `max_bytes`; the error is the
// operating system's text (EINVAL's for anything but a regular file, EFBIG's for a
// larger file).
Result<std::string> read_file(const std::string& path, size_t max_bytes);

// Creates or truncates (mode 0666 less the umask) and writes all of `content`.
// Errors are the operating system's text without a prefix.
Status write_file(const std::string& path, std::string_view content);

// The page's export writer: "Datei konnte nicht erstellt werden: {}" when the file
// cannot be opened (or exists as anything but a regular file), "Schreibfehler: {}"
// when writing fails.
Status write_text_file(const std::string& path, std::string_view content);

// Command "write_text_file": {path, content} -> null.
Result<Json> write_text_file_command(AppHandle& app, const Args& args);

}  // namespace file_io
