// The full test's line handler (events and counters), its record's arithmetic, and
// the real supervisor in mode "full" through process_runner::run on an image file.
#include "diagnostics/full_test.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/recording_app.hpp"
#include "diagnostics/full_test_lines.hpp"
#include "operations.hpp"

namespace {

using diagnostics::FullTestCounters;

constexpr uint64_t SIZE = 12582912;  // 12 MiB: one 8 MiB block and a short one per pass

// The fields of a progress event that change from line to line; the loop below checks the others
// against fixed values.
struct Event {
  uint32_t percent;
  std::string status;
  std::string phase;
  uint64_t sectors;
};

// The expected counters after the last line. Bytes and seconds cover both passes, while sectors
// holds the count of the latest read line alone.
struct Counts {
  uint64_t written, read, sectors;
  double write_seconds, read_seconds;
};

// The run has four parts of 25 percent each: write and read with pattern 0, then write and read
// with 255. A line gives the start of its part plus done * 25 / size, rounded down. For 8388608 of
// 12582912 bytes that is 16, so the four parts show 16, 41, 66 and 91. A count of twice the size
// in the last part gives 75 + 50 = 125, and a huge one stops at UINT32_MAX.
TEST(FullTestLines, EventsAndCounters) {
  struct Case {
    std::string name;
    // Only lines with exactly four fields count, and the first must be DIAG or TIMING in that
    // exact case. DIAG lines send an event and set the byte counters; TIMING lines only add
    // seconds.
    std::vector<std::string> lines;
    // An unknown phase falls on opposite sides: DIAG treats what is not "write" as reading, TIMING
    // treats what is not "read" as writing. The status text still shows the phase as it came.
    std::vector<Event> events;
    // Byte counters are set from each line, not added up: the count itself in the first pass, the
    // size plus the count in the second. So 8388608 read with pattern 255 gives 8388608 + 12582912
    // = 20971520. The sum stops at UINT64_MAX instead of wrapping. In a TIMING line the byte field
    // is not checked, so "TIMING:read:x:0.25" still adds 0.25.
    Counts after;
  } cases[] = {
      {"a 12 MiB run",
       {"DIAG:8388608:write:0", "DIAG:12582912:write:0", "TIMING:write:12582912:0.500000000",
        "DIAG:8388608:read:0", "DIAG:12582912:read:0", "TIMING:read:12582912:0.250000000",
        "DIAG:8388608:write:255", "DIAG:12582912:write:255", "TIMING:write:12582912:1.500000000",
        "DIAG:8388608:read:255", "DIAG:12582912:read:255", "TIMING:read:12582912:0.750000000", "DONE"},
       {{16, "write: 8388608/12582912 Bytes", "writing", 0},
        {25, "write: 12582912/12582912 Bytes", "writing", 0},
        {41, "read: 8388608/12582912 Bytes", "reading", 16384},
        {50, "read: 12582912/12582912 Bytes", "reading", 24576},
        // the second write pass shows the first read pass's sectors unchanged
        {66, "write: 8388608/12582912 Bytes", "writing", 24576},
        {75, "write: 12582912/12582912 Bytes", "writing", 24576},
        // the second read pass counts again from 0
        {91, "read: 8388608/12582912 Bytes", "reading", 16384},
        {100, "read: 12582912/12582912 Bytes", "reading", 24576}},
       {2 * SIZE, 2 * SIZE, 24576, 2.0, 1.0}},
      {"unreadable seconds add 0",
       {"TIMING:read:1:abc", "TIMING:read:1:", "TIMING:write:1:1e", "TIMING:read:1:nan", "TIMING:write:1:inf",
        "TIMING:read:1: 0.5", "TIMING:read:1:0.5s", "TIMING:read:x:0.25", "TIMING:read::+0.125"},
       {},
       {0, 0, 0, 0, 0.375}},
      {"a phase other than read counts as writing",
       {"TIMING:verify:1:0.5", "TIMING:Read:1:0.25", "TIMING::1:1", "TIMING:read :1:2"},
       {},
       {0, 0, 0, 3.75, 0}},
      {"three or five fields, other first fields",
       {"TIMING:read:1", "TIMING:read:1:0.5:x", "DIAG:8388608:write", "DIAG:8388608:write:0:x", "DONE", "",
        "diag:4096:write:0", "Timing:read:1:1", "BYTES:4096", "ERROR: DIAG:4096:write:0", " DIAG:4096:write:0",
        "DSTAT:{\"a\":1,\"b\":2}"},
       {},
       {0, 0, 0, 0, 0}},
      {"a phase other than write counts as reading",
       {"DIAG:4096:verify:0", "DIAG:8192:Write:0", "DIAG:1024:write :0"},
       {{25, "verify: 4096/12582912 Bytes", "reading", 8},
        {25, "Write: 8192/12582912 Bytes", "reading", 16},
        {25, "write : 1024/12582912 Bytes", "reading", 2}},
       {0, 1024, 2, 0, 0}},
      {"a pattern other than 255 counts as the first",
       {"DIAG:4096:write:0255", "DIAG:8192:write:25", "DIAG:6291456:read:255 ", "DIAG:512:write:"},
       {{0, "write: 4096/12582912 Bytes", "writing", 0},
        {0, "write: 8192/12582912 Bytes", "writing", 0},
        {37, "read: 6291456/12582912 Bytes", "reading", 12288},
        {0, "write: 512/12582912 Bytes", "writing", 12288}},
       {512, 6291456, 12288, 0, 0}},
      {"unreadable counts are 0, a leading plus is allowed",
       {"DIAG:abc:write:255", "DIAG:-5:read:0", "DIAG:18446744073709551616:read:0", "DIAG::read:0",
        "DIAG:+8388608:read:255"},
       {{50, "write: 0/12582912 Bytes", "writing", 0},
        {25, "read: 0/12582912 Bytes", "reading", 0},
        {25, "read: 0/12582912 Bytes", "reading", 0},
        {25, "read: 0/12582912 Bytes", "reading", 0},
        {91, "read: 8388608/12582912 Bytes", "reading", 16384}},
       {SIZE, 8388608 + SIZE, 16384, 0, 0}},
      {"a count beyond the size is not capped",
       {"DIAG:25165824:read:255", "DIAG:18446744073709551615:write:255"},
       {{125, "read: 25165824/12582912 Bytes", "reading", 49152},
        {UINT32_MAX, "write: 18446744073709551615/12582912 Bytes", "writing", 49152}},
       {UINT64_MAX, 25165824 + SIZE, 49152, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    // The handler writes its results into this object, so it must live as long as the handler
    // does.
    FullTestCounters counters{.total = SIZE};
    auto handler = diagnostics::full_line_handler(app, counters);
    for (const auto& line : c.lines) handler(line);

    // Stops the test on a different count, because the loop below indexes both lists.
    ASSERT_EQ(app.events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      const auto& [name, e] = app.events[i];
      const auto& want = c.events[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(name, "diagnose_progress");
      EXPECT_EQ(e["percent"], want.percent);
      EXPECT_EQ(e["status"], want.status);
      EXPECT_EQ(e["phase"], want.phase);
      EXPECT_EQ(e["sectors_checked"], want.sectors);
      // The progress events carry no errors and no speeds; the rates appear only in the final
      // record.
      EXPECT_EQ(e["errors_found"], 0);
      EXPECT_EQ(e["read_speed_mbps"], 0.0);
      EXPECT_EQ(e["write_speed_mbps"], 0.0);
      // No operation is registered in this test, which gives id 0.
      EXPECT_EQ(e["operation_id"], 0);
      EXPECT_TRUE(e["details"].is_null());
    }
    EXPECT_EQ(counters.total, SIZE);
    EXPECT_EQ(counters.bytes_written, c.after.written);
    EXPECT_EQ(counters.bytes_read, c.after.read);
    EXPECT_EQ(counters.sectors, c.after.sectors);
    EXPECT_DOUBLE_EQ(counters.write_seconds, c.after.write_seconds);
    EXPECT_DOUBLE_EQ(counters.read_seconds, c.after.read_seconds);
  }
}

TEST(FullTestLines, EventsCarryTheRegisteredOperationAndAFailedEmitIsSwallowed) {
  RecordingApp app;
  FullTestCounters counters{.total = SIZE};
  // Made before the operation is registered, yet the events carry its id: the handler looks the id
  // up for each line instead of keeping the one it started with.
  auto handler = diagnostics::full_line_handler(app, counters);
  auto guard = operations::begin("disk7");
  ASSERT_TRUE(guard);
  // The app still records an event that it refuses, so both lines can be counted below.
  app.refuse_emits = true;
  handler("DIAG:4096:write:0");
  handler("DIAG:4096:read:0");
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].second["operation_id"], guard->id());
  EXPECT_EQ(counters.bytes_read, 4096u) << "the handler goes on after a refused emit";
  // Pins the order of the keys and the form of the numbers, with speeds as 0.0. The percent is 0
  // because 4096 * 25 / 12582912 rounds down.
  EXPECT_EQ(app.events[0].second.dump(),
            R"({"percent":0,"status":"write: 4096/12582912 Bytes","phase":"writing","sectors_checked":0,)"
            R"("errors_found":0,"read_speed_mbps":0.0,"write_speed_mbps":0.0,"operation_id":)" +
                std::to_string(guard->id()) + R"(,"details":null})");
}

// A rate is the bytes of both passes divided by the seconds and by 1048576. Seconds below
// 0.000001, negative ones included, are raised to it, which avoids a division by zero: 2097152
// bytes in 0 seconds give 2000000.
TEST(FullTestRecord, RatesOverBothPassesAndTheFixedFields) {
  struct Case {
    std::string name;
    FullTestCounters counters;
    double read, write;
  } cases[] = {
      {"32 GB",
       {.total = 32000000000, .bytes_written = 64000000000, .bytes_read = 64000000000, .sectors = 62500000,
        .write_seconds = 300.25, .read_seconds = 200.5},
       64000000000.0 / 200.5 / 1048576, 64000000000.0 / 300.25 / 1048576},
      {"seconds floored at 0.000001",
       {.total = 1048576, .bytes_written = 2097152, .bytes_read = 2097152, .write_seconds = 0,
        .read_seconds = 0.0000001},
       2097152 / 0.000001 / 1048576, 2097152 / 0.000001 / 1048576},
      {"negative seconds floored too",
       {.total = 1048576, .bytes_written = 2097152, .bytes_read = 2097152, .write_seconds = -3,
        .read_seconds = 0.000002},
       2097152 / 0.000002 / 1048576, 2097152 / 0.000001 / 1048576},
      {"not a multiple of 512",
       {.total = 1000, .bytes_written = 2000, .bytes_read = 2000, .write_seconds = 2, .read_seconds = 1},
       2000.0 / 1 / 1048576, 2000.0 / 2 / 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = diagnostics::full_result(c.counters);
    EXPECT_TRUE(record.success);
    // Sectors are whole ones, so 1000 bytes count as 1. Both numbers come from the total and not
    // from the counter kept while reading, which several cases leave at 0.
    EXPECT_EQ(record.total_sectors, c.counters.total / 512);
    EXPECT_EQ(record.sectors_checked, c.counters.total / 512);
    EXPECT_EQ(record.errors_found, 0u);
    EXPECT_TRUE(record.bad_sectors.empty());
    EXPECT_DOUBLE_EQ(record.read_speed_mbps, c.read);
    EXPECT_DOUBLE_EQ(record.write_speed_mbps, c.write);
    EXPECT_EQ(record.message, "Alle angeforderten Bytes geprüft.");
    EXPECT_TRUE(record.details.is_null());
  }
  // The values are total, bytes written, bytes read, sectors, write seconds and read seconds. With
  // sectors at 0, the record must still report 62500000 checked.
  auto big = diagnostics::full_result({32000000000, 64000000000, 64000000000, 0, 1, 1});
  EXPECT_EQ(big.total_sectors, 62500000u);
  EXPECT_EQ(big.sectors_checked, 62500000u);
  auto json = diagnostics::to_json(big).dump();
  // Cuts the text before the speeds, whose many digits would make the comparison fragile; the end
  // is checked separately.
  EXPECT_EQ(json.substr(0, json.find("\"read_speed_mbps\"")),
            R"({"success":true,"total_sectors":62500000,"sectors_checked":62500000,"errors_found":0,)"
            R"("bad_sectors":[],)");
  EXPECT_TRUE(json.ends_with(R"("message":"Alle angeforderten Bytes geprüft.","details":null})")) << json;
}

TEST(FullTestJob, KeysInByteOrder) {
  // The identifier becomes the raw device, "disk4" giving "/dev/rdisk4".
  EXPECT_EQ(diagnostics::full_job("disk4", 12582912).dump(),
            R"({"device":"/dev/rdisk4","mode":"full","size":12582912})");
}

// The real script and the real handler: a 12 MiB image, written twice, read back twice.
TEST(FullTestPipeline, TheScriptsLinesGiveTheEventsAndTheRecord) {
  // The process id in the name keeps test runs at the same time from sharing one image.
  auto path = (std::filesystem::temp_directory_path() / ("quelmor-full-" + std::to_string(getpid()) + ".img")).string();
  {
    std::ofstream out(path, std::ios::binary);
    // The image starts with a byte that differs from the 0xff expected at the end, so an untouched
    // file could not pass.
    std::string chunk(1 << 20, '\x5a');
    for (uint64_t done = 0; done < SIZE; done += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  RecordingApp app;
  FullTestCounters counters{.total = SIZE};
  auto handler = diagnostics::full_line_handler(app, counters);
  std::vector<std::string> timing;
  std::atomic<bool> cancel{false};
  // A "device" that is not "/dev/r…" passes no gate; no password, no sudo.
  MapJson job = diagnostics::full_job("disk9", SIZE);
  // Only the device is replaced; mode and size stay as the real job sets them.
  job["device"] = path;
  auto run = process_runner::run(job, std::nullopt, cancel, [&](std::string_view line) {
    // The line is copied into a string here because the vector is read after the run is over.
    if (line.starts_with("TIMING:")) timing.emplace_back(line);
    handler(line);
  });
  // The image is read and removed before the run is judged, so a failed run leaves no file behind.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_TRUE(run) << run.error();

  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const auto& [name, e] : app.events) seen.emplace_back(e["percent"], e["phase"]);
  // Each pass reports twice, after the full 8 MiB block and after the remaining 4 MiB, which gives
  // eight events.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{16, "writing"}, {25, "writing"}, {41, "reading"},
                                                                 {50, "reading"}, {66, "writing"}, {75, "writing"},
                                                                 {91, "reading"}, {100, "reading"}}));
  // One timing line ends each pass, so there are four.
  ASSERT_EQ(timing.size(), 4u);
  EXPECT_TRUE(timing[0].starts_with("TIMING:write:12582912:") && timing[1].starts_with("TIMING:read:12582912:"));
  EXPECT_EQ(counters.bytes_written, 2 * SIZE);
  EXPECT_EQ(counters.bytes_read, 2 * SIZE);
  EXPECT_GT(counters.write_seconds, 0);
  EXPECT_GT(counters.read_seconds, 0);
  auto record = diagnostics::full_result(counters);
  // 12582912 / 512 = 24576 sectors, the size of the image and not the double amount read in two
  // passes.
  EXPECT_EQ(record.sectors_checked, SIZE / 512);
  EXPECT_GT(record.read_speed_mbps, 0);
  EXPECT_GT(record.write_speed_mbps, 0);
  // The second write pass ran last, so its pattern must fill the whole image.
  EXPECT_EQ(bytes, std::string(SIZE, '\xff'));
}

}  // namespace
