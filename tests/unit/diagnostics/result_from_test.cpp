/*
 * Checks how the JSON object that ends a drive test becomes the record shown to the user. The
 * object is first tested for completeness, then its kind is looked up, and only then are the
 * message and the numbers filled in. The disk size comes from the caller, not from the object. The
 * object itself travels along as the details, and the last test follows it into the final JSON
 * text.
 */
#include "diagnostics/result_from.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t DISK = 1'000'000'000;  // 1,953,125 sectors

// Parses the text first, so the tables can also hold values that are no objects, such as null.
Result<diagnostics::DiagnoseResult> from(const std::string& text, uint64_t disk = DISK) {
  return diagnostics::result_from(MapJson::parse(text), disk);
}

// "complete" must be the boolean true, "success" a boolean of either value and "bytes_checked" an
// unsigned integer. These are checked before the kind: "f3" with complete false is reported as
// incomplete, and as unknown only when the rest is right.
TEST(ResultFrom, RefusesAnIncompleteObjectThenAnUnknownKind) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"kind": "surface", "complete": true, "success": true, "bytes_checked": 1.0})", "incomplete"},
      {R"({"kind": "surface", "complete": true, "success": true, "bytes_checked": -1})", "incomplete"},
      {R"({"kind": "surface", "complete": true, "success": true, "bytes_checked": "5"})", "incomplete"},
      {R"({"kind": "surface", "complete": true, "success": true})", "incomplete"},
      {R"({"kind": "surface", "success": true, "bytes_checked": 5})", "incomplete"},
      {R"({"kind": "surface", "complete": false, "success": true, "bytes_checked": 5})", "incomplete"},
      {R"({"kind": "surface", "complete": 1, "success": true, "bytes_checked": 5})", "incomplete"},
      {R"({"kind": "surface", "complete": true, "success": "true", "bytes_checked": 5})", "incomplete"},
      {R"({"kind": "surface", "complete": true, "bytes_checked": 5})", "incomplete"},
      {R"({"kind": "f3", "complete": false, "success": true, "bytes_checked": 5})", "incomplete"},
      {R"([1, 2])", "incomplete"},
      {R"(null)", "incomplete"},
      {R"({"kind": "f3", "complete": true, "success": true, "bytes_checked": 5})", "unknown"},
      {R"({"complete": true, "success": true, "bytes_checked": 5})", "unknown"},
      {R"({"kind": "Surface", "complete": true, "success": true, "bytes_checked": 5})", "unknown"},
      {R"({"kind": 1, "complete": true, "success": true, "bytes_checked": 5})", "unknown"},
  };
  for (const auto& c : cases) {
    auto r = from(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), std::string(c.error) == "unknown" ? "Unbekanntes Diagnose-Ergebnis"
                                                           : "Diagnose hat kein vollständiges Ergebnis geliefert")
        << c.json;
  }
}

TEST(ResultFrom, MessageOfEachKindAndOutcome) {
  // Both scan kinds share this text on failure. The speed text is the same for either outcome, so
  // there only the success field tells them apart.
  const std::string unreadable = "Scan beendet: Nicht lesbare Bereiche gefunden. Details beachten.";
  const std::string speed = "Geschwindigkeitstest abgeschlossen; gewichteter Gesamtdurchsatz und Einzelmessungen "
                            "verfügbar.";
  struct Case {
    const char* kind;
    bool success;
    std::string message;
  } cases[] = {
      {"surface", true, "Vollständiger Surface Scan ohne bleibende Lesefehler beendet."},
      {"surface", false, unreadable},
      {"sample", true, "Stichprobe ohne Lesefehler beendet. Dies ist kein vollständiger Surface Scan."},
      {"sample", false, unreadable},
      {"speed", true, speed},
      {"speed", false, speed},
  };
  for (const auto& c : cases) {
    // Zero bytes checked is a valid count; only a missing or wrongly typed one makes the object
    // incomplete.
    MapJson object = {{"kind", c.kind}, {"complete", true}, {"success", c.success}, {"bytes_checked", 0}};
    auto r = diagnostics::result_from(object, DISK);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, c.message) << c.kind << " " << c.success;
    EXPECT_EQ(r->success, c.success);
  }
}

// Sectors are rounded down: 134152191 / 512 gives 262015, one byte short of 262016. In the second
// case readable_bytes is 1.0, a float, so bytes_checked is used and 1023 / 512 gives 1. Error
// counts and speeds of the wrong type or below zero become 0 and do not refuse the object.
TEST(ResultFrom, FillsTheRecordFromTheDiskSizeAndTheObject) {
  struct Case {
    const char* json;
    uint64_t sectors_checked;
    uint64_t errors_found;
    double read, write;
  } cases[] = {
      // readable_bytes when it is an unsigned integer, else bytes_checked.
      {R"({"kind": "sample", "complete": true, "success": false, "bytes_checked": 134217728,
           "readable_bytes": 134152191, "errors_found": 1, "read_mib_s": 80.5, "write_mib_s": 0,
           "device_bytes": 5})", 262015, 1, 80.5, 0},
      {R"({"kind": "surface", "complete": true, "success": true, "bytes_checked": 1023, "readable_bytes": 1.0,
           "errors_found": 2.0, "read_mib_s": -3, "write_mib_s": "7"})", 1, 0, 0, 0},
      {R"({"kind": "speed", "complete": true, "success": true, "bytes_checked": 5120, "errors_found": -1,
           "read_mib_s": 12.25, "write_mib_s": 3})", 10, 0, 12.25, 3},
  };
  for (const auto& c : cases) {
    auto r = from(c.json);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_sectors, DISK / 512) << "from the size given, never the object's device_bytes";
    EXPECT_EQ(r->sectors_checked, c.sectors_checked) << c.json;
    EXPECT_EQ(r->errors_found, c.errors_found) << c.json;
    EXPECT_EQ(r->read_speed_mbps, c.read) << c.json;
    EXPECT_EQ(r->write_speed_mbps, c.write) << c.json;
    EXPECT_TRUE(r->bad_sectors.empty());
    // The details keep even the values that the record replaced by 0, such as the speed of -3.
    EXPECT_EQ(r->details, MapJson::parse(c.json)) << "the object itself, unchanged";
  }
  // A last part of less than 512 bytes is not counted as a sector.
  EXPECT_EQ(from(R"({"kind": "speed", "complete": true, "success": true, "bytes_checked": 0})", 1023)->total_sectors,
            1u);
}

TEST(ResultFrom, DetailsReachThePageByteSortedWithFloatsKept) {
  auto r = from(R"({"kind": "surface", "sampled": false, "complete": true, "success": true, "bytes_checked": 512,
                    "bad_ranges": [], "coverage_percent": 100.0, "write_mib_s": 0})");
  ASSERT_TRUE(r) << r.error();
  // The input starts with "kind", the output with "bad_ranges", so the keys are sorted. 100.0
  // keeps its decimal and 0 gains none.
  EXPECT_EQ(diagnostics::to_json(*r)["details"].dump(),
            R"({"bad_ranges":[],"bytes_checked":512,"complete":true,"coverage_percent":100.0,"kind":"surface",)"
            R"("sampled":false,"success":true,"write_mib_s":0})");
}

}  // namespace
