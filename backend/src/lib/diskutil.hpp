#pragma once
// Every diskutil call of the backend goes through here: the tool by its absolute
// path (no folder on the user's PATH picks it), arguments as a list, standard input
// the null device, as the user. Root command lines that name diskutil take PATH.
#include <string>
#include <vector>

#include "process.hpp"
#include "result.hpp"

namespace diskutil {

inline constexpr const char* PATH = "/usr/sbin/diskutil";

// Exit status and both outputs, uninterpreted; the start error as the system's text.
Result<process::Output> run(std::vector<std::string> args);

// Standard output as text (invalid UTF-8 replaced), empty when diskutil cannot start.
std::string output_of(std::vector<std::string> args);

}  // namespace diskutil
