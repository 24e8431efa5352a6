/*
 * Pins the JSON form of smart::SmartData, which has the same keys whether or not a value is known.
 * Records from the two factory functions are compared as complete text, built from a head per case
 * and the shared run of null keys. A second record is then filled with boundary numbers and
 * awkward characters and checked twice, once after parsing and once in the raw text.
 */
#include "smart_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The 34 keys after error_message, all null.
constexpr const char* NULL_TAIL =
    R"("model_family":null,"device_model":null,"serial_number":null,"firmware_version":null,)"
    R"("user_capacity_bytes":null,"logical_block_size":null,"physical_block_size":null,"rotation_rate":null,)"
    R"("form_factor":null,"device_type":null,"protocol":null,"ata_version":null,"sata_version":null,)"
    R"("interface_speed_max":null,"interface_speed_current":null,"smart_enabled":null,)"
    R"("read_lookahead_enabled":null,"write_cache_enabled":null,"trim_supported":null,)"
    R"("ata_security_enabled":null,"ata_security_frozen":null,"sct_temperature_current":null,)"
    R"("sct_temperature_lifetime_min":null,"sct_temperature_lifetime_max":null,"sct_temperature_op_limit":null,)"
    R"("self_test_status":null,"self_test_short_minutes":null,"self_test_extended_minutes":null,)"
    R"("error_log_count":null,"self_test_log_count":null,"endurance_used_percent":null,)"
    R"("spare_available_percent":null,"total_lbas_written":null,"total_lbas_read":null})";

// Each expected text joins a head of 11 keys to the 34 of NULL_TAIL, which gives the 45 checked in
// the loop. A new field therefore needs an entry in the head or the tail, at its place in the
// order, and a new total.
TEST(SmartDataJson, BasicAndNotAvailableFormsCarryAllKeysInOrder) {
  struct Case {
    const char* name;
    smart::SmartData data;
    std::string json;
  };
  // Missing single values appear as null, while a missing attribute table is an empty array. The
  // not-available form differs from the basic one in its false flag, the source "none" and an
  // explanation of its own.
  Case cases[] = {
      {"basic form from the text report",
       smart::SmartData::basic("Unbekannt", "smartctl", "Detailed SMART data could not be read."),
       std::string(R"({"available":true,"health_status":"Unbekannt","temperature":null,"power_on_hours":null,)"
                   R"("power_cycle_count":null,"reallocated_sectors":null,"pending_sectors":null,)"
                   R"("uncorrectable_sectors":null,"attributes":[],"source":"smartctl",)"
                   R"("error_message":"Detailed SMART data could not be read.",)") +
           NULL_TAIL},
      {"basic form without an explanation", smart::SmartData::basic("PASSED ✅", "diskutil"),
       std::string(R"({"available":true,"health_status":"PASSED ✅","temperature":null,"power_on_hours":null,)"
                   R"("power_cycle_count":null,"reallocated_sectors":null,"pending_sectors":null,)"
                   R"("uncorrectable_sectors":null,"attributes":[],"source":"diskutil","error_message":null,)") +
           NULL_TAIL},
      {"not available", smart::SmartData::not_available(),
       std::string(R"({"available":false,"health_status":"Unbekannt","temperature":null,"power_on_hours":null,)"
                   R"("power_cycle_count":null,"reallocated_sectors":null,"pending_sectors":null,)"
                   R"("uncorrectable_sectors":null,"attributes":[],"source":"none","error_message":)"
                   R"("SMART data not available for this device. USB sticks and SD cards typically do not )"
                   R"(support SMART. For USB hard drives, you can install 'smartmontools' (brew install )"
                   R"(smartmontools).",)") +
           NULL_TAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = smart::to_json(c.data);
    EXPECT_EQ(j.dump(), c.json);
    EXPECT_EQ(j.size(), 45u);
  }
}

TEST(SmartDataJson, NumbersAndTextsSurviveSerialisation) {
  smart::SmartData d = smart::SmartData::basic("FAILED ❌", "smartctl");
  d.temperature = -5;
  d.sct_temperature_lifetime_min = INT32_MIN;
  // 2^32 + 1 would come back as 1 if a step narrowed it to 32 bits.
  d.total_lbas_written = (uint64_t{1} << 32) + 1;
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so it survives only if
  // it stays unsigned all the way.
  d.total_lbas_read = UINT64_MAX;
  // The last character is a backslash: unescaped, it would join with the closing quote and leave
  // the string open.
  d.device_model = "EXAMPLE \"Pro\" Ü\\";
  // The fourth member, worst, is left empty to show that a gap inside a row is written as null and
  // its key is kept.
  d.attributes.push_back({5, "Reallocated_Sector_Ct", "100", std::nullopt, "10", "8", "warning", "PO--CK", true});

  std::string text = smart::to_json(d).dump();
  auto back = Json::parse(text);  // valid JSON
  EXPECT_EQ(back["temperature"], -5);
  EXPECT_EQ(back["sct_temperature_lifetime_min"], INT32_MIN);
  EXPECT_EQ(back["total_lbas_written"].get<uint64_t>(), 4294967297u);
  EXPECT_EQ(back["total_lbas_read"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(back["device_model"], "EXAMPLE \"Pro\" Ü\\");
  // The raw text is searched too, because a parsed -5.0 would also compare equal to -5.
  EXPECT_NE(text.find(R"("temperature":-5,)"), std::string::npos);
  // The closing brace in the pattern also fixes this key as the last one of the record.
  EXPECT_NE(text.find(R"("total_lbas_read":18446744073709551615})"), std::string::npos);
  // Non-ASCII is written as itself, not as \u escapes.
  EXPECT_NE(text.find(R"("health_status":"FAILED ❌")"), std::string::npos);
  EXPECT_NE(text.find(R"("device_model":"EXAMPLE \"Pro\" Ü\\")"), std::string::npos);
  EXPECT_EQ(back["attributes"].dump(),
            R"([{"id":5,"name":"Reallocated_Sector_Ct","value":"100","worst":null,"threshold":"10",)"
            R"("raw_value":"8","status":"warning","flags":"PO--CK","prefailure":true}])");
}

}  // namespace
