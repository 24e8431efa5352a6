#include "progress.hpp"

#include <gtest/gtest.h>

#include "../support/recording_app.hpp"
#include "operations.hpp"

TEST(Progress, CarriesTheRegisteredOperationIdInFieldOrder) {
  RecordingApp app;
  progress::emit_progress(app, 0, "", "burn");  // nothing registered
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
  EXPECT_NE(id, 0u);
  EXPECT_EQ(app.events[2].second["operation_id"], 0);
}
