#pragma once
// Lookup of tools the user installs separately. Fixed installation paths come first
// (system, then the two Homebrew prefixes), `which` last. Nothing is cached: a tool
// installed while the application runs is found at the next call.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tools {

// A Python 3 interpreter that starts with "--version": fixed paths, then `which`.
std::optional<std::string> get_python3_path();

// The interpreter for anything run as root: only one of the fixed paths, never a
// path the search step found (a folder on the user's PATH must not pick what root
// runs).
std::optional<std::string> get_root_python3_path();

// smartctl: anything existing at a fixed path, then `which` (exit status 0 and a
// non-empty answer).
std::optional<std::string> get_smartctl_path();

// e2label (for the dependency check): existence at a fixed path, then `which` with
// the answer existing.
bool has_e2label();

// The fixed interpreter paths, in lookup order.
std::span<const std::string_view> python3_candidates();

// The lookups over explicit candidate lists, so they can be exercised on scratch
// folders; the functions above pass the fixed lists.
namespace detail {
std::optional<std::string> find_python3(std::span<const std::string_view> candidates);
// find_python3, accepted only when it is one of the candidates.
std::optional<std::string> find_root_python3(std::span<const std::string_view> candidates);
std::optional<std::string> find_smartctl(std::span<const std::string_view> candidates);
bool find_e2label(std::span<const std::string_view> candidates);
}  // namespace detail

}  // namespace tools
