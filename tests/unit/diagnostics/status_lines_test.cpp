/*
 * Feeds text lines to the diagnostics line handler and checks the two places where its output
 * lands: events on the recording app and the result and error slots. A DSTAT line becomes one
 * diagnose_progress event, a DRESULT line fills the result slot, and a line of either kind that
 * cannot be parsed fills the error slot. The slots outlive a single line, so several tests feed
 * one handler in steps and check what an earlier line left behind. The operation id in an event
 * comes from the shared registry in operations, not from the line.
 */
#include "diagnostics/status_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/handled_lines.hpp"
#include "operations.hpp"

namespace {

using Handled = HandledLines<diagnostics::LineSlots, diagnostics::line_handler>;

// Wrong types fall back to a default instead of failing the line. A percent is cut to a whole
// number and held to 0..99, so 150 gives 99 and 42.9 gives 42, while the string "50" gives 0. Even
// a JSON array still yields an event, with default values.
TEST(DiagnosticLines, StatusLineBecomesAnEventCarryingTheObject) {
  struct Case {
    std::string line;
    uint32_t percent;
    std::string phase;
    // Sectors are 512 bytes, rounded down: readable_bytes 1023 gives 1 and wins over bytes_checked
    // 4096. If readable_bytes is not a non-negative integer, bytes_checked takes its place, so 1.0
    // beside 4096 gives 8.
    uint64_t sectors, errors;
    double read, write;
  } cases[] = {
      {R"(DSTAT:{"percent": 150})", 99, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{"percent": -3})", 0, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{"percent": 42.9})", 42, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{"percent": "50"})", 0, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{})", 0, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{"phase": "retrying", "readable_bytes": 1023, "bytes_checked": 4096})", 0, "retrying", 1, 0, 0, 0},
      {R"(DSTAT:{"readable_bytes": 1.0, "bytes_checked": 4096})", 0, "reading", 8, 0, 0, 0},
      {R"(DSTAT:{"phase": 5, "readable_bytes": -512, "bytes_checked": "4096"})", 0, "reading", 0, 0, 0, 0},
      {R"(DSTAT:{"errors_found": 3, "read_mib_s": 12.5, "write_mib_s": -1})", 0, "reading", 0, 3, 12.5, 0},
      {R"(DSTAT:{"errors_found": 3.0, "write_mib_s": 7})", 0, "reading", 0, 0, 0, 7},
      {R"(DSTAT:{"phase": "synchronizing", "block_bytes": 1048576, "percent": 16, "bytes_checked": 52428800,)"
       R"( "errors_found": 0, "eta_seconds": null})",
       16, "synchronizing", 102400, 0, 0, 0},
      {R"(DSTAT:[1, 2])", 0, "reading", 0, 0, 0, 0},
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
    EXPECT_EQ(e["sectors_checked"], c.sectors) << c.line;
    EXPECT_EQ(e["errors_found"], c.errors) << c.line;
    EXPECT_EQ(e["read_speed_mbps"], c.read) << c.line;
    EXPECT_EQ(e["write_speed_mbps"], c.write) << c.line;
    // substr(6) cuts off "DSTAT:", so details must equal the whole object as sent, including keys
    // and values that the fields above replaced by defaults.
    EXPECT_EQ(MapJson(e["details"]), MapJson::parse(c.line.substr(6))) << c.line;
    EXPECT_FALSE(h.slots.result);
    EXPECT_FALSE(h.slots.error);
  }
}

// The dump is compared as text because a comparison of values would miss both points: key order,
// and 0.0 turning into 0.
TEST(DiagnosticLines, DetailsKeysComeOutByteSortedAndFloatsStayFloats) {
  Handled h;
  h.lines({R"(DSTAT:{"phase": "reading", "percent": 0, "bytes_checked": 0, "read_mib_s": 0.0, "bad_ranges": [],)"
           R"( "eta_seconds": null})"});
  ASSERT_EQ(h.app.events.size(), 1u);
  EXPECT_EQ(h.app.events[0].second["details"].dump(),
            R"({"bad_ranges":[],"bytes_checked":0,"eta_seconds":null,"percent":0,"phase":"reading","read_mib_s":0.0})");
}

