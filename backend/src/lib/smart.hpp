#pragma once
// The SMART reader: what a drive says about its health, from the first source that
// answers, in this order:
//
//   1. smartctl (if the user installed it), run as the user on "/dev/{id}":
//        -i                     identification: does the drive speak SMART at all?
//        -j -H -i -c -A -l …    the JSON report (the full record)
//        -H -A                  text report, only when the JSON cannot be parsed
//   2. diskutil info {id}: the "SMART Status:" line, a verdict only
//   3. the not-available record
//
// Nothing here needs administrator rights or writes to the drive, and no exit status
// is interpreted: only what the tools print counts.
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"
#include "smart_data.hpp"

namespace smart {

// smartctl's report, full or from the text fallback; none when smartctl is missing,
// cannot start, or the drive does not pass the identification gate.
std::optional<SmartData> try_smartctl(const std::string& disk_id);

// smartctl, then diskutil, then the not-available record. Never fails.
SmartData get_smart_data(const std::string& disk_id);

// Command glue: {"diskId"} -> the SmartData reply body.
Result<Json> get_smart_data_command(AppHandle& app, const Args& args);

// Pure steps over the tools' output, in the order the reader takes them.

// Whether the identification run (-i) shows a drive that speaks SMART.
bool passes_identification_gate(std::string_view out, std::string_view err);

// smartctl's JSON report: one JSON document with nothing but white space around it.
std::optional<MapJson> parse_report(std::string_view text);

// The full record from the parsed report; none when smartctl names the device type
// "unknown".
std::optional<SmartData> from_report(const MapJson& report);

// The basic record from the text report (-H -A); none without a SMART verdict in it.
std::optional<SmartData> from_text_report(std::string_view out);

// The basic record from diskutil's information text, or the not-available record.
SmartData from_diskutil_info(std::string_view info);

}  // namespace smart
