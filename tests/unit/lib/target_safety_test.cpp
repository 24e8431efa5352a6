/*
 * Checks the decision whether a disk may be written to, at two levels. is_writable_target judges
 * the text of a diskutil report, and ensure_writable_target starts from an identifier, which it
 * validates before it asks the tool. At both levels a missing fact or a failed step ends in
 * refusal.
 */
#include "target_safety.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "diskutil.hpp"

namespace {

// Values go in as raw XML without escaping, so callers pass a whole element such as <false/>.
std::string plist(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (auto [key, value] : entries) text += std::string("\t<key>") + key + "</key>\n\t" + value + "\n";
  return text + "</dict>\n</plist>\n";
}

}  // namespace

// One positive fact is enough: Internal is false, or RemovableMedia is true. A key that is absent
// counts as neither, which is why RemovableMedia false on its own is refused.
TEST(TargetSafety, OnlyExternalOrRemovableMediaIsWritable) {
  struct Case {
    std::string text;
    bool writable;
  } cases[] = {
      {plist({{"Internal", "<false/>"}, {"RemovableMedia", "<false/>"}}), true},
      {plist({{"Internal", "<false/>"}}), true},
      {plist({{"Internal", "<true/>"}, {"RemovableMedia", "<true/>"}}), true},
      {plist({{"Internal", "<true/>"}, {"RemovableMedia", "<false/>"}}), false},
      {plist({{"Internal", "<true/>"}}), false},
      // Unknown facts never accept a disk; the "Removable" string does not count here.
      {plist({{"RemovableMedia", "<false/>"}, {"Removable", "<string>Yes</string>"}}), false},
      {plist({{"RemovableMedia", "<true/>"}}), true},
      {"Could not find disk: disk99\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_safety::is_writable_target(c.text), c.writable) << c.text;
}

TEST(TargetSafety, InvalidIdentifiersAreRefusedBeforeAnyToolRuns) {
  // Nothing here can reach diskutil: on this machine it does not even exist, so a
  // started tool would give the refusal text instead.
  for (const char* id : {"disk", "disk4s1", "Disk4", "disk\xD9\xA4", "", "/dev/disk4", "disk4 ", " disk4", "rdisk4"}) {
    auto r = target_safety::ensure_writable_target(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Invalid disk identifier") << id;
  }
}

TEST(TargetSafety, ADiskutilThatCannotStartRefusesTheDisk) {
  // The test depends on a start that fails; with the tool present, the answer would depend on the
  // machine's real disk4.
  if (std::filesystem::exists(diskutil::PATH)) GTEST_SKIP() << "diskutil is present here";
  auto r = target_safety::ensure_writable_target("disk4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to operate on 'disk4': only external or removable devices are permitted");
}
