/*
 * Reads a drive's SMART health from smartctl and falls back to diskutil when that yields no
 * record. A smartctl attempt first runs an identification query whose text must pass a gate, then
 * asks for a JSON report, and asks for a plain text report only if the JSON does not parse. Small
 * typed readers walk the JSON and turn a missing or wrongly typed member into an absent value, so
 * the others stay readable. The parsing steps take text or JSON as arguments and start no tool
 * themselves.
 */
#include "smart.hpp"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <vector>

#include "diskutil.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace smart {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Reading smartctl's report: a missing member anywhere on the path, or a member of
// another JSON type, is absent. Nothing is converted from text.

const MapJson* member(const MapJson& document, std::initializer_list<std::string_view> path) {
  // The result points into the document, so it is valid only while that document lives and is
  // unchanged.
  const MapJson* at = &document;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

std::optional<uint64_t> u64_of(const MapJson* j) {
  // Integers only: a float such as 35.0 or a quoted number counts as absent.
  if (!j || !j->is_number_integer()) return std::nullopt;
  // The unsigned case is read as such because values above INT64_MAX would not fit the signed read
  // below.
  if (j->is_number_unsigned()) return j->get<uint64_t>();
  auto v = j->get<int64_t>();  // "-0" parses as a signed zero
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<uint32_t> u32_of(const MapJson* j) {
  auto v = u64_of(j);
  if (!v) return std::nullopt;
  // The cast keeps the low 32 bits, so 4294967297 reads as 1.
  return static_cast<uint32_t>(*v);
}

// Any 64-bit signed integer, cut to its low 32 bits.
std::optional<int32_t> i32_of(const MapJson* j) {
  if (!j || !j->is_number_integer()) return std::nullopt;
  uint64_t bits;
  if (j->is_number_unsigned()) {
    bits = j->get<uint64_t>();
    if (bits > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  } else {
    bits = static_cast<uint64_t>(j->get<int64_t>());
  }
  // Going through unsigned keeps negatives intact: -5 becomes 4294967291 in 32 bits and then -5
  // again.
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::optional<std::string> text_of(const MapJson* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::optional<bool> bool_of(const MapJson* j) {
  if (!j || !j->is_boolean()) return std::nullopt;
  return j->get<bool>();
}

std::optional<std::string> decimal_of(const MapJson* j) {
  auto v = u64_of(j);
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Raw values whose non-zero count marks a worn or failing drive.
bool warns_when_raw_not_zero(uint32_t id) { return id == 5 || id == 196 || id == 197 || id == 198; }

// `row` is one element of the table; any JSON value (a non-object has no members).
SmartAttribute attribute_of(const MapJson& row, uint64_t raw) {
  SmartAttribute a;
  a.id = u32_of(member(row, {"id"})).value_or(0);
  a.name = text_of(member(row, {"name"})).value_or("Unknown");
  a.value = decimal_of(member(row, {"value"})).value_or("-");
  a.worst = decimal_of(member(row, {"worst"}));
  a.threshold = decimal_of(member(row, {"thresh"}));
  // Shown as a dash when absent, while the caller passes raw as 0 in that case, so a missing value
  // raises no warning.
  a.raw_value = decimal_of(member(row, {"raw", "value"})).value_or("-");
  if (auto flags = text_of(member(row, {"flags", "string"}))) a.flags = std::string(text::trim(*flags));
  a.prefailure = bool_of(member(row, {"flags", "prefailure"}));
  // Id 5 with raw 3 gives a warning; id 9 with raw 3 stays ok.
  a.status = warns_when_raw_not_zero(a.id) && raw != 0 ? "warning" : "ok";
  return a;
}

// The attribute list and the counters taken from it. A counter follows the last row
// with its id, and a row without a usable raw value counts 0.
void read_attribute_table(const MapJson& report, SmartData& data) {
  const MapJson* table = member(report, {"ata_smart_attributes", "table"});
  // Without a table the counters stay absent, which differs from a reported 0.
  if (!table || !table->is_array()) return;
  for (const auto& row : *table) {
    uint64_t raw = u64_of(member(row, {"raw", "value"})).value_or(0);
    SmartAttribute a = attribute_of(row, raw);
    switch (a.id) {
      case 5: data.reallocated_sectors = raw; break;
      case 197: data.pending_sectors = raw; break;
      case 198: data.uncorrectable_sectors = raw; break;
      case 241: data.total_lbas_written = raw; break;
      case 242: data.total_lbas_read = raw; break;
      default: break;
    }
    // Rows are kept in report order, including those without a usable id, which get id 0 and touch
    // no counter.
    data.attributes.push_back(std::move(a));
  }
}

std::string health_of(const MapJson& report) {
  auto passed = bool_of(member(report, {"smart_status", "passed"}));
  // A missing verdict is kept apart from a failed one.
  if (!passed) return "Unbekannt";
  return *passed ? "PASSED ✅" : "FAILED ❌";
}

// A drive answers its SMART queries within seconds; a USB bridge that stalls on
// them may never answer, and the reader must go on to its next source.
constexpr std::chrono::seconds SMARTCTL_TIME_LIMIT{15};

// Both outputs as text; none when smartctl cannot start or is ended at its limit.
std::optional<process::Output> run_smartctl(const std::string& smartctl, std::vector<std::string> args) {
  args.insert(args.begin(), smartctl);
  // Each run gets its own limit, so three runs in a row can take close to 45 seconds.
  auto out = process::run_within(args, SMARTCTL_TIME_LIMIT);
  if (!out) return std::nullopt;
  out->out = text::utf8_lossy(out->out);
  out->err = text::utf8_lossy(out->err);
  return std::move(*out);
}

}  // namespace

// Case-sensitive text checks on the -i run. Known refusals reject the drive first, then at least
// one SMART line must be present, and last the negative forms are ruled out. "SMART support is:
// Available" alone passes; the same line with Unavailable contains the required label too, so it
// needs its own check.
bool passes_identification_gate(std::string_view out, std::string_view err) {
  if (contains(out, "Unknown USB bridge")) return false;
  if (contains(out, "Device type: unknown")) return false;
  if (contains(err, "Unable to detect device type")) return false;
  if (contains(err, "Unknown USB bridge")) return false;
  if (!contains(out, "SMART support is:") && !contains(out, "SMART Health Status")) return false;
  if (contains(out, "SMART support is: Unavailable")) return false;
  if (contains(out, "Device does not support SMART")) return false;
  return true;
}

std::optional<MapJson> parse_report(std::string_view text) {
  // The parser would skip a byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value; that includes empty
  // input and stray text after the document.
  MapJson report = MapJson::parse(text, nullptr, false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

std::optional<SmartData> from_report(const MapJson& report) {
  // An absent type does not equal "unknown", so such a report is still read.
  if (text_of(member(report, {"device", "type"})) == "unknown") return std::nullopt;
  SmartData d;
  d.available = true;
  d.health_status = health_of(report);
  d.source = "smartctl";
  d.temperature = i32_of(member(report, {"temperature", "current"}));
  d.power_on_hours = u64_of(member(report, {"power_on_time", "hours"}));
  d.power_cycle_count = u64_of(member(report, {"power_cycle_count"}));
  // Fills the sector and LBA counters as well as the attribute list.
  read_attribute_table(report, d);
  d.model_family = text_of(member(report, {"model_family"}));
  d.device_model = text_of(member(report, {"model_name"}));
  d.serial_number = text_of(member(report, {"serial_number"}));
  d.firmware_version = text_of(member(report, {"firmware_version"}));
  d.user_capacity_bytes = u64_of(member(report, {"user_capacity", "bytes"}));
  d.logical_block_size = u32_of(member(report, {"logical_block_size"}));
  d.physical_block_size = u32_of(member(report, {"physical_block_size"}));
  d.rotation_rate = u32_of(member(report, {"rotation_rate"}));
  d.form_factor = text_of(member(report, {"form_factor", "name"}));
  d.device_type = text_of(member(report, {"device", "type"}));
  d.protocol = text_of(member(report, {"device", "protocol"}));
  d.ata_version = text_of(member(report, {"ata_version", "string"}));
  d.sata_version = text_of(member(report, {"sata_version", "string"}));
  d.interface_speed_max = text_of(member(report, {"interface_speed", "max", "string"}));
  d.interface_speed_current = text_of(member(report, {"interface_speed", "current", "string"}));
  d.smart_enabled = bool_of(member(report, {"smart_support", "enabled"}));
  d.read_lookahead_enabled = bool_of(member(report, {"read_lookahead", "enabled"}));
  d.write_cache_enabled = bool_of(member(report, {"write_cache", "enabled"}));
  d.trim_supported = bool_of(member(report, {"trim", "supported"}));
  d.ata_security_enabled = bool_of(member(report, {"ata_security", "enabled"}));
  d.ata_security_frozen = bool_of(member(report, {"ata_security", "frozen"}));
  d.sct_temperature_current = i32_of(member(report, {"ata_sct_status", "temperature", "current"}));
  d.sct_temperature_lifetime_min = i32_of(member(report, {"ata_sct_status", "temperature", "lifetime_min"}));
  d.sct_temperature_lifetime_max = i32_of(member(report, {"ata_sct_status", "temperature", "lifetime_max"}));
  d.sct_temperature_op_limit = i32_of(member(report, {"ata_sct_status", "temperature", "op_limit_max"}));
  d.self_test_status = text_of(member(report, {"ata_smart_data", "self_test", "status", "string"}));
  d.self_test_short_minutes = u32_of(member(report, {"ata_smart_data", "self_test", "polling_minutes", "short"}));
  d.self_test_extended_minutes =
      u32_of(member(report, {"ata_smart_data", "self_test", "polling_minutes", "extended"}));
  d.error_log_count = u32_of(member(report, {"ata_smart_error_log", "summary", "count"}));
  d.self_test_log_count = u32_of(member(report, {"ata_smart_self_test_log", "standard", "count"}));
  d.endurance_used_percent = u32_of(member(report, {"endurance_used"}));
  d.spare_available_percent = u32_of(member(report, {"spare_available"}));
  return d;
}

std::optional<SmartData> from_text_report(std::string_view out) {
  if (!contains(out, "SMART support is:") || contains(out, "Unavailable")) return std::nullopt;
  // PASSED is tested first, so a report that contains both words counts as passed.
  std::string health = contains(out, "PASSED") ? "PASSED ✅" : contains(out, "FAILED") ? "FAILED ❌" : "Unbekannt";
  return SmartData::basic(std::move(health), "smartctl", TEXT_REPORT_TEXT);
}

SmartData from_diskutil_info(std::string_view info) {
  for (auto line : text::split_lines(info)) {
    if (!contains(line, "SMART Status:")) continue;
    auto verdict = line.substr(line.find(':') + 1);
    // Takes the text between the first colon and the next one, if any: "SMART Status: Verified"
    // gives Verified.
    verdict = text::trim(verdict.substr(0, verdict.find(':')));
    // Must come before the mapping below, which would otherwise pass "Not Supported" on as the
    // health text of an available record.
    if (contains(verdict, "Not Supported") || contains(verdict, "not supported")) return SmartData::not_available();
    // A verdict that matches none of these words is handed on as it stands.
    std::string health = contains(verdict, "Verified") || contains(verdict, "OK") ? "PASSED ✅"
                         : contains(verdict, "Fail")                              ? "FAILED ❌"
                                                                                  : std::string(verdict);
    return SmartData::basic(std::move(health), "diskutil", DISKUTIL_TEXT);
  }
  // Reached when there is no status line at all, which includes empty input.
  return SmartData::not_available();
}

std::optional<SmartData> try_smartctl(const std::string& disk_id) {
  auto smartctl = tools::get_smartctl_path();
  if (!smartctl) return std::nullopt;
  std::string device = fmt::format("/dev/{}", disk_id);

  auto identification = run_smartctl(*smartctl, {"-i", device});
  // A rejected drive ends the attempt here, which sends get_smart_data on to diskutil and saves
  // the longer queries.
  if (!identification || !passes_identification_gate(identification->out, identification->err))
    return std::nullopt;

  auto report = run_smartctl(*smartctl, {"-j", "-H", "-i", "-c", "-A", "-l", "error", "-l", "selftest", "-l",
                                         "scttemp", device});
  // A report run that cannot start or hits its limit skips the text report too.
  if (!report) return std::nullopt;
  // Once the JSON parses, its result is final: a device type of "unknown" returns none without
  // trying the text report.
  if (auto parsed = parse_report(report->out)) return from_report(*parsed);

  auto text_report = run_smartctl(*smartctl, {"-H", "-A", device});
  if (!text_report) return std::nullopt;
  return from_text_report(text_report->out);
}

SmartData get_smart_data(const std::string& disk_id) {
  // None covers a missing tool, a refused drive, a timeout and an unusable report alike.
  if (auto data = try_smartctl(disk_id)) return std::move(*data);
  // diskutil gets the bare id, not the /dev/ path that smartctl takes.
  return from_diskutil_info(diskutil::output_of({"info", disk_id}));
}

// Arguments that do not decode are the one error returned here. A drive without readable SMART
// data is still a successful reply, with available set to false.
Result<Json> get_smart_data_command(AppHandle&, const Args& args) {
  auto decoded = args.decode<std::string>("diskId");
  if (!decoded) return fail(decoded.error());
  auto [disk_id] = std::move(*decoded);
  return to_json(get_smart_data(disk_id));
}

}  // namespace smart
