/*
 * The erase levels are checked as plain data: a level number yields a name and a list of passes, a
 * pass has a label and a source, and the job text and progress figures are computed from values
 * handed in. No device is opened and nothing is written. Pass numbers count from 1 throughout,
 * while the list returned by level_passes is indexed from 0. The tests are independent of one
 * another.
 */
#include "disk_operations/secure_erase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using secure_erase::level_passes;

// Shortens a level to one letter per pass, Z for Zeros, R for Random and P for Pattern, so that a
// whole sequence compares as one string. A level without passes gives an empty string. Labels must
// not be empty, because front() needs a character.
std::string kinds(uint32_t level) {
  std::string s;
  for (const auto& pass : level_passes(level)) s += pass.label.front();
  return s;
}

TEST(SecureEraseLevels, NamesAndPassSequences) {
  struct Case {
    uint32_t level;
    std::string_view name;
    std::string passes;
  };
  // Numbers without a level, up to the largest uint32_t, give the name Unknown and no passes. In
  // level 3 the Pattern passes are the even ones from 6 to 30, with Random between them and five
  // Random passes at either end.
  for (const auto& c : std::initializer_list<Case>{
           {0, "1x Zeros", "Z"},
           {1, "1x Random", "R"},
           {2, "DoD 7-Pass", "ZRZRZRZ"},
           {3, "Gutmann 35-Pass", "RRRRRPRPRPRPRPRPRPRPRPRPRPRPRPRRRRR"},
           {4, "DoE 3-Pass", "RZR"},
           {5, "Unknown", ""},
           {7, "Unknown", ""},
           {4294967295u, "Unknown", ""},
       }) {
    EXPECT_EQ(secure_erase::level_name(c.level), c.name) << c.level;
    EXPECT_EQ(kinds(c.level), c.passes) << c.level;
  }
}

TEST(SecureEraseLevels, GutmannHasThirteenPatternPassesThatWriteZeros) {
  auto passes = level_passes(3);
  // A fatal check, because the loop below indexes 35 entries.
  ASSERT_EQ(passes.size(), 35u);
  int pattern = 0;
  for (uint32_t p = 1; p <= 35; ++p) {
    const auto& pass = passes[p - 1];
    if (pass.label == "Pattern") {
      ++pattern;
      EXPECT_EQ(pass.source, "/dev/zero");
      // is_random is asked about the source path, not the label, so a Pattern pass counts as not
      // random.
      EXPECT_FALSE(secure_erase::is_random(pass.source));
    } else {
      EXPECT_EQ(pass.label, "Random") << p;
      EXPECT_TRUE(secure_erase::is_random(pass.source));
    }
  }
  EXPECT_EQ(pattern, 13);
  EXPECT_EQ(passes[5].label, "Pattern");   // pass 6
  EXPECT_EQ(passes[29].label, "Pattern");  // pass 30
  EXPECT_EQ(passes[30].label, "Random");   // pass 31
  EXPECT_EQ(passes[4].label, "Random");    // pass 5
}

TEST(SecureEraseLevels, CancelIsLookedAtBeforeTheseOnly) {
  struct Case {
    uint32_t level;
    std::string checked;  // one character per pass: x looked at, . not
  };
  // The levels with a single pass have no check at all. Levels 2 and 3 are checked before their
  // first pass too, while level 4 starts checking at its second.
  for (const auto& c : std::initializer_list<Case>{
           {0, "."}, {1, "."}, {2, "xxxxxxx"}, {3, std::string(35, 'x')}, {4, ".xx"}}) {
    std::string got;
    for (uint32_t p = 1; p <= level_passes(c.level).size(); ++p)
      got += secure_erase::cancel_check_before(c.level, p) ? 'x' : '.';
    EXPECT_EQ(got, c.checked) << c.level;
  }
}

// The job is compared as exact text: compact, keys sorted whatever the order of the arguments, and
// the size as a plain integer.
TEST(SecureEraseJob, KeysInByteOrderAndRandomFlag) {
  EXPECT_EQ(secure_erase::erase_job("/dev/rdisk4", 83886080, true).dump(),
            R"({"device":"/dev/rdisk4","mode":"erase","random":true,"size":83886080})");
  EXPECT_EQ(secure_erase::erase_job("/dev/rdisk12", 1, false).dump(),
            R"({"device":"/dev/rdisk12","mode":"erase","random":false,"size":1})");
}

TEST(SecureEraseProgress, PercentAndStatusFollowTheFormula) {
  constexpr uint64_t block = 8388608;
  struct Case {
    uint64_t size;
    uint32_t pass, passes;
    std::string_view label;
    std::string line;
    uint32_t percent;
    std::string status;
  };
  // The percentage is 5 + 90 * (finished passes + bytes / size) / passes, rounded down, so the
  // passes fill 5 to 95. For BYTES:+500 in pass 1 of 3 that is 5 + 90 * 0.5 / 3 = 20. The status
  // shows the parsed number, hence 500 without the plus.
  for (const auto& c : std::initializer_list<Case>{
           // level 0, one block of ten: 5 + 90 * 0.1
           {10 * block, 1, 1, "Zeros", "BYTES:8388608", 14, "Pass 1/1: Zeros (8388608/83886080)"},
           {10 * block, 1, 1, "Zeros", "BYTES:83886080", 95, "Pass 1/1: Zeros (83886080/83886080)"},
           {10 * block, 1, 1, "Zeros", "BYTES:0", 5, "Pass 1/1: Zeros (0/83886080)"},
           // level 2, end of the third pass: 5 + 90 * 3/7 = 43.57
           {1000, 3, 7, "Zeros", "BYTES:1000", 43, "Pass 3/7: Zeros (1000/1000)"},
           // level 4, end of the last pass
           {1000, 3, 3, "Random", "BYTES:1000", 95, "Pass 3/3: Random (1000/1000)"},
           // level 3, halfway through pass 6: 5 + 90 * 5.5/35 = 19.14
           {2000, 6, 35, "Pattern", "BYTES:1000", 19, "Pass 6/35: Pattern (1000/2000)"},
           // a leading plus is a number
           {1000, 1, 3, "Random", "BYTES:+500", 20, "Pass 1/3: Random (500/1000)"},
       }) {
    auto got = secure_erase::progress_for_line({c.size, c.pass, c.passes, c.label}, c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->percent, c.percent) << c.line;
    EXPECT_EQ(got->status, c.status) << c.line;
  }
}

TEST(SecureEraseProgress, OtherLinesAreIgnored) {
  secure_erase::PassState state{1000, 1, 1, "Zeros"};
  // The prefix must match exactly at the start of the line, and the rest must be one whole number
  // without blanks. 18446744073709551616 is 2^64, one more than a uint64_t can hold, so it is
  // ignored like any other text that is not a count.
  for (auto line : {"DONE", "", "BYTES:", "BYTES: 5", "BYTES:5 ", "BYTES:-5", "BYTES:++5", "BYTES:1e3", "bytes:5",
                    "VERIFY:5", "BYTES:18446744073709551616", "xBYTES:5"})
    EXPECT_FALSE(secure_erase::progress_for_line(state, line)) << line;
}

TEST(SecureEraseProgress, ACountFarBeyondTheSizeSaturatesInsteadOfOverflowing) {
  // The largest uint64_t against a size of 1 puts the formula near 1.7e21, far outside uint32_t.
  // The result stops at the type's maximum; it is not held to 100.
  auto got = secure_erase::progress_for_line({1, 1, 1, "Zeros"}, "BYTES:18446744073709551615");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->percent, 4294967295u);
}

}  // namespace
