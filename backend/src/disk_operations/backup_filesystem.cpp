#include "backup_filesystem.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "operations.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "supervisor_lines.hpp"
#include "text.hpp"

namespace backup_filesystem {
namespace {

// A decimal floating-point number as a standard parser reads it: an optional sign,
// digits with an optional point and exponent, or the words for infinity and
// not-a-number; the whole text must be the number.
std::optional<double> parse_double(std::string_view s) {
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.starts_with('-'))) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // An out-of-range result is still a number: too large is infinite, too small zero.
  if (ec == std::errc::result_out_of_range) {
    if (end != s.data() + s.size()) return std::nullopt;
    std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Truncation toward zero held to the u32 range; not-a-number counts as 0.
uint32_t saturating_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

MapJson filesystem_backup_job(const std::string& mount_point, const std::string& destination,
                              const std::string& volume_name) {
  MapJson job;
  job["destination"] = destination;
  job["mode"] = "filesystem_backup";
  job["mount"] = mount_point;
  job["name"] = volume_name;
  return job;
}

std::optional<PercentLine> parse_percent_line(std::string_view line) {
  auto value = supervisor_lines::value_of(line, "PERCENT");
  if (!value) return std::nullopt;
  auto number = parse_double(text::trim(*value));
  if (!number) return std::nullopt;
  return PercentLine{saturating_u32(*number), fmt::format("{:.0f}% erstellt", *number)};
}

void LineHandler::operator()(std::string_view line) const {
  auto parsed = parse_percent_line(line);
  if (!parsed) return;
  progress::emit_progress(app_, parsed->percent, parsed->status, "backup");
}

Result<std::string> filesystem_backup_blocking(AppHandle& app, const std::string& mount_point,
                                               const std::string& destination, const std::string& volume_name) {
  // No password: the script and hdiutil run with the user's own rights.
  Status run = process_runner::run(filesystem_backup_job(mount_point, destination, volume_name), std::nullopt,
                                   CANCEL_BACKUP, LineHandler(app));
  if (!run) return fail(run.error());
  progress::emit_progress(app, 100, "Sicherung vollständig", "backup");
  return "Dateibasierte Sicherung abgeschlossen";
}

Result<Json> backup_usb_filesystem_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::string>("mountPoint", "destination", "volumeName");
  if (!a) return fail(a.error());
  auto& [mount_point, destination, volume_name] = *a;
  auto reply = operations::run_long_running<std::string>(
      app, mount_point, CANCEL_BACKUP, operations::Start::clear_then_announce, [&](operations::Guard) {
        return filesystem_backup_blocking(app, mount_point, destination, volume_name);
      });
  if (!reply) return fail(reply.error());
  return Json(*reply);
}

}  // namespace backup_filesystem
