/*
 * Checks the readers for lines of the form name, colon, rest. For progress, value_of and event the
 * name must match exactly and be followed by a colon, or the line counts as not meant for the
 * caller. An event line has a further outcome, since a line with the right name may still carry
 * broken JSON, and the tests keep these two failures apart. The fields function knows no names and
 * just splits.
 */
#include "supervisor_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A row without a count expects no progress. Otherwise extra is all that follows the second colon,
// not split further: "DIAG:42:write:255" gives 42 and "write:255". A second colon with nothing
// behind it gives an empty extra, which differs from none.
TEST(SupervisorLines, ProgressLines) {
  struct Case {
    std::string line;
    std::string prefix;
    std::optional<uint64_t> count;
    std::optional<std::string> extra;
  } cases[] = {
      {"BYTES:50", "BYTES", 50, std::nullopt},
      {"BYTES:+100", "BYTES", 100, std::nullopt},
      {"VERIFY:8388608:1", "VERIFY", 8388608, "1"},
      {"DIAG:42:write:255", "DIAG", 42, "write:255"},
      {"BYTES:5:", "BYTES", 5, ""},
      {"BYTES:18446744073709551615", "BYTES", 18446744073709551615u, std::nullopt},
      // no progress of this prefix
      {"BYTES:18446744073709551616", "BYTES", std::nullopt, std::nullopt},  // beyond 64 bits
      {"BYTES:", "BYTES", std::nullopt, std::nullopt},
      {"BYTES", "BYTES", std::nullopt, std::nullopt},
      {"BYTES: 3", "BYTES", std::nullopt, std::nullopt},
      {"BYTES:3 ", "BYTES", std::nullopt, std::nullopt},
      {"BYTES:5\r", "BYTES", std::nullopt, std::nullopt},
      {"BYTES:-5", "BYTES", std::nullopt, std::nullopt},
      {"BYTES:1e3", "BYTES", std::nullopt, std::nullopt},
      {"BYTES:x1", "BYTES", std::nullopt, std::nullopt},
      {"bytes:5", "BYTES", std::nullopt, std::nullopt},
      {"xBYTES:5", "BYTES", std::nullopt, std::nullopt},
      {"BYTESX:5", "BYTES", std::nullopt, std::nullopt},
      {"VERIFY:5", "BYTES", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = supervisor_lines::progress(c.line, c.prefix);
    // Both sides must agree on presence before either is dereferenced below.
    ASSERT_EQ(p.has_value(), c.count.has_value()) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->count, *c.count) << c.line;
    EXPECT_EQ(p->extra, c.extra) << c.line;
  }
}

TEST(SupervisorLines, ValueAfterTheName) {
  EXPECT_EQ(supervisor_lines::value_of("PERCENT:12.5", "PERCENT"), "12.5");
  // A bare colon means an empty value, while a name without a colon is no match.
  EXPECT_EQ(supervisor_lines::value_of("PERCENT:", "PERCENT"), "");
  EXPECT_EQ(supervisor_lines::value_of("PERCENT", "PERCENT"), std::nullopt);
  EXPECT_EQ(supervisor_lines::value_of("PERCENTS:1", "PERCENT"), std::nullopt);
}

TEST(SupervisorLines, EventLines) {
  auto status = supervisor_lines::event(R"(DSTAT:{"phase": "read", "percent": 12.5, "b": null} )", "DSTAT");
  // The outer optional says whether the line carries the name, the inner result whether its JSON
  // could be read.
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status) << status->error();
  EXPECT_EQ((*status)->dump(), R"({"phase":"read","percent":12.5,"b":null})") << "keys stay in the printed order";

  // Any JSON value: what one that is no object means is the handler's business.
  for (auto [line, dump] : {std::pair{"DSTAT:[1, 2]", "[1,2]"}, {"DSTAT:\"x\"", "\"x\""}, {"DSTAT:null", "null"}}) {
    auto e = supervisor_lines::event(line, "DSTAT");
    ASSERT_TRUE(e && *e) << line;
    EXPECT_EQ((*e)->dump(), dump);
  }

  // A different name, a longer name that starts the same and a name without its colon all leave
  // the outer optional empty, so no error is reported for them.
  EXPECT_FALSE(supervisor_lines::event(R"(DRESULT:{"a": 1})", "DSTAT").has_value());
  EXPECT_FALSE(supervisor_lines::event(R"(DSTATS:{"a": 1})", "DSTAT").has_value());
  EXPECT_FALSE(supervisor_lines::event("DSTAT", "DSTAT").has_value());
  // Here the name matches, so the outer optional is filled and the inner one holds an error with a
  // text. One value per line is the rule: the blank after the object in the first check is
  // accepted, a second object is not.
  for (auto bad : {"DSTAT:", "DSTAT:{\"a\": ", "DSTAT:{} trailing", "DSTAT:{\"a\": NaN}", "DSTAT:{} {}"}) {
    auto e = supervisor_lines::event(bad, "DSTAT");
    ASSERT_TRUE(e) << bad;
    EXPECT_FALSE(*e) << bad;
    EXPECT_FALSE(e->error().empty()) << bad;
  }
}

TEST(SupervisorLines, FieldsSplitAtEveryColon) {
  using Fields = std::vector<std::string_view>;
  // A line with n colons gives n + 1 fields and empty ones are kept, so positions stay fixed: ":"
  // gives two fields and the empty line gives one.
  EXPECT_EQ(supervisor_lines::fields("DIAG:4096:write:0"), (Fields{"DIAG", "4096", "write", "0"}));
  EXPECT_EQ(supervisor_lines::fields("TIMING:read::0.5"), (Fields{"TIMING", "read", "", "0.5"}));
  EXPECT_EQ(supervisor_lines::fields("DONE"), (Fields{"DONE"}));
  EXPECT_EQ(supervisor_lines::fields(""), (Fields{""}));
  EXPECT_EQ(supervisor_lines::fields(":"), (Fields{"", ""}));
  EXPECT_EQ(supervisor_lines::fields("a::b:"), (Fields{"a", "", "b", ""}));
}

}  // namespace
