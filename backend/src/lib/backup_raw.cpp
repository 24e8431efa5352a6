#include "backup_raw.hpp"

#include <fmt/format.h>

#include "embedded_scripts.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace backup_raw {
namespace {

constexpr std::string_view PROBE_PLACEHOLDER = "@RAW_DEVICE@";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

MapJson backup_job(const std::string& destination, const std::string& disk_id, uint64_t size, uint32_t uid,
                   uint32_t gid) {
  MapJson job;
  job["destination"] = destination;
  job["device"] = "/dev/r" + disk_id;
  job["gid"] = gid;
  job["mode"] = "backup";
  job["size"] = size;
  job["uid"] = uid;
  return job;
}

std::optional<std::string> iso_probe_program(std::string_view raw_device) {
  constexpr std::string_view prefix = "/dev/r";
  if (!raw_device.starts_with(prefix) || raw_device.size() == prefix.size()) return std::nullopt;
  for (char c : raw_device.substr(prefix.size()))
    if (!is_ascii_alnum(c)) return std::nullopt;
  std::string program(embedded_scripts::iso_size_probe_py);
  auto at = program.find(PROBE_PLACEHOLDER);
  if (at == std::string::npos) return std::nullopt;
  program.replace(at, PROBE_PLACEHOLDER.size(), raw_device);
  return program;
}

std::optional<uint64_t> parse_iso_probe_output(std::string_view out) {
  std::string decoded = text::utf8_lossy(out);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view key = "ISO_SIZE:";
    if (!line.starts_with(key)) continue;
    if (auto n = text::parse_u64(line.substr(key.size()))) return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_bytes_line(std::string_view line) {
  constexpr std::string_view key = "BYTES:";
  if (!line.starts_with(key)) return std::nullopt;
  return text::parse_u64(line.substr(key.size()));
}

void LineHandler::operator()(std::string_view line) const {
  auto copied = parse_bytes_line(line);
  if (!copied) return;
  uint32_t percent = text::percent_of(*copied, total_);
  progress::emit_progress(app_, percent, fmt::format("{}% gesichert", percent), "backup");
}

}  // namespace backup_raw
