/*
 * Checks two report sections that are derived from facts gathered earlier. The driver section
 * turns two independent flags into fixed sentences. The quality section looks at which keys the
 * report holds, whatever their values, and at the scan results passed beside it, and from these
 * lists sources, limitations and a section count.
 */
#include "forensic/frame_sections.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParagonDrivers, EachCombinationHasItsSentences) {
  struct Case {
    bool ntfs, extfs;
    const char* ntfs_text;
    const char* extfs_text;
  } cases[] = {
      {false, false, "Paragon NTFS nicht installiert - nur Lesezugriff auf NTFS",
       "Paragon extFS nicht installiert - kein ext2/3/4 Zugriff"},
      {true, false, "Paragon NTFS installiert - voller NTFS Lese-/Schreibzugriff",
       "Paragon extFS nicht installiert - kein ext2/3/4 Zugriff"},
      {false, true, "Paragon NTFS nicht installiert - nur Lesezugriff auf NTFS",
       "Paragon extFS installiert - voller ext2/3/4 Lese-/Schreibzugriff"},
      {true, true, "Paragon NTFS installiert - voller NTFS Lese-/Schreibzugriff",
       "Paragon extFS installiert - voller ext2/3/4 Lese-/Schreibzugriff"},
  };
  for (const auto& c : cases) {
    // The flags are passed by name because the table lists ntfs first and the struct extfs first;
    // by position the two bools would swap unnoticed.
    MapJson drivers = forensic::paragon_drivers({.extfs = c.extfs, .ntfs = c.ntfs});
    MapJson expected = {{"extfs", c.extfs},
                        {"extfs_description", c.extfs_text},
                        {"ntfs", c.ntfs},
                        {"ntfs_description", c.ntfs_text}};
    EXPECT_EQ(drivers, expected);
  }
}

// Starts with three keys, so the expected section count is three plus the number of keys passed:
// two keys give 5, four give 7.
MapJson report_with(std::initializer_list<const char*> keys) {
  MapJson report = {{"disk_id", "disk4"}, {"timestamp", "t"}, {"paragon_drivers", MapJson::object()}};
  for (const char* key : keys) report[key] = nullptr;  // held whatever the value
  return report;
}

TEST(AnalysisQuality, TheBareReport) {
  MapJson quality = forensic::analysis_quality(report_with({"disk_info", "partitions"}), {});
  EXPECT_EQ(quality.dump(),
            R"({"limitations":["smart_unavailable","filesystem_metadata_unavailable"],"mode":"read_only",)"
            R"("sections_collected":5,"sources":["diskutil","raw disk header"]})");
}

TEST(AnalysisQuality, SourcesAndLimitationsFollowTheHeldSections) {
  MapJson report = report_with({"linux_filesystem_details", "filesystem_details", "smart_info", "usb_info"});
  MapJson quality = forensic::analysis_quality(report, {});
  // The order of the sources is fixed and does not follow the keys: the Linux section is passed
  // first here but named last.
  EXPECT_EQ(quality["sources"],
            MapJson::array({"diskutil", "raw disk header", "system_profiler", "SMART / smartctl",
                            "mounted filesystem metadata", "Linux filesystem superblock (read-only)"}));
  EXPECT_EQ(quality["limitations"], MapJson::array());
  EXPECT_EQ(quality["sections_collected"], 7);
}

TEST(AnalysisQuality, AnIncompleteKeptScanIsNamedOnce) {
  std::map<std::string, MapJson> scans = {
      {"/Volumes/A", {{"scan_quality", {{"complete", false}}}}},
      {"/Volumes/B", {{"scan_quality", {{"complete", false}}}}},
      {"/Volumes/C", {{"scan_quality", {{"complete", true}}}}},
  };
  MapJson quality = forensic::analysis_quality(report_with({"smart_info"}), scans);
  // Two of the three scans are incomplete, yet the limitation appears once. Holding smart_info is
  // what removes smart_unavailable from the list.
  EXPECT_EQ(quality["limitations"], MapJson::array({"filesystem_metadata_unavailable", "filesystem_scan_incomplete"}));
  // Only the boolean false counts.
  std::map<std::string, MapJson> odd = {
      {"/a", {{"scan_quality", {{"complete", 0}}}}},
      {"/b", {{"scan_quality", "complete"}}},
      {"/c", MapJson::array()},
  };
  // The number 0, a text in place of the quality object and an array in place of the scan must
  // neither count as incomplete nor throw.
  EXPECT_EQ(forensic::analysis_quality(report_with({"smart_info"}), odd)["limitations"],
            MapJson::array({"filesystem_metadata_unavailable"}));
}

}  // namespace
