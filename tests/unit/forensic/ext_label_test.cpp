/*
 * Checks how an ext partition gets its volume name: from e2label, then from tune2fs, and last from
 * the final component of the mount point. The output parsers are tested on sample text, and
 * find_ext_label is then run against FakeRoot, which answers from a table and records each command
 * line. That table is keyed by the whole line, so the two constants below must equal the built
 * commands byte for byte.
 */
#include "forensic/ext_label.hpp"

#include <gtest/gtest.h>

#include "fake_root.hpp"

namespace {

using forensic::Partition;

const std::string E2LABEL =
    "/opt/homebrew/opt/e2fsprogs/sbin/e2label /dev/disk4s1 2>/dev/null || "
    "/usr/local/opt/e2fsprogs/sbin/e2label /dev/disk4s1 2>/dev/null";
// A pipeline ends with the status of its last command, here grep, so the second path is also tried
// when the first tool prints no volume name line.
const std::string TUNE2FS =
    "/opt/homebrew/opt/e2fsprogs/sbin/tune2fs -l /dev/disk4s1 2>/dev/null | /usr/bin/grep 'Filesystem volume name' || "
    "/usr/local/opt/e2fsprogs/sbin/tune2fs -l /dev/disk4s1 2>/dev/null | /usr/bin/grep 'Filesystem volume name'";

TEST(ExtLabel, CommandLinesNameTheToolsAndTheSlice) {
  EXPECT_EQ(forensic::e2label_command("disk4s1"), E2LABEL);
  EXPECT_EQ(forensic::tune2fs_command("disk4s1"), TUNE2FS);
}

// Error text can arrive as ordinary output, so complaints and a password prompt must not become
// labels. A real label is trimmed at both ends, and a blank one counts as none.
TEST(ExtLabel, E2labelOutputIsALabelUnlessItComplains) {
  struct Case {
    const char* output;
    std::optional<std::string> label;
  } cases[] = {
      {"T7 LINUX\n", "T7 LINUX"},
      {"  spaced  \r\n", "spaced"},
      {"\n", std::nullopt},
      {"e2label: Bad magic number in super-block while trying to open /dev/disk4s1\n", std::nullopt},
      {"open: Permission denied\n", std::nullopt},
      {"e2label: No such file or directory while trying to open\n", std::nullopt},
      {"Password:\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forensic::label_from_e2label(c.output), c.label) << c.output;
}

TEST(ExtLabel, Tune2fsTakesTheFirstVolumeNameLine) {
  struct Case {
    const char* output;
    std::optional<std::string> label;
  } cases[] = {
      {"Filesystem volume name:   FLASH64\n", "FLASH64"},
      {"Filesystem volume name:   <none>\nFilesystem volume name:   LATER\n", std::nullopt},
      {"Filesystem volume name:   \n", std::nullopt},
      {"Filesystem volume name:   a:b\n", "a"},
      {"Last mounted on:   /x\r\nFilesystem volume name:   CRLF\r\n", "CRLF"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forensic::label_from_tune2fs(c.output), c.label) << c.output;
}

TEST(ExtLabel, LastPathComponent) {
  EXPECT_EQ(forensic::last_path_component("/Volumes/Untitled"), "Untitled");
  EXPECT_EQ(forensic::last_path_component("/Volumes/"), "");
  EXPECT_EQ(forensic::last_path_component("plain"), "plain");
}

Partition linux_slice(MapJson extra = MapJson::object()) {
  Partition p;
  p.fields = {{"partition_id", "disk4s1"}, {"partition_type", "Linux"}};
  // A case that writes {} for its extra fields passes a JSON null, not an empty object, and
  // update() throws on null.
  if (extra.is_object()) p.fields.update(extra);
  return p;
}

TEST(ExtLabel, SourcesAreTriedInTurnUntilOneNamesTheVolume) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> outputs;
    std::set<std::string> unstartable;
    MapJson extra;
    std::optional<std::string> label;
    // Counts attempts, since FakeRoot records a line before refusing to start it. The mount point
    // needs no command, so falling back to it leaves the count at 2.
    size_t calls;
  };
  const Case cases[] = {
      {"e2label", {{E2LABEL, "LINUX\n"}}, {}, {}, "LINUX", 1},
      {"bad magic, then tune2fs",
       {{E2LABEL, "Bad magic number in super-block\n"}, {TUNE2FS, "Filesystem volume name:   TUNED\n"}},
       {},
       {},
       "TUNED",
       2},
      {"e2label cannot start", {{TUNE2FS, "Filesystem volume name:   TUNED\n"}}, {E2LABEL}, {}, "TUNED", 2},
      {"<none>, then the mount point",
       {{E2LABEL, "\n"}, {TUNE2FS, "Filesystem volume name:   <none>\n"}},
       {},
       {{"mount_point", "/Volumes/Untitled"}},
       "Untitled",
       2},
      {"nothing at all", {}, {E2LABEL, TUNE2FS}, {{"mount_point", "/"}}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    root.outputs = c.outputs;
    root.unstartable = c.unstartable;
    Partition p = linux_slice(c.extra);
    forensic::find_ext_label(root.analysis(), p);
    // In the last case the mount point "/" has an empty last component, which must not be stored
    // as a name.
    if (c.label) EXPECT_EQ(p.fields["volume_name"], *c.label) << c.name;
    else EXPECT_FALSE(p.fields.contains("volume_name")) << c.name;
    EXPECT_EQ(root.calls.size(), c.calls) << c.name;
  }
}

TEST(ExtLabel, NamedOrNonLinuxPartitionsRunNothing) {
  FakeRoot root;
  // An existing volume_name ends the search before any command is run.
  Partition named = linux_slice({{"volume_name", "T7 LINUX"}});
  forensic::find_ext_label(root.analysis(), named);
  Partition fat;
  // The mount point would yield "X", but the partition is not a Linux one, so even that last
  // source must stay unused.
  fat.fields = {{"partition_id", "disk4s1"}, {"filesystem", "MS-DOS FAT32"}, {"mount_point", "/Volumes/X"}};
  forensic::find_ext_label(root.analysis(), fat);
  EXPECT_TRUE(root.calls.empty());
  EXPECT_EQ(named.fields["volume_name"], "T7 LINUX");
  EXPECT_FALSE(fat.fields.contains("volume_name"));
}

}  // namespace
