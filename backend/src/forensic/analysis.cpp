/*
 * Runs shell probes for the forensic sections and returns their standard output, with the user
 * variants built on user_bytes.
 */
#include "forensic/analysis.hpp"

#include "text.hpp"

namespace forensic {

std::optional<std::string> root_output(const Analysis& analysis, std::string_view command_line) {
  auto outcome = analysis.root_sh(command_line);
  if (!outcome) return std::nullopt;
  return text::utf8_lossy(outcome->out);
}

std::optional<std::string> user_bytes(std::string_view command_line) {
  auto outcome = process::run({"/bin/sh", "-c", std::string(command_line)});
  if (!outcome) return std::nullopt;
  return std::move(outcome->out);
}

std::optional<std::string> user_output(std::string_view command_line) {
  auto out = user_bytes(command_line);
  if (!out) return std::nullopt;
  return text::utf8_lossy(*out);
}

std::optional<MapJson> user_json(std::string_view command_line) {
  auto out = user_bytes(command_line);
  if (!out) return std::nullopt;
  // The last argument turns parse exceptions off: malformed or empty output gives a discarded
  // value, which the next line turns into nothing.
  MapJson document = MapJson::parse(*out, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace forensic
