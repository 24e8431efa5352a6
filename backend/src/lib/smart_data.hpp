#pragma once
// What a drive says about its own health, as the SMART reader hands it on: to the
// page (the get_smart_data reply) and to the forensic report. Three forms occur:
//
//   form            available  health_status                   source               error_message
//   full            true       PASSED ✅ / FAILED ❌ / Unbekannt  smartctl             null
//   basic           true       the verdict found               smartctl / diskutil  an explanation
//   not available   false      Unbekannt                       none                 NOT_AVAILABLE_TEXT
//
// Only the full form fills the optional fields; the others leave them null and the
// attribute list empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace smart {

inline constexpr std::string_view NOT_AVAILABLE_TEXT =
    "SMART data not available for this device. USB sticks and SD cards typically do not support SMART. "
    "For USB hard drives, you can install 'smartmontools' (brew install smartmontools).";
inline constexpr std::string_view DISKUTIL_TEXT =
    "Only basic SMART status available. For detailed data, install 'smartmontools' (brew install smartmontools).";
inline constexpr std::string_view TEXT_REPORT_TEXT = "Detailed SMART data could not be read.";

// One row of the drive's attribute table. Numbers are decimal texts, as the page
// shows them; "-" where the report had none.
struct SmartAttribute {
  uint32_t id = 0;
  std::string name;
  std::string value;
  std::optional<std::string> worst;
  std::optional<std::string> threshold;
  std::string raw_value;
  std::string status;  // "warning" or "ok"
  std::optional<std::string> flags;
  std::optional<bool> prefailure;
};

// Field order is the reply's key order.
struct SmartData {
  bool available = false;
  std::string health_status;
  std::optional<int32_t> temperature;
  std::optional<uint64_t> power_on_hours;
  std::optional<uint64_t> power_cycle_count;
  std::optional<uint64_t> reallocated_sectors;    // raw value of attribute 5
  std::optional<uint64_t> pending_sectors;        // raw value of attribute 197
  std::optional<uint64_t> uncorrectable_sectors;  // raw value of attribute 198
  std::vector<SmartAttribute> attributes;
  std::string source;
  std::optional<std::string> error_message;
  std::optional<std::string> model_family;
  std::optional<std::string> device_model;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware_version;
  std::optional<uint64_t> user_capacity_bytes;
  std::optional<uint32_t> logical_block_size;
  std::optional<uint32_t> physical_block_size;
  std::optional<uint32_t> rotation_rate;  // 0 for a solid-state drive
  std::optional<std::string> form_factor;
  std::optional<std::string> device_type;
  std::optional<std::string> protocol;
  std::optional<std::string> ata_version;
  std::optional<std::string> sata_version;
  std::optional<std::string> interface_speed_max;
  std::optional<std::string> interface_speed_current;
  std::optional<bool> smart_enabled;
  std::optional<bool> read_lookahead_enabled;
  std::optional<bool> write_cache_enabled;
  std::optional<bool> trim_supported;
  std::optional<bool> ata_security_enabled;
  std::optional<bool> ata_security_frozen;
  std::optional<int32_t> sct_temperature_current;
  std::optional<int32_t> sct_temperature_lifetime_min;
  std::optional<int32_t> sct_temperature_lifetime_max;
  std::optional<int32_t> sct_temperature_op_limit;
  std::optional<std::string> self_test_status;
  std::optional<uint32_t> self_test_short_minutes;
  std::optional<uint32_t> self_test_extended_minutes;
  std::optional<uint32_t> error_log_count;
  std::optional<uint32_t> self_test_log_count;
  std::optional<uint32_t> endurance_used_percent;
  std::optional<uint32_t> spare_available_percent;
  std::optional<uint64_t> total_lbas_written;  // raw value of attribute 241
  std::optional<uint64_t> total_lbas_read;     // raw value of attribute 242

  // The basic form: available, the three texts, nothing else.
  static SmartData basic(std::string health_status, std::string_view source,
                         std::optional<std::string_view> error_message = std::nullopt);
  // The record that explains why nothing could be read.
  static SmartData not_available();
};

Json to_json(const SmartAttribute& attribute);

// The get_smart_data reply body: all 45 keys in field order, null where absent.
Json to_json(const SmartData& data);

}  // namespace smart
