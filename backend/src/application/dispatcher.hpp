#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace commands {

// One reply per invocation: the value serialised as JSON text, or the error text.
using Reply = std::function<void(Result<std::string>)>;

// sync: runs inside the dispatch call; async: runs as a task on the runtime.
enum class Mode { sync, async };

using Body = Result<Json> (*)(AppHandle& app, const Args& args);

struct Command {
  std::string_view name;
  Mode mode;
  Body body;
  std::string_view args;  // argument keys, blank-separated, in decoding order
};

// The command table (commands.cpp).
std::span<const Command> table();

// The table as quelmor-harness --help prints it: one line per command with its
// name, how it runs and its argument keys.
std::string help_text();

// Runs the named command. Returns false, leaving `reply` uncalled, when no command has
// that name; the caller then answers not_found_text(name).
bool dispatch(AppHandle& app, std::string_view name, Json args, Reply reply);

std::string not_found_text(std::string_view name);

}  // namespace commands
