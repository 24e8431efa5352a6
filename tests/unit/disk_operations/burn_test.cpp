/*
 * Checks the burn step from its job description to its completion. The line handler reads the
 * script's lines, records the two confirmations in an Evidence object and sends progress events.
 * finish then judges that evidence together with the run's status, so a run without errors is not
 * enough by itself. The handler writes into the Evidence and the app it is given; the tests read
 * both after the last line.
 */
#include "disk_operations/burn.hpp"

#include <gtest/gtest.h>

#include "../support/recording_app.hpp"

namespace {

// With a size of 200, 50 bytes are 25% and VERIFY:150:1 is 75%. In "BYTES:12:7" the part after the
// second colon is ignored and 12 gives 6%. Lines without a valid number, or with the prefix in
// lower case, are dropped.
TEST(BurnLineHandler, TurnsLinesIntoEvidenceAndEvents) {
  RecordingApp app;
  burn_completion::Evidence evidence;
  burn::LineHandler handle(evidence, /*verify=*/true, app, /*size=*/200);
  for (auto line : {"BYTES:50", "BYTES:", "BYTES:x1", "BYTES:12:7", "BYTES: 3", "BYTES:+100", "BYTES:999", "WRITE_SUCCESS",
                    "VERIFY:100:0", "VERIFY:150:1", "VERIFY_SUCCESS", "DONE", "bytes:10"})
    handle(line);
  EXPECT_TRUE(evidence.written);
  // Set by VERIFY_SUCCESS, which sends no event itself.
  EXPECT_TRUE(evidence.verified);

  std::vector<std::string> seen;
  // Progress payloads are objects and are shown by their status; the phase event carries a bare
  // string and is dumped with its quotes.
  for (const auto& [name, payload] : app.events)
    seen.push_back(name + " " + (payload.is_object() ? payload["status"].get<std::string>() : payload.dump()));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "progress SCHREIBEN: 25%",
                      "progress SCHREIBEN: 6%",
                      "progress SCHREIBEN: 50%",
                      "progress SCHREIBEN: 100%",  // a count past the size still shows 100 %
                      "burn_phase \"verifying\"",
                      "progress VERIFIZIEREN: 50%",
                      "progress VERIFIZIEREN: 75%",
                  }));
  auto first = app.events.front().second;
  // Event keys keep the order in which they were inserted, unlike the job below, whose keys are
  // sorted.
  EXPECT_EQ(first.dump(), R"({"percent":25,"status":"SCHREIBEN: 25%","operation":"burn","operation_id":0})");
}

// WRITE_SUCCESS is recorded either way; the phase event depends on the verify setting.
TEST(BurnLineHandler, NoVerifyingPhaseWithoutVerification) {
  RecordingApp app;
  burn_completion::Evidence evidence;
  burn::LineHandler handle(evidence, /*verify=*/false, app, 10);
  handle("WRITE_SUCCESS");
  EXPECT_TRUE(evidence.written);
  EXPECT_TRUE(app.events.empty());
}

// An empty path to xz becomes null in the job, not an empty string.
TEST(BurnJob, KeysInByteOrderWithTheUsersIdsAndXzNullForPlainImages) {
  EXPECT_EQ(burn::burn_job("disk4", "/a b/img.iso", 1024, true, "", 501, 20).dump(),
            R"({"device":"/dev/rdisk4","gid":20,"mode":"burn","size":1024,"source":"/a b/img.iso","uid":501,)"
            R"("verify":true,"xz":null})");
  EXPECT_EQ(burn::burn_job("disk12", "/i.xz", 5, false, "/usr/bin/xz", 0, 0).dump(),
            R"({"device":"/dev/rdisk12","gid":0,"mode":"burn","size":5,"source":"/i.xz","uid":0,"verify":false,)"
            R"("xz":"/usr/bin/xz"})");
}

// The first case has full evidence but a failed run: the run's error wins and is passed on
// unchanged, down to its trailing blank. The third shows that a missing verification counts
// against the burn when it was asked for.
TEST(BurnCompletion, FailedRunsAndMissingConfirmationsNeverReachTheDrive) {
  RecordingApp app;
  struct Case {
    burn_completion::Evidence evidence;
    Status run;
    bool verify;
    std::string error;
  } cases[] = {
      {{true, true}, fail("Vorgang abgebrochen; Schreibprozess beendet. "), true,
       "Vorgang abgebrochen; Schreibprozess beendet. "},
      {{false, false}, {}, false, "Schreib- oder Verifizierungsbestätigung fehlt"},
      {{true, false}, {}, true, "Schreib- oder Verifizierungsbestätigung fehlt"},
  };
  for (const auto& c : cases) {
    // Ejecting is requested on purpose: the error must return before that step is announced.
    auto r = c.evidence.finish(c.run, c.verify, /*eject=*/true, app, "disk4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(app.events.empty());  // no "finalizing"
}

TEST(BurnCompletion, ResultSerialisesInFieldOrder) {
  burn_completion::BurnResult r{true, false, burn_completion::CompletionWarning{"mount", "mountDisk: exit status: 1"}};
  EXPECT_EQ(burn_completion::to_json(r).dump(),
            R"({"written":true,"verified":false,"warning":{"action":"mount","detail":"mountDisk: exit status: 1"}})");
  // A missing warning is written as null, so the key is present in both cases.
  EXPECT_EQ(burn_completion::to_json({true, true, std::nullopt}).dump(),
            R"({"written":true,"verified":true,"warning":null})");
}

}  // namespace
