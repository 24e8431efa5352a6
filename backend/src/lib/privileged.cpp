/*
 * Builds sudo command lines and runs them through the process module. The validating, spawning and
 * running functions test the password before they start anything, then combine the argument list
 * with the password line. sudo_sh is a shell command passed to run_as_root, and the quoting
 * helpers turn an argument list into text which that shell splits back into the same words.
 */
#include "privileged.hpp"

#include <unistd.h>

#include <cerrno>

#include "tools.hpp"

namespace privileged {
namespace {

constexpr const char* SUDO = "/usr/bin/sudo";

}  // namespace

std::vector<std::string> root_argv(std::vector<std::string> command) {
  // The closing "--" ends sudo's own options, so a command word starting with a dash is not taken
  // for one.
  std::vector<std::string> argv{SUDO, "-k", "-S", "-p", "", "--"};
  argv.insert(argv.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
  return argv;
}

std::string password_line(std::string_view password) {
  std::string line(password);
  line += '\n';
  return line;
}

bool is_one_line(std::string_view password) {
  // The length is spelled out because a plain literal would end at its NUL, and NUL would drop out
  // of the search.
  return password.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

Status validate_password(std::string_view password) {
  if (!is_one_line(password)) return fail(std::string(ADMIN_CHECK_FAILED));
  process::Options options;
  options.pipe_stdout = false;
  auto out = process::run(root_argv({"/usr/bin/true"}), password_line(password), options);
  if (!out) return fail(out.error());
  // The test program itself succeeds whenever it runs, so a failing status is put down to sudo.
  if (!out->status.success()) return fail(std::string(ADMIN_CHECK_FAILED));
  return {};
}

Result<process::Child> spawn_as_root(std::string_view password, std::vector<std::string> command,
                                     const process::Options& options) {
  if (!is_one_line(password)) return fail(std::string(ADMIN_CHECK_FAILED));
  // Standard input is forced to a pipe whatever the caller chose, since the password travels on
  // it.
  process::Options piped = options;
  piped.pipe_stdin = true;
  auto child = process::spawn(root_argv(std::move(command)), piped);
  if (!child) return child;
  // sudo reads the password byte by byte up to the line end; what follows stays for
  // the command. A write error means sudo has already gone, which its status tells.
  const std::string line = password_line(password);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(child->stdin_fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may take part of the line; the remainder goes out in the next round.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return child;
}

Result<process::Output> run_as_root(std::string_view password, std::vector<std::string> command) {
  if (!is_one_line(password)) return fail(std::string(ADMIN_CHECK_FAILED));
  return process::run(root_argv(std::move(command)), password_line(password));
}

Result<process::Output> sudo_sh(std::string_view password, std::string_view command_line) {
  return run_as_root(password, {"/bin/sh", "-c", std::string(command_line)});
}

Result<std::vector<std::string>> root_python_command(std::string_view script, const std::vector<std::string>& args) {
  auto python = tools::get_root_python3_path();
  if (!python) return fail(std::string(NO_ROOT_PYTHON));
  // The parameters follow the script as separate words, so Python receives them in sys.argv and
  // they need no quoting inside the script.
  std::vector<std::string> command{*python, "-I", "-c", std::string(script)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string shell_line(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& word : command) {
    // Even an empty word adds two quote characters, so the line is empty before the first word and
    // at no later one.
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

}  // namespace privileged
