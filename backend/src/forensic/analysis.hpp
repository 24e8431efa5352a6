#pragma once
// One forensic analysis in progress: what the frame hands to every section.
//
// A section reads the disk (through the probes it names) and writes its own keys into
// `report`; it may read what earlier sections wrote. A probe that cannot be started or
// gives unusable output leaves its keys out and the analysis goes on. A section ends
// the whole analysis only by returning an error (the directory scan's texts).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forensic_scan/helper_mode.hpp"
#include "json.hpp"
#include "process.hpp"
#include "result.hpp"

namespace forensic {

// Runs one shell command line as root with the analysis's password: the exit status
// and both outputs, or the start error as the system's text.
using RootShell = std::function<Result<process::Output>(std::string_view command_line)>;

// Runs the directory scan of a mount point as root with the analysis's password: the
// scan report, or the text that ends the analysis.
using DirectoryScan = std::function<Result<Json>(std::string_view path, std::string_view password)>;

// The mount points of the disk's volumes now, from the mount listing (defined with
// the special structures, which read the same listing).
using MountPoints = std::function<std::vector<std::string>(const std::string& disk_id)>;
std::vector<std::string> current_mount_points(const std::string& disk_id);

struct Analysis {
  std::string disk_id;   // checked: "disk" followed by ASCII digits
  std::string password;  // for sudo only: root_sh, and probes that start their own sudo
  RootShell root_sh;
  DirectoryScan scan_directory = forensic_scan::scan_privileged;
  MountPoints mount_points = current_mount_points;
  MapJson report = MapJson::object();
  // The directory-scan results the content step keeps during this analysis, by mount
  // point; the quality section looks at their completeness.
  std::map<std::string, MapJson> kept_scans;
};

// A report section, called by the frame in the report's order of collection.
using Section = Status (*)(Analysis& analysis);

// Standard output of a root command line, decoded as UTF-8 (invalid bytes replaced);
// nothing when the command could not be started. The exit status is not looked at.
std::optional<std::string> root_output(const Analysis& analysis, std::string_view command_line);

// Standard output of a read-only probe line run by /bin/sh -c as the user, as raw
// bytes; nothing when the shell could not be started. Neither the exit status nor
// standard error is looked at.
std::optional<std::string> user_bytes(std::string_view command_line);

// user_bytes decoded as UTF-8 (invalid bytes replaced).
std::optional<std::string> user_output(std::string_view command_line);

// user_bytes read as one JSON document; nothing when it is not one.
std::optional<MapJson> user_json(std::string_view command_line);

}  // namespace forensic
