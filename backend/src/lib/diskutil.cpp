/*
 * Puts diskutil's fixed path in front of the caller's arguments and runs the command under one
 * shared time limit.
 */
#include "diskutil.hpp"

#include "text.hpp"

namespace diskutil {

Result<process::Output> run(std::vector<std::string> args) {
  args.insert(args.begin(), PATH);
  return process::run_within(args, TIME_LIMIT);
}

std::string output_of(std::vector<std::string> args) {
  auto out = run(std::move(args));
  return out ? text::utf8_lossy(out->out) : std::string();
}

}  // namespace diskutil
