/*
 * Literal listings and info texts go through the repair helpers, which pick the slices to repair,
 * read the file system's name, build the diskutil command line and work out a target's starting
 * percentage. Commands are compared as text and not run, so no disk is needed. The tests share no
 * state and can run in any order.
 */
#include "disk_operations/repair_disk.hpp"

#include <gtest/gtest.h>

namespace {

using Slices = std::vector<std::string>;

TEST(RepairTargets, SlicesOfTheDiskInListingOrder) {
  const std::string mbr =
      "/dev/disk4 (external, physical):\n"
      "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n"
      "   0:     FDisk_partition_scheme                        *16.0 GB    disk4\n"
      "   1:                 DOS_FAT_32 STICK                   8.0 GB     disk4s1\n"
      "   2:                 DOS_FAT_32 DATA                    8.0 GB     disk4s2\n"
      "\n";
  // The line for disk4 itself ends in a bare disk name and is left out, so the result holds slices
  // alone.
  EXPECT_EQ(repair_disk::parse_partitions(mbr, "disk4"), (Slices{"disk4s1", "disk4s2"}));

  // Carriage returns, trailing blanks, a container named mid-line: only the last word counts.
  const std::string apfs =
      "/dev/disk4 (external, physical):\r\n"
      "   0:      GUID_partition_scheme                        *16.0 GB    disk4\r\n"
      "   1:                        EFI EFI                     209.7 MB   disk4s1  \r\n"
      "   2:                 Apple_APFS Container disk5         15.8 GB    disk4s2\r\n";
  EXPECT_EQ(repair_disk::parse_partitions(apfs, "disk4"), (Slices{"disk4s1", "disk4s2"}));

  // Nothing but the whole disk: no partition.
  EXPECT_EQ(repair_disk::parse_partitions("/dev/disk4 (external, physical):\n   0:  *16.0 GB disk4\n", "disk4"),
            Slices{});
  // Empty input gives an empty list, the same answer as a disk without partitions.
  EXPECT_EQ(repair_disk::parse_partitions("", "disk4"), Slices{});
}

TEST(RepairTargets, AnotherDiskWithTheSamePrefixIsNeverATarget) {
  const std::string listing =
      "/dev/disk1 (external, physical):\n"
      "   0:      GUID_partition_scheme                        *16.0 GB    disk1\n"
      "   1:                 Apple_APFS Container disk10        15.8 GB    disk10s1\n"
      "   2:                 Apple_HFS Data                      1.0 GB    disk1s2\n"
      "   3:                                   odd                         disk1s\n"
      "   4:                                   odd                         disk1s3x\n"
      "   5:                                   odd                         disk1t1\n"
      "   6:                                   odd                         disk1s2s1\n"
      "disk1s4";
  // A match is the disk's name, an s and then digits up to the end of the word. So disk10s1 fails
  // on the 0 after disk1, disk1s has no digits, disk1s3x has a tail, and disk1s2s1 goes on after
  // its first number. The last line counts although it has no other columns and no line break.
  EXPECT_EQ(repair_disk::parse_partitions(listing, "disk1"), (Slices{"disk1s2", "disk1s4"}));
}

TEST(RepairFileSystem, FirstPersonalityOrBundleLine) {
  struct Case {
    std::string info, fs;
  } cases[] = {
      {"   Device Identifier:        disk4s1\n   File System Personality:  MS-DOS FAT32\n   Type (Bundle):  msdos\n",
       "MS-DOS FAT32"},
      {"   Device Identifier:        disk4s1\n   Type (Bundle):            msdos\r\n", "msdos"},
      {"   Type (Bundle):   apfs: extra\n", "apfs"},
      {"   File System Personality:   \n   Type (Bundle): msdos\n", "Unknown"},  // the first line decides
      {"   Device Identifier:        disk4\n   Content (IOContent):  FDisk_partition_scheme\n", "Unknown"},
      {"", "Unknown"},
  };
  // The value runs from the first colon to the next one, if there is one, and is trimmed: `apfs:
  // extra` gives apfs, and the carriage return after msdos is dropped. Text with neither key gives
  // Unknown, not an error.
  for (const auto& c : cases) EXPECT_EQ(repair_disk::parse_file_system(c.info), c.fs) << c.info;
}

// The command depends on whether the second argument, the target, equals the first, the disk. The
// single quotes keep the device path one word for the shell.
TEST(RepairCommand, DiskRepairForTheDiskVolumeRepairForASliceQuoted) {
  EXPECT_EQ(repair_disk::repair_command("disk4", "disk4"), "/usr/sbin/diskutil repairDisk '/dev/disk4'");
  EXPECT_EQ(repair_disk::repair_command("disk4", "disk4s1"), "/usr/sbin/diskutil repairVolume '/dev/disk4s1'");
}

// The index counts from 0 and the result is where that target starts: 15 + 70 * index / count,
// rounded down. Index 2 of 3 gives 15 + 46.67, so 61; index 6 of 7 gives 15 + 60 = 75. A valid
// index therefore stays below 85, the end of the last target's share.
TEST(RepairProgress, TargetsShareFifteenToEightyFivePercent) {
  EXPECT_EQ(repair_disk::target_percent(0, 1), 15u);
  EXPECT_EQ(repair_disk::target_percent(0, 2), 15u);
  EXPECT_EQ(repair_disk::target_percent(1, 2), 50u);
  EXPECT_EQ(repair_disk::target_percent(2, 3), 61u);
  EXPECT_EQ(repair_disk::target_percent(6, 7), 75u);
}

}  // namespace
