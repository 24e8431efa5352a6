/*
 * Checks the helpers that turn raw tool text and SMART rows into report values, comparing whole
 * dumps or whole line lists so that a missing, extra or reordered element fails. The first-wins
 * helpers write into the map they are given and return the value it now holds, so successive calls
 * on one map depend on each other. The two line splitters differ in what survives: one trims and
 * keeps empty lines, the other drops empty lines and leaves the rest as it is.
 */
#include "forensic/fragments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using forensic::first_wins_text;
using forensic::first_wins_yes_flag;
using forensic::non_empty_lines;
using forensic::trimmed_lines;
using Lines = std::vector<std::string>;

TEST(SmartAttributeRow, AbsentFieldsAreNullAndTheStatusIsNotCarried) {
  std::vector<smart::SmartAttribute> attributes{
      {5, "Reallocated_Sector_Ct", "100", std::nullopt, std::nullopt, "8", "warning", std::nullopt, std::nullopt},
      {194, "Temperature_Celsius", "067", "052", "000", "33", "ok", "-O---K", false},
  };
  MapJson rows = forensic::smart_attribute_row(attributes);
  // Absent fields must appear as null rather than be left out, and keys come out sorted, whatever
  // order the row was filled in.
  EXPECT_EQ(rows.dump(),
            R"([{"flags":null,"id":5,"name":"Reallocated_Sector_Ct","prefailure":null,"raw_value":"8",)"
            R"("threshold":null,"value":"100","worst":null},)"
            R"({"flags":"-O---K","id":194,"name":"Temperature_Celsius","prefailure":false,"raw_value":"33",)"
            R"("threshold":"000","value":"067","worst":"052"}])");
  EXPECT_EQ(forensic::smart_attribute_row({}).dump(), "[]");
}

TEST(FirstWins, TheFirstValueStaysTrimmed) {
  MapJson hardware = MapJson::object();
  EXPECT_EQ(first_wins_text(hardware, "exact_size_bytes", "  67108864 \t"), "67108864");
  // The key is already held, so 512 is ignored and the earlier 67108864 comes back.
  EXPECT_EQ(first_wins_text(hardware, "exact_size_bytes", "512"), "67108864");
  EXPECT_EQ(first_wins_yes_flag(hardware, "ejectable", " Yes"), true);
  EXPECT_EQ(first_wins_yes_flag(hardware, "ejectable", "No"), true);
  EXPECT_EQ(hardware.dump(), R"({"ejectable":true,"exact_size_bytes":"67108864"})");
}

TEST(FirstWins, FlagIsTrueOnlyForYesInThatCase) {
  struct Case {
    const char* value;
    bool flag;
  } cases[] = {{"Yes", true}, {"Yes (Unlocked)", true}, {" = Yes", true}, {"yes", false},
               {"YES", false}, {"No", false},            {"", false}};
  for (const auto& c : cases) {
    // Each case needs a fresh map, because a flag held from an earlier case would win.
    MapJson map = MapJson::object();
    EXPECT_EQ(first_wins_yes_flag(map, "is_whole_disk", c.value), c.flag) << c.value;
  }
}

TEST(LineLists, SpecialPartitionLinesKeepEmptyLinesTrimmed) {
  EXPECT_EQ(trimmed_lines("a\n\nb"), (Lines{"a", "", "b"}));
  // The blank middle line becomes an empty entry, while the final newline adds no fourth one.
  EXPECT_EQ(trimmed_lines("  1: EFI EFI  \r\n   \r\n2: Microsoft Reserved\n"),
            (Lines{"1: EFI EFI", "", "2: Microsoft Reserved"}));
  EXPECT_EQ(trimmed_lines(""), Lines{});
}

TEST(LineLists, ContentLinesDropOnlyEmptyLinesAndKeepTheRestUnchanged) {
  EXPECT_EQ(non_empty_lines("alice\n\n bob \n   \nvmlinuz\n"), (Lines{"alice", " bob ", "   ", "vmlinuz"}));
  EXPECT_EQ(non_empty_lines("Program Files\r\n\r\nUsers\r\n"), (Lines{"Program Files", "Users"}));
  // One carriage return is a line end's; another one belongs to the line.
  EXPECT_EQ(non_empty_lines("a\r\r\n\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(non_empty_lines("\n\n"), Lines{});
}

}  // namespace
