#pragma once
// Root shell command lines for the short root work (probes, checks, repair steps);
// the long operations go through the process runner instead.
#include <string>
#include <string_view>

#include "process.hpp"
#include "result.hpp"

namespace privileged {

// Runs `command_line` as root: "/usr/bin/sudo -k -S -p '' /bin/sh -c <line>".
// The password goes only to sudo's standard input, followed by "\n". "-k" makes
// sudo ignore a cached credential, so a wrong password always fails; /bin/sh by its
// absolute path, so no folder on the user's PATH decides what runs as root.
// Result: the exit status and both outputs, uninterpreted (a wrong password is a
// non-zero status with sudo's complaint on standard error), or the start error.
// Blocks until the command ends; no time-out.
Result<process::Output> sudo_sh(std::string_view password, std::string_view command_line);

// One shell word that reaches the command as exactly `text`: 'text', each ' inside
// becoming '\''.
std::string shell_quote(std::string_view text);

}  // namespace privileged
