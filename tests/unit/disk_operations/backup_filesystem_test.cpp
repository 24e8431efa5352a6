/*
 * Checks the file-system backup from its job description to the finished command. The script's
 * PERCENT lines are parsed into a number and a status text, and the line handler turns each parsed
 * line into a progress event. The command tests run the whole path with a recording app: arguments
 * are read, the operation is registered and announced, then the script runs. The registry is
 * shared by the whole process, so a guard held by a test makes the command refuse.
 */
#include "disk_operations/backup_filesystem.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "operations.hpp"
#include "../support/recording_app.hpp"

namespace {

TEST(FilesystemBackup, JobHoldsNoDeviceAndSerialisesKeysInByteOrder) {
  auto job = backup_filesystem::filesystem_backup_job("/Volumes/STICK", "/Users/u/b.dmg", "STICK");
  EXPECT_EQ(job.dump(),
            R"({"destination":"/Users/u/b.dmg","mode":"filesystem_backup","mount":"/Volumes/STICK","name":"STICK"})");
}

// The number may have blanks around it, but the prefix may not, and its case counts. Signs,
// exponents, nan and inf are accepted; hexadecimal, a trailing % and a second number are not.
TEST(FilesystemBackup, PercentLines) {
  struct Case {
    const char* line;
    // Converting to 32 bits saturates instead of wrapping: -3.7 and nan give 0, and 4294967296.5
    // gives 4294967295. The status is made from the unclamped number, so it can show -4% beside a
    // percent of 0.
    std::optional<uint32_t> percent;
    const char* status;
  } cases[] = {
      {"PERCENT:42", 42, "42% erstellt"},
      {"PERCENT:12.5e1", 125, "125% erstellt"},  // exponent accepted; not capped at 100
      {"PERCENT:49.6", 49, "50% erstellt"},      // status rounds, percent truncates
      {"PERCENT: \t7.2 \t", 7, "7% erstellt"},
      {"PERCENT:+3", 3, "3% erstellt"},
      {"PERCENT:-3.7", 0, "-4% erstellt"},
      {"PERCENT:nan", 0, "nan% erstellt"},
      {"PERCENT:NaN", 0, "nan% erstellt"},
      {"PERCENT:inf", 4294967295u, "inf% erstellt"},
      {"PERCENT:infinity", 4294967295u, "inf% erstellt"},
      {"PERCENT:1e400", 4294967295u, "inf% erstellt"},
      {"PERCENT:4294967296.5", 4294967295u, "4294967296% erstellt"},
      {"PERCENT:abc", std::nullopt, nullptr},
      {"PERCENT:", std::nullopt, nullptr},
      {"PERCENT:5%", std::nullopt, nullptr},
      {"PERCENT:0x10", std::nullopt, nullptr},
      {"PERCENT:+-1", std::nullopt, nullptr},
      {"PERCENT:1 2", std::nullopt, nullptr},
      {"percent:5", std::nullopt, nullptr},
      {" PERCENT:5", std::nullopt, nullptr},
      {"DONE", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = backup_filesystem::parse_percent_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.percent.has_value());
    // A refused line has no percent or status to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->percent, *c.percent);
    EXPECT_EQ(parsed->status, c.status);
  }
}

// Of the seven lines three carry a number. "PERCENT:-1" is one of them: it is reported as 0 with
// the text "-1%", not dropped.
TEST(FilesystemBackup, LineHandlerEmitsOneEventPerPercentLineOnly) {
  RecordingApp app;
  backup_filesystem::LineHandler handle(app);
  for (auto line : {"Initializing\u2026", "PERCENT:-1", "PERCENT:abc", "PERCENT:49.6", "created: /x.partial.dmg",
                    "PERCENT:125", "DONE"})
    handle(line);
  std::vector<Json> payloads;
  for (auto& [event, payload] : app.events) {
    EXPECT_EQ(event, "progress");
    payloads.push_back(payload);
  }
  // operation_id is 0 because no operation is registered while the handler runs.
  auto p = [](uint32_t percent, const char* status) {
    return Json{{"percent", percent}, {"status", status}, {"operation", "backup"}, {"operation_id", 0}};
  };
  EXPECT_EQ(payloads,
            (std::vector<Json>{p(0, "-1% erstellt"), p(49, "50% erstellt"), p(125, "125% erstellt")}));
}

Result<Json> call_backup(RecordingApp& app, const Json& args) {
  return backup_filesystem::backup_usb_filesystem_command(app, Args("backup_usb_filesystem", args));
}

TEST(FilesystemBackupCommand, ExistingDestinationFailsInTheScriptAndStaysUntouched) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // string literal.
  char dir_template[] = "/tmp/quelmor-fsbackup-XXXXXX";
  std::filesystem::path dir = mkdtemp(dir_template);
  auto destination = (dir / "volume.dmg").string();
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // command starts.
  std::ofstream(destination) << "keep";
  RecordingApp app;
  auto r = call_backup(app, Json{{"mountPoint", dir.string()}, {"destination", destination}, {"volumeName", "V"}});
  ASSERT_FALSE(r);
  // The script's own ERROR line is passed on behind the general failure text.
  EXPECT_EQ(r.error(), "Vorgang fehlgeschlagen: ERROR: " + destination);
  std::ifstream in(destination);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(std::filesystem::exists(destination + ".partial.dmg"));
  ASSERT_EQ(app.events.size(), 1u);  // operation_start, and no progress
  EXPECT_EQ(app.events[0].first, "operation_start");
  // An id of 0 means that nothing is registered: the failed run has given up its place.
  EXPECT_EQ(operations::current_id(), 0u);
  std::filesystem::remove_all(dir);
}

// The refusal names the disk that holds the registry, and it comes before operation_start, so no
// event is recorded.
TEST(FilesystemBackupCommand, RefusedWhileAnotherOperationRunsAndNeedsAllThreeArguments) {
  RecordingApp app;
  {
    auto other = operations::begin("disk7");
    ASSERT_TRUE(other);
    auto r = call_backup(app, Json{{"mountPoint", "/Volumes/S"}, {"destination", "/tmp/x.dmg"}, {"volumeName", "S"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Ein Vorgang läuft bereits (disk7). Bitte dessen Abschluss abwarten.");
    EXPECT_TRUE(app.events.empty());
  }
  // The guard's scope has ended, so this failure is due to the missing key and not to a busy
  // registry.
  auto missing = call_backup(app, Json{{"mountPoint", "/Volumes/S"}, {"destination", "/tmp/x.dmg"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `volumeName` for command `backup_usb_filesystem`: command backup_usb_filesystem missing "
            "required key volumeName");
}

}  // namespace
