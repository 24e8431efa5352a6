#include "privileged.hpp"

namespace privileged {

Result<process::Output> sudo_sh(std::string_view password, std::string_view command_line) {
  std::string input(password);
  input += '\n';
  return process::run({"/usr/bin/sudo", "-k", "-S", "-p", "", "/bin/sh", "-c", std::string(command_line)}, input);
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace privileged
