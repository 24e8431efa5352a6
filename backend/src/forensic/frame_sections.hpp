#pragma once
// The two sections the frame writes itself: `paragon_drivers` (right after the
// timestamp) and `analysis_quality` (always last).
#include <map>
#include <string>

#include "dependencies.hpp"
#include "json.hpp"

namespace forensic {

// ntfs, extfs, and a German sentence for each.
MapJson paragon_drivers(const dependencies::ParagonDriverStatus& status);

// What the report holds now: its sources, its limitations and how many keys it has.
MapJson analysis_quality(const MapJson& report, const std::map<std::string, MapJson>& kept_scans);

}  // namespace forensic
