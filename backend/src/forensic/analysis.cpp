#include "forensic/analysis.hpp"

#include "text.hpp"

namespace forensic {

std::optional<std::string> root_output(const Analysis& analysis, std::string_view command_line) {
  auto outcome = analysis.root_sh(command_line);
  if (!outcome) return std::nullopt;
  return text::utf8_lossy(outcome->out);
}

std::optional<std::string> user_output(std::string_view command_line) {
  auto outcome = process::run({"/bin/sh", "-c", std::string(command_line)});
  if (!outcome) return std::nullopt;
  return text::utf8_lossy(outcome->out);
}

}  // namespace forensic
