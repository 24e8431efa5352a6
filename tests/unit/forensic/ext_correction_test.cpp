/*
 * Checks how the names a driver gives ext filesystems in a forensic report are replaced by the
 * version a probe found. Most tests build a small JSON report, derive a map from partition to
 * version with ext_name_map, and pass both to correct_ext_names, which edits the report in place.
 * The map is read out of the same report, so it is built before the correction runs. Partitions,
 * the disk itself and signature findings are then looked up in it by identifier. The single-name
 * and single-object steps are tested alone.
 */
#include "forensic/ext_correction.hpp"

#include <gtest/gtest.h>

namespace {

using namespace forensic;

MapJson entry(const char* partition, const char* filesystem) {
  return MapJson{{"partition", partition}, {"filesystem", filesystem}};
}

MapJson report_with(MapJson filesystems) {
  MapJson report = MapJson::object();
  report["linux_filesystem_details"] = MapJson{{"filesystems", std::move(filesystems)}};
  return report;
}

TEST(ExtCorrection, DriverNames) {
  // Letter case does not matter, and a trailing version is allowed: "ExtFS 4" counts as a driver
  // name just as "extFS" does.
  for (const char* name : {"UFSD_EXTFS", "UFSD_EXTFS4", "ufsd_ExtFS", "extFS", "ExtFS 4", "EXTFS", "Linux (ext2/3/4)",
                           "EXT2/3/4"})
    EXPECT_TRUE(is_ext_driver_name(name)) << name;
  // "ext4" has to be refused, or a name that is already exact would be overwritten. "Linux ExtFS
  // 4" shows that merely containing a driver name is not enough.
  for (const char* name : {"Linux ExtFS 4", "ext4", "MS-DOS FAT32", "APFS", "ExFAT", "", "UFSD_NTFS", "ext2/3"})
    EXPECT_FALSE(is_ext_driver_name(name)) << name;
}

TEST(ExtCorrection, NameMapTakesExtEntriesWithTextsLaterWins) {
  // Only disk4s1 and disk4 survive. XFS and "ex" are not ext versions, the numeric and the absent
  // partition give no key, and the bare string is no object. The second disk4s1 entry replaces
  // ext3 with ext4.
  MapJson list = MapJson::array({entry("disk4s1", "ext3"), entry("disk4s1", "ext4"), entry("disk4s2", "XFS"),
                                 entry("disk4s3", "ex"), MapJson{{"partition", 5}, {"filesystem", "ext2"}},
                                 MapJson{{"filesystem", "ext2"}}, entry("disk4", "ext2"), "ext4"});
  EXPECT_EQ(ext_name_map(report_with(list)), (ExtNameMap{{"disk4s1", "ext4"}, {"disk4", "ext2"}}));
  EXPECT_TRUE(ext_name_map(MapJson::object()).empty());
}

TEST(ExtCorrection, ApplyToOneObject) {
  struct Case {
    MapJson object;
    // Without a version the driver names still go, but only to the plain "ext" and "extFS".
    std::optional<std::string> name;
    MapJson expected;
  } cases[] = {
      {{{"filesystem", "UFSD_EXTFS4"}, {"filesystem_name", "ExtFS"}}, "ext4",
       {{"filesystem", "ext4"}, {"filesystem_name", "extFS 4"}}},
      {{{"filesystem", "UFSD_EXTFS4"}, {"filesystem_name", "ExtFS"}}, std::nullopt,
       {{"filesystem", "ext"}, {"filesystem_name", "extFS"}}},
      // Each key is judged on its own value.
      {{{"filesystem", "Linux (ext2/3/4)"}, {"filesystem_name", "Linux ExtFS 3"}}, "ext3",
       {{"filesystem", "ext3"}, {"filesystem_name", "Linux ExtFS 3"}}},
      {{{"filesystem", "ext4"}, {"filesystem_name", "ExtFS"}}, "ext3", {{"filesystem", "ext4"}, {"filesystem_name", "extFS 3"}}},
      {{{"filesystem", "MS-DOS FAT32"}, {"filesystem_name", "MS-DOS (FAT32)"}}, "ext4",
       {{"filesystem", "MS-DOS FAT32"}, {"filesystem_name", "MS-DOS (FAT32)"}}},
      {{{"filesystem", "APFS"}, {"other", "UFSD_EXTFS"}}, std::nullopt, {{"filesystem", "APFS"}, {"other", "UFSD_EXTFS"}}},
      {{{"filesystem", 4}}, "ext4", {{"filesystem", 4}}},
  };
  for (auto& c : cases) {
    // The correction edits its argument, so it gets a copy and the failure message can still dump
    // the input.
    MapJson object = c.object;
    apply_ext_correction(object, c.name);
    EXPECT_EQ(object, c.expected) << c.object.dump();
  }
}

MapJson driver_partition(const char* id) {
  return MapJson{{"partition_id", id}, {"filesystem", "UFSD_EXTFS4"}, {"filesystem_name", "extFS"}};
}

TEST(ExtCorrection, OneProbedSliceNamesTheDiskToo) {
  // The map holds disk4s1 but not disk4. Since ext4 is the only version found on the disk,
  // disk_info takes it as well.
  MapJson report = report_with(MapJson::array({entry("disk4s1", "ext4")}));
  // The text among the partitions has to be passed over unchanged, not treated as an object.
  report["partitions"] = MapJson::array({driver_partition("disk4s1"), "not an object"});
  report["disk_info"] = MapJson{{"device_id", "disk4"}, {"filesystem", "UFSD_EXTFS4"}, {"filesystem_name", "extFS"}};
  correct_ext_names(report, ext_name_map(report));
  EXPECT_EQ(report["partitions"][0]["filesystem"], "ext4");
  EXPECT_EQ(report["partitions"][0]["filesystem_name"], "extFS 4");
  EXPECT_EQ(report["partitions"][1], "not an object");
  EXPECT_EQ(report["disk_info"]["filesystem"], "ext4");
  EXPECT_EQ(report["disk_info"]["filesystem_name"], "extFS 4");
}

TEST(ExtCorrection, TwoVersionsLeaveTheDiskPlainUnlessTheDiskItselfWasFound) {
  for (bool whole : {false, true}) {
    MapJson list = MapJson::array({entry("disk4s1", "ext2"), entry("disk4s2", "ext4")});
    // An entry for the disk itself outranks its slices. Without it, ext2 and ext4 disagree and
    // disk4 falls back to "ext"; with it, disk4 becomes ext3 although no slice has that version.
    if (whole) list.push_back(entry("disk4", "ext3"));
    MapJson report = report_with(list);
    report["partitions"] = MapJson::array({driver_partition("disk4s1"), driver_partition("disk4s2")});
    report["disk_info"] = MapJson{{"device_id", "disk4"}, {"filesystem", "UFSD_EXTFS"}, {"filesystem_name", "extFS"}};
    correct_ext_names(report, ext_name_map(report));
    EXPECT_EQ(report["partitions"][0]["filesystem"], "ext2");
    EXPECT_EQ(report["partitions"][1]["filesystem_name"], "extFS 4");
    EXPECT_EQ(report["disk_info"]["filesystem"], whole ? "ext3" : "ext");
    EXPECT_EQ(report["disk_info"]["filesystem_name"], whole ? "extFS 3" : "extFS");
  }
}

TEST(ExtCorrection, SignatureFindings) {
  MapJson report = report_with(MapJson::array({entry("disk4s1", "ext4"), entry("disk4s2", "ext3"), entry("disk4", "ext2")}));
  // A finding changes when it starts with "ext" and the identifier in its last parentheses is in
  // the map. So "ext2x (disk4s2)" becomes ext3 and a doubled closing parenthesis is dropped, while
  // disk4s9, which the map lacks, and "EFI (ext2) (disk4s1)" stay as they are.
  report["filesystem_signatures"]["detected_filesystems"] = MapJson::array(
      {"ext (disk4s1)", "ext3 (disk4s2)", "ext2 (disk4s1))", "ext4 (disk4s9)", "FAT32 (disk4s1)", "ext4",
       "ex (disk4s1)", "EFI (ext2) (disk4s1)", "ext2x (disk4s2)", 7});
  correct_ext_names(report, ext_name_map(report));
  EXPECT_EQ(report["filesystem_signatures"]["detected_filesystems"],
            MapJson::array({"ext4 (disk4s1)", "ext3 (disk4s2)", "ext4 (disk4s1)", "ext4 (disk4s9)", "FAT32 (disk4s1)",
                            "ext4", "ex (disk4s1)", "EFI (ext2) (disk4s1)", "ext3 (disk4s2)", 7}));
}

TEST(ExtCorrection, NothingFoundMakesDriverNamesPlain) {
  MapJson report = MapJson::object();
  report["partitions"] = MapJson::array({driver_partition("disk4s1"),
                                         MapJson{{"partition_id", "disk4s2"}, {"filesystem", "MS-DOS FAT32"}}});
  report["filesystem_signatures"]["detected_filesystems"] = MapJson::array({"ext (disk4s1)"});
  // The map is empty here, yet the call still matters: driver names must not remain in the report
  // just because no probe succeeded.
  correct_ext_names(report, ext_name_map(report));
  EXPECT_EQ(report["partitions"][0]["filesystem"], "ext");
  EXPECT_EQ(report["partitions"][0]["filesystem_name"], "extFS");
  EXPECT_EQ(report["partitions"][1]["filesystem"], "MS-DOS FAT32");
  EXPECT_EQ(report["filesystem_signatures"]["detected_filesystems"][0], "ext (disk4s1)");
  // Indexing a mutable JSON object with a missing key inserts it, so the correction must look for
  // disk_info before touching it.
  EXPECT_FALSE(report.contains("disk_info"));
}

}  // namespace
