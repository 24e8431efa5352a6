// The command glue of format_disk and repair_disk: argument errors, registration,
// announcement and the cancel flag, without a drive.
#include <gtest/gtest.h>

#include "../support/dispatch_call.hpp"
#include "application/dispatcher.hpp"
#include "operations.hpp"

namespace {

// These arguments are complete for both commands, and repair_disk accepts the keys it has no use
// for. disk4s1 names a slice, which both commands turn down as an identifier, but not before their
// work has begun.
Json format_args() {
  return Json{{"diskId", "disk4s1"}, {"filesystem", "FAT32"}, {"name", "STICK"}, {"scheme", "MBR"}, {"password", "pw"}};
}

TEST(FormatRepairCommands, ArgumentErrorsComeBeforeRegistration) {
  RecordingApp app;
  auto args = format_args();
  args.erase("password");
  EXPECT_EQ(call(app, "format_disk", args).error(),
            "invalid args `password` for command `format_disk`: command format_disk missing required key password");
  // Starting again from the full set matters: with the password still erased, the missing key
  // could be reported in place of the wrong type.
  args = format_args();
  args["encrypted"] = "yes";
  EXPECT_EQ(call(app, "format_disk", args).error(),
            "invalid args `encrypted` for command `format_disk`: invalid type: string, expected a boolean");
  EXPECT_EQ(call(app, "repair_disk", Json{{"diskId", "disk4"}}).error(),
            "invalid args `password` for command `repair_disk`: command repair_disk missing required key password");
  EXPECT_TRUE(app.events.empty());
  // 0 is the id while nothing is registered.
  EXPECT_EQ(operations::current_id(), 0u);
}

TEST(FormatRepairCommands, AnnouncedFlagClearedAndRegistrationEndedWithTheWork) {
  for (auto name : {"format_disk", "repair_disk"}) {
    RecordingApp app;
    // Raised beforehand so that the clearing can be seen; a flag that was already false would
    // prove nothing.
    CANCEL_TOOLS.store(true);
    auto args = format_args();
    // Null is accepted for both encryption keys, since the call still gets as far as the
    // identifier check.
    args["encrypted"] = nullptr;
    args["encryptionPassword"] = nullptr;
    // An invalid identifier fails inside the blocking work, after the announcement.
    EXPECT_EQ(call(app, name, args).error(), "Invalid disk identifier") << name;
    EXPECT_FALSE(CANCEL_TOOLS.load()) << name;
    ASSERT_EQ(app.events.size(), 1u) << name;
    EXPECT_EQ(app.events[0].first, "operation_start");
    EXPECT_TRUE(app.events[0].second.is_number_unsigned());
    EXPECT_EQ(operations::current_id(), 0u) << name;  // registration ended with the work
  }
}

TEST(FormatRepairCommands, RefusedWhileAnotherOperationIsRegistered) {
  // Registered before the loop and kept in scope through it, so both commands meet it; its name,
  // disk9, comes back in the refusal.
  auto busy = operations::begin("disk9");
  ASSERT_TRUE(busy);
  for (auto name : {"format_disk", "repair_disk"}) {
    RecordingApp app;
    CANCEL_TOOLS.store(true);
    EXPECT_EQ(call(app, name, format_args()).error(),
              "Ein Vorgang läuft bereits (disk9). Bitte dessen Abschluss abwarten.");
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(CANCEL_TOOLS.load());  // a refused command leaves the flag alone
  }
  // The flag is shared by the whole program, so it is lowered again for the tests that follow.
  CANCEL_TOOLS.store(false);
}

}  // namespace
