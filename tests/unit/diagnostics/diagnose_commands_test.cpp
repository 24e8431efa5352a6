// The fronts of the drive tests without a drive: which arguments reach the blocking
// body (an identifier it refuses at once proves it), which are refused before
// registration, and the cancel flag around a refusal.
#include <gtest/gtest.h>

#include "../support/dispatch_call.hpp"
#include "application/dispatcher.hpp"
#include "operations.hpp"

namespace {

// Takes the arguments by value, so the shared BASE stays as it is. A key already present is
// replaced, as with diskId.
Json with(Json args, std::string_view key, Json value) {
  args[std::string(key)] = std::move(value);
  return args;
}

// The identifier names a partition, which the blocking body refuses at once, so no case gets as
// far as a drive.
const Json BASE = {{"diskId", "disk4s1"}, {"password", "pw"}};

// A missing or null option counts as not given and is accepted. The profile must be exactly
// "quick" or "detailed": other case, an empty text or a trailing NUL is refused.
TEST(DiagnoseCommands, VocabularyDecidesBeforeRegistration) {
  constexpr std::string_view BODY = "Invalid disk identifier";  // reached the blocking body
  constexpr std::string_view REFUSED = "Ungültiger Diagnosemodus";
  struct Case {
    std::string_view command;
    Json args;
    std::string_view error;
  };
  // Strings with a NUL are built with an explicit length, because a plain literal would end before
  // it and look valid. The profile with a NUL is refused up front, while the disk identifier with
  // one is left to the body.
  const Case cases[] = {
      {"diagnose_surface_scan", BASE, BODY},
      {"diagnose_surface_scan", with(BASE, "sampled", true), BODY},
      {"diagnose_surface_scan", with(BASE, "sampled", false), BODY},
      {"diagnose_surface_scan", with(BASE, "sampled", nullptr), BODY},
      {"diagnose_speed_test", BASE, BODY},
      {"diagnose_speed_test", with(BASE, "profile", nullptr), BODY},
      {"diagnose_speed_test", with(BASE, "profile", "quick"), BODY},
      {"diagnose_speed_test", with(BASE, "profile", "detailed"), BODY},
      {"diagnose_speed_test", with(BASE, "profile", "Detailed"), REFUSED},
      {"diagnose_speed_test", with(BASE, "profile", "QUICK"), REFUSED},
      {"diagnose_speed_test", with(BASE, "profile", ""), REFUSED},
      {"diagnose_speed_test", with(BASE, "profile", std::string("quick\0", 6)), REFUSED},
      {"diagnose_speed_test", with(BASE, "profile", "surface"), REFUSED},
      {"diagnose_full_test", BASE, BODY},
      {"diagnose_full_test", with(BASE, "diskId", std::string("disk4\0", 6)), BODY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    RecordingApp app;
    // Set beforehand so that the two outcomes differ: a command that gets registered clears it, a
    // refused one must not touch it.
    CANCEL_DIAGNOSE.store(true);
    EXPECT_EQ(call(app, c.command, c.args).error(), c.error);
    if (c.error == BODY) {
      // Registered, flag cleared, announced, registration over before the reply.
      ASSERT_EQ(app.events.size(), 1u);
      EXPECT_EQ(app.events[0].first, "operation_start");
      EXPECT_FALSE(CANCEL_DIAGNOSE.load());
    } else {
      // No event and an untouched flag together show that the refusal came before registration.
      EXPECT_TRUE(app.events.empty());
      EXPECT_TRUE(CANCEL_DIAGNOSE.load());
    }
    // An id of 0 means that nothing is registered. If a case left its registration behind, the
    // next one would be refused as busy.
    EXPECT_EQ(operations::current_id(), 0u);
  }
  // The flag is global to the process, so it is put back for the tests that follow.
  CANCEL_DIAGNOSE.store(false);
}

// Values are not converted: the text "true" is no boolean and the number 1 is no string. A missing
// password and a null one give different errors, unlike the optional keys, where null is accepted.
TEST(DiagnoseCommands, ArgumentErrors) {
  RecordingApp app;
  EXPECT_EQ(call(app, "diagnose_surface_scan", with(BASE, "sampled", "true")).error(),
            "invalid args `sampled` for command `diagnose_surface_scan`: invalid type: string, expected a boolean");
  EXPECT_EQ(call(app, "diagnose_speed_test", with(BASE, "profile", 1)).error(),
            "invalid args `profile` for command `diagnose_speed_test`: invalid type: integer, expected a string");
  EXPECT_EQ(call(app, "diagnose_speed_test", Json{{"diskId", "disk4"}}).error(),
            "invalid args `password` for command `diagnose_speed_test`: command diagnose_speed_test missing required "
            "key password");
  EXPECT_EQ(call(app, "diagnose_full_test", Json{{"diskId", "disk4"}, {"password", nullptr}}).error(),
            "invalid args `password` for command `diagnose_full_test`: invalid type: null, expected a string");
  // Checked after all four calls, since one app records them all: wrong arguments never announce
  // an operation.
  EXPECT_TRUE(app.events.empty());
}

TEST(DiagnoseCommands, RefusedWhileRegisteredLeavesTheFlag) {
  // The guard keeps disk4 registered until the end of the test, so each call below meets a running
  // operation.
  auto running = operations::begin("disk4");
  ASSERT_TRUE(running);
  for (auto name : {"diagnose_surface_scan", "diagnose_speed_test", "diagnose_full_test"}) {
    RecordingApp app;
    CANCEL_DIAGNOSE.store(true);  // a cancel meant for the running test
    // The message names the disk that is busy, not the disk5 that was asked for.
    EXPECT_EQ(call(app, name, with(BASE, "diskId", "disk5")).error(),
              "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten.");
    EXPECT_TRUE(app.events.empty());
    // Clearing the flag on a refusal would lose the cancel of the test that is still running.
    EXPECT_TRUE(CANCEL_DIAGNOSE.load()) << name;
  }
  CANCEL_DIAGNOSE.store(false);
}

}  // namespace
