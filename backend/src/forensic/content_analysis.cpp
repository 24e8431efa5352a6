#include "forensic/content_analysis.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "file_io.hpp"
#include "forensic/fragments.hpp"
#include "forensic/special_structures.hpp"
#include "forensic_scan/filesystem_stats.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {
namespace {

constexpr std::array<std::string_view, 4> WINDOWS_MARKERS = {"Windows/System32", "Windows/explorer.exe", "bootmgr",
                                                             "Boot/BCD"};
constexpr std::array<std::string_view, 4> LINUX_MARKERS = {"boot/vmlinuz", "boot/grub", "etc/os-release",
                                                           "bin/bash"};
// Literal names, not patterns: the marker command quotes them.
constexpr std::array<std::string_view, 3> MACOS_MARKERS = {"Install macOS", ".IABootFiles",
                                                           "System/Library/CoreServices"};

// The command lines run as the user; {} is the path, quoted.
constexpr std::string_view MACOS_MARKER_COMMAND = "ls -d {} 2>/dev/null | head -1";
constexpr std::string_view HOME_COMMAND = "ls -1 {} 2>/dev/null";
constexpr std::string_view DPKG_COMMAND = "grep -c '^Package:' {} 2>/dev/null";
constexpr std::string_view KERNEL_COMMAND = "ls {} 2>/dev/null | grep -E 'vmlinuz|initrd' | head -5";
constexpr std::string_view PROFILE_COMMAND =
    "ls -1 {} 2>/dev/null | grep -v -E '^(Public|Default|All Users|Default User|desktop.ini)$'";
constexpr std::string_view PROGRAM_COMMAND = "ls -1 {} 2>/dev/null | head -20";

std::string command(std::string_view command_template, const std::string& path) {
  return fmt::format(fmt::runtime(command_template), privileged::shell_quote(path));
}

std::string below(const std::string& mount_point, std::string_view name) {
  return mount_point + "/" + std::string(name);
}

bool stat_path(const std::string& path, struct stat& st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// Any kind of entry, links followed.
bool exists(const std::string& path) {
  struct stat st;
  return stat_path(path, st);
}

// Tested before anything opens the path: opening a FIFO blocks, a device never ends.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool any_exists(const std::string& mount_point, std::span<const std::string_view> markers) {
  for (std::string_view marker : markers)
    if (exists(below(mount_point, marker))) return true;
  return false;
}

// A marker counts when `ls -d` prints it.
bool macos_marker_listed(const std::string& mount_point) {
  for (std::string_view marker : MACOS_MARKERS) {
    auto out = user_output(command(MACOS_MARKER_COMMAND, below(mount_point, marker)));
    if (out && !out->empty()) return true;
  }
  return false;
}

// The non-empty lines a listing printed; nothing when it could not run or printed none.
std::optional<MapJson> listed_lines(const std::string& command_line) {
  auto out = user_output(command_line);
  if (!out) return std::nullopt;
  auto lines = non_empty_lines(*out);
  if (lines.empty()) return std::nullopt;
  return MapJson(std::move(lines));
}

// The whole os-release as text: a regular file of at most OS_RELEASE_LIMIT bytes of
// valid UTF-8.
std::optional<std::string> os_release_text(const std::string& path) {
  if (!is_regular_file(path)) return std::nullopt;
  auto content = file_io::read_file(path, OS_RELEASE_LIMIT);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

void add_linux_details(MapJson& result, const std::string& mount_point, std::string_view os_release) {
  MapJson system = os_release_fields(os_release);
  if (auto pretty = system.find("pretty_name"); pretty != system.end()) result["linux_distribution"] = *pretty;
  if (!system.empty()) result["linux_system_info"] = std::move(system);

  std::string home = below(mount_point, "home");
  if (exists(home)) {
    if (auto users = listed_lines(command(HOME_COMMAND, home))) result["linux_home_users"] = std::move(*users);
  }
  // grep opens the path again after this check; that gap is accepted.
  std::string status = below(mount_point, "var/lib/dpkg/status");
  if (is_regular_file(status)) {
    if (auto count = user_output(command(DPKG_COMMAND, status)))
      result["installed_packages_dpkg"] = std::string(text::trim(*count));
  }
  std::string boot = below(mount_point, "boot");
  if (exists(boot)) {
    if (auto kernels = listed_lines(command(KERNEL_COMMAND, boot))) result["kernel_files"] = std::move(*kernels);
  }
}

MapJson windows_details(const std::string& mount_point) {
  MapJson windows = MapJson::object();
  windows["is_windows_system"] = true;
  if (exists(below(mount_point, "Windows/SystemApps"))) windows["version_hint"] = "Windows 10/11";
  std::string users = below(mount_point, "Users");
  if (exists(users)) {
    if (auto profiles = listed_lines(command(PROFILE_COMMAND, users))) windows["user_profiles"] = std::move(*profiles);
  }
  std::string programs = below(mount_point, "Program Files");
  if (exists(programs)) {
    if (auto programs_listed = listed_lines(command(PROGRAM_COMMAND, programs)))
      windows["installed_programs"] = std::move(*programs_listed);
  }
  return windows;
}

std::optional<std::string> mount_point_of(const MapJson& report) {
  auto info = report.find("disk_info");
  if (info == report.end() || !info->is_object()) return std::nullopt;
  auto mount_point = info->find("mount_point");
  if (mount_point == info->end() || !mount_point->is_string()) return std::nullopt;
  const auto& text = mount_point->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// diskutil's mount point, unless it is an absolute path where no volume of the disk is
// mounted: a volume name with a line feed or trailing blanks cuts the information
// text's value short, to another volume's folder. A relative path goes on to the
// scan, which refuses it.
std::optional<std::string> scanned_mount_point(const Analysis& analysis) {
  auto mount_point = mount_point_of(analysis.report);
  if (!mount_point || !mount_point->starts_with('/')) return mount_point;
  auto points = analysis.mount_points(analysis.disk_id);
  if (std::ranges::find(points, *mount_point) == points.end()) return std::nullopt;
  return mount_point;
}

}  // namespace

MapJson os_release_fields(std::string_view text) {
  auto unquoted = [](std::string_view value) {
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  };
  // First rule that applies; VERSION_ID=, ID_LIKE= and the like match none.
  constexpr std::pair<std::string_view, const char*> RULES[] = {
      {"PRETTY_NAME=", "pretty_name"}, {"NAME=", "name"}, {"VERSION=", "version"}, {"ID=", "id"}};
  MapJson fields = MapJson::object();
  for (std::string_view line : text::split_lines(text)) {
    for (const auto& [prefix, key] : RULES) {
      if (line.starts_with(prefix)) {
        fields[key] = unquoted(line.substr(prefix.size()));
        break;
      }
    }
  }
  return fields;
}

std::optional<MapJson> analyze_mounted_content(const std::string& mount_point, const MapJson& scan) {
  if (!scan.is_object()) return std::nullopt;
  MapJson result = scan;
  MapJson detected = MapJson::array();
  if (any_exists(mount_point, WINDOWS_MARKERS)) detected.push_back("Windows");
  if (any_exists(mount_point, LINUX_MARKERS)) detected.push_back("Linux");
  if (macos_marker_listed(mount_point)) detected.push_back("macOS");

  if (auto os_release = os_release_text(below(mount_point, "etc/os-release")))
    add_linux_details(result, mount_point, *os_release);
  // A top-level Windows entry of any kind, whatever the markers said.
  if (exists(below(mount_point, "Windows"))) result["windows_system_info"] = windows_details(mount_point);

  if (!detected.empty()) result["detected_os"] = std::move(detected);
  return result;
}

Status collect_content_analysis(Analysis& analysis) {
  auto mount_point = scanned_mount_point(analysis);
  if (!mount_point) return {};
  auto scan = analysis.scan_directory(*mount_point, analysis.password);
  if (!scan) return fail(scan.error());
  MapJson kept = *scan;
  if (auto content = analyze_mounted_content(*mount_point, kept))
    analysis.report["content_analysis"] = std::move(*content);
  analysis.kept_scans.insert_or_assign(*mount_point, std::move(kept));
  return {};
}

Status collect_filesystem_details(Analysis& analysis) {
  auto mount_point = scanned_mount_point(analysis);
  if (!mount_point) return {};
  MapJson details = forensic_scan::filesystem_stats(*mount_point);
  auto kept = analysis.kept_scans.find(*mount_point);
  if (kept == analysis.kept_scans.end()) return fail(std::string(SCAN_RESULT_MISSING));
  // The scan's keys and the figures' never share a name.
  if (kept->second.is_object())
    for (const auto& [key, value] : kept->second.items()) details[key] = value;
  if (!details.empty()) analysis.report["filesystem_details"] = std::move(details);
  return {};
}

}  // namespace forensic
