/*
 * Checks how the text about one slice becomes a partition, and how the partitions of a disk then
 * serve the disk's own section. Parsing fills a JSON object for the report and, beside it, a byte
 * count and an EFI mark that are used only for decisions. Lines are applied in order, which
 * matters for the filesystem name because several labels can supply it. The main partition is
 * chosen by byte count and EFI mark, and its volume values are copied to a disk that names no
 * volume itself. The byte count must therefore be right even though the report shows only the size
 * text.
 */
#include "forensic/partition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using forensic::Partition;
using forensic::partition_from_info;

// The demo stick's FAT32 slice, as the simulated Mac prints it.
constexpr const char* FAT_SLICE = R"(   Device Identifier:         disk4s1
   Device Node:               /dev/disk4s1
   Whole:                     No
   Part of Whole:             disk4

   Volume Name:               QUELMOR
   Mounted:                   Yes
   Mount Point:               /Volumes/QUELMOR

   Partition Type:            DOS_FAT_32
   File System Personality:   MS-DOS FAT32
   Type (Bundle):             msdos
   Name (User Visible):       MS-DOS (FAT32)
   Owners:                    Disabled
   Content (IOContent):       DOS_FAT_32
   Volume UUID:               911643BC-58DC-4E18-AECD-67E4D5BAB149

   Disk Size:                 66.1 MB (66060288 Bytes) (exactly 129024 512-Byte-Units)
   Device Block Size:         512 Bytes

   Volume Total Space:        65.0 MB (65028096 Bytes) (exactly 127008 512-Byte-Units)
   Volume Used Space:         258.0 KB (258048 Bytes) (exactly 504 512-Byte-Units)
   Volume Free Space:         64.8 MB (64770048 Bytes) (exactly 126504 512-Byte-Units)
)";

// Imitates the tool's indentation and the blanks after the colon, so the short cases go through
// the same trimming as the full text.
std::string line(const std::string& label, const std::string& value) { return "   " + label + ":   " + value + "\n"; }

// Gives a visible word for a missing key, so that a case can expect no name at all and a failure
// prints it.
std::string filesystem_of(const Partition& p) {
  return p.fields.contains("filesystem") ? p.fields["filesystem"].get<std::string>() : "(none)";
}

TEST(Partition, TheSliceTextGivesItsObjectSizeAndNoEfiMark) {
  Partition p = partition_from_info("disk4s1", FAT_SLICE);
  // The partition_id comes from the argument, not from the text. Device node, mounted state,
  // owners and block size have no place in a partition and must not appear.
  MapJson expected = {
      {"content_type", "DOS_FAT_32"},
      {"filesystem", "MS-DOS FAT32"},
      {"filesystem_name", "MS-DOS (FAT32)"},
      {"free_space", "64.8 MB (64770048 Bytes) (exactly 126504 512-Byte-Units)"},
      {"mount_point", "/Volumes/QUELMOR"},
      {"partition_id", "disk4s1"},
      {"partition_type", "DOS_FAT_32"},
      {"size", "66.1 MB (66060288 Bytes) (exactly 129024 512-Byte-Units)"},
      {"total_space", "65.0 MB (65028096 Bytes) (exactly 127008 512-Byte-Units)"},
      {"used_space", "258.0 KB (258048 Bytes) (exactly 504 512-Byte-Units)"},
      {"volume_name", "QUELMOR"},
      {"volume_uuid", "911643BC-58DC-4E18-AECD-67E4D5BAB149"},
  };
  EXPECT_EQ(p.fields, expected);
  // The number is taken from the brackets after the rounded size, not from the 129024 units in the
  // second pair.
  EXPECT_EQ(p.size_bytes, 66060288u);
  EXPECT_FALSE(p.efi);
}

