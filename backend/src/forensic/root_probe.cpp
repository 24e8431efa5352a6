/*
 * Prepares text for the root probes: values are quoted as literals, put into a program's
 * placeholders, and the program is wrapped into one shell line. A separate helper takes device
 * words from a listing.
 */
#include "forensic/root_probe.hpp"

#include "json.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {

std::string json_literal(std::string_view text) {
  return MapJson(std::string(text)).dump(-1, ' ', false, MapJson::error_handler_t::replace);
}

std::string fill_placeholders(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string filled;
  size_t at = 0;
  while (at < text.size()) {
    const std::pair<std::string, std::string>* hit = nullptr;
    size_t next = std::string_view::npos;
    for (const auto& value : values) {
      // An empty name would match at the current position without moving past it, and the loop
      // would never end.
      if (value.first.empty()) continue;
      size_t found = text.find(value.first, at);
      // The strict comparison picks the earliest match in the text; at the same position the value
      // listed first wins.
      if (found < next) next = found, hit = &value;
    }
    if (!hit) break;
    filled.append(text.substr(at, next - at)).append(hit->second);
    at = next + hit->first.size();
  }
  if (at < text.size()) filled.append(text.substr(at));
  return filled;
}

std::optional<std::string> root_python_line(std::string_view program) {
  auto command = privileged::root_python_command(program, {});
  if (!command) return std::nullopt;
  return privileged::shell_line(*command);
}

std::vector<std::string> last_words(std::string_view listing) {
  std::vector<std::string> words;
  for (std::string_view line : text::split_lines(listing)) {
    line = text::trim(line);
    if (line.empty()) continue;
    // The line is already trimmed, so a word follows the last blank.
    size_t blank = line.find_last_of(" \t\v\f\r\n");
    words.emplace_back(blank == std::string_view::npos ? line : line.substr(blank + 1));
  }
  return words;
}

}  // namespace forensic
