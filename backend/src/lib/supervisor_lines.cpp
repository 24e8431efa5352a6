/*
 * Parses lines of the form name:value into counts, JSON values or plain fields, with none for a
 * line that does not fit.
 */
#include "supervisor_lines.hpp"

#include "text.hpp"

namespace supervisor_lines {

std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
  // The size test comes first so that the index stays in range; the colon keeps the name ABC from
  // matching ABCD:1.
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') return std::nullopt;
  return line.substr(name.size() + 1);
}

std::optional<Progress> progress(std::string_view line, std::string_view prefix) {
  auto value = value_of(line, prefix);
  if (!value) return std::nullopt;
  size_t colon = value->find(':');
  auto count = text::parse_u64(value->substr(0, colon));
  if (!count) return std::nullopt;
  // With the prefix BYTES, the line BYTES:512:9 gives count 512 and extra 9.
  Progress p{*count, std::nullopt};
  if (colon != std::string_view::npos) p.extra = value->substr(colon + 1);
  return p;
}

std::optional<Result<Json>> event(std::string_view line, std::string_view name) {
  auto value = value_of(line, name);
  if (!value) return std::nullopt;
  try {
    return Json::parse(*value);
  } catch (const Json::exception& e) {
    // None means another kind of line; an error means the right name with bad JSON.
    return fail(e.what());
  }
}

// Empty fields are kept: a::b gives three, and an empty line gives one.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  for (size_t colon; (colon = line.find(':')) != std::string_view::npos; line.remove_prefix(colon + 1))
    parts.push_back(line.substr(0, colon));
  parts.push_back(line);
  return parts;
}

std::optional<Report> report(std::string_view line) {
  if (auto value = event(line, "DSTAT")) return Report{false, std::move(*value)};
  if (auto value = event(line, "DRESULT")) return Report{true, std::move(*value)};
  return std::nullopt;
}

}  // namespace supervisor_lines
