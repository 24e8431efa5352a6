/*
 * Tests three findings about a disk: where its volumes are mounted, whether a mounted folder holds
 * a recovery folder, and which lines of its partition listing name special partitions. Mount
 * points are parsed from mount text with a lookup function standing in for diskutil. The folder
 * tests use real entries in a ScratchTree, and the listing test uses a FakeRoot with prepared grep
 * output.
 */
#include "forensic/special_structures.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../support/scratch_tree.hpp"
#include "fake_root.hpp"

namespace {

using Points = std::vector<std::string>;

TEST(DiskMountPoints, SlicesOfTheDiskAndVolumesOfContainersOnIt) {
  // Several lines are traps: disk50s1 merely begins like disk5, one line ends in a carriage
  // return, and one mount point itself contains " (" and " on ". That path comes out whole, so the
  // options start at the last " (". The disk5s3 line has no options and yields no mount point.
  const std::string listing =
      "/dev/disk1s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
      "devfs on /dev (devfs, local, nobrowse)\n"
      "/dev/disk5s1 on /Volumes/QUELMOR (msdos, local, nodev, nosuid, noowners)\n"
      "/dev/disk50s1 on /Volumes/Other (msdos, local)\n"
      "/dev/disk6s1 on /Volumes/T7 Data (apfs, local, journaled)\r\n"
      "/dev/disk5s2 on /Volumes/My (Disk) on x (hfs, local)\n"
      "/dev/disk5s3 on /Volumes/No options\n"
      "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)\n"
      "/dev/disk5 on /Volumes/Whole (cd9660, local, read-only)\n"
      "\n";
  std::vector<std::string> asked;
  // disk6s1 lies on disk5s4 and so belongs to disk5; disk1s1s1 lies on disk0s2. An unknown device
  // such as disk50s1 gets an empty list and belongs to neither.
  std::map<std::string, std::vector<std::string>> stores{{"disk6s1", {"disk5s4"}}, {"disk1s1s1", {"disk0s2"}}};
  auto lookup = [&](const std::string& device) {
    asked.push_back(device);
    return stores[device];
  };
  EXPECT_EQ(forensic::disk_mount_points(listing, "disk5", lookup),
            (Points{"/Volumes/QUELMOR", "/Volumes/T7 Data", "/Volumes/My (Disk) on x", "/Volumes/Whole"}));
  // diskutil is asked only about devices that are no slice of the disk.
  EXPECT_EQ(asked, (std::vector<std::string>{"disk1s1s1", "disk50s1", "disk6s1"}));

  EXPECT_EQ(forensic::disk_mount_points(listing, "disk0", lookup), Points{"/"});
  EXPECT_EQ(forensic::disk_mount_points("", "disk5", lookup), Points{});
}

TEST(RecoveryFolder, ATopLevelFolderOfThatNameInAnyCase) {
  struct Case {
    const char* what;
    std::function<void(ScratchTree&)> build;
    bool holds;
  };
  // Links are followed, so the kind of the target decides. The name must match in full apart from
  // letter case, which rules out "recovery1" and "Recovery HD".
  const Case cases[] = {
      {"folder in capitals", [](ScratchTree& t) { t.dir("RECOVERY"); }, true},
      {"folder in mixed case", [](ScratchTree& t) { t.dir("Recovery"); }, true},
      {"link to a folder", [](ScratchTree& t) { t.dir("elsewhere"); t.link("recovery", t.path("elsewhere")); }, true},
      {"plain file", [](ScratchTree& t) { t.file("RECOVERY"); }, false},
      {"link to a file", [](ScratchTree& t) { t.file("f"); t.link("recovery", t.path("f")); }, false},
      {"dangling link", [](ScratchTree& t) { t.link("recovery", t.path("gone")); }, false},
      {"FIFO", [](ScratchTree& t) { t.fifo("recovery"); }, false},
      {"longer name", [](ScratchTree& t) { t.dir("recovery1"); t.dir("Recovery HD"); }, false},
      {"only deeper down", [](ScratchTree& t) { t.dir("Windows/Recovery"); }, false},
      {"nothing", [](ScratchTree&) {}, false},
  };
  for (const Case& c : cases) {
    // A new tree per case keeps one case's folder from satisfying the next.
    ScratchTree tree;
    c.build(tree);
    EXPECT_EQ(forensic::holds_recovery_folder(tree.root()), c.holds) << c.what;
  }
}

TEST(RecoveryFolder, WhatCannotBeListedHoldsNone) {
  ScratchTree tree;
  tree.dir("RECOVERY");
  tree.fifo("pipe");
  tree.file("file");
  EXPECT_FALSE(forensic::holds_recovery_folder(tree.path("missing")));
  EXPECT_FALSE(forensic::holds_recovery_folder(tree.path("pipe")));  // and does not wait for a writer
  EXPECT_FALSE(forensic::holds_recovery_folder(tree.path("file")));
  // The length argument keeps the NUL in the string. Cut there, the path would be the root itself,
  // which does hold RECOVERY, so a false result shows that the path was not shortened.
  EXPECT_FALSE(forensic::holds_recovery_folder(tree.root() + std::string("\0/x", 3)));
  // The counter-check: the folder can be found here, so the false results above come from the
  // paths.
  EXPECT_TRUE(forensic::holds_recovery_folder(tree.root()));
}

// The doubled backslashes reach the shell as "\|", which separates the alternatives in grep's
// basic patterns.
const std::string SPECIAL = "/usr/sbin/diskutil list disk5 2>/dev/null | "
                            "/usr/bin/grep -i 'EFI\\|Recovery\\|hidden\\|Microsoft Reserved'";

TEST(SpecialStructures, ListingLinesEachTrimmedWithEmptyLinesKept) {
  FakeRoot root;
  // Trimming removes the outer blanks and the tab after disk5s2 but keeps the runs of blanks
  // inside a line. The blank middle line stays in the list as an empty string.
  root.outputs[SPECIAL] = "   1:                        EFI EFI                     209.7 MB   disk5s1\n"
                          "  \n"
                          "   2:         Microsoft Reserved                         16.8 MB    disk5s2\t\n";
  auto analysis = root.analysis("disk5");
  ASSERT_TRUE(forensic::detect_special_structures(analysis));
  EXPECT_EQ(root.calls, std::vector<std::string>{SPECIAL});
  EXPECT_EQ(analysis.report["special_structures"].dump(),
            R"({"special_partitions":["1:                        EFI EFI                     209.7 MB   disk5s1",)"
            R"("","2:         Microsoft Reserved                         16.8 MB    disk5s2"]})");

  // Output of nothing but white space and a command that cannot start end alike: the call succeeds
  // and adds no section.
  for (bool startable : {true, false}) {
    FakeRoot none;
    none.outputs[SPECIAL] = " \n\n";
    if (!startable) none.unstartable = {SPECIAL};
    auto nothing = none.analysis("disk5");
    ASSERT_TRUE(forensic::detect_special_structures(nothing));
    EXPECT_FALSE(nothing.report.contains("special_structures"));
  }
}

}  // namespace