// The prefix must match exactly from the first character, with its colon. Other case, a leading
// blank, a longer word or a bare "DSTAT" all leave the events and both slots untouched.
TEST(DiagnosticLines, OtherLinesAreIgnored) {
  Handled h;
  h.lines({"dstat:{}", "DSTATX:{}", "DRESULTS:{}", "Dstat:{}", " DSTAT:{}", "DONE", "DSTAT", "DRESULT",
           "no colon here", "", "BYTES:5", "DIAG:5:write:0", "ERROR: DSTAT:{}"});
  EXPECT_TRUE(h.app.events.empty());
  EXPECT_FALSE(h.slots.result);
  EXPECT_FALSE(h.slots.error);
}

// A second DRESULT overwrites the first, even after DONE, and a result emits no event of its own.
TEST(DiagnosticLines, TheLastResultIsKept) {
  Handled h;
  h.lines({R"(DRESULT:{"kind": "surface", "n": 1})", "DONE", R"(DRESULT:{"kind": "sample", "n": 2})"});
  ASSERT_TRUE(h.slots.result);
  EXPECT_EQ(*h.slots.result, MapJson::parse(R"({"kind": "sample", "n": 2})"));
  EXPECT_TRUE(h.app.events.empty());
}

TEST(DiagnosticLines, AMalformedLineIsRecordedAndTheRunGoesOn) {
  const std::string prefix = "Ungültige Diagnosemeldung: ";
  Handled h;
  // The second object lacks its closing brace, so the parser reports an error for it.
  h.lines({R"(DSTAT:{"percent": 10})", R"(DSTAT:{"percent": 2)"});
  ASSERT_TRUE(h.slots.error);
  EXPECT_TRUE(h.slots.error->starts_with(prefix)) << *h.slots.error;
  EXPECT_NE(h.slots.error->find("parse error"), std::string::npos) << "the reader's message: " << *h.slots.error;
  // Copied, because the slot is overwritten further down and both texts are compared then.
  std::string first = *h.slots.error;

  h.lines({R"(DSTAT:{"percent": 30})", R"(DRESULT:{"kind": "surface"})", "DONE"});
  EXPECT_EQ(h.app.events.size(), 2u) << "later status lines still emit";
  EXPECT_EQ(h.app.events[1].second["percent"], 30);
  ASSERT_TRUE(h.slots.result);
  EXPECT_EQ(h.slots.error, first) << "a valid result does not clear the error";

  // An empty body and text after a complete object both count as malformed.
  h.lines({"DRESULT:", "DRESULT:{} x"});
  ASSERT_TRUE(h.slots.error);
  EXPECT_TRUE(h.slots.error->starts_with(prefix));
  EXPECT_NE(*h.slots.error, first) << "the last malformed line's text replaces the earlier one";
  EXPECT_EQ(*h.slots.result, MapJson::parse(R"({"kind": "surface"})")) << "a malformed result keeps the last good one";
}

// The id is looked up for each event, not fixed when the handler is made: the same handler reports
// 0 before begin and the guard's id afterwards.
TEST(DiagnosticLines, EventsCarryTheRegisteredOperationAndAFailedEmitIsSwallowed) {
  Handled h;
  h.lines({R"(DSTAT:{"percent": 1})"});
  uint64_t id = 0;
  {
    auto guard = operations::begin("disk7");
    ASSERT_TRUE(guard);
    // Saved here because the guard is gone by the time the events are checked.
    id = guard->id();
    h.lines({R"(DSTAT:{"percent": 2})"});
    // The app still records a refused event, which is why three events are expected below.
    h.app.refuse_emits = true;
    h.lines({R"(DSTAT:{"percent": 3})", R"(DRESULT:{"kind": "speed"})"});
  }
  ASSERT_EQ(h.app.events.size(), 3u);
  EXPECT_EQ(h.app.events[0].second["operation_id"], 0);
  EXPECT_EQ(h.app.events[1].second["operation_id"], id);
  EXPECT_EQ(h.app.events[2].second["percent"], 3);
  EXPECT_TRUE(h.slots.result) << "the handler goes on after a refused emit";
  EXPECT_FALSE(h.slots.error);
}

}  // namespace
