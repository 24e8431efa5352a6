/*
 * Checks the two ways a smart_info section is made: smartctl_form turns a SmartData record into
 * display values, and card_step derives a smaller section from a card's USB information and stores
 * it in the report. For smartctl, one test sets a single field at a time, and another sends a
 * whole JSON report through parse_report and from_report before it is formatted. The card cases
 * start from JSON text and also cover when no section may appear. Expected values keep their JSON
 * type, so a number that turned into text would fail.
 */
#include "forensic/smart_info.hpp"

#include "smart.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using smart::SmartData;

TEST(SmartInfoSmartctlForm, DisplayTexts) {
  // Each case fills one field through "set" and names the key it should produce. "expected" is
  // JSON rather than a string because some fields stay numbers or booleans while others become
  // text with a unit.
  struct Case {
    const char* name;
    std::function<void(SmartData&)> set;
    const char* key;
    MapJson expected;
  };
  // Capacity is divided by 10^9, so 31914983424 bytes read as 31.91 GB. Hours split by 24: 100 = 4
  // * 24 + 4. Block counts are taken as 512 bytes each: 1953125000 * 512 = 10^12, or 1.00 TB. The
  // largest count times 512 does not fit in 64 bits, so the product must not be formed in a 64-bit
  // integer. Several cases set 0 or false to show that such a value is still reported and not
  // taken for a missing one.
  Case cases[] = {
      {"capacity in decimal gigabytes", [](SmartData& d) { d.user_capacity_bytes = 31914983424u; }, "capacity",
       "31.91 GB (31914983424 bytes)"},
      {"hours as days and hours", [](SmartData& d) { d.power_on_hours = 100; }, "power_on_hours",
       "100 (4 Tage, 4 Std.)"},
      {"hours below a day", [](SmartData& d) { d.power_on_hours = 23; }, "power_on_hours", "23 (0 Tage, 23 Std.)"},
      {"SCT temperature below zero", [](SmartData& d) { d.sct_temperature_current = -3; },
       "sct_temperature_current", "-3°C"},
      {"SCT lifetime minimum", [](SmartData& d) { d.sct_temperature_lifetime_min = 0; },
       "sct_temperature_lifetime_min", "0°C"},
      {"SCT lifetime maximum", [](SmartData& d) { d.sct_temperature_lifetime_max = 61; },
       "sct_temperature_lifetime_max", "61°C"},
      {"SCT limit", [](SmartData& d) { d.sct_temperature_op_limit = 70; }, "sct_temperature_op_limit", "70°C"},
      {"temperature stays a number", [](SmartData& d) { d.temperature = -3; }, "temperature", -3},
      {"one decimal terabyte written", [](SmartData& d) { d.total_lbas_written = 1953125000u; },
       "total_data_written", "1.00 TB"},
      {"nothing written", [](SmartData& d) { d.total_lbas_written = 0; }, "total_data_written", "0.00 TB"},
      {"the largest block count read", [](SmartData& d) { d.total_lbas_read = UINT64_MAX; }, "total_data_read",
       "9444732965.74 TB"},
      {"endurance used", [](SmartData& d) { d.endurance_used_percent = 7; }, "endurance_used_percent", "7%"},
      {"spare available", [](SmartData& d) { d.spare_available_percent = 100; }, "spare_available_percent",
       "100%"},
      {"a counter as a number", [](SmartData& d) { d.reallocated_sectors = 8; }, "reallocated_sectors", 8},
      {"a flag as a boolean", [](SmartData& d) { d.ata_security_frozen = false; }, "ata_security_frozen", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh record, so a field set by one cannot add a key to the next.
    SmartData d = SmartData::basic("PASSED ✅", "smartctl");
    c.set(d);
    auto form = smart_info::smartctl_form(d);
    EXPECT_EQ(form[c.key], c.expected);
    // The exact count catches extra keys, such as one written for a field that was never set.
    EXPECT_EQ(form.size(), 4u) << form.dump();  // health_status, smart_supported, source and the key
  }
}

TEST(SmartInfoSmartctlForm, WholeRecordAndTextReport) {
  // The third argument, a message, does not reach the form: the dump holds the same three base
  // keys as without it. Fields that were never set give no key, not even a null one.
  SmartData d = SmartData::basic("FAILED ❌", "smartctl", "Detailed SMART data could not be read.");
  EXPECT_EQ(smart_info::smartctl_form(d).dump(),
            R"({"health_status":"FAILED ❌","smart_supported":true,"source":"smartctl"})");

  // Every field filled, through the reader's own mapping of a report.
  auto report = smart::parse_report(R"({
    "device": {"type": "sat", "protocol": "ATA"}, "smart_status": {"passed": false},
    "model_family": "Example Desktop HDD", "model_name": "EXAMPLE HD2000", "serial_number": "WX41A8765432",
    "firmware_version": "01.01A01", "user_capacity": {"bytes": 2000398934016}, "logical_block_size": 512,
    "physical_block_size": 4096, "rotation_rate": 7200, "form_factor": {"name": "3.5 inches"},
    "ata_version": {"string": "ACS-3"}, "sata_version": {"string": "SATA 3.1"},
    "interface_speed": {"max": {"string": "6.0 Gb/s"}, "current": {"string": "3.0 Gb/s"}},
    "smart_support": {"enabled": true}, "read_lookahead": {"enabled": false}, "write_cache": {"enabled": true},
    "trim": {"supported": false}, "ata_security": {"enabled": false, "frozen": true},
    "temperature": {"current": 41}, "power_on_time": {"hours": 42513}, "power_cycle_count": 1988,
    "ata_sct_status": {"temperature": {"current": 41, "lifetime_min": -2, "lifetime_max": 61, "op_limit_max": 60}},
    "ata_smart_data": {"self_test": {"status": {"string": "completed: read failure"},
                                     "polling_minutes": {"short": 2, "extended": 215}}},
    "ata_smart_error_log": {"summary": {"count": 117}}, "ata_smart_self_test_log": {"standard": {"count": 21}},
    "endurance_used": 0, "spare_available": 100,
    "ata_smart_attributes": {"table": [{"id": 5, "raw": {"value": 1432}}, {"id": 197, "raw": {"value": 37}},
      {"id": 198, "raw": {"value": 5}}, {"id": 241, "raw": {"value": 68719476736}},
      {"id": 242, "raw": {"value": 137438953472}}]}
  })");
  // Stops here if the JSON above was not accepted, since the next line dereferences the result.
  ASSERT_TRUE(report);
  // Taking the record from the reader instead of filling it by hand also ties attribute ids to
  // fields: 5 becomes reallocated_sectors, 197 pending_sectors, 198 uncorrectable_sectors, and 241
  // and 242 the written and read totals.
  d = *smart::from_report(*report);
  // Some figures worked out: 42513 hours = 1771 * 24 + 9; 68719476736 blocks * 512 =
  // 35184372088832 bytes, shown as 35.18 TB; twice as many blocks read give 70.37 TB. Attributes
  // with just an id and a raw value get "Unknown", "-" and nulls for the rest, and their raw value
  // becomes text. Two pieces use the delimiter j because their text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(smart_info::smartctl_form(d).dump(),
            R"({"ata_security_enabled":false,"ata_security_frozen":true,"ata_version":"ACS-3",)"
            R"("attributes_table":[)"
            R"({"flags":null,"id":5,"name":"Unknown","prefailure":null,"raw_value":"1432","threshold":null,)"
            R"("value":"-","worst":null},)"
            R"({"flags":null,"id":197,"name":"Unknown","prefailure":null,"raw_value":"37","threshold":null,)"
            R"("value":"-","worst":null},)"
            R"({"flags":null,"id":198,"name":"Unknown","prefailure":null,"raw_value":"5","threshold":null,)"
            R"("value":"-","worst":null},)"
            R"({"flags":null,"id":241,"name":"Unknown","prefailure":null,"raw_value":"68719476736","threshold":null,)"
            R"("value":"-","worst":null},)"
            R"({"flags":null,"id":242,"name":"Unknown","prefailure":null,"raw_value":"137438953472",)"
            R"("threshold":null,"value":"-","worst":null}],)"
            R"j("capacity":"2000.40 GB (2000398934016 bytes)","device_model":"EXAMPLE HD2000","device_type":"sat",)j"
            R"("endurance_used_percent":"0%","error_log_count":117,"firmware_version":"01.01A01",)"
            R"("form_factor":"3.5 inches","health_status":"FAILED ❌","interface_speed_current":"3.0 Gb/s",)"
            R"("interface_speed_max":"6.0 Gb/s","logical_block_size":512,"model_family":"Example Desktop HDD",)"
            R"("pending_sectors":37,"physical_block_size":4096,"power_cycle_count":1988,)"
            R"j("power_on_hours":"42513 (1771 Tage, 9 Std.)","protocol":"ATA","read_lookahead_enabled":false,)j"
            R"("reallocated_sectors":1432,"rotation_rate":7200,"sata_version":"SATA 3.1",)"
            R"("sct_temperature_current":"41°C","sct_temperature_lifetime_max":"61°C",)"
            R"("sct_temperature_lifetime_min":"-2°C","sct_temperature_op_limit":"60°C",)"
            R"("self_test_extended_minutes":215,"self_test_log_count":21,)"
            R"("self_test_short_minutes":2,"self_test_status":"completed: read failure","serial_number":"WX41A8765432",)"
            R"("smart_enabled":true,"smart_supported":true,"source":"smartctl","spare_available_percent":"100%",)"
            R"("temperature":41,"total_data_read":"70.37 TB","total_data_written":"35.18 TB",)"
            R"("trim_supported":false,"uncorrectable_sectors":5,"write_cache_enabled":true})");
}

