/*
 * Writes the sections that describe the state of the tools and of the report, not the disk.
 * analysis_quality infers sources and limitations from the keys already in the report, so it gives
 * a right answer only after the other sections have been stored.
 */
#include "forensic/frame_sections.hpp"

namespace forensic {
namespace {

// scan_quality.complete is the boolean false; a missing or odd member says nothing.
bool scan_incomplete(const MapJson& scan) {
  if (!scan.is_object()) return false;
  auto quality = scan.find("scan_quality");
  if (quality == scan.end() || !quality->is_object()) return false;
  auto complete = quality->find("complete");
  // The type is tested before the read because get<bool> throws on a value of another type.
  return complete != quality->end() && complete->is_boolean() && !complete->get<bool>();
}

}  // namespace

MapJson paragon_drivers(const dependencies::ParagonDriverStatus& status) {
  MapJson drivers = dependencies::to_json(status);
  drivers["ntfs_description"] = status.ntfs ? "Paragon NTFS installiert - voller NTFS Lese-/Schreibzugriff"
                                            : "Paragon NTFS nicht installiert - nur Lesezugriff auf NTFS";
  drivers["extfs_description"] = status.extfs ? "Paragon extFS installiert - voller ext2/3/4 Lese-/Schreibzugriff"
                                              : "Paragon extFS nicht installiert - kein ext2/3/4 Zugriff";
  return drivers;
}

MapJson analysis_quality(const MapJson& report, const std::map<std::string, MapJson>& kept_scans) {
  auto holds = [&](const char* key) { return report.contains(key); };
  // These two are listed unconditionally; the sources below depend on a report key.
  MapJson sources = MapJson::array({"diskutil", "raw disk header"});
  if (holds("usb_info")) sources.push_back("system_profiler");
  if (holds("smart_info")) sources.push_back("SMART / smartctl");
  if (holds("filesystem_details")) sources.push_back("mounted filesystem metadata");
  if (holds("linux_filesystem_details")) sources.push_back("Linux filesystem superblock (read-only)");

  MapJson limitations = MapJson::array();
  // Only these two missing keys count as limitations. A missing usb_info merely leaves its source
  // out of the list.
  if (!holds("smart_info")) limitations.push_back("smart_unavailable");
  if (!holds("filesystem_details")) limitations.push_back("filesystem_metadata_unavailable");
  for (const auto& [mount_point, scan] : kept_scans) {
    if (scan_incomplete(scan)) {
      limitations.push_back("filesystem_scan_incomplete");
      // One incomplete scan is enough; stopping here keeps the text from being repeated for
      // further mount points.
      break;
    }
  }

  MapJson quality = MapJson::object();
  quality["mode"] = "read_only";
  quality["sources"] = std::move(sources);
  quality["limitations"] = std::move(limitations);
  // Counts the top-level keys present during the call, so a section stored afterwards, this one
  // included, is not in the number.
  quality["sections_collected"] = report.size();
  return quality;
}

}  // namespace forensic
