// The runner without a password (the script runs as the user, no sudo): line
// delivery, outcome decisions and cancellation. Runs with a password and the device
// gate on real simulated drives are integration tests in the simulated Mac.
#include "process_runner/process_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What one run produced: the final outcome, and the lines handed to the callback in order, copied
// so that they outlive it.
struct Run {
  Status result;
  std::vector<std::string> lines;
};

// A script of our own through the same loop, so each case controls its output bytes.
Run run_python(const std::string& script, MapJson job = {{"mode", "test"}}) {
  // This flag is never set, so the script's own output and exit alone decide the outcome.
  std::atomic<bool> cancel{false};
  Run run;
  run.result = process_runner::run_script(script, job, std::nullopt, cancel,
                                          [&](std::string_view line) { run.lines.emplace_back(line); });
  return run;
}

// The cancel flag belongs to the caller, so the optional callback can set it while the job is
// still running.
Run run_command(const std::string& shell, std::atomic<bool>& cancel,
                std::function<void(std::string_view)> also = nullptr) {
  Run run;
  MapJson job = {{"mode", "command"}, {"script", shell}};
  run.result = process_runner::run(job, std::nullopt, cancel, [&](std::string_view line) {
    run.lines.emplace_back(line);
    // Called after the line is stored, so a line that triggers a cancel is itself among the
    // recorded lines.
    if (also) also(line);
  });
  return run;
}

// Ended (a zombie waiting to be reaped by its new parent counts as ended), within a
// ceiling that a loaded machine keeps.
bool gone(pid_t pid) {
  // The ceiling bounds the wait if the process does not go away. Polling is needed because a kill
  // takes effect a little later than the call that sends it.
  auto ceiling = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < ceiling) {
    // Once a process has been reaped its stat file is missing, the read gives an empty text, and
    // that counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may contain ") " itself, so the last occurrence
    // is searched. In "7 (a) b) Z 1" the state is the Z two characters after that position.
    auto state = all.rfind(") ");
    if (all.empty() || (state != std::string::npos && all[state + 2] == 'Z')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The process id in the name keeps test runs going on at the same time from sharing a file.
std::string scratch_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("quelmor-runner-") + std::to_string(getpid()) + name))
      .string();
}

// The shell text prints no "DONE"; that line comes from the command job after the shell has
// finished. The bare echo shows that empty lines are delivered too.
TEST(ProcessRunner, CommandJobDeliversLinesThenDone) {
  std::atomic<bool> cancel{false};
  auto run = run_command("echo one; echo 'zwei ä'; echo", cancel);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"one", "zwei ä", "", "DONE"}));
}

// The keys go in as z, mode, a and must arrive sorted, without blanks between tokens and with "ü"
// unescaped. The job reaches the script as its first argument.
TEST(ProcessRunner, JobTravelsCompactWithSortedKeysAndRunsInRoot) {
  auto run = run_python("import os, sys; print(sys.argv[1]); print(os.getcwd()); print('DONE')",
                        MapJson{{"z", "ü"}, {"mode", "test"}, {"a", 1}});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"({"a":1,"mode":"test","z":"ü"})", "/", "DONE"}));
}

// Success needs both a "DONE" line and exit status 0. In a failure the trimmed standard error
// comes first, then the complaint about invalid UTF-8, then the exit status or signal. A line that
// is not valid UTF-8 is left out, delivery goes on with the next one, and the run still fails
// despite its "DONE".
TEST(ProcessRunner, OutcomeDecisions) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // nullopt: success
    std::vector<std::string> lines;
  };
  // Longer than the 65536 bytes kept: the expected tail is 65533 times "A" plus "END", and the ten
  // "B" at the front are gone.
  std::string big(70000, 'A');
  std::vector<Case> cases = {
      {"done and exit 0", "print('DONE')", std::nullopt, {"DONE"}},
      {"CR LF line ends", "import sys; sys.stdout.write('a\\r\\nb\\r\\r\\nDONE\\r\\n')", std::nullopt,
       {"a", "b\r", "DONE"}},
      {"last line without line end", "import sys; sys.stdout.write('x\\nDONE')", std::nullopt, {"x", "DONE"}},
      // Its "\r" stands before no "\n": it stays, so this is no "DONE".
      {"last line ending in CR alone", "import sys; sys.stdout.write('DONE\\r')",
       "Vorgang fehlgeschlagen: exit status: 0", {"DONE\r"}},
      {"exit 0 without DONE", "print('half')", "Vorgang fehlgeschlagen: exit status: 0", {"half"}},
      {"DONE then non-zero exit", "import sys; print('DONE'); sys.stderr.write(' broke \\n'); sys.exit(2)",
       "Vorgang fehlgeschlagen: broke", {"DONE"}},
      {"non-zero exit, silent", "import sys; sys.exit(3)", "Vorgang fehlgeschlagen: exit status: 3", {}},
      {"killed by a signal", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)",
       "Vorgang fehlgeschlagen: signal: 9 (SIGKILL)", {}},
      {"invalid UTF-8 line amid output",
       "import sys; sys.stdout.buffer.write(b'ok\\n\\xff\\xfe\\nDONE\\n')",
       "Vorgang fehlgeschlagen: stream did not contain valid UTF-8", {"ok", "DONE"}},
      {"invalid UTF-8 with an error output",
       "import sys; sys.stdout.buffer.write(b'\\xc3\\nDONE\\n'); sys.stderr.write('ERROR: x')",
       "Vorgang fehlgeschlagen: ERROR: x", {"DONE"}},
      {"only the last 64 KiB of standard error",
       "import sys; sys.stderr.write('B' * 10 + '" + big + "' + 'END')",
       "Vorgang fehlgeschlagen: " + big.substr(big.size() - 65533) + "END", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_python(c.script);
    if (c.error) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), *c.error);
    } else {
      EXPECT_TRUE(run.result) << run.result.error();
    }
    // Checked for failures as well, since lines delivered before a failure stay delivered.
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST(ProcessRunner, StandardErrorTailCutThroughACharacterShowsReplacement) {
  // 65,535 ASCII bytes after a two-byte "ä": the cut leaves its second byte alone.
  auto run = run_python("import sys; sys.stderr.write('ä' + 'C' * 65535); sys.exit(1)");
  ASSERT_FALSE(run.result);
  // The output is 65537 bytes long, one more than is kept. The orphaned second byte of "ä" is not
  // valid UTF-8 and appears as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(run.result.error(), "Vorgang fehlgeschlagen: \xEF\xBF\xBD" + std::string(65535, 'C'));
}