TEST(SmartInfoCardForm, FromTheCardProfile) {
  struct Case {
    const char* name;
    const char* usb_info;
    const char* form;  // nullptr: no card form
  };
  // Exactly "Verified" and "Failing" are replaced by marked texts; any other text, even
  // "verified", passes through as it is. In the full case product_name becomes device_model,
  // card_model becomes model_family, and "3.0" gains the prefix "SD ", while hardware_type and
  // vendor_id are not carried over. A member that is not text is dropped on its own, but a
  // smart_status that is missing or not text means no section at all, whatever else is there.
  Case cases[] = {
      {"verified", R"({"smart_status": "Verified"})",
       R"({"health_status":"Verified ✅","smart_supported":true})"},
      {"failing", R"({"smart_status": "Failing"})", R"({"health_status":"FAILING ⚠️","smart_supported":true})"},
      {"other texts unchanged", R"({"smart_status": "Not Supported"})",
       R"({"health_status":"Not Supported","smart_supported":true})"},
      {"exact words only", R"({"smart_status": "verified"})",
       R"({"health_status":"verified","smart_supported":true})"},
      {"every card member",
       R"({"smart_status": "Verified", "product_name": "SD Card", "card_model": "SD64G", "manufacturer": "SanDisk",)"
       R"( "serial_number": "0x12345678", "capacity": "63.86 GB", "sd_spec_version": "3.0",)"
       R"( "manufacturing_date": "2022-05", "hardware_type": "SD Card", "vendor_id": "0x05ac"})",
       R"({"capacity":"63.86 GB","device_model":"SD Card","health_status":"Verified ✅",)"
       R"("manufacturer":"SanDisk","manufacturing_date":"2022-05","model_family":"SD64G",)"
       R"("sd_spec_version":"SD 3.0","serial_number":"0x12345678","smart_supported":true})"},
      {"members that are no texts are left out",
       R"({"smart_status": "Verified", "product_name": 7, "sd_spec_version": null, "capacity": ["1 GB"]})",
       R"({"health_status":"Verified ✅","smart_supported":true})"},
      {"no smart_status", R"({"product_name": "SD Card"})", nullptr},
      {"a smart_status that is no text", R"({"smart_status": true})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapJson usb_info = MapJson::parse(c.usb_info);
    // The report already holds a key, so the test can see that the step leaves it alone.
    MapJson report = {{"disk_id", "disk2"}};
    smart_info::card_step(report, usb_info);
    if (!c.form) {
      // Comparing the whole report shows that no smart_info key was added, not even an empty or
      // null one.
      EXPECT_EQ(report.dump(), R"({"disk_id":"disk2"})");
      // The comparison below must not be reached without an expected form, because a std::string
      // cannot be compared with a null pointer.
      continue;
    }
    EXPECT_EQ(report["smart_info"].dump(), c.form);
  }
}

}  // namespace
