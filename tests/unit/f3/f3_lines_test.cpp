/*
 * Single output lines of an F3 run are fed to f3::line_handler, and the tests look at what comes
 * out: a DSTAT line becomes a diagnose_progress event, a DRESULT line fills the result slot, and a
 * line of either kind with broken JSON fills the error slot. Other lines leave no trace. One
 * Handled object stands for one run, so its events and slots build up over the lines given to it,
 * and a fresh one starts empty.
 */
#include "f3/f3_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/handled_lines.hpp"

namespace {

using Handled = HandledLines<f3::F3Slots, f3::line_handler>;

TEST(F3Lines, StatusLineBecomesAnEventCarryingTheObject) {
  // Percent takes non-negative integers and is capped at 99; other values, even 50.0, become 0. A
  // phase that is absent or not text becomes read. Speeds accept a JSON number of either sign, and
  // anything else is 0.
  struct Case {
    std::string line;
    uint32_t percent;
    std::string phase;
    double read, write;
  } cases[] = {
      {R"(DSTAT:{"kind": "f3", "phase": "write", "percent": 100, "write_mib_s": 5.5})", 99, "write", 0, 5.5},
      {R"(DSTAT:{"phase": "read", "percent": 99, "read_mib_s": 25})", 99, "read", 25.0, 0},
      {R"(DSTAT:{"percent": 18446744073709551615})", 99, "read", 0, 0},
      {R"(DSTAT:{"percent": 12.5})", 0, "read", 0, 0},
      {R"(DSTAT:{"percent": 50.0})", 0, "read", 0, 0},
      {R"(DSTAT:{"percent": -3})", 0, "read", 0, 0},
      {R"(DSTAT:{"percent": "50", "phase": 7})", 0, "read", 0, 0},
      {R"(DSTAT:{"kind": "f3", "phase": "cleanup", "percent": 99})", 99, "cleanup", 0, 0},
      {R"(DSTAT:{"read_mib_s": -2.5, "write_mib_s": "3"})", 0, "read", -2.5, 0},
      {R"(DSTAT:{"bytes_checked": 4096, "errors_found": 3, "readable_bytes": 4096})", 0, "read", 0, 0},
      {R"(DSTAT:[1, 2]  )", 0, "read", 0, 0},
  };
  for (const auto& c : cases) {
    Handled h;
    h.lines({c.line});
    ASSERT_EQ(h.app.events.size(), 1u) << c.line;
    const auto& [name, e] = h.app.events[0];
    EXPECT_EQ(name, "diagnose_progress");
    EXPECT_EQ(e["percent"], c.percent) << c.line;
    EXPECT_EQ(e["status"], "") << c.line;
    EXPECT_EQ(e["phase"], c.phase) << c.line;
    // These two stay 0 even for the case that reports 4096 bytes and 3 errors; such figures travel
    // in details alone.
    EXPECT_EQ(e["sectors_checked"], 0) << c.line;
    EXPECT_EQ(e["errors_found"], 0) << c.line;
    EXPECT_EQ(e["read_speed_mbps"], c.read) << c.line;
    EXPECT_EQ(e["write_speed_mbps"], c.write) << c.line;
    // Skips the six characters of `DSTAT:` and compares the parsed values, so blanks after the
    // JSON make no difference. The array case shows that details need not be an object.
    EXPECT_EQ(MapJson(e["details"]), MapJson::parse(c.line.substr(6))) << c.line;
    EXPECT_FALSE(h.slots.result);
    EXPECT_FALSE(h.slots.error);
  }
}

TEST(F3Lines, ResultsAndMalformedLines) {
  Handled h;
  // The broken line stands between two results to show that it neither stops the run nor keeps the
  // later result from being stored. The blank after the second object is allowed.
  h.lines({R"(DRESULT:{"success": false})", "DSTAT:{\"percent\": 5", R"(DRESULT:{"success": true} )",
           R"(DSTAT:{"percent": 7})"});
  ASSERT_TRUE(h.slots.result);
  EXPECT_EQ(*h.slots.result, MapJson::parse(R"({"success": true})"));  // the last one counts
  ASSERT_TRUE(h.slots.error);
  // The JSON reader's own description, with no prefix of ours.
  EXPECT_TRUE(h.slots.error->starts_with("[json.exception.parse_error")) << *h.slots.error;
  EXPECT_NE(h.slots.error->find("line 1, column"), std::string::npos) << *h.slots.error;
  ASSERT_EQ(h.app.events.size(), 1u);  // the run went on after the malformed line
  EXPECT_EQ(h.app.events[0].second["percent"], 7);

  Handled later;
  // Text after the object, here the x, makes the whole line malformed, so its result is not
  // stored.
  later.lines({"DRESULT:{\"a\": 1} x", "DRESULT:{\"b\": 2}"});
  ASSERT_TRUE(later.slots.error);  // a later good line does not clear it
  EXPECT_EQ(*later.slots.result, MapJson::parse(R"({"b": 2})"));
}

TEST(F3Lines, OtherLinesAreIgnored) {
  Handled h;
  // The name must match in case, begin the line and be followed directly by a colon; a leading
  // blank or an ERROR prefix is enough to have the line passed over.
  h.lines({"DONE", "dstat:{}", "DSTATS:{}", "Dresult:{}", " DSTAT:{}", "DSTAT", "DRESULT", "", "no colon",
           "F3-Test abgebrochen", "ERROR: DSTAT:{}"});
  EXPECT_TRUE(h.app.events.empty());
  EXPECT_FALSE(h.slots.result);
  EXPECT_FALSE(h.slots.error);
}

}  // namespace
