#pragma once
// The supervisor script's output lines, as its operations' line handlers read them
// (the line end already removed by the runner):
//
//   PREFIX:count[:extra]   progress: an unsigned decimal count within 64 bits, then
//                          optionally a colon and a mode's extra text
//                          ("BYTES:1048576", "VERIFY:8388608:1", "PERCENT:12.5")
//   NAME:json              event of a diagnostic mode ("DSTAT:{…}", "DRESULT:{…}"):
//                          one JSON value, white space after it allowed
//   WORD                   marker ("WRITE_SUCCESS", "DONE")
//   TIMING:phase:bytes:s   duration of a pass of the full test ("TIMING:read:4096:0.012345678")
//
// Pure functions; a line of another kind, or a malformed progress line, gives nothing.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace supervisor_lines {

// The text after "NAME:" when the line begins with exactly that.
std::optional<std::string_view> value_of(std::string_view line, std::string_view name);

struct Progress {
  uint64_t count = 0;
  std::optional<std::string_view> extra;  // the text after the count's colon, if any
};

// "PREFIX:count[:extra]"; nothing when the count is not a plain unsigned decimal.
std::optional<Progress> progress(std::string_view line, std::string_view prefix);

// "NAME:json": nothing for another line; otherwise the value (any JSON value, objects
// with their keys in the order printed), or the JSON reader's message when the text
// after the colon is not one JSON value (each handler words its own error around it).
std::optional<Result<Json>> event(std::string_view line, std::string_view name);

// The line split at every colon: "DIAG:4096:write:0" gives four fields, "DONE" one,
// "" one empty field. The views point into `line`.
std::vector<std::string_view> fields(std::string_view line);

// A diagnostic script's report: "DSTAT:json" (a status) or "DRESULT:json" (the result),
// the name matched exactly; nothing for any other line ("DONE", "dstat:{}", no colon).
struct Report {
  bool result = false;  // DRESULT
  Result<Json> value;   // or the JSON reader's message
};
std::optional<Report> report(std::string_view line);

}  // namespace supervisor_lines
