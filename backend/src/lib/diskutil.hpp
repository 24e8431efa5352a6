#pragma once
// Every diskutil call of the backend goes through here: the tool by its absolute
// path (no folder on the user's PATH picks it), arguments as a list, standard input
// the null device, as the user. Root command lines that name diskutil take PATH.
#include <chrono>
#include <string>
#include <vector>

#include "process.hpp"
#include "result.hpp"

namespace diskutil {

inline constexpr const char* PATH = "/usr/sbin/diskutil";

// Its queries, mounts and unmounts answer within seconds; one held up by a drive
// that stopped answering is ended after this long and counts as failed, so nothing
// that asks diskutil (the window's own commands among them) waits on it for ever.
inline constexpr std::chrono::seconds TIME_LIMIT{60};

// Exit status and both outputs, uninterpreted; the start error as the system's text,
// or process::time_limit_text when diskutil did not end within TIME_LIMIT.
Result<process::Output> run(std::vector<std::string> args);

// Standard output as text (invalid UTF-8 replaced), empty when diskutil cannot start
// or is ended at its time limit.
std::string output_of(std::vector<std::string> args);

}  // namespace diskutil
