#pragma once
// What the image writer must know before it writes: whether the image is xz and, if
// so, how many bytes it expands to. Only 6 bytes are read and nothing is
// decompressed: xz's list mode reads the file's index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace image_inspection {

// The first 6 bytes are the xz stream magic; a shorter file is not xz.
// "Image nicht lesbar: {}" / "Image konnte nicht geprüft werden: {}". Only a regular
// file is an image: anything else (a FIFO, a device, a folder) is refused with the
// second text and the system's text for an invalid argument (a folder's own text),
// and never read, so it can neither block nor feed endless bytes.
Result<bool> is_xz_compressed(const std::string& image_path);

// The uncompressed size of all streams from xz's robot listing; never 0.
Result<uint64_t> xz_uncompressed_size(const std::string& xz_path, const std::string& image_path);

// Pure parts.
bool has_xz_magic(std::string_view first_bytes);
// The fifth field of the first well-formed "totals" line (which may be 0).
std::optional<uint64_t> robot_list_total(std::string_view listing);

}  // namespace image_inspection
