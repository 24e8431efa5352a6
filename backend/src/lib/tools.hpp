#pragma once
// Lookup of the tools the user installs separately (Python 3, xz, smartctl, e2fsprogs,
// Homebrew itself). Fixed installation paths come first (the system's and those below
// the Homebrew prefixes), `which` last. Nothing is cached: a tool installed while the
// application runs is found at the next call.
//
// What runs as root never comes from the `which` step, and an interpreter for a root
// run is taken only from a root-owned path that no one else can write, so a program
// running as the user cannot plant what root runs next.
#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Where Homebrew installs: the prefix of Apple silicon, then that of Intel Macs.
inline constexpr std::array<std::string_view, 2> HOMEBREW_PREFIXES = {"/opt/homebrew", "/usr/local"};

// Each prefix + "/" + `below`, in prefix order.
std::vector<std::string> below_homebrew(std::string_view below);

// A Python 3 interpreter that starts with "--version": fixed paths, then `which`.
std::optional<std::string> get_python3_path();

// The interpreter for anything run as root: only a fixed path, and only when the
// file and every folder above it belong to root and no one else may write them.
std::optional<std::string> get_root_python3_path();

// A program of our own that root is to run (the application's executable): it and
// every folder above it (as given and as resolved) belong to root or to the user who
// runs us, and none may be written by group or others - only a folder with the sticky
// bit (/tmp) may, as others cannot remove or rename there what they do not own, and
// the group "admin" may (/Applications), as its members can become root anyway.
bool changeable_only_by_the_user(const std::string& path);

// xz that starts with "--version": fixed paths, then `which`.
std::optional<std::string> get_xz_path();

// xz for the image writer's decoder: only a fixed path, never the `which` step.
std::optional<std::string> get_fixed_xz_path();

// smartctl: anything existing at a fixed path, then `which` (exit status 0 and a
// non-empty answer).
std::optional<std::string> get_smartctl_path();

// e2label (for the dependency check): existence at a fixed path, then `which` with
// the answer existing.
bool has_e2label();

// Homebrew's own program below one of the prefixes.
bool has_homebrew();

// The fixed candidates, in lookup order.
std::vector<std::string> python3_candidates();
std::vector<std::string> xz_candidates();
std::vector<std::string> smartctl_candidates();
std::vector<std::string> e2label_candidates();

// The lookups over explicit candidate lists, so they can be exercised on scratch
// folders; the functions above pass the fixed lists.
namespace detail {
using Candidates = std::span<const std::string>;
using Trusted = std::function<bool(const std::string& path)>;

// The first regular file that starts with "--version", then `which NAME`.
std::optional<std::string> find_runnable(Candidates candidates, std::string_view name);
// The first candidate that is a runnable regular file and `trusted`; no search step.
std::optional<std::string> find_fixed_runnable(Candidates candidates, const Trusted& trusted);
std::optional<std::string> find_smartctl(Candidates candidates);
bool find_e2label(Candidates candidates);

// The path as given and the path it resolves to: every entry from "/" down belongs
// to root, and none but a symbolic link may be written by group or others.
bool owned_by_root_alone(const std::string& path);
// The same with `user` as a second owner, sticky folders that others may write, and
// entries that the administrators' group `admins` (not others) may write.
bool changeable_only_by(const std::string& path, uid_t user, std::optional<gid_t> admins = std::nullopt);
}  // namespace detail

}  // namespace tools
