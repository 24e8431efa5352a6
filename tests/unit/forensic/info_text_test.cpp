/*
 * Checks the parser that turns the "label: value" lines of a whole disk into a JSON object with
 * fixed keys. Each line is handled by itself: the label selects the key, and the key decides
 * whether the value is stored as trimmed text or reduced to a boolean. Lines that select no key or
 * carry no value leave no trace in the result. All comparisons are against complete objects, so an
 * unexpected extra key fails as surely as a missing one.
 */
#include "forensic/info_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The demo stick's whole disk, as the simulated Mac prints it.
constexpr const char* STICK = R"(   Device Identifier:         disk4
   Device Node:               /dev/disk4
   Whole:                     Yes
   Part of Whole:             disk4
   Device / Media Name:       SanDisk Cruzer Blade

   Volume Name:               Not applicable (no file system)
   Mounted:                   Not applicable (no file system)
   File System:               None

   Content (IOContent):       FDisk_partition_scheme
   OS Can Be Installed:       No
   Media Type:                Generic
   Protocol:                  USB
   SMART Status:              Not Supported

   Disk Size:                 67.1 MB (67108864 Bytes) (exactly 131072 512-Byte-Units)
   Device Block Size:         512 Bytes

   Read-Only Media:           No

   Device Location:           External
   Removable Media:           Removable
   Media Removal:             Software-Activated

   Solid State:               Info not available
   Virtual:                   No
   Bootable:                  No
   Boot Disk:                 No
)";

TEST(DiskInfo, TheWholeDiskTextGivesItsKnownLabels) {
  // Booleans are false for anything but the expected word, so "Not applicable (no file system)"
  // makes is_mounted false and "Info not available" makes is_ssd false; neither is left out. The
  // same "Not applicable" text is kept unchanged as volume_name. The File System and Media Removal
  // lines have no key and vanish.
  MapJson expected = {
      {"block_size", "512 Bytes"},
      {"bootable", false},
      {"content_type", "FDisk_partition_scheme"},
      {"device_id", "disk4"},
      {"device_node", "/dev/disk4"},
      {"disk_size", "67.1 MB (67108864 Bytes) (exactly 131072 512-Byte-Units)"},
      {"is_boot_disk", false},
      {"is_mounted", false},
      {"is_ssd", false},
      {"is_virtual", false},
      {"is_whole_disk", true},
      {"location", "External"},
      {"media_name", "SanDisk Cruzer Blade"},
      {"media_type", "Generic"},
      {"os_installable", false},
      {"parent_disk", "disk4"},
      {"protocol", "USB"},
      {"read_only", false},
      {"removable", true},
      {"smart_status", "Not Supported"},
      {"volume_name", "Not applicable (no file system)"},
  };
  EXPECT_EQ(forensic::disk_info_from(STICK), expected);
}

TEST(DiskInfo, EveryLabelHasItsKeyAndBooleansAreExact) {
  // label, value, key, expected value
  struct Case {
    const char* label;
    const char* value;
    const char* key;
    MapJson expected;
  };
  // Most booleans demand exactly Yes, so "Yes (read-only)" and "YES" are false. Removable Media is
  // the exception: it demands Removable, and even Yes gives false there. The mount point
  // "/Volumes/A: B" shows that only the first colon separates label and value.
  const Case cases[] = {
      {"Whole", "Yes", "is_whole_disk", true},
      {"Whole", "yes", "is_whole_disk", false},
      {"Mounted", "Yes (read-only)", "is_mounted", false},
      {"Virtual", "YES", "is_virtual", false},
      {"Bootable", "Yes", "bootable", true},
      {"Boot Disk", "Yes", "is_boot_disk", true},
      {"Solid State", "Yes", "is_ssd", true},
      {"Read-Only Media", "Yes", "read_only", true},
      {"Read-Only Volume", "Yes (Unlocked)", "volume_read_only", false},
      {"OS Can Be Installed", "Yes", "os_installable", true},
      {"Removable Media", "Removable", "removable", true},
      {"Removable Media", "Fixed", "removable", false},
      {"Removable Media", "removable", "removable", false},
      {"Removable Media", "Yes", "removable", false},
      {"Mount Point", "/Volumes/A: B", "mount_point", "/Volumes/A: B"},
      {"Volume UUID", "U", "volume_uuid", "U"},
      {"Type (Bundle)", "msdos", "filesystem_bundle", "msdos"},
      {"Partition Type", "DOS_FAT_32", "partition_type", "DOS_FAT_32"},
      {"Volume Free Space", "1 B", "free_space", "1 B"},
      {"Volume Used Space", "2 B", "used_space", "2 B"},
      {"Volume Total Space", "3 B", "total_space", "3 B"},
      {"Name (User Visible)", "MS-DOS (FAT32)", "filesystem_name", "MS-DOS (FAT32)"},
      {"Allocation Block Size", "512 Bytes", "allocation_block_size", "512 Bytes"},
      {"Disk / Partition UUID", "D", "uuid", "D"},
      {"File System Personality", "MS-DOS FAT32", "filesystem", "MS-DOS FAT32"},
  };
  for (const auto& c : cases) {
    // The added indentation, trailing blanks and carriage return make each case check the trimming
    // too; an untrimmed "Yes" would fail the exact comparison.
    std::string text = std::string("   ") + c.label + ":   " + c.value + "  \r\n";
    MapJson info = forensic::disk_info_from(text);
    MapJson expected = MapJson::object();
    // One key is expected per line, so a label that also filled a second key would be caught.
    expected[c.key] = c.expected;
    EXPECT_EQ(info, expected) << c.label << " = " << c.value;
  }
}

TEST(DiskInfo, UnknownLabelsEmptyValuesAndLinesWithoutColonSayNothing) {
  // Labels are case-sensitive, which is why "whole" is unknown. A known label with a blank value
  // adds no key at all, not an empty text.
  EXPECT_EQ(forensic::disk_info_from("whole: Yes\nMedia Removal: Software-Activated\nVolume Name:   \nno colon\n"),
            MapJson::object());
  EXPECT_EQ(forensic::disk_info_from(""), MapJson::object());
  // A label seen again overwrites.
  EXPECT_EQ(forensic::disk_info_from("Protocol: USB\nProtocol: SATA\n"), (MapJson{{"protocol", "SATA"}}));
}

}  // namespace
