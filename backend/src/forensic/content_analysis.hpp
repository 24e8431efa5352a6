#pragma once
// What the disk's mounted volume holds: `content_analysis` and `filesystem_details`.
// Both need a non-empty text `disk_info.mount_point`; without one neither step runs.
//
//   content step (after linux_filesystem_details)
//     directory scan of the mount point   root, helper mode   a failure ends the analysis
//     analyze_mounted_content              the user: file tests and short ls/grep lines
//       -> content_analysis (the scan's keys + detected_os and what each system shows)
//     the scan kept under its mount point (Analysis::kept_scans)
//   file-system step (after gpt_analysis)
//     statvfs figures of the mount point + every key of the kept scan
//       -> filesystem_details
//
// The volume is untrusted: the two files read from it (etc/os-release, read here, and
// var/lib/dpkg/status, handed to grep) are used only when they are regular files, so a
// FIFO or a link to a device there cannot hang the analysis or flood its memory.
#include <optional>
#include <string>
#include <string_view>

#include "forensic/analysis.hpp"
#include "json.hpp"
#include "result.hpp"

namespace forensic {

// os-release is read only up to this size (real ones are well under 1 KiB).
inline constexpr size_t OS_RELEASE_LIMIT = 1024 * 1024;

// The scan object with the recognised systems and their details added; nothing when
// the scan value is not an object.
std::optional<MapJson> analyze_mounted_content(const std::string& mount_point, const MapJson& scan);

// id, name, version and pretty_name from os-release's ID=, NAME=, VERSION= and
// PRETTY_NAME= lines, double quotes around each value removed; a later line wins.
MapJson os_release_fields(std::string_view text);

// The two steps at their places in the report's order; the content step scans with
// the analysis's scan_directory.
Status collect_content_analysis(Analysis& analysis);
Status collect_filesystem_details(Analysis& analysis);

inline constexpr std::string_view SCAN_RESULT_MISSING = "Ergebnis der Verzeichnisprüfung fehlt";

}  // namespace forensic
