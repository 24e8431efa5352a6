/*
 * Checks three ways to a SMART record: the JSON report, the plain text report and the output of
 * diskutil. The JSON way has two stages, parse_report for the text and from_report for the
 * content, and record_of joins them for the table-driven tests. The text report may give no record
 * at all, whereas the diskutil way answers with a record in each case and marks the lack of a
 * verdict by its content.
 */
#include "smart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The full record made from a report text, as the reply shows it.
Json record_of(const std::string& report) {
  // The stages fail with different texts in place of an object, so a test can tell a report that
  // does not parse from one that parses but yields no record.
  auto parsed = smart::parse_report(report);
  if (!parsed) return "not JSON";
  auto data = smart::from_report(*parsed);
  if (!data) return "no record";
  return smart::to_json(*data);
}

TEST(SmartReport, ValueRules) {
  struct Case {
    const char* name;
    const char* members;  // added to a report of a sat device
    const char* key;
    Json expected;
  };
  // The wrapping rows keep the low 32 bits: 4294967291 is 2^32 - 5 and reads as -5, 4294967808 is
  // 2^32 + 512 and reads as 512, and -2^63 has 32 zero bits at its low end and reads as 0. Numbers
  // written with a fraction or an exponent give null even when their value is whole, as do numbers
  // beyond 64 bits. In the last row the second entry for id 197 has no raw value, so the result is
  // 0 and not the earlier 7.
  Case cases[] = {
      {"signed: negative", R"("temperature": {"current": -5})", "temperature", -5},
      {"signed: a fraction", R"("temperature": {"current": 31.5})", "temperature", nullptr},
      {"signed: an integer written with a fraction", R"("temperature": {"current": 31.0})", "temperature", nullptr},
      {"signed: an exponent", R"("temperature": {"current": 3e1})", "temperature", nullptr},
      {"signed: a text", R"("temperature": {"current": "31"})", "temperature", nullptr},
      {"signed: low 32 bits", R"("temperature": {"current": 4294967291})", "temperature", -5},
      {"signed: the 64-bit minimum", R"("temperature": {"current": -9223372036854775808})", "temperature", 0},
      {"signed: above the 64-bit maximum", R"("temperature": {"current": 9223372036854775808})", "temperature",
       nullptr},
      {"signed: a path through an array", R"("temperature": [{"current": 30}])", "temperature", nullptr},
      {"unsigned: negative", R"("power_on_time": {"hours": -1})", "power_on_hours", nullptr},
      {"unsigned: minus zero", R"("power_on_time": {"hours": -0})", "power_on_hours", 0},
      {"unsigned: the 64-bit maximum", R"("power_cycle_count": 18446744073709551615)", "power_cycle_count",
       UINT64_MAX},
      {"unsigned: beyond 64 bits", R"("power_cycle_count": 18446744073709551616)", "power_cycle_count", nullptr},
      {"u32: low 32 bits", R"("logical_block_size": 4294967808)", "logical_block_size", 512},
      {"u32: a boolean", R"("rotation_rate": true)", "rotation_rate", nullptr},
      {"bool: a number", R"("smart_support": {"enabled": 1})", "smart_enabled", nullptr},
      {"bool: false", R"("ata_security": {"frozen": false})", "ata_security_frozen", false},
      {"text: a number", R"("serial_number": 12345)", "serial_number", nullptr},
      {"text: NUL and escapes kept", R"("model_name": "A\u0000B\tC")", "device_model", std::string("A\0B\tC", 5)},
      {"verdict: a text is no boolean", R"("smart_status": {"passed": "true"})", "health_status", "Unbekannt"},
      {"verdict: false", R"("smart_status": {"passed": false})", "health_status", "FAILED ❌"},
      {"device: not an object", R"("device": "sat")", "device_type", nullptr},
      {"table: an object, not an array", R"("ata_smart_attributes": {"table": {"id": 5}})", "attributes",
       Json::array()},
      {"table: an id beyond 32 bits counts by its low bits",
       R"("ata_smart_attributes": {"table": [{"id": 4294967301, "raw": {"value": 7}}]})", "reallocated_sectors", 7},
      {"table: the last row of an id wins",
       R"("ata_smart_attributes": {"table": [{"id": 197, "raw": {"value": 7}}, {"id": 197}]})", "pending_sectors",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row that brings its own "device" member makes the key appear twice, and its null result
    // shows that the later one counts.
    auto record = record_of(std::string(R"({"device": {"type": "sat"}, )") + c.members + "}");
    // A text at this point means that one of the two stages failed; the message prints which.
    ASSERT_TRUE(record.is_object()) << record;
    EXPECT_EQ(record[c.key], c.expected);
  }
}

TEST(SmartReport, OneDocumentWithWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    Json expected;
  };
  // Only white space may surround the single document. The deep nesting sits under a key the
  // record does not use, so that row passes if the parser gets through all levels and still
  // delivers the device type. The type "unknown" suppresses the record even with a passed verdict,
  // and the comparison is case-sensitive.
  Case cases[] = {
      {"white space around", " \r\n\t{\"device\": {\"type\": \"sat\"}}\n\n", "sat"},
      {"a top-level array has no members", "[1, 2]", nullptr},
      {"empty output", "", "not JSON"},
      {"a second document", "{}\n{}", "not JSON"},
      {"text after the document", "{}\nsmartctl: done", "not JSON"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "not JSON"},
      {"cut short", R"({"device": {"type": )", "not JSON"},
      {"a comment", "{} // done", "not JSON"},
      {"an escaped lone surrogate", R"({"model_name": "\ud800"})", "not JSON"},
      {"nested 100,000 deep", R"({"device": {"type": "sat"}, "x": )" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}",
       "sat"},
      {"device type unknown", R"({"device": {"type": "unknown"}, "smart_status": {"passed": true}})", "no record"},
      {"device type Unknown is another type", R"({"device": {"type": "Unknown"}})", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = record_of(c.text);
    // Rows that expect a failure compare the text from record_of itself; the others compare the
    // device type, which is null for a report without members.
    EXPECT_EQ(record.is_object() ? record["device_type"] : record, c.expected);
  }
}

