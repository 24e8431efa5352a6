#include "tools.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "process.hpp"
#include "text.hpp"

namespace tools {
namespace {

constexpr std::array<std::string_view, 3> PYTHON3 = {"/usr/bin/python3", "/opt/homebrew/bin/python3",
                                                     "/usr/local/bin/python3"};
constexpr std::array<std::string_view, 4> SMARTCTL = {"/opt/homebrew/bin/smartctl", "/usr/local/bin/smartctl",
                                                      "/usr/bin/smartctl", "/usr/sbin/smartctl"};
constexpr std::array<std::string_view, 4> E2LABEL = {
    "/opt/homebrew/opt/e2fsprogs/sbin/e2label", "/usr/local/opt/e2fsprogs/sbin/e2label", "/usr/local/sbin/e2label",
    "/usr/sbin/e2label"};

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

process::Options quiet() {
  process::Options options;
  options.pipe_stdin = false;
  return options;
}

// Started and waited for; exit status and output do not matter.
bool starts(const std::string& path) { return process::run({path, "--version"}, {}, quiet()).has_value(); }

// `which NAME`, found on the process's search path. None when it cannot run (or,
// with `need_success`, exits non-zero); otherwise its trimmed standard output.
std::optional<std::string> which(std::string_view name, bool need_success) {
  auto out = process::run({"which", std::string(name)}, {}, quiet());
  if (!out) return std::nullopt;
  if (need_success && !out->status.success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(out->out)));
}

}  // namespace

std::span<const std::string_view> python3_candidates() { return PYTHON3; }

namespace detail {

std::optional<std::string> find_python3(std::span<const std::string_view> candidates) {
  for (auto candidate : candidates) {
    std::string path(candidate);
    if (is_regular_file(path) && starts(path)) return path;
  }
  auto found = which("python3", false);
  if (!found || found->empty()) return std::nullopt;
  if (is_regular_file(*found) && starts(*found)) return found;
  return std::nullopt;
}

std::optional<std::string> find_root_python3(std::span<const std::string_view> candidates) {
  auto path = find_python3(candidates);
  if (!path) return std::nullopt;
  for (auto fixed : candidates)
    if (*path == fixed) return path;
  return std::nullopt;
}

std::optional<std::string> find_smartctl(std::span<const std::string_view> candidates) {
  for (auto candidate : candidates)
    if (exists(std::string(candidate))) return std::string(candidate);
  auto found = which("smartctl", true);
  if (!found || found->empty()) return std::nullopt;
  return found;
}

bool find_e2label(std::span<const std::string_view> candidates) {
  for (auto candidate : candidates)
    if (exists(std::string(candidate))) return true;
  auto found = which("e2label", false);
  return found && !found->empty() && exists(*found);
}

}  // namespace detail

std::optional<std::string> get_python3_path() { return detail::find_python3(PYTHON3); }

std::optional<std::string> get_root_python3_path() { return detail::find_root_python3(PYTHON3); }

std::optional<std::string> get_smartctl_path() { return detail::find_smartctl(SMARTCTL); }

bool has_e2label() { return detail::find_e2label(E2LABEL); }

}  // namespace tools