// The job prints the id of a background sleep, then "started", then ticks without end. Setting the
// flag on "started" must stop the delivery, end the job and also end the sleep it left in the
// background.
TEST(ProcessRunner, CancelWritesTheCancelLineOnceAndStopsDelivery) {
  std::atomic<bool> cancel{false};
  // Taken when the flag is set, so a slow start of the job does not count towards the time limit.
  std::chrono::steady_clock::time_point set_at;
  pid_t background = 0;
  auto run = run_command("sleep 60 & echo $!; echo started; while :; do echo tick; sleep 0.01; done", cancel,
                         [&](std::string_view line) {
                           // The first line delivered is the id printed by "echo $!"; later lines
                           // are not numbers and must not reach stoi.
                           if (background == 0) background = std::stoi(std::string(line));
                           if (line == "started") {
                             set_at = std::chrono::steady_clock::now();
                             cancel.store(true);
                           }
                         });
  auto took = std::chrono::steady_clock::now() - set_at;
  ASSERT_FALSE(run.result);
  // Empty standard error: the text ends in the blank after the full stop.
  EXPECT_EQ(run.result.error(), "Vorgang abgebrochen; Schreibprozess beendet. ");
  EXPECT_LT(took, 30s);  // the job loops for good: a cancel never noticed never returns
  // The flag is looked at before the next line is handed over: nothing after "started".
  EXPECT_EQ(run.lines.size(), 2u);
  // An id of 0 would make the next check pass without meaning, because /proc/0 does not exist and
  // gone reads that as ended.
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone(background)) << "the job's background process survived the cancel";
}

TEST(ProcessRunner, RefusedBeforeAnythingStarts) {
  std::string marker = scratch_path("-started");
  // A marker left by an earlier run with the same process id would look like a started job.
  std::filesystem::remove(marker);
  // Each job would create the marker if it ran, so its absence shows that the refusal came before
  // the start.
  std::string touch = "touch " + marker;
  struct Case {
    const char* name;
    MapJson job;
    bool cancelled;
    std::string error;
  };
  // A raw device must name a whole disk by number: a partition and a bare "/dev/rdisk" are both
  // refused. Texts with a NUL or invalid UTF-8 fail like a process start with an invalid argument,
  // also when nested in a list. The strings with NUL are built with an explicit length, as the
  // literal alone would end there.
  std::vector<Case> cases = {
      {"cancel flag already set", {{"mode", "command"}, {"script", touch}}, true,
       "Vorgang vor dem Start abgebrochen."},
      {"partition raw device", {{"device", "/dev/rdisk4s1"}, {"mode", "command"}, {"script", touch}}, false,
       "Ungültige Raw-Gerätekennung"},
      {"raw device without disk", {{"device", "/dev/rdisk"}, {"mode", "command"}, {"script", touch}}, false,
       "Ungültige Raw-Gerätekennung"},
      {"NUL in a job text", {{"mode", "command"}, {"script", touch + std::string("\0x", 2)}}, false,
       "Prozessstart: Invalid argument (os error 22)"},
      {"NUL in a nested text", {{"mode", "command"}, {"script", touch}, {"list", {std::string("a\0", 2)}}}, false,
       "Prozessstart: Invalid argument (os error 22)"},
      {"invalid UTF-8 in a job text", {{"mode", "command"}, {"script", touch + "\xff"}}, false,
       "Prozessstart: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancelled};
    bool called = false;
    auto result = process_runner::run(c.job, std::nullopt, cancel, [&](std::string_view) { called = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The refusal is reported through the result alone; the callback must not see a line.
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The device check applies to raw disk paths. Any other text in "device" is passed over, and the
// job runs as it would without that key.
TEST(ProcessRunner, ADeviceOutsideRawPathsIsNotGated) {
  std::atomic<bool> cancel{false};
  auto run = process_runner::run({{"device", "/tmp/x"}, {"mode", "command"}, {"script", "echo ok"}}, std::nullopt,
                                 cancel, [](std::string_view) {});
  EXPECT_TRUE(run) << run.error();
}

}  // namespace