TEST(SmartTextReport, VerdictOrNone) {
  struct Case {
    const char* name;
    const char* out;
    const char* health;  // nullptr: no record
  };
  // Two conditions come before the verdict: the support line must be there, and the word
  // Unavailable must not occur anywhere, even in an unrelated line. After that PASSED is looked
  // for before FAILED, and a report with neither still gives a record, with "Unbekannt".
  Case cases[] = {
      {"passed", "SMART support is: Available\nresult: PASSED\n", "PASSED ✅"},
      {"failed", "SMART support is: Available\nresult: FAILED!\n", "FAILED ❌"},
      {"both words: passed first", "SMART support is: Available\nFAILED before, PASSED now\n", "PASSED ✅"},
      {"no verdict", "SMART support is: Available\n", "Unbekannt"},
      {"lower case counts for nothing", "SMART support is: Available\npassed\n", "Unbekannt"},
      {"no SMART support line", "result: PASSED\n", nullptr},
      {"unavailable anywhere", "SMART support is: Available\nSelf-test log Unavailable\nPASSED\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = smart::from_text_report(c.out);
    if (!c.health) {
      EXPECT_FALSE(data);
      continue;
    }
    ASSERT_TRUE(data);
    EXPECT_EQ(data->health_status, c.health);
    EXPECT_EQ(data->source, "smartctl");
    EXPECT_EQ(data->error_message, smart::TEXT_REPORT_TEXT);
  }
}

TEST(SmartDiskutilInfo, VerdictWords) {
  struct Case {
    const char* name;
    const char* info;
    const char* health;  // nullptr: the not-available record
  };
  // In the first-colon row the verdict is the piece between the first and second colon, "SMART
  // Status". It matches no known word and is passed on as it stands; reading on to the line's end
  // would have found Verified. An empty verdict is likewise kept as "" and does not turn into the
  // not-available record.
  Case cases[] = {
      {"OK", "   SMART Status:   OK\n", "PASSED ✅"},
      {"Verified wins over Fail", "   SMART Status:   Verified, Failing earlier\n", "PASSED ✅"},
      {"lower-case not supported", "   SMART Status:   not supported\n", nullptr},
      {"an empty verdict", "   SMART Status:\n", ""},
      {"the line's first colon counts", "Note: SMART Status: Verified\n", "SMART Status"},
      {"no line", "   Device Identifier:   disk4\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = smart::from_diskutil_info(c.info);
    if (!c.health) {
      // Comparing the JSON covers all fields at once, including source and explanation.
      EXPECT_EQ(smart::to_json(data), smart::to_json(smart::SmartData::not_available()));
      continue;
    }
    EXPECT_TRUE(data.available);
    EXPECT_EQ(data.health_status, c.health);
    EXPECT_EQ(data.source, "diskutil");
    EXPECT_EQ(data.error_message, smart::DISKUTIL_TEXT);
  }
}

}  // namespace
