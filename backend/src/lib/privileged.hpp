#pragma once
// Every sudo command line of the backend. Each call that needs root carries the
// administrator password on sudo's standard input and has the one form
//
//     /usr/bin/sudo -k -S -p "" -- PROGRAM ARGUMENTS...      stdin: password "\n" [, control lines]
//
// "-k" together with a command neither uses nor stores a cached credential: a wrong
// password always fails, and nothing is left that another process of the user could
// run "sudo -n" on, during a run or after a crash. PROGRAM is always an absolute
// path, so no folder on the user's PATH decides what runs as root.
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "result.hpp"

namespace privileged {

// The argument list that runs `command` (its first word an absolute path) as root.
std::vector<std::string> root_argv(std::vector<std::string> command);

// What sudo reads from standard input before the command's own input.
std::string password_line(std::string_view password);

// A password must be one line: sudo -S takes each line as another attempt, and the
// text after the accepted line would reach the command (a supervisor's control
// channel: "pw\nCANCEL"). One with a line end or NUL is refused by every function
// below with ADMIN_CHECK_FAILED, and nothing is started.
bool is_one_line(std::string_view password);

// Has sudo check the password by running /usr/bin/true: success, the
// administrator-check text for a refused password, or the system's start error.
Status validate_password(std::string_view password);

// Starts `command` as root with all three streams piped and the password line
// already written; standard input stays open for the command's own input.
Result<process::Child> spawn_as_root(std::string_view password, std::vector<std::string> command,
                                     const process::Options& options = {});

// Runs `command` as root, the password line as its whole standard input, and waits.
// Result: the exit status and both outputs, uninterpreted, or the start error.
Result<process::Output> run_as_root(std::string_view password, std::vector<std::string> command);

// Runs `command_line` as root through /bin/sh -c. Result: the exit status and both
// outputs, uninterpreted (a wrong password is a non-zero status with sudo's
// complaint on standard error), or the start error. Blocks until the command ends.
Result<process::Output> sudo_sh(std::string_view password, std::string_view command_line);

// The command of an embedded Python probe run as root: the root interpreter (tools),
// isolated ("-I": no user environment or site folder), the script text as "-c" and
// its parameters as arguments; never a file that root then runs.
// NO_ROOT_PYTHON without a root interpreter.
Result<std::vector<std::string>> root_python_command(std::string_view script, const std::vector<std::string>& args);

// One shell word that reaches the command as exactly `text`: 'text', each ' inside
// becoming '\''.
std::string shell_quote(std::string_view text);

// A command line for sudo_sh that runs exactly `command` (as root_python_command
// gives it): every word quoted, joined by blanks.
std::string shell_line(const std::vector<std::string>& command);

inline constexpr std::string_view ADMIN_CHECK_FAILED =
    "Administrator-Prüfung fehlgeschlagen: Passwort falsch oder sudo nicht erlaubt.";
inline constexpr std::string_view NO_ROOT_PYTHON = "Python 3 fehlt (brew install python)";

}  // namespace privileged
