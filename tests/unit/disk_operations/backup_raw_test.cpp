/*
 * Checks the raw backup to an image: the job description, the two parsers for script output, the
 * check on the probe's device path, the progress events and the command itself. BYTES lines are
 * measured against the number of bytes to copy and become percent events. The command tests follow
 * the order of its steps: arguments are read, the operation is registered, the cancel flag is
 * cleared and the start announced, and then the disk identifier is checked. CANCEL_BACKUP and the
 * operation registry are shared by the whole process, so the tests set and restore them with care.
 */
#include "disk_operations/backup_raw.hpp"

#include <gtest/gtest.h>

#include "embedded_scripts.hpp"
#include "operations.hpp"
#include "../support/recording_app.hpp"

namespace {

TEST(RawBackup, JobNamesTheRawDeviceAndTheCallersIdsInByteOrder) {
  auto job = backup_raw::backup_job("/Users/u/stick.img", "disk4", 16000000000ULL, 501, 20);
  EXPECT_EQ(job.dump(),
            R"({"destination":"/Users/u/stick.img","device":"/dev/rdisk4","gid":20,"mode":"backup",)"
            R"("size":16000000000,"uid":501})");
}

// The whole rest of the line must be a decimal number with at most a plus sign.
// 18446744073709551615 is the largest 64-bit value; one more is refused rather than wrapped to 0.
TEST(RawBackup, BytesLines) {
  struct Case {
    const char* line;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"BYTES:8388608", 8388608},
      {"BYTES:+5", 5},
      {"BYTES:18446744073709551615", UINT64_MAX},
      {"BYTES:18446744073709551616", std::nullopt},
      {"BYTES:", std::nullopt},
      {"BYTES:-1", std::nullopt},
      {"BYTES:+", std::nullopt},
      {"BYTES: 5", std::nullopt},
      {"BYTES:5:1", std::nullopt},
      {"DONE", std::nullopt},
      {"VERIFY:5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(backup_raw::parse_bytes_line(c.line), c.bytes);
  }
}

// Something must follow "/dev/r", and quotes, blanks, backslashes, slashes, hyphens, line breaks
// and non-ASCII letters are refused there.
TEST(RawBackup, ProbeTakesOnlyAPlainRawDevicePath) {
  EXPECT_TRUE(backup_raw::is_probe_device("/dev/rdisk4"));
  for (auto bad : {"/dev/r", "/dev/rdisk4\"", "/dev/rdisk4 ", "/dev/rdisk4\\", "/dev/disk4/../x", "rdisk4",
                   "/dev/rdisk4\n", "/dev/rdisk\xc3\xa4", "/dev/r-k"})
    EXPECT_FALSE(backup_raw::is_probe_device(bad)) << bad;
  // The text runs unchanged: the device travels as its argument.
  EXPECT_EQ(std::string_view(embedded_scripts::iso_size_probe_py).find("@RAW_DEVICE@"), std::string_view::npos);
}

// Bad lines are passed over, not fatal: after "ISO_SIZE:x" the 4096 is taken and the later 8192
// ignored. A carriage return at the end is tolerated, and so is a line that is not valid UTF-8.
TEST(RawBackup, ProbeOutputTakesTheFirstWellFormedSizeLine) {
  struct Case {
    std::string out;
    std::optional<uint64_t> size;
  } cases[] = {
      {"ISO_SIZE:734003200\n", 734003200},
      {"ISO_SIZE:734003200\r\n", 734003200},
      {"ISO_SIZE:+2048", 2048},
      {"noise\nISO_SIZE:x\nISO_SIZE:4096\nISO_SIZE:8192\n", 4096},
      {"NOT_ISO\n", std::nullopt},
      {"ISO_SIZE:\n", std::nullopt},
      {"ISO_SIZE:-1\n", std::nullopt},
      {" ISO_SIZE:10\n", std::nullopt},
      {"\xff\nISO_SIZE:10\n", 10},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(backup_raw::parse_iso_probe_output(c.out), c.size);
  }
}

// The percent is rounded down and capped: of 1000 bytes, 5 gives 0, 999 gives 99 and 5000 gives
// 100. The largest 64-bit count must also give 100, which a plain multiplication by 100 in 64 bits
// would overflow.
TEST(RawBackup, LineHandlerReportsPercentOfTheBytesToCopy) {
  RecordingApp app;
  backup_raw::LineHandler handle(app, 1000);
  for (auto line : {"BYTES:0", "BYTES:+5", "BYTES:", "BYTES:-1", "BYTES:999", "DONE", "BYTES:1000", "BYTES:5000",
                    "BYTES:18446744073709551615"})
    handle(line);
  std::vector<Json> payloads;
  for (auto& [event, payload] : app.events) {
    EXPECT_EQ(event, "progress");
    payloads.push_back(payload);
  }
  auto p = [](uint32_t percent, const char* status) {
    return Json{{"percent", percent}, {"status", status}, {"operation", "backup"}, {"operation_id", 0}};
  };
  EXPECT_EQ(payloads, (std::vector<Json>{p(0, "0% gesichert"), p(0, "0% gesichert"), p(99, "99% gesichert"),
                                         p(100, "100% gesichert"), p(100, "100% gesichert"),
                                         p(100, "100% gesichert")}));
}

Result<Json> call_backup(RecordingApp& app, const Json& args) {
  return backup_raw::backup_usb_raw_command(app, Args("backup_usb_raw", args));
}

// A complete set of arguments; the tests then remove or add single keys to provoke one error at a
// time.
Json raw_args(const char* disk_id) {
  return Json{{"diskId", disk_id}, {"destination", "/tmp/never-written.img"}, {"diskSize", 1000}, {"password", "pw"}};
}

TEST(RawBackupCommand, InvalidIdentifierIsRefusedAfterRegistrationWhichThenEnds) {
  for (auto id : {"disk4s1", "/dev/disk4", "disk", "", "Disk4", "disk4 "}) {
    SCOPED_TRACE(id);
    RecordingApp app;
    // Stands for a cancel request left over from an earlier run, which the new backup must clear.
    CANCEL_BACKUP = true;
    Json args = raw_args(id);
    // An explicit null is accepted for this optional argument, as the later error about the
    // identifier shows.
    args["extractIso"] = nullptr;
    auto r = call_backup(app, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid disk identifier");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "operation_start");
    // The start event carries a bare number, not an object.
    EXPECT_TRUE(app.events[0].second.is_number_unsigned());
    EXPECT_FALSE(CANCEL_BACKUP);
    // The early return must still end the registration, or the next identifier in this loop would
    // meet a busy registry.
    EXPECT_EQ(operations::current_id(), 0u);
  }
}

TEST(RawBackupCommand, ArgumentErrorsAndBusyRegistryStopBeforeAnythingIsAnnounced) {
  RecordingApp app;
  Json no_size = raw_args("disk4");
  no_size.erase("diskSize");
  auto r = call_backup(app, no_size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `diskSize` for command `backup_usb_raw`: command backup_usb_raw missing required key diskSize");

  Json bad_option = raw_args("disk4");
  // A string is refused for this option; it is not read as true.
  bad_option["extractIso"] = "yes";
  EXPECT_FALSE(call_backup(app, bad_option));

  // Held until the end of the test, so the registry is busy for the call below.
  auto other = operations::begin("disk7");
  ASSERT_TRUE(other);
  CANCEL_BACKUP = true;
  r = call_backup(app, raw_args("disk4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ein Vorgang läuft bereits (disk7). Bitte dessen Abschluss abwarten.");
  EXPECT_TRUE(CANCEL_BACKUP);  // a refused backup leaves the running family's flag alone
  EXPECT_TRUE(app.events.empty());
  // The flag is global and would otherwise stay set for later tests.
  CANCEL_BACKUP = false;
}

}  // namespace
