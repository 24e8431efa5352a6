/*
 * Checks how filesystems on a disk are recognised from the output of root commands. The parsers
 * for ISO 9660 fields, the device listing, the partition details and the probe's result lines are
 * each tested on sample text. The last two tests run the whole detection through FakeRoot, where a
 * command without a table entry ends with status 1 and no output. detect_filesystem_signatures
 * returns the findings, and collect_filesystem_signatures stores them in the analysis report.
 * Commands that need a root interpreter may be absent on a machine, so the tests branch or skip on
 * that.
 */
#include "forensic/filesystem_signatures.hpp"

#include <gtest/gtest.h>

#include "fake_root.hpp"

namespace {

using namespace forensic;

TEST(FilesystemSignatures, IsoFindingForms) {
  // Sizes are shown in units of 1024 * 1024 bytes: 2048000 / 1048576 is 1.953, printed as 1.95 MB.
  // An empty label drops the quotes as well.
  struct Case {
    std::string label;
    std::optional<uint64_t> size;
    std::string finding;
  } cases[] = {
      {"LABEL", 2048000, "ISO 9660 'LABEL' (1.95 MB)"},
      {"LABEL", std::nullopt, "ISO 9660 'LABEL'"},
      {"", 2048000, "ISO 9660 (1.95 MB)"},
      {"", std::nullopt, "ISO 9660"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_finding(c.label, c.size), c.finding) << c.label;
}

TEST(FilesystemSignatures, IsoSizeOutput) {
  EXPECT_EQ(iso_size_from("2048000\n"), 2048000u);
  EXPECT_EQ(iso_size_from("  +2048\n"), 2048u);
  // Zero counts as no size, and the whole text must be one number, so "12 34" fails. The last
  // value does not fit in 64 bits and has to be refused, not wrapped.
  for (const char* output : {"0\n", "", "abc", "-2048", "+", "12 34", "99999999999999999999999"})
    EXPECT_EQ(iso_size_from(output), std::nullopt) << output;
}

TEST(FilesystemSignatures, IsoCommandsNameToolsByPathAndReadTheDescriptor) {
  // The first volume descriptor is in sector 16, at 16 * 2048 = 32768. Its first byte is the type,
  // so the identifier starts at 32769; the label lies 40 bytes in, at 32808.
  EXPECT_EQ(iso_identifier_command("disk4"), "/bin/dd if='/dev/disk4' bs=1 skip=32769 count=5 2>/dev/null | /bin/cat");
  EXPECT_EQ(iso_label_command("disk4"),
            "/bin/dd if='/dev/disk4' bs=1 skip=32808 count=32 2>/dev/null | /usr/bin/tr -d '\\0' | /usr/bin/xargs");
  if (auto size = iso_size_command("disk4")) {
    EXPECT_TRUE(size->starts_with("'/")) << *size;
    // The block count is at 32768 + 80 = 32848. Its first four bytes are little-endian, and
    // multiplying by the 2048-byte block gives the size in bytes.
    EXPECT_NE(size->find(" '-I' '-c' 'import os; f=os.open(\"/dev/disk4\", os.O_RDONLY); os.lseek(f, 32848, 0); "
                         "d=os.read(f, 4); os.close(f); print(int.from_bytes(d, \"little\") * 2048)' 2>/dev/null"),
              std::string::npos)
        << *size;
  }
}

TEST(FilesystemSignatures, DeviceListKeepsListingOrderAndRepeats) {
  std::string listing =
      "/dev/disk4 (external, physical):\n"
      "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n"
      "   0:     FDisk_partition_scheme                        *67.1 MB    disk4\n"
      "   1:             DOS_FAT_32 STICK                   33.0 MB    disk4s1\r\n"
      "   2:                      Linux                        33.0 MB    disk4s2\n"
      "   3:                      Linux                        33.0 MB    disk4s2\n"
      "\n"
      "   x:                       odd                                     disk\n"
      "   y:                       odd                                     dis\n";
  // The disk comes first and its own row does not add it again, but the repeated disk4s2 stays.
  // The last word of a row counts if it starts with "disk", so "disk" passes and "dis" does not.
  EXPECT_EQ(signature_devices("disk4", listing),
            (std::vector<std::string>{"disk4", "disk4s1", "disk4s2", "disk4s2", "disk"}));
  EXPECT_EQ(signature_devices("disk4", ""), std::vector<std::string>{"disk4"});
}

TEST(FilesystemSignatures, PersonalityRules) {
  struct Case {
    std::string value;
    std::optional<std::string> name;
  } cases[] = {
      {"UFSD_EXTFS4", "ext"},         {"UFSD_NTFS", "NTFS"},         {"APFS", "APFS"},
      {"Case-sensitive APFS", "APFS"}, {"Journaled HFS+", "HFS+"},   {"Mac OS Extended", "HFS+"},
      {"MS-DOS FAT32", "FAT32"},      {"MS-DOS FAT16", "FAT16"},     {"ExFAT", "exFAT"},
      {"exFAT", "exFAT"},             {"MS-DOS FAT12", std::nullopt}, {"NTFS", std::nullopt},
      {"", std::nullopt},             {"ufsd_extfs", std::nullopt},
  };
  // Matching is case-sensitive, as "ufsd_extfs" shows, and a bare "NTFS" gives no name although
  // "UFSD_NTFS" does.
  for (const auto& c : cases) {
    std::string info = "   Device Identifier:         disk4s1\n   File System Personality:   " + c.value + "\n";
    EXPECT_EQ(personality_name(info), c.name) << c.value;
  }
  // The last personality line counts; the value ends at the next colon.
  EXPECT_EQ(personality_name("File System Personality: ExFAT\nFile System Personality: APFS: extra\n"), "APFS");
  EXPECT_EQ(personality_name("Type (Bundle): msdos\n"), std::nullopt);
}

TEST(FilesystemSignatures, ProbeLinesCountOnlyExactlyTrue) {
  std::string output =
      "FS_NTFS: True\nFS_NTFS:True \nFS_FAT32:True\r\nFS_EXT4:True\nFS_UNKNOWN:True\nFS_XFS:true\n"
      "FS_BTRFS:True\nSUCCESS\n";
  // FS_NTFS fails twice, once for the space before True and once for the space after it, and
  // FS_XFS for its lower-case value. A carriage return at the line end does no harm, so FAT32
  // counts.
  EXPECT_EQ(probe_names(output), (std::vector<std::string>{"FAT32", "ext4", "Btrfs"}));
  EXPECT_EQ(probe_names("FS_HFSPLUS:True\nFS_APFS:True\nFS_EXFAT:True\nFS_FAT16:True\nFS_FAT12:True\n"
                        "FS_EXT3:True\nFS_EXT2:True\nFS_NTFS:True\nFS_XFS:True\n"),
            (std::vector<std::string>{"HFS+", "APFS", "exFAT", "FAT16", "FAT12", "ext3", "ext2", "NTFS", "XFS"}));
}

TEST(FilesystemSignatures, EfiTypeLooksAtPartitionTypeLinesOnly) {
  EXPECT_TRUE(is_efi_type("   Partition Type:            EFI\n"));
  EXPECT_TRUE(is_efi_type("   Partition Type:            0xEF\n"));
  EXPECT_TRUE(is_efi_type("   Partition Type:            C12A7328 efi system\n"));
  // A volume that is merely named EFI must not pass for an EFI partition.
  EXPECT_FALSE(is_efi_type("   Volume Name:               EFI\n   Partition Type:            DOS_FAT_32\n"));
  EXPECT_FALSE(is_efi_type("   Partition Type:            0xef\n"));
  EXPECT_FALSE(is_efi_type(""));
}

TEST(FilesystemSignatures, ProbeCommandCarriesTheDeviceOnlyAsAJsonLiteral) {
  auto command = signature_probe_command("disk\"'\\x");
  if (!command) GTEST_SKIP() << "no root interpreter on this machine";
  // Two layers of quoting show here. JSON escapes the double quote and the backslash; the shell's
  // single-quoted argument then turns the apostrophe into '\'' so that it cannot end the argument
  // early.
  EXPECT_NE(command->find("device = \"/dev/rdisk\\\"'\\''\\\\x\"\n"), std::string::npos);
  EXPECT_EQ(command->find("{DEVICE}"), std::string::npos);
  EXPECT_NE(command->find(" '-I' '-c' '"), std::string::npos);
}

TEST(FilesystemSignatures, NoIsoFindingWithoutCd001AndNoKeyWithoutFindings) {
  FakeRoot root;
  // Four of the five identifier bytes are not enough, and the label command must then not be run
  // at all.
  root.outputs[iso_identifier_command("disk4")] = "CD00";
  auto analysis = root.analysis();
  EXPECT_EQ(detect_filesystem_signatures(analysis), std::nullopt);
  // Finding nothing is still a success; the report just gets no key.
  ASSERT_TRUE(collect_filesystem_signatures(analysis));
  EXPECT_FALSE(analysis.report.contains("filesystem_signatures"));
  EXPECT_EQ(std::count(root.calls.begin(), root.calls.end(), iso_label_command("disk4")), 0);
}

TEST(FilesystemSignatures, IsoVolumeIsTheFirstFinding) {
  FakeRoot root;
  root.outputs[iso_identifier_command("disk4")] = "CD001";
  root.outputs[iso_label_command("disk4")] = "QUELMOR_ISO\n";
  if (auto size = iso_size_command("disk4")) root.outputs[*size] = "2048000\n";
  auto analysis = root.analysis();
  auto found = detect_filesystem_signatures(analysis);
  ASSERT_TRUE(found);
  // Without an interpreter there is no size command, so the finding carries the label alone.
  std::string expected = iso_size_command("disk4") ? "ISO 9660 'QUELMOR_ISO' (1.95 MB)" : "ISO 9660 'QUELMOR_ISO'";
  EXPECT_EQ((*found)["detected_filesystems"][0], expected);
}

}  // namespace
