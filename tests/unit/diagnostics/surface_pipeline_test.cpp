// The real supervisor script through process_runner::run without a password (no
// sudo), scanning an image file: a "device" that is not "/dev/r…" passes no gate.
// Its lines pass through the diagnostics line handler, the result through
// result_from, as a surface scan's run does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/recording_app.hpp"
#include "diagnostics/result_from.hpp"
#include "diagnostics/status_lines.hpp"
#include "operations.hpp"
#include "process_runner/process_runner.hpp"
#include "supervisor_lines.hpp"

namespace {

// A scratch image of exactly the given size, removed again when the object goes out of scope. The
// process id in its name keeps test processes that run at the same time apart.
class ImageFile {
 public:
  explicit ImageFile(uint64_t size)
      : path_((std::filesystem::temp_directory_path() / ("quelmor-scan-" + std::to_string(getpid()) + ".img"))
                  .string()) {
    std::ofstream out(path_, std::ios::binary);
    std::string chunk(1 << 20, '\x5a');
    // Writes 1 MiB pieces and shortens the last one to what is left, so a size that is no multiple
    // of 1 MiB is still met exactly.
    for (uint64_t done = 0; done < size; done += chunk.size())
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - done)));
  }
  ~ImageFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SurfacePipeline, ScanLinesBecomeEventsInOrderAndTheResultARecord) {
  // Two blocks of 8 MiB, then 4096000 bytes, then one more sector: 20873728 bytes, or 40769
  // sectors. The odd tail shows that a short last block is counted in full.
  const uint64_t size = 2 * 8388608 + 4096 * 1000 + 512;
  ImageFile image(size);
  MapJson job = {{"device", image.path()}, {"mode", "surface"}, {"seconds", 30}, {"size", size},
                 {"speed_profile", "quick"}};

  RecordingApp app;
  diagnostics::LineSlots slots;
  std::vector<MapJson> printed;  // the DSTAT objects as the script printed them
  auto handler = diagnostics::line_handler(app, slots);
  std::atomic<bool> cancel{false};
  auto guard = operations::begin("disk9");
  ASSERT_TRUE(guard);
  auto run = process_runner::run(job, std::nullopt, cancel, [&](std::string_view line) {
    // Parsed here independently of the handler, to have something to compare its events with. Both
    // levels are tested before the double dereference, so a line that yields no object is skipped.
    if (auto status = supervisor_lines::event(line, "DSTAT"); status && *status) printed.emplace_back(**status);
    handler(line);
  });
  // Taken before the release, to be compared with the ids in the events below.
  const uint64_t id = guard->id();
  guard->release();
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(slots.error) << *slots.error;

  ASSERT_GE(printed.size(), 2u);
  // One event for each printed status object; the loop then relies on equal indexes.
  ASSERT_EQ(app.events.size(), printed.size());
  for (size_t i = 0; i < printed.size(); ++i) {
    const auto& [name, event] = app.events[i];
    EXPECT_EQ(name, "diagnose_progress");
    EXPECT_EQ(MapJson(event["details"]), printed[i]) << "event " << i << " carries line " << i;
    EXPECT_EQ(event["operation_id"], id);
    EXPECT_EQ(event["phase"], "reading");
    EXPECT_EQ(event["percent"], printed[i]["percent"]);
  }
  EXPECT_EQ(app.events.front().second["percent"], 0);
  // The last status line stays at 99 although its sector count already covers the whole image;
  // completion is told by the result.
  EXPECT_EQ(app.events.back().second["percent"], 99);
  EXPECT_EQ(app.events.back().second["sectors_checked"], size / 512);

  ASSERT_TRUE(slots.result);
  auto record = diagnostics::result_from(*slots.result, size);
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(record->success);
  EXPECT_EQ(record->total_sectors, size / 512);
  EXPECT_EQ(record->sectors_checked, size / 512);
  EXPECT_EQ(record->errors_found, 0u);
  EXPECT_GT(record->read_speed_mbps, 0);
  // A surface scan only reads, so the write speed stays 0.
  EXPECT_EQ(record->write_speed_mbps, 0);
  EXPECT_EQ(record->message, "Vollständiger Surface Scan ohne bleibende Lesefehler beendet.");
  EXPECT_EQ(record->details["kind"], "surface");
  EXPECT_EQ(record->details["coverage_percent"], 100.0);
  EXPECT_EQ(record->details["bad_ranges"], MapJson::array());
}

}  // namespace
