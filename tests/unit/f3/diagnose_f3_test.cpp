// The F3 test's outcome: result conversion, the order in which a run's outcomes win,
// and runs of test scripts through the runner's loop in place of the controller. Runs
// of the real controller on simulated volumes are integration tests.
#include "f3/diagnose_f3.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "../support/recording_app.hpp"
#include "../support/scratch_tree.hpp"

namespace {

// One message covers whatever is wrong with a result object, so the tests can tell it from a
// missing result or a failed process.
constexpr std::string_view INCOMPLETE = "Unvollständiges F3-Ergebnis";

// Malformed text throws here, so the literals passed in must be valid JSON; the tests of broken
// lines go through the line handler instead.
MapJson parse(std::string_view text) { return MapJson::parse(text); }

TEST(F3Result, ConversionOfTheResultObject) {
  auto record = f3::result_from(parse(
      R"({"kind": "f3", "complete": true, "success": false, "bytes_checked": 1536, "errors_found": 2,)"
      R"( "read_mib_s": 25, "write_mib_s": 7.5, "good_bytes": 512})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->success, false);
  // Sectors are bytes_checked / 512, here 1536 / 512 = 3, and the same number serves as total and
  // as checked.
  EXPECT_EQ(record->total_sectors, 3u);
  EXPECT_EQ(record->sectors_checked, 3u);
  EXPECT_EQ(record->errors_found, 2u);
  EXPECT_TRUE(record->bad_sectors.empty());
  EXPECT_EQ(record->message, f3::MESSAGE);
  auto json = diagnostics::to_json(*record);
  // The integer 25 becomes a floating-point speed in the record, while details keeps the object as
  // it came, with 25 still an integer.
  EXPECT_EQ(json["read_speed_mbps"].dump(), "25.0");
  EXPECT_EQ(json["write_speed_mbps"].dump(), "7.5");
  EXPECT_EQ(json["details"].dump(),
            R"({"bytes_checked":1536,"complete":true,"errors_found":2,"good_bytes":512,"kind":"f3",)"
            R"("read_mib_s":25,"success":false,"write_mib_s":7.5})");

  // The three required keys are enough. 1023 bytes are one full sector, the rest being rounded
  // away, and absent counts and speeds become 0.
  auto bare = f3::result_from(parse(R"({"complete": true, "success": true, "bytes_checked": 1023})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((std::pair{bare->total_sectors, bare->errors_found}), (std::pair<uint64_t, uint64_t>{1, 0}));
  EXPECT_EQ((std::pair{bare->read_speed_mbps, bare->write_speed_mbps}), (std::pair{0.0, 0.0}));

  // An optional value that is negative where a count is due, or of the wrong type, is read as 0
  // and does not spoil the record. Zero checked bytes are accepted as well.
  auto odd = f3::result_from(parse(
      R"({"complete": true, "success": true, "bytes_checked": 0, "errors_found": -1, "read_mib_s": "9"})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ((std::pair{odd->errors_found, odd->read_speed_mbps}), (std::pair<uint64_t, double>{0, 0.0}));
}

TEST(F3Result, IncompleteResults) {
  // The required keys are strict: complete must be the boolean true, success a boolean, and
  // bytes_checked a non-negative integer. 1536.0 is refused because it is a floating-point value,
  // whole or not. Input that is not an object fails in the same way and does not throw.
  for (const char* text : {
           R"({"complete": true, "success": true, "bytes_checked": 1536.0})",
           R"({"complete": true, "success": true, "bytes_checked": "1536"})",
           R"({"complete": true, "success": true, "bytes_checked": -512})",
           R"({"complete": true, "success": true})",
           R"({"complete": 1, "success": true, "bytes_checked": 512})",
           R"({"complete": false, "success": true, "bytes_checked": 512})",
           R"({"success": true, "bytes_checked": 512})",
           R"({"complete": true, "success": "true", "bytes_checked": 512})",
           R"({"complete": true, "success": null, "bytes_checked": 512})",
           R"({"complete": true, "bytes_checked": 512})",
           R"([true])",
           R"("complete")",
       }) {
    auto record = f3::result_from(parse(text));
    ASSERT_FALSE(record) << text;
    EXPECT_EQ(record.error(), INCOMPLETE) << text;
  }
}

TEST(F3Result, WhichOutcomeWins) {
  auto good = parse(R"({"complete": true, "success": true, "bytes_checked": 512})");
  // Holds a usable result and a parse error at once, so the checks below show which of them is
  // looked at first.
  f3::F3Slots both{good, "[json.exception.parse_error.101] x"};
  // The order is: process failure, then a malformed line, then a missing result, then an
  // incomplete one. A good result counts when none of these applies.
  EXPECT_EQ(f3::outcome(fail("Vorgang fehlgeschlagen: exit status: 1"), both).error(),
            "Vorgang fehlgeschlagen: exit status: 1");
  EXPECT_EQ(f3::outcome({}, both).error(), "[json.exception.parse_error.101] x");
  EXPECT_EQ(f3::outcome({}, f3::F3Slots{}).error(), "F3-Ergebnis fehlt");
  // An empty object is a result that arrived, so it is reported as incomplete and not as missing.
  EXPECT_EQ(f3::outcome({}, f3::F3Slots{parse("{}"), std::nullopt}).error(), INCOMPLETE);
  EXPECT_TRUE(f3::outcome({}, f3::F3Slots{good, std::nullopt}));
}

// A script of the test's own through process_runner's loop, as run_f3 runs the controller.
struct ScriptRun {
  // Belongs to the run object so that a test can still read the recorded events after run has
  // returned.
  RecordingApp app;
  // A flag of its own for each ScriptRun, so one cancelled run cannot affect the next.
  std::atomic<bool> cancel{false};

  // Puts the test's body after a short Python prelude and returns what f3::outcome makes of the
  // run. In the body, line prints a name and a JSON object, flushed so that it arrives while the
  // script is still running, and result prints a complete, successful result of 1536 bytes whose
  // keys can be overridden by argument.
  Result<diagnostics::DiagnoseResult> run(const std::string& body, bool cancel_after_result = false) {
    std::string script = R"(
import json, sys
def line(name, **v):
    print(name + ":" + json.dumps(v), flush=True)
def result(**v):
    line("DRESULT", **dict(dict(kind="f3", complete=True, success=True, bytes_checked=1536), **v))
)" + body + "\n";
    // The handler fills these slots while the script runs, so they must outlive run_script; they
    // are handed over once it has returned.
    f3::F3Slots slots;
    auto handler = f3::line_handler(app, slots);
    auto status = process_runner::run_script(script, f3::test_job("disk4", "disk4s1", "U", "/w", "/r"),
                                             std::nullopt, cancel, [&](std::string_view text) {
                                               handler(text);
                                               // Raised after the handler has taken the result, so
                                               // the cancel falls at a known point: the result is
                                               // stored and the script has not yet been seen to
                                               // end.
                                               if (cancel_after_result && text.starts_with("DRESULT")) cancel = true;
                                             });
    return f3::outcome(status, std::move(slots));
  }
};

TEST(F3Run, OutcomesOfScriptRuns) {
  struct Case {
    std::string body;
    // Compared as a prefix, since the JSON reader adds its own details to a parse error.
    std::string error;  // empty: a record
  } cases[] = {
      {R"(line("DSTAT", percent=5); result(); print("DONE"))", ""},
      {R"(result(); print("DSTAT:{oops", flush=True); print("DONE"))", "[json.exception.parse_error"},
      {R"(result(success=False); result(bytes_checked=1536.0); print("DONE"))", std::string(INCOMPLETE)},
      {R"(result(bytes_checked=1.5); result(); print("DONE"))", ""},
      {R"(line("DSTAT", percent=50); print("DONE"))", "F3-Ergebnis fehlt"},
      {R"(result())", "Vorgang fehlgeschlagen: exit status: 0"},
      {R"(result(); print("DONE"); sys.stderr.write(" Testdateien weg \n"); sys.exit(1))",
       "Vorgang fehlgeschlagen: Testdateien weg"},
  };
  // The last result counts, so a bad one after a good one fails and the reverse passes, but a
  // malformed line fails the run even beside a good result. Exit status 0 without DONE is a
  // failure. When the script writes to stderr, that text, trimmed, takes the place of the exit
  // status in the message.
  for (const auto& c : cases) {
    ScriptRun run;
    auto got = run.run(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.body << ": " << got.error();
    }
  }
}

TEST(F3Run, TheJobTheScriptGets) {
  ScriptRun run;
  // The script gets the job as its first argument and sends it back inside a status line. The
  // handler puts that object into the event's details, where the test can read the exact text.
  auto got = run.run(R"(line("DSTAT", job=sys.argv[1]); result(); print("DONE"))");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(run.app.events.size(), 1u);
  EXPECT_EQ(run.app.events[0].second["details"]["job"],
            R"({"disk_id":"disk4","f3read":"/r","f3write":"/w","volume_id":"disk4s1","volume_uuid":"U"})");
}

TEST(F3Run, CancelAfterTheResultStillCancels) {
  ScriptRun run;
  // readline holds the script until the runner writes to its stdin on cancel, so the lines after
  // it are certain to follow the cancel. Without that wait the script could finish before the flag
  // was noticed.
  auto got = run.run(R"(
result()
sys.stdin.readline()
line("DSTAT", phase="cleanup", percent=99)
sys.stderr.write("F3-Test abgebrochen\n")
sys.exit(1))",
                     true);
  ASSERT_FALSE(got);
  // The stored result was good, yet the failed status wins in f3::outcome. The script's stderr
  // text is added to the cancel message without its line break.
  EXPECT_EQ(got.error(), "Vorgang abgebrochen; Schreibprozess beendet. F3-Test abgebrochen");
  EXPECT_TRUE(run.app.events.empty());  // the cleanup line after the cancel line is dropped
}

TEST(F3Run, JobTextsHoldingANulAreRefusedBeforeAnythingStarts) {
  std::atomic<bool> cancel{false};
  int lines = 0;
  // The explicit lengths are needed because a plain literal would end at the NUL: disk4s1, the NUL
  // and x make 9 characters. The third job holds no NUL but the byte 0xff, which is not valid
  // UTF-8, and is refused with the same error.
  for (auto job : {f3::test_job("disk4", std::string("disk4s1\0x", 9), "U", "/w", "/r"),
                   f3::test_job("disk4", "disk4s1", std::string("U\0", 2), "/w", "/r"),
                   f3::test_job("disk4", "disk4s1", "U", "/w\xff", "/r")}) {
    auto status = process_runner::run_f3(job, cancel, [&](std::string_view) { ++lines; });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Prozessstart: Invalid argument (os error 22)");
  }
  // The handler was not called for any of the jobs.
  EXPECT_EQ(lines, 0);
}

TEST(F3Binary, ToolsBesideTheExecutable) {
  ScratchTree tree;
  // The executable itself is not created; the lookup needs its path alone, to find the folder.
  auto exe = tree.path("app/quelmor-to-usb");
  std::filesystem::create_directories(tree.path("app"));
  EXPECT_EQ(f3::detail::binary_beside(exe, "f3write").error(),
            "Mitgeliefertes f3write fehlt. Bitte die App neu installieren.");
  std::filesystem::create_directories(tree.path("app/f3read"));  // a folder is not the tool
  EXPECT_EQ(f3::detail::binary_beside(exe, "f3read").error(),
            "Mitgeliefertes f3read fehlt. Bitte die App neu installieren.");
  std::ofstream(tree.path("real-f3write")) << "#!/bin/sh\n";
  std::filesystem::create_symlink(tree.path("real-f3write"), tree.path("app/f3write"));
  // A link to a real file is accepted, and the returned path is the one beside the executable, not
  // the link's target.
  EXPECT_EQ(f3::detail::binary_beside(exe, "f3write").value(), tree.path("app/f3write"));
  std::filesystem::create_symlink(tree.path("nowhere"), tree.path("app/dangling"));
  // A link whose target does not exist counts as a missing tool.
  EXPECT_FALSE(f3::detail::binary_beside(exe, "dangling"));
  // A bare file name has no folder part to search, which gives an error of its own.
  EXPECT_EQ(f3::detail::binary_beside("quelmor-to-usb", "f3write").error(), "App-Verzeichnis fehlt");
}

TEST(F3Binary, TheRunningExecutablesFolder) {
  // The unit-test program lives in the build's bin folder beside the F3 tools.
  auto found = f3::binary("f3write");
  // A build without the tools beside the test program skips this test, with the lookup's message
  // as the reason.
  if (!found) GTEST_SKIP() << found.error();
  EXPECT_TRUE(found->ends_with("/f3write"));
  EXPECT_EQ(::access(found->c_str(), X_OK), 0);
}

}  // namespace
