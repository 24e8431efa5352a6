/*
 * Builds the report's drive-health map from either a card reader's profile or a smartctl record.
 * For the record, tables pair each report key with a member of SmartData, and put_each walks a
 * table and writes the values that are present, either unchanged or as display text. Both steps
 * write the same report key as a whole, so the later one replaces the earlier map instead of
 * merging with it. A step without data leaves the report untouched.
 */
#include "forensic/smart_info.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "forensic/fragments.hpp"
#include "smart.hpp"

namespace smart_info {
namespace {

using smart::SmartData;
// A report key and the member it is read from. The member's type is part of the pair's type, so
// fields have to be grouped into one table per value type; a member that is not an optional of
// that type does not compile.
template <class T>
using Field = std::pair<const char*, std::optional<T> SmartData::*>;

// Fields copied under their own names, as they are.
constexpr Field<std::string> TEXTS[] = {
    {"model_family", &SmartData::model_family},
    {"device_model", &SmartData::device_model},
    {"serial_number", &SmartData::serial_number},
    {"firmware_version", &SmartData::firmware_version},
    {"form_factor", &SmartData::form_factor},
    {"device_type", &SmartData::device_type},
    {"protocol", &SmartData::protocol},
    {"ata_version", &SmartData::ata_version},
    {"sata_version", &SmartData::sata_version},
    {"interface_speed_max", &SmartData::interface_speed_max},
    {"interface_speed_current", &SmartData::interface_speed_current},
    {"self_test_status", &SmartData::self_test_status},
};
constexpr Field<bool> FLAGS[] = {
    {"smart_enabled", &SmartData::smart_enabled},
    {"trim_supported", &SmartData::trim_supported},
    {"write_cache_enabled", &SmartData::write_cache_enabled},
    {"read_lookahead_enabled", &SmartData::read_lookahead_enabled},
    {"ata_security_enabled", &SmartData::ata_security_enabled},
    {"ata_security_frozen", &SmartData::ata_security_frozen},
};
constexpr Field<uint32_t> SMALL_NUMBERS[] = {
    {"logical_block_size", &SmartData::logical_block_size},
    {"physical_block_size", &SmartData::physical_block_size},
    {"rotation_rate", &SmartData::rotation_rate},
    {"self_test_short_minutes", &SmartData::self_test_short_minutes},
    {"self_test_extended_minutes", &SmartData::self_test_extended_minutes},
    {"error_log_count", &SmartData::error_log_count},
    {"self_test_log_count", &SmartData::self_test_log_count},
};
constexpr Field<uint64_t> COUNTERS[] = {
    {"power_cycle_count", &SmartData::power_cycle_count},
    {"reallocated_sectors", &SmartData::reallocated_sectors},
    {"pending_sectors", &SmartData::pending_sectors},
    {"uncorrectable_sectors", &SmartData::uncorrectable_sectors},
};

// Fields turned into display texts.
constexpr Field<int32_t> DEGREES[] = {
    {"sct_temperature_current", &SmartData::sct_temperature_current},
    {"sct_temperature_lifetime_min", &SmartData::sct_temperature_lifetime_min},
    {"sct_temperature_lifetime_max", &SmartData::sct_temperature_lifetime_max},
    {"sct_temperature_op_limit", &SmartData::sct_temperature_op_limit},
};
// Kept apart from SMALL_NUMBERS, though the type is the same, because these get a percent sign and
// become texts.
constexpr Field<uint32_t> PERCENTS[] = {
    {"endurance_used_percent", &SmartData::endurance_used_percent},
    {"spare_available_percent", &SmartData::spare_available_percent},
};
// Keys and members differ in name here because the unit changes from blocks to terabytes on the
// way.
constexpr Field<uint64_t> LBA_TOTALS[] = {
    {"total_data_written", &SmartData::total_lbas_written},
    {"total_data_read", &SmartData::total_lbas_read},
};

template <class T, class Show>
void put_each(MapJson& form, std::span<const Field<T>> fields, const SmartData& d, Show show) {
  // The test asks whether the optional holds a value, not what the value is, so a false flag or a
  // count of 0 is still written.
  for (const auto& [key, field] : fields)
    if (const auto& value = d.*field) form[key] = show(*value);
}

template <class T>
void copy_each(MapJson& form, std::span<const Field<T>> fields, const SmartData& d) {
  put_each(form, fields, d, [](const T& value) { return value; });
}

// Copies only string members; a number or null under the expected name is left out as if it were
// absent.
void copy_text(MapJson& form, const char* key, const MapJson& from, const char* member) {
  auto found = from.find(member);
  if (found != from.end() && found->is_string()) form[key] = *found;
}

// Only these two exact spellings get a symbol; other statuses pass through unchanged.
std::string card_health(const std::string& status) {
  if (status == "Verified") return "Verified ✅";
  if (status == "Failing") return "FAILING ⚠️";
  return status;
}

}  // namespace

// The card's names are mapped to the keys the smartctl form uses, such as product_name to
// device_model and card_model to model_family, so readers of the report find both forms under the
// same keys.
std::optional<MapJson> card_form(const MapJson& usb_info) {
  if (!usb_info.is_object()) return std::nullopt;
  auto status = usb_info.find("smart_status");
  if (status == usb_info.end() || !status->is_string()) return std::nullopt;
  MapJson form = MapJson::object();
  form["health_status"] = card_health(status->get<std::string>());
  // Reaching this point means a status text was present, so support is not tested separately.
  form["smart_supported"] = true;
  copy_text(form, "device_model", usb_info, "product_name");
  copy_text(form, "model_family", usb_info, "card_model");
  copy_text(form, "manufacturer", usb_info, "manufacturer");
  copy_text(form, "serial_number", usb_info, "serial_number");
  copy_text(form, "capacity", usb_info, "capacity");
  auto version = usb_info.find("sd_spec_version");
  // A version text of "3.0" is shown as "SD 3.0".
  if (version != usb_info.end() && version->is_string())
    form["sd_spec_version"] = fmt::format("SD {}", version->get_ref<const std::string&>());
  copy_text(form, "manufacturing_date", usb_info, "manufacturing_date");
  return form;
}

MapJson smartctl_form(const SmartData& d) {
  MapJson form = MapJson::object();
  // The type has to be spelled out in these calls, since it can't be deduced from an array that is
  // yet to be converted to a span.
  copy_each<std::string>(form, TEXTS, d);
  copy_each<bool>(form, FLAGS, d);
  copy_each<uint32_t>(form, SMALL_NUMBERS, d);
  copy_each<uint64_t>(form, COUNTERS, d);
  if (d.temperature) form["temperature"] = *d.temperature;
  // Decimal gigabytes, with the exact count beside them: 500107862016 gives "500.11 GB
  // (500107862016 bytes)".
  if (d.user_capacity_bytes)
    form["capacity"] = fmt::format("{:.2f} GB ({} bytes)", static_cast<double>(*d.user_capacity_bytes) / 1e9,
                                   *d.user_capacity_bytes);
  // Whole days and the hours left over: 1000 hours give "1000 (41 Tage, 16 Std.)".
  if (d.power_on_hours)
    form["power_on_hours"] =
        fmt::format("{} ({} Tage, {} Std.)", *d.power_on_hours, *d.power_on_hours / 24, *d.power_on_hours % 24);
  put_each<int32_t>(form, DEGREES, d, [](int32_t celsius) { return fmt::format("{}°C", celsius); });
  put_each<uint32_t>(form, PERCENTS, d, [](uint32_t percent) { return fmt::format("{}%", percent); });
  // Logical blocks of 512 bytes, in decimal terabytes.
  put_each<uint64_t>(form, LBA_TOTALS, d, [](uint64_t blocks) {
    // Converting to double before multiplying avoids integer overflow on huge counts. 2000000000
    // blocks are 1.024e12 bytes, shown as "1.02 TB".
    return fmt::format("{:.2f} TB", static_cast<double>(blocks) * 512.0 / 1e12);
  });
  if (!d.attributes.empty()) form["attributes_table"] = forensic::smart_attribute_row(d.attributes);
  // These last three keys are set for every record, even one with no optional value filled.
  form["health_status"] = d.health_status;
  form["source"] = d.source;
  form["smart_supported"] = d.available;
  return form;
}

void card_step(MapJson& report, const MapJson& card_usb_info) {
  if (auto form = card_form(card_usb_info)) report["smart_info"] = std::move(*form);
}

void smartctl_step(MapJson& report, const std::string& disk_id) {
  std::string device = disk_id;
  // The parent is used only if disk_info is already in the report, so this step has to come after
  // the one that fills it. A missing or non-string parent falls back to disk_id.
  if (auto info = report.find("disk_info"); info != report.end() && info->is_object()) {
    auto parent = info->find("parent_disk");
    if (parent != info->end() && parent->is_string()) device = parent->get<std::string>();
  }
  // Without a record an existing card form stays. With one, keys that only the card form has, such
  // as manufacturer, disappear with it.
  if (auto data = smart::try_smartctl(device)) report["smart_info"] = smartctl_form(*data);
}

// A drive without smartctl data is not an error here; the only sign of it is that this step adds
// no smart_info.
Status collect_smart_info(forensic::Analysis& analysis) {
  smartctl_step(analysis.report, analysis.disk_id);
  return {};
}

}  // namespace smart_info
