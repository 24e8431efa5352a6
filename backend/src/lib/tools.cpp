#include "tools.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "process.hpp"
#include "text.hpp"

namespace tools {
namespace {

// `which` and a "--version" run end at once; one that hangs (a broken interpreter,
// a stalled file system on the search path) counts as not found.
constexpr std::chrono::seconds LOOKUP_TIME_LIMIT{10};

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Started and ended within the limit; exit status and output do not matter.
bool starts(const std::string& path) { return process::run_within({path, "--version"}, LOOKUP_TIME_LIMIT).has_value(); }

bool runnable(const std::string& path) { return is_regular_file(path) && starts(path); }

// `which NAME`, found on the process's search path. None when it cannot run (or,
// with `need_success`, exits non-zero); otherwise its trimmed standard output.
std::optional<std::string> which(std::string_view name, bool need_success) {
  auto out = process::run_within({"which", std::string(name)}, LOOKUP_TIME_LIMIT);
  if (!out) return std::nullopt;
  if (need_success && !out->status.success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(out->out)));
}

// "{system}/{name}" first, then "{prefix}/bin/{name}" for each Homebrew prefix.
std::vector<std::string> system_then_homebrew(std::string_view name) {
  std::vector<std::string> paths{"/usr/bin/" + std::string(name)};
  for (auto prefix : HOMEBREW_PREFIXES) paths.push_back(std::string(prefix) + "/bin/" + std::string(name));
  return paths;
}

// Who may change what root is to run.
struct Keepers {
  uid_t also = 0;               // an owner besides root
  bool sticky_folders = false;  // a sticky folder others may write still keeps its entries
  std::optional<gid_t> admins;  // a group whose members may write: they can become root anyway
};

bool entry_kept(const std::string& path, const Keepers& keepers) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != keepers.also)) return false;
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // The administrators' group may write /Applications on a Mac (root:admin 0775); its
  // members reach root through sudo already, so their write access grants nothing new.
  if ((st.st_mode & S_IWOTH) == 0 && keepers.admins && st.st_gid == *keepers.admins) return true;
  // Others may add to a sticky folder (/tmp) but not remove or rename what they do not
  // own; the next entry down must itself belong to a keeper.
  return keepers.sticky_folders && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Every entry on the way from "/" to `path` (absolute, without "." or "..").
bool chain_kept(const std::filesystem::path& path, const Keepers& keepers) {
  std::filesystem::path walked;
  for (const auto& part : path) {
    walked /= part;
    if (!entry_kept(walked.string(), keepers)) return false;
  }
  return true;
}

// The path as given and the path it resolves to.
bool kept(const std::string& path, const Keepers& keepers) {
  std::filesystem::path given(path);
  if (!given.is_absolute() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(given, ec);
  if (ec) return false;
  return chain_kept(given.lexically_normal(), keepers) && chain_kept(resolved, keepers);
}

}  // namespace

std::vector<std::string> python3_candidates() { return system_then_homebrew("python3"); }

std::vector<std::string> xz_candidates() { return system_then_homebrew("xz"); }

std::vector<std::string> below_homebrew(std::string_view below) {
  std::vector<std::string> paths;
  for (auto prefix : HOMEBREW_PREFIXES) paths.push_back(std::string(prefix) + "/" + std::string(below));
  return paths;
}

std::vector<std::string> smartctl_candidates() {
  auto paths = below_homebrew("bin/smartctl");
  paths.insert(paths.end(), {"/usr/bin/smartctl", "/usr/sbin/smartctl"});
  return paths;
}

std::vector<std::string> e2label_candidates() {
  auto paths = below_homebrew("opt/e2fsprogs/sbin/e2label");
  paths.insert(paths.end(), {"/usr/local/sbin/e2label", "/usr/sbin/e2label"});
  return paths;
}

namespace detail {

std::optional<std::string> find_runnable(Candidates candidates, std::string_view name) {
  for (const auto& candidate : candidates)
    if (runnable(candidate)) return candidate;
  auto found = which(name, false);
  if (!found || found->empty()) return std::nullopt;
  if (runnable(*found)) return found;
  return std::nullopt;
}

std::optional<std::string> find_fixed_runnable(Candidates candidates, const Trusted& trusted) {
  for (const auto& candidate : candidates)
    if (trusted(candidate) && runnable(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> find_smartctl(Candidates candidates) {
  for (const auto& candidate : candidates)
    if (exists(candidate)) return candidate;
  auto found = which("smartctl", true);
  if (!found || found->empty()) return std::nullopt;
  return found;
}

bool find_e2label(Candidates candidates) {
  for (const auto& candidate : candidates)
    if (exists(candidate)) return true;
  auto found = which("e2label", false);
  return found && !found->empty() && exists(*found);
}

bool owned_by_root_alone(const std::string& path) { return kept(path, {}); }

bool changeable_only_by(const std::string& path, uid_t user, std::optional<gid_t> admins) {
  return kept(path, {.also = user, .sticky_folders = true, .admins = admins});
}

}  // namespace detail

std::optional<std::string> get_python3_path() { return detail::find_runnable(python3_candidates(), "python3"); }

std::optional<std::string> get_root_python3_path() {
  return detail::find_fixed_runnable(python3_candidates(), detail::owned_by_root_alone);
}

bool changeable_only_by_the_user(const std::string& path) {
  std::optional<gid_t> admins;
  if (const group* g = ::getgrnam("admin")) admins = g->gr_gid;
  return detail::changeable_only_by(path, ::getuid(), admins);
}

std::optional<std::string> get_xz_path() { return detail::find_runnable(xz_candidates(), "xz"); }

std::optional<std::string> get_fixed_xz_path() {
  return detail::find_fixed_runnable(xz_candidates(), [](const std::string&) { return true; });
}

std::optional<std::string> get_smartctl_path() { return detail::find_smartctl(smartctl_candidates()); }

bool has_e2label() { return detail::find_e2label(e2label_candidates()); }

bool has_homebrew() {
  for (const auto& path : below_homebrew("bin/brew"))
    if (exists(path)) return true;
  return false;
}

}  // namespace tools
