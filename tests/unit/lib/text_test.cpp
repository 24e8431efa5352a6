/*
 * Checks the text helpers: UTF-8 validation and repair, number parsing, percentages, line
 * splitting and case mapping. The cases sit at the edges, where input is cut short, overflows or
 * changes length. Full Unicode mapping and ASCII-only mapping are tested apart because they treat
 * invalid bytes differently.
 */
#include "text.hpp"

#include <gtest/gtest.h>
#include <vector>

TEST(Text, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(text::is_valid_utf8("Prüfung ✓ 😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(text::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");  // one replacement for the cut sequence
  EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
}

TEST(Text, ParseU64AcceptsOnlyPlusAndDigitsWithin64Bits) {
  struct Case {
    const char* in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"+12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // Arabic-Indic digit four
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_u64(c.in), c.out) << c.in;
}

TEST(Text, PercentSaturatesAndNeverExceedsHundred) {
  EXPECT_EQ(text::percent_of(0, 10), 0u);
  EXPECT_EQ(text::percent_of(42, 100), 42u);
  EXPECT_EQ(text::percent_of(99, 100), 99u);
  EXPECT_EQ(text::percent_of(200, 100), 100u);
  // UINT64_MAX * 100 is held at UINT64_MAX, and dividing that by UINT64_MAX gives 1.
  EXPECT_EQ(text::percent_of(UINT64_MAX, UINT64_MAX), 1u);  // the product saturates before dividing
  EXPECT_EQ(text::percent_of(UINT64_MAX / 2, UINT64_MAX / 100), 100u);
}

TEST(Text, SplitLinesDropsTheLineEndAndNoEmptyLastLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::split_lines(""), V{});
  // A line end closes a line, so a lone one makes one empty line, whereas empty text has none.
  EXPECT_EQ(text::split_lines("\n"), V{""});
  EXPECT_EQ(text::split_lines("a\r\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(text::split_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(text::split_lines("a\r\rb\r"), V{"a\r\rb"});  // only a "\r" before the line end goes
}

TEST(Text, CaseMappingIsFullUnicodeInEveryLocale) {
  EXPECT_EQ(text::lower_case("JMicron USB3.0"), "jmicron usb3.0");
  EXPECT_EQ(text::upper_case("JMicron usb 3.0"), "JMICRON USB 3.0");
  EXPECT_EQ(text::lower_case("ÜBER STICK İ"), "über stick i̇");
  EXPECT_EQ(text::upper_case("straße"), "STRASSE");
  EXPECT_EQ(text::lower_case("a\xFF" "B"), "a\xEF\xBF\xBD" "b") << "invalid bytes decoded lossily first";
  EXPECT_EQ(text::upper_case(""), "");
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  // The bytes of ä and the invalid 0xFF lie outside ASCII and pass through without repair.
  EXPECT_EQ(text::ascii_upper("55aa 0c Zz ä\xff"), "55AA 0C ZZ ä\xff");
  EXPECT_EQ(text::ascii_lower("RECOVERY Äb\x80"), "recovery Äb\x80");
}
