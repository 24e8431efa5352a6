#pragma once
// The forensic report of one whole disk, collected read-only.
//
//   identifier check -> administrator check (no probe before it has passed)
//   -> disk_id, timestamp, paragon_drivers -> the sections in order -> analysis_quality
//
// The report is a map: its keys serialise in byte order, whatever the order of
// collection. Only the checks and the sections' own fatal errors end the analysis
// with a text; any other failed probe leaves its keys out.
#include <string>

#include "forensic/analysis.hpp"
#include "json.hpp"
#include "result.hpp"

namespace forensic {

Result<MapJson> collect_forensic(const std::string& disk_id, const std::string& password);

// The same with another runner for the root command lines, another directory scan and
// another mount listing (tests).
Result<MapJson> collect_forensic(const std::string& disk_id, const std::string& password, RootShell root_sh,
                                 DirectoryScan scan_directory = forensic_scan::scan_privileged,
                                 MountPoints mount_points = current_mount_points);

inline constexpr std::string_view WRONG_PASSWORD = "Falsches Passwort. Bitte geben Sie Ihr Admin-Passwort korrekt ein.";

}  // namespace forensic
