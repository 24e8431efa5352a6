/*
 * Checks what the two progress emitters hand to a RecordingApp, which collects name and payload
 * pairs in app.events in the order they arrive. The operation id is not an argument: it comes from
 * the registration that operations::begin holds while its guard lives, so the tests emit inside
 * and outside a guard's scope. Payloads are mostly compared as dumped text, which makes key order
 * count as well as the values.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

#include "../support/recording_app.hpp"
#include "operations.hpp"

TEST(Progress, CarriesTheRegisteredOperationIdInFieldOrder) {
  RecordingApp app;
  progress::emit_progress(app, 0, "", "burn");  // nothing registered
  // Declared outside the block because the id is compared after the guard has gone.
  uint64_t id = 0;
  {
    auto guard = operations::begin("disk4");
    ASSERT_TRUE(guard);
    id = guard->id();
    progress::emit_progress(app, 100, "Schreibe Daten … Größe prüfen", "tools");
  }
  progress::emit_progress(app, 7, "after", "backup");  // registration ended

  ASSERT_EQ(app.events.size(), 3u);
  for (const auto& [name, payload] : app.events) EXPECT_EQ(name, "progress");
  EXPECT_EQ(app.events[0].second.dump(), R"({"percent":0,"status":"","operation":"burn","operation_id":0})");
  EXPECT_EQ(app.events[1].second.dump(),
            R"({"percent":100,"status":"Schreibe Daten … Größe prüfen","operation":"tools","operation_id":)" +
                std::to_string(id) + "}");
  // Without this, an id of 0 under a live guard would look the same as no registration and the
  // dump above would still match.
  EXPECT_NE(id, 0u);
  EXPECT_EQ(app.events[2].second["operation_id"], 0);
}

TEST(DiagnoseProgress, NineKeysInFieldOrderAndNoDetailsFromTheFullTestsEmit) {
  RecordingApp app;
  // The speeds are passed as integer zeros and must still print as 0.0.
  progress::emit_diagnose_progress(app, 25, "write: 5/20 Bytes", "writing", 7, 0, 0, 0);  // nothing registered
  uint64_t id = 0;
  {
    auto guard = operations::begin("disk4");
    ASSERT_TRUE(guard);
    id = guard->id();
    progress::emit_diagnose_progress(app, 100, "read: 20/20 Bytes", "reading", 40, 0, 1.5, 0);
  }
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].first, "diagnose_progress");
  EXPECT_EQ(app.events[0].second.dump(),
            R"({"percent":25,"status":"write: 5/20 Bytes","phase":"writing","sectors_checked":7,"errors_found":0,)"
            R"("read_speed_mbps":0.0,"write_speed_mbps":0.0,"operation_id":0,"details":null})");
  EXPECT_EQ(app.events[1].second["operation_id"], id);
  EXPECT_EQ(app.events[1].second["read_speed_mbps"], 1.5);
}

TEST(DiagnoseProgress, DetailsComeOutWithTheirKeysByteSorted) {
  progress::DiagnoseProgressEvent event;
  // Byte order puts Z (0x5A) before the lower-case letters, so Z moves from last to first.
  event.details = MapJson(Json::parse(R"({"phase": "read", "bytes_checked": 1.0, "bad_ranges": [], "Z": 1})"));
  EXPECT_EQ(progress::to_json(event)["details"].dump(),
            R"({"Z":1,"bad_ranges":[],"bytes_checked":1.0,"phase":"read"})");
}

TEST(DiagnoseProgress, AFailedEmitIsSwallowed) {
  RecordingApp app;
  app.refuse_emits = true;
  progress::emit_diagnose_progress(app, 1, "", "reading", 0, 0, 0, 0);
  progress::emit_diagnose_event(app, progress::DiagnoseProgressEvent{});
  // Refused emits are recorded too, so 2 shows that the first failure did not keep the second call
  // from the app.
  EXPECT_EQ(app.events.size(), 2u);
}
