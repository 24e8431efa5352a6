/*
 * Looks a command up by name in the table, runs its body on the decoded arguments and hands the
 * outcome to the caller's reply. Sync commands do this inside the call, async ones in a spawned
 * task, both through the same two helpers, so errors take the same form in either mode.
 */
#include "dispatcher.hpp"

#include <fmt/format.h>

#include <memory>

#include "runtime.hpp"

namespace commands {
namespace {

// Dumping can throw, for example on a string that is not valid UTF-8; the catch turns that into
// error text, so the reply is still called.
Result<std::string> serialise(Result<Json> value) {
  if (!value) return fail(std::move(value.error()));
  try {
    return value->dump();
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> run_body(const Command& command, AppHandle& app, const Json& args) {
  Args decoded(command.name, args, command.args);
  try {
    return command.body(app, decoded);
  } catch (const std::exception& e) {
    return fail(std::string("Hintergrundaufgabe abgebrochen: ") + e.what());
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string help_text() {
  std::string text =
      "quelmor-harness: the command dispatcher without a window.\n"
      "Reads one request per line on standard input, {\"cmd\": NAME, \"args\": {KEY: VALUE, ...}},\n"
      "and prints {\"event\": NAME, \"payload\": VALUE}, {\"cmd\": NAME, \"reply\": VALUE} and\n"
      "{\"cmd\": NAME, \"error\": TEXT} lines. At the end of its input it waits for every\n"
      "started command. \"sync\" commands reply at once; \"async\" ones run as tasks (the disk\n"
      "operations among them send events while they run).\n\n"
      "command                  runs   argument keys in decoding order\n";
  for (const auto& c : table()) {
    std::string line = fmt::format("{:<24} {:<6} {}", c.name, c.mode == Mode::sync ? "sync" : "async", c.args);
    // A command without arguments would otherwise end in the padding of the second column.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

bool dispatch(AppHandle& app, std::string_view name, Json args, Reply reply) {
  const Command* command = nullptr;
  // The loop does not stop at a match, so of two rows with the same name the later one wins.
  for (const auto& c : table())
    if (c.name == name) command = &c;
  if (!command) return false;

  if (command->mode == Mode::sync) {
    reply(serialise(run_body(*command, app, args)));
    return true;
  }
  // The task may outlive this call, so it owns the arguments and the reply. It only refers to the
  // application and the table row, which must both stay in place until it ends.
  runtime::spawn_task([command, &app, args = std::move(args), reply = std::move(reply)] {
    reply(serialise(run_body(*command, app, args)));
  });
  return true;
}

}  // namespace commands
