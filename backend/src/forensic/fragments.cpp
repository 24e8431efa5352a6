/*
 * Holds the lookup, matching, insertion and line-splitting rules that report sections build on.
 * The functions keep no state of their own: the first_wins pair writes into the caller's map and
 * returns a reference into it, while the line functions return copies that do not depend on the
 * input text.
 */
#include "forensic/fragments.hpp"

#include "text.hpp"

namespace forensic {
namespace {

// An absent value becomes JSON null, so each row has the same keys.
MapJson text_or_null(const std::optional<std::string>& value) { return value ? MapJson(*value) : MapJson(); }

}  // namespace

MapJson smart_attribute_row(std::span<const smart::SmartAttribute> attributes) {
  MapJson rows = MapJson::array();
  for (const auto& a : attributes) {
    MapJson row = MapJson::object();
    row["id"] = a.id;
    row["name"] = a.name;
    row["value"] = a.value;
    row["worst"] = text_or_null(a.worst);
    row["threshold"] = text_or_null(a.threshold);
    row["raw_value"] = a.raw_value;
    row["flags"] = text_or_null(a.flags);
    row["prefailure"] = a.prefailure ? MapJson(*a.prefailure) : MapJson();
    rows.push_back(std::move(row));
  }
  return rows;
}

// The pointer leads into `object` and must not be used after that object is changed or destroyed.
const std::string* text_member(const MapJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto at = object.find(key);
  return at != object.end() && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

bool is_disk_or_slice(std::string_view whole, std::string_view name) {
  if (whole.empty() || !name.starts_with(whole)) return false;
  std::string_view rest = name.substr(whole.size());
  // Takes one slice group per round: for "disk4s1s2" the rest goes from "s1s2" to "s2" to empty.
  // Equal names skip the loop and count as a match.
  while (!rest.empty()) {
    if (rest.front() != 's') return false;
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // An "s" without a digit after it, as in "disk4s", is no slice.
    if (digits == 0) return false;
    rest.remove_prefix(digits);
  }
  return true;
}

const MapJson& first_wins_text(MapJson& map, const std::string& key, std::string_view text) {
  auto [at, inserted] = map.emplace(key, std::string(text::trim(text)));
  return at.value();
}

const MapJson& first_wins_yes_flag(MapJson& map, const std::string& key, std::string_view text) {
  // A first line without "Yes" stores false, and a later "Yes" does not change it.
  auto [at, inserted] = map.emplace(key, text.find("Yes") != std::string_view::npos);
  return at.value();
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(text)) lines.emplace_back(text::trim(line));
  return lines;
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(text))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

}  // namespace forensic
