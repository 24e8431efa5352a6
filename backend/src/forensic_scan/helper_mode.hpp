#pragma once
// The executable doubles as the root helper of the directory scan. Started as
//
//     EXECUTABLE --forensic-directory-scan ABSOLUTE_PATH        (as root, through sudo)
//
// it scans the path, writes the report as one compact JSON object (keys in byte-wise
// order, no line end after it) to standard output and exits 0. A refused call writes
// one line to standard error and exits 1. It reads nothing from standard input.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace forensic_scan {

inline constexpr std::string_view HELPER_OPTION = "--forensic-directory-scan";

// The entry point's first call: nothing when the process is not the helper (the
// application starts as usual), otherwise the exit status after the helper's work.
std::optional<int> helper_exit_code(int argc, char** argv);

// The same over explicit arguments (program path first) and output descriptors.
std::optional<int> helper_exit_code(const std::vector<std::string_view>& args, int out_fd, int err_fd);

// Runs the helper as root through sudo on `path` (absolute) with the administrator
// password on sudo's standard input, waits for it however long the walk takes, and
// returns its checked report or the error text.
Result<Json> scan_privileged(std::string_view path, std::string_view password);

// The same with the program to start as root given. Refused before sudo runs when
// anyone but root and the user could change that program or a folder above it.
Result<Json> scan_privileged_with(const std::string& executable, std::string_view path,
                                  std::string_view password);

// What scan_privileged accepts of the helper's standard output: one JSON value whose
// scan_quality confirms the elevation and says whether the walk was complete.
Result<Json> checked_report(std::string_view output);

}  // namespace forensic_scan
