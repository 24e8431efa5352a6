#include "text.hpp"

#include <gtest/gtest.h>

TEST(Text, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(text::is_valid_utf8("Prüfung ✓ 😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(text::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");  // one replacement for the cut sequence
  EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
}