// The digits must stand between a bracket and the word Bytes, and nothing else may remain once
// blanks, thousands commas and a plus sign are allowed for. So "500,107,862,016" reads as
// 500107862016 while "12a" is refused rather than read as 12. Twenty nines exceed the largest
// 64-bit value, 18446744073709551615, and give no number instead of a wrapped one.
TEST(Partition, SizeInBytesReadsTheBracketedByteCount) {
  struct Case {
    const char* value;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"66.1 MB (66060288 Bytes) (exactly 129024 512-Byte-Units)", 66060288},
      {"500.1 GB (500,107,862,016 Bytes)", 500107862016},
      {"1 KB ( +1024 Bytes)", 1024},
      {"512 Bytes (exactly 1 512-Byte-Units)", std::nullopt},  // " Bytes" before "("
      {"66.1 MB 66060288 Bytes", std::nullopt},
      {"66.1 MB (66060288)", std::nullopt},
      {"(12a Bytes)", std::nullopt},
      {"( Bytes)", std::nullopt},
      {"(99999999999999999999 Bytes)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forensic::size_in_bytes(c.value), c.bytes) << c.value;
  // An unreadable size keeps the text and leaves the byte count as it was.
  Partition p = partition_from_info("disk4s1", line("Disk Size", "1 KB (1024 Bytes)") + line("Disk Size", "odd"));
  EXPECT_EQ(p.fields["size"], "odd");
  EXPECT_EQ(p.size_bytes, 1024u);
}

TEST(Partition, NotApplicableNamesAndMountPointsAreLeftOut) {
  Partition p = partition_from_info("disk5s2", line("Volume Name", "Not applicable (no file system)") +
                                                   line("Mount Point", "Not applicable (not mounted)") +
                                                   line("Volume Name", "   "));
  // None of the three lines leaves a key, so a reader of the object can take a held volume name or
  // mount point as a real one.
  EXPECT_EQ(p.fields, (MapJson{{"partition_id", "disk5s2"}}));
}

// With 0x0B first, the name becomes FAT32 and is then replaced by the personality "MS-DOS FAT32";
// with the personality first, the code finds a name and leaves it. Codes must match in full and in
// upper case, so 0x0b and 0x0B0 name nothing. The APFS check looks only for the beginning of the
// type, which is why Apple_APFS_ISC is a container too. As content, Apple_APFS_Recovery is looked
// up by its full name instead.
TEST(Partition, FileSystemNamesFollowTheOrderOfTheLines) {
  struct Case {
    std::string text;
    std::string filesystem;
  } cases[] = {
      // The personality always sets the name; a type code fills only an empty one.
      {line("Partition Type", "0x0B") + line("File System Personality", "MS-DOS FAT32"), "MS-DOS FAT32"},
      {line("File System Personality", "MS-DOS FAT32") + line("Partition Type", "0x0B"), "MS-DOS FAT32"},
      {line("Partition Type", "0x0B"), "FAT32"},
      {line("Partition Type", "0x0C"), "FAT32"},
      {line("Partition Type", "0x0b"), "(none)"},
      {line("Partition Type", "0x0B0"), "(none)"},
      {line("Partition Type", "0x06"), "FAT16/FAT12"},
      {line("Partition Type", "0x83"), "Linux (ext2/3/4)"},
      {line("Partition Type", "0xA9"), "NetBSD"},
      {line("Partition Type", "0x00"), "Leer/Unpartitioniert"},
      // Content names fill an empty name too, so the first of content and type wins.
      {line("Content (IOContent)", "Apple_HFSX") + line("Partition Type", "0xAF"), "HFS+ (Case-sensitive)"},
      {line("Partition Type", "0xAF") + line("Content (IOContent)", "Apple_HFSX"), "Apple HFS/HFS+"},
      {line("Content (IOContent)", "Microsoft Basic Data"), "NTFS/FAT/exFAT"},
      {line("Content (IOContent)", "Linux Swap"), "Linux Swap"},
      {line("Content (IOContent)", "Apple_APFS_Recovery"), "APFS (Recovery)"},
      {line("Content (IOContent)", "Microsoft Basic Data "), "NTFS/FAT/exFAT"},  // trimmed value
      {line("Content (IOContent)", "microsoft basic data"), "(none)"},
      // Apple_APFS in the type always makes a container, whatever came before.
      {line("File System Personality", "APFS") + line("Partition Type", "Apple_APFS"), "APFS Container"},
      {line("Partition Type", "Apple_APFS") + line("File System Personality", "APFS"), "APFS"},
      {line("Partition Type", "Apple_APFS_ISC"), "APFS Container"},
  };
  // The cases have no names, so the input text is printed to identify a failing one.
  for (const auto& c : cases) EXPECT_EQ(filesystem_of(partition_from_info("disk4s1", c.text)), c.filesystem) << c.text;
}

// The mark keeps a partition from being chosen as the main one, so it must not depend on what a
// user can name: a volume called EFI stays unmarked. The code 0xEF counts in upper case only, and
// a GUID given as content does not count.
TEST(Partition, EfiIsNamedByContentOrPartitionType) {
  struct Case {
    std::string text;
    bool efi;
  } cases[] = {
      {line("Content (IOContent)", "EFI"), true},
      {line("Partition Type", "EFI"), true},
      {line("Partition Type", "0xEF"), true},
      {line("Partition Type", "0xef"), false},
      {line("Content (IOContent)", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), false},
      {line("Volume Name", "EFI"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(partition_from_info("disk4s1", c.text).efi, c.efi) << c.text;
}

// One matching source is enough, and the filesystem name is checked after it has been derived from
// the type. UFSD_NTFS matches as well, so a true result does not prove that the slice holds an ext
// filesystem. Type names are case-sensitive, as "linux" shows.
TEST(Partition, LinuxPartitionsAreRecognisedByTypeContentOrFileSystem) {
  struct Case {
    std::string text;
    bool linux_partition;
  } cases[] = {
      {line("Partition Type", "Linux"), true},
      {line("Partition Type", "0x83"), true},
      {line("Content (IOContent)", "Linux Filesystem"), true},
      {line("Content (IOContent)", "0x83"), true},
      {line("File System Personality", "UFSD_EXTFS4"), true},
      {line("File System Personality", "UFSD_NTFS"), true},
      {line("File System Personality", "ext4"), true},
      {line("Partition Type", "0x82"), true},  // its file-system name reads "Linux Swap"
      {line("Partition Type", "linux"), false},
      {line("Partition Type", "DOS_FAT_32") + line("File System Personality", "MS-DOS FAT32"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forensic::is_linux_partition(partition_from_info("disk4s1", c.text)), c.linux_partition) << c.text;
}

// Sets only the two values the choice depends on. A size of 0 is what a partition has when its
// size was never read.
Partition sized(uint64_t bytes, bool efi = false) {
  Partition p;
  p.size_bytes = bytes;
  p.efi = efi;
  return p;
}

TEST(MainPartition, LargestNonEfiPartitionWithAKnownSizeFirstOfEqualSizes) {
  struct Case {
    const char* name;
    std::vector<Partition> partitions;
    // The result is an index into the vector, so 0 is a real answer and must be told apart from no
    // answer.
    std::optional<size_t> main;
  };
  const Case cases[] = {
      {"EFI first, larger second", {sized(200, true), sized(1000)}, 1},
      {"EFI larger than the data", {sized(2000, true), sized(1000)}, 1},
      {"EFI only", {sized(200, true)}, std::nullopt},
      {"equal sizes", {sized(500), sized(500)}, 0},
      {"sizes not read", {sized(0), sized(0)}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  // A later partition replaces the candidate only when it is strictly larger, so two of 500 bytes
  // give index 0. An EFI partition is passed over even at 2000 bytes against 1000, and a size of 0
  // never qualifies, so a disk can have partitions but no main one.
  for (const auto& c : cases) EXPECT_EQ(forensic::main_partition(c.partitions), c.main) << c.name;
}

TEST(MainPartition, CopiedOnlyWhenTheDiskNamesNoVolume) {
  Partition main = partition_from_info("disk4s1", FAT_SLICE);
  // The slice text supplies all seven of these keys, so none of the comparisons below can pass on
  // two missing values.
  const char* copied[] = {"volume_name", "mount_point",  "filesystem", "filesystem_name",
                          "total_space", "free_space", "used_space"};
  // These are the three ways a disk can name no volume: the "Not applicable" text, an empty name
  // and no name. The loop variable is a copy because the call changes it and the elements of the
  // list are constant.
  for (MapJson disk_info : {MapJson{{"volume_name", "Not applicable (no file system)"}, {"filesystem", "x"}},
                            MapJson{{"volume_name", ""}}, MapJson::object()}) {
    forensic::copy_main_partition(disk_info, main);
    // The first disk already has the filesystem "x", which shows that held values are overwritten
    // and not merely filled in.
    for (const char* key : copied) EXPECT_EQ(disk_info[key], main.fields[key]) << key;
    // The partition does hold a volume_uuid, so its absence here shows that the copy is limited to
    // the listed keys.
    EXPECT_FALSE(disk_info.contains("volume_uuid"));
  }
  MapJson named = {{"volume_name", "WHOLE"}, {"filesystem", "MS-DOS FAT32"}};
  forensic::copy_main_partition(named, main);
  // A real name stops the whole copy, not just that of the name; otherwise the disk would gain the
  // slice's mount point and sizes.
  EXPECT_EQ(named, (MapJson{{"volume_name", "WHOLE"}, {"filesystem", "MS-DOS FAT32"}}));
  // Keys the partition lacks keep the disk's values.
  MapJson disk_info = {{"volume_name", "Not applicable (no file system)"}, {"mount_point", "/Volumes/X"}};
  forensic::copy_main_partition(disk_info, partition_from_info("disk4s2", line("Volume Name", "DATA")));
  // The partition has only a name, so only the name is replaced, and the keys it lacks are not
  // added as null.
  EXPECT_EQ(disk_info, (MapJson{{"volume_name", "DATA"}, {"mount_point", "/Volumes/X"}}));
}

}  // namespace
