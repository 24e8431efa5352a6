#include "forensic/collect_forensic.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>

#include "dependencies.hpp"
#include "device_gate.hpp"
#include "forensic/boot_info.hpp"
#include "forensic/content_analysis.hpp"
#include "forensic/disk_sections.hpp"
#include "forensic/filesystem_signatures.hpp"
#include "forensic/frame_sections.hpp"
#include "forensic/hardware_sections.hpp"
#include "forensic/raw_sectors.hpp"
#include "forensic/linux_filesystems.hpp"
#include "forensic/smart_info.hpp"
#include "forensic/special_structures.hpp"
#include "forensic/usb_info.hpp"
#include "privileged.hpp"

namespace forensic {
namespace {

// The report's keys in their order of collection. A section stands in SECTIONS at
// the place of the keys it writes; it may read, and rewrite, what an earlier one
// wrote (keys that are not written stay out of the report).
//
//   disk_id, timestamp, paragon_drivers             the frame
//   partitions, disk_info, partition_layout         collect_disk_sections
//   smart_info, usb_info (card-reader medium)
//   usb_info
//   boot_info
//   filesystem_signatures
//   linux_filesystem_details
//   content_analysis
//   special_structures
//   hardware_info, controller_info, storage_info
//   raw_header_hex, mbr_analysis, gpt_analysis
//   filesystem_details
//   smart_info
//   sector_checksums
//   analysis_quality                                the frame, always last
constexpr auto SECTIONS = std::to_array<Section>({
    collect_disk_sections,
    collect_usb_info,
    collect_boot_info,
    collect_filesystem_signatures,
    collect_linux_filesystem_details,
    collect_content_analysis,
    detect_special_structures,
    collect_hardware_info,
    collect_controller_info,
    collect_storage_info,
    collect_raw_header_sections,
    collect_filesystem_details,
    smart_info::collect_smart_info,
    collect_sector_checksums,
});

std::string local_timestamp() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

Status check_administrator(const Analysis& analysis) {
  auto outcome = analysis.root_sh("true");
  if (!outcome) return fail(fmt::format("Administrator-Prüfung fehlgeschlagen: {}", outcome.error()));
  if (!outcome->status.success()) return fail(std::string(WRONG_PASSWORD));
  return {};
}

}  // namespace

Result<MapJson> collect_forensic(const std::string& disk_id, const std::string& password) {
  return collect_forensic(disk_id, password, [&password](std::string_view command_line) {
    return privileged::sudo_sh(password, command_line);
  });
}

Result<MapJson> collect_forensic(const std::string& disk_id, const std::string& password, RootShell root_sh,
                                 DirectoryScan scan_directory, MountPoints mount_points) {
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  Analysis analysis;
  analysis.disk_id = disk_id;
  analysis.password = password;
  analysis.root_sh = std::move(root_sh);
  analysis.scan_directory = std::move(scan_directory);
  analysis.mount_points = std::move(mount_points);
  if (auto admin = check_administrator(analysis); !admin) return fail(admin.error());

  analysis.report["disk_id"] = disk_id;
  analysis.report["timestamp"] = local_timestamp();
  analysis.report["paragon_drivers"] = paragon_drivers(dependencies::check_paragon_drivers());
  for (Section section : SECTIONS)
    if (auto collected = section(analysis); !collected) return fail(collected.error());
  MapJson quality = analysis_quality(analysis.report, analysis.kept_scans);
  analysis.report["analysis_quality"] = std::move(quality);
  return std::move(analysis.report);
}

}  // namespace forensic
