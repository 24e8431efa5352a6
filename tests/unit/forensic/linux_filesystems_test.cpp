/*
 * Follows the search for Linux filesystems from a disk listing to the finished report section.
 * Device names are taken from the listing, each device gets its own probe command, and the JSON
 * lists printed by the probes are merged without duplicates. The findings then correct filesystem
 * names already in the report, a step that also runs when no probe gave a usable answer. The fake
 * root answers a command only by its exact text, so the tests build that text with the same
 * function as the collector. The last tests cover the text helpers underneath.
 */
#include "forensic/linux_filesystems.hpp"

#include <gtest/gtest.h>

#include "fake_root.hpp"
#include "forensic/root_probe.hpp"

namespace {

using namespace forensic;

TEST(LinuxFilesystems, DevicesAreUniqueAndKeepSynthesizedDisks) {
  std::string listing =
      "/dev/disk5 (external, physical):\n"
      "   0:      GUID_partition_scheme                        *64.0 MB    disk5\n"
      "   1:                        EFI EFI                     16.8 MB    disk5s1\n"
      "   2:                 Apple_APFS Container disk6         47.0 MB    disk5s2\n"
      "   2:                 Apple_APFS Container disk6         47.0 MB    disk5s2\n"
      "/dev/disk6 (synthesized):\n"
      "   0:      APFS Container Scheme -                      +47.0 MB    disk6\n"
      "   1:                APFS Volume Data                    1.1 MB     disk6s1\n"
      "                    extra                                              disk\n";
  // The requested disk comes first, then each name at its first appearance, so the repeated
  // disk5s2 is listed once. disk6 is kept although its name does not start with disk5, because the
  // container's volumes are found there. The last word decides, so even a bare "disk" passes.
  EXPECT_EQ(linux_probe_devices("disk5", listing),
            (std::vector<std::string>{"disk5", "disk5s1", "disk5s2", "disk6", "disk6s1", "disk"}));
}

TEST(LinuxFilesystems, ProbeOutputMustBeOneList) {
  EXPECT_EQ(probe_list(" \n[{\"filesystem\": \"ext4\"}]\n "), MapJson::array({MapJson{{"filesystem", "ext4"}}}));
  EXPECT_EQ(probe_list("[]\n"), MapJson::array());
  // A prompt before the list, a second value or a cut-off list makes the whole output unusable.
  // That differs from the empty list above, which is a valid answer with no findings.
  for (const char* output : {"", "{}", "[] []", "[1,", "Password:\n[]", "null"})
    EXPECT_EQ(probe_list(output), std::nullopt) << output;
}

TEST(LinuxFilesystems, DuplicatesWithEqualPartitionAndFilesystemAreDropped) {
  MapJson results = MapJson::array();
  // The first finding stays and the later one is dropped whole, so uuid "b" is lost. Two findings
  // without a partition count as equal there, which merges the Btrfs pair.
  add_probe_results(results, MapJson::parse(R"([{"partition": "disk4s1", "filesystem": "ext4", "uuid": "a"},
                                                {"partition": "disk4s1", "filesystem": "XFS"},
                                                {"partition": "disk4s1", "filesystem": "ext4", "uuid": "b"},
                                                {"filesystem": "Btrfs"}, {"filesystem": "Btrfs", "x": 1},
                                                {"partition": "disk4s2", "filesystem": "ext4"}])"));
  // New findings are also compared with those of earlier calls, so disk4s2 is not added again.
  add_probe_results(results, MapJson::parse(R"([{"partition": "disk4s2", "filesystem": "ext4", "uuid": "c"}])"));
  EXPECT_EQ(results, MapJson::parse(R"([{"partition": "disk4s1", "filesystem": "ext4", "uuid": "a"},
                                        {"partition": "disk4s1", "filesystem": "XFS"}, {"filesystem": "Btrfs"},
                                        {"partition": "disk4s2", "filesystem": "ext4"}])"));
}

TEST(LinuxFilesystems, ProbeCommandFillsBothPlaceholdersOnce) {
  // The device name itself contains a placeholder; filling the text a second time would expand it
  // and break both expected lines.
  auto command = linux_probe_command("disk4s1{DEVICE}");
  if (!command) GTEST_SKIP() << "no root interpreter on this machine";
  EXPECT_NE(command->find("device = \"/dev/rdisk4s1{DEVICE}\"\n"), std::string::npos);
  EXPECT_NE(command->find("partition = \"disk4s1{DEVICE}\"\n"), std::string::npos);
  EXPECT_EQ(command->find("{PARTITION}"), std::string::npos);
}

TEST(LinuxFilesystems, FindingsOfEveryDeviceThenTheCorrection) {
  FakeRoot root;
  auto whole = linux_probe_command("disk4");
  if (!whole) GTEST_SKIP() << "no root interpreter on this machine";
  // Without diskutil here the listing is empty: the disk alone is probed.
  root.outputs[*whole] = R"([{"partition": "disk4", "filesystem": "ext3", "label": "é"}])";
  auto analysis = root.analysis();
  analysis.report["disk_info"] = MapJson{{"device_id", "disk4"}, {"filesystem", "UFSD_EXTFS3"}};
  ASSERT_TRUE(collect_linux_filesystem_details(analysis));
  EXPECT_EQ(analysis.report["linux_filesystem_details"],
            MapJson::parse(R"({"filesystems": [{"partition": "disk4", "filesystem": "ext3", "label": "é"}]})"));
  // The probe's finding for disk4 replaces the driver's name with the exact ext3.
  EXPECT_EQ(analysis.report["disk_info"]["filesystem"], "ext3");
}

TEST(LinuxFilesystems, UnusableOutputLeavesTheSectionOutButStillCorrects) {
  FakeRoot root;
  auto whole = linux_probe_command("disk4");
  // Without an interpreter there is no output at all, and the expectations below hold just the
  // same.
  if (whole) root.outputs[*whole] = "Traceback (most recent call last):\n";
  auto analysis = root.analysis();
  analysis.report["partitions"] = MapJson::array({MapJson{{"partition_id", "disk4s1"}, {"filesystem", "UFSD_EXTFS4"}}});
  ASSERT_TRUE(collect_linux_filesystem_details(analysis));
  EXPECT_FALSE(analysis.report.contains("linux_filesystem_details"));
  // With no finding to name the version, the driver's name is reduced to a plain "ext".
  EXPECT_EQ(analysis.report["partitions"][0]["filesystem"], "ext");
}

TEST(RootProbe, PlaceholdersAreFilledInOnePass) {
  // The replacements swap the two names, so filling them one after the other would turn all three
  // places into {A}.
  EXPECT_EQ(fill_placeholders("a={A} b={B} a={A}", {{"{A}", "{B}"}, {"{B}", "{A}"}}), "a={B} b={A} a={B}");
  EXPECT_EQ(fill_placeholders("none", {{"{A}", "x"}}), "none");
  // An empty placeholder would match everywhere, so it must be ignored; an empty replacement
  // simply removes its placeholder.
  EXPECT_EQ(fill_placeholders("{A}", {{"", "x"}, {"{A}", ""}}), "");
}

TEST(RootProbe, JsonLiteralEscapesWhatPythonWouldReadAsCode) {
  EXPECT_EQ(json_literal("/dev/rdisk4"), "\"/dev/rdisk4\"");
  // The explicit length 11 keeps the zero byte and the f after it, which a plain literal
  // conversion would cut off.
  EXPECT_EQ(json_literal(std::string("a\"b'c\\d\ne\0f", 11)), "\"a\\\"b'c\\\\d\\ne\\u0000f\"");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD instead of raising an
  // error.
  EXPECT_EQ(json_literal("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(RootProbe, LastWords) {
  // Blank lines give no entry, a tab separates words like a blank, and the carriage return is not
  // part of "single".
  EXPECT_EQ(last_words("a b c\n\n  \t\nsingle\r\nx\ty  \n"), (std::vector<std::string>{"c", "single", "y"}));
}

}  // namespace
