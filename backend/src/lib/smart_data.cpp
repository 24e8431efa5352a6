/*
 * Builds the two reduced forms of a SMART record and turns any record into JSON for the reply. The
 * factories set only the texts and the availability flag and leave the other fields at their
 * defaults, so the optional ones are absent and the list is empty. Serialization writes the same
 * keys for each form, with null for an absent value, so a reader can tell a reported 0 or false
 * from something that was not reported. Attribute rows go through their own overload.
 */
#include "smart_data.hpp"

namespace smart {
namespace {

// Both branches build a Json, so an absent value becomes an explicit null instead of a dropped
// key.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

SmartData SmartData::basic(std::string health_status, std::string_view source,
                           std::optional<std::string_view> error_message) {
  SmartData data;
  data.available = true;
  data.health_status = std::move(health_status);
  data.source = std::string(source);
  // Without a message the field stays absent and is written as null.
  if (error_message) data.error_message = std::string(*error_message);
  return data;
}

SmartData SmartData::not_available() {
  SmartData data;
  // A full record whose report has no verdict carries the same text, so the available flag, not
  // this text, tells the two apart.
  data.health_status = "Unbekannt";
  data.source = "none";
  data.error_message = std::string(NOT_AVAILABLE_TEXT);
  return data;
}

Json to_json(const SmartAttribute& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["value"] = a.value;
  j["worst"] = or_null(a.worst);
  j["threshold"] = or_null(a.threshold);
  j["raw_value"] = a.raw_value;
  j["status"] = a.status;
  j["flags"] = or_null(a.flags);
  j["prefailure"] = or_null(a.prefailure);
  return j;
}

Json to_json(const SmartData& d) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json attributes = Json::array();
  for (const auto& a : d.attributes) attributes.push_back(to_json(a));
  // The keys below follow the order of the fields in SmartData, so a new field needs its line at
  // the matching place.
  Json j = Json::object();
  j["available"] = d.available;
  j["health_status"] = d.health_status;
  j["temperature"] = or_null(d.temperature);
  j["power_on_hours"] = or_null(d.power_on_hours);
  j["power_cycle_count"] = or_null(d.power_cycle_count);
  // For these three, null means no table row had the id; 0 means the row was there with a raw
  // value of 0 or none that could be read.
  j["reallocated_sectors"] = or_null(d.reallocated_sectors);
  j["pending_sectors"] = or_null(d.pending_sectors);
  j["uncorrectable_sectors"] = or_null(d.uncorrectable_sectors);
  j["attributes"] = std::move(attributes);
  j["source"] = d.source;
  j["error_message"] = or_null(d.error_message);
  j["model_family"] = or_null(d.model_family);
  j["device_model"] = or_null(d.device_model);
  j["serial_number"] = or_null(d.serial_number);
  j["firmware_version"] = or_null(d.firmware_version);
  j["user_capacity_bytes"] = or_null(d.user_capacity_bytes);
  j["logical_block_size"] = or_null(d.logical_block_size);
  j["physical_block_size"] = or_null(d.physical_block_size);
  j["rotation_rate"] = or_null(d.rotation_rate);
  j["form_factor"] = or_null(d.form_factor);
  j["device_type"] = or_null(d.device_type);
  j["protocol"] = or_null(d.protocol);
  j["ata_version"] = or_null(d.ata_version);
  j["sata_version"] = or_null(d.sata_version);
  j["interface_speed_max"] = or_null(d.interface_speed_max);
  j["interface_speed_current"] = or_null(d.interface_speed_current);
  j["smart_enabled"] = or_null(d.smart_enabled);
  j["read_lookahead_enabled"] = or_null(d.read_lookahead_enabled);
  j["write_cache_enabled"] = or_null(d.write_cache_enabled);
  j["trim_supported"] = or_null(d.trim_supported);
  j["ata_security_enabled"] = or_null(d.ata_security_enabled);
  j["ata_security_frozen"] = or_null(d.ata_security_frozen);
  j["sct_temperature_current"] = or_null(d.sct_temperature_current);
  j["sct_temperature_lifetime_min"] = or_null(d.sct_temperature_lifetime_min);
  j["sct_temperature_lifetime_max"] = or_null(d.sct_temperature_lifetime_max);
  j["sct_temperature_op_limit"] = or_null(d.sct_temperature_op_limit);
  j["self_test_status"] = or_null(d.self_test_status);
  j["self_test_short_minutes"] = or_null(d.self_test_short_minutes);
  j["self_test_extended_minutes"] = or_null(d.self_test_extended_minutes);
  j["error_log_count"] = or_null(d.error_log_count);
  j["self_test_log_count"] = or_null(d.self_test_log_count);
  j["endurance_used_percent"] = or_null(d.endurance_used_percent);
  j["spare_available_percent"] = or_null(d.spare_available_percent);
  j["total_lbas_written"] = or_null(d.total_lbas_written);
  j["total_lbas_read"] = or_null(d.total_lbas_read);
  return j;
}

}  // namespace smart
