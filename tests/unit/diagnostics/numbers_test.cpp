/*
 * Checks two readers that take a member out of a JSON value without ever failing on its type. One
 * gives a double and falls back to 0, the other gives an unsigned integer or nothing. Each runs
 * through a table of parsed texts, then meets values built in code, which can have forms that the
 * parser does not produce.
 */
#include "diagnostics/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

// Despite its name it parses any JSON text, so arrays and bare numbers can be tried too.
MapJson object(const std::string& text) { return MapJson::parse(text); }

TEST(DiagnosticNumbers, NumberIsAFiniteNonNegativeJsonNumberElseZero) {
  struct Case {
    const char* json;
    double expected;
  } cases[] = {
      {R"({"v": 5})", 5},
      {R"({"v": 18446744073709551615})", 18446744073709551615.0},
      {R"({"v": 2.5})", 2.5},
      {R"({"v": 1e3})", 1000},
      {R"({"v": -1})", 0},
      {R"({"v": -0.5})", 0},
      {R"({"v": "5"})", 0},
      {R"({"v": true})", 0},
      {R"({"v": null})", 0},
      {R"({"v": [1]})", 0},
      {R"({"w": 5})", 0},
      {R"([5])", 0},
      {R"(5)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::number(object(c.json), "v"), c.expected) << c.json;

  // The parser refuses them; a value built in code may hold them.
  for (double odd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(diagnostics::number(MapJson{{"v", odd}}, "v"), 0) << odd;
  EXPECT_EQ(diagnostics::number(MapJson{{"v", 3}}, "v"), 3) << "a signed integer built in code";

  // Comparing with 0 cannot tell the two zeros apart, as -0.0 == 0, hence the look at the sign
  // bit.
  double negative_zero = diagnostics::number(object(R"({"v": -0.0})"), "v");
  EXPECT_EQ(negative_zero, 0);
  EXPECT_TRUE(std::signbit(negative_zero)) << "a negative zero comes back unchanged";
}

// The way a number is written matters: 1.0 and 1e3 are whole numbers but are refused as floats.
TEST(DiagnosticNumbers, UnsignedMemberIsAPlainNonNegativeInteger) {
  struct Case {
    const char* json;
    std::optional<uint64_t> expected;
  } cases[] = {
      {R"({"v": 0})", 0},
      {R"({"v": 1023})", 1023},
      {R"({"v": 18446744073709551615})", 18446744073709551615u},
      {R"({"v": 18446744073709551616})", std::nullopt},  // beyond 64 bits
      {R"({"v": 1.0})", std::nullopt},
      {R"({"v": 1e3})", std::nullopt},
      {R"({"v": -1})", std::nullopt},
      {R"({"v": "5"})", std::nullopt},
      {R"({"v": false})", std::nullopt},
      {R"({"w": 1})", std::nullopt},
      {R"("v")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::unsigned_member(object(c.json), "v"), c.expected) << c.json;
  // A plain int is stored as signed, unlike a parsed 7, so the sign of the value has to decide and
  // not the stored type. That is why -7 is still refused.
  EXPECT_EQ(diagnostics::unsigned_member(MapJson{{"v", 7}}, "v"), 7u) << "a signed integer built in code";
  EXPECT_EQ(diagnostics::unsigned_member(MapJson{{"v", -7}}, "v"), std::nullopt);
}

}  // namespace
