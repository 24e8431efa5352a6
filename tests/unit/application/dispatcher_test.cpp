/*
 * Checks how a command name and a JSON argument object become a reply or an exact error string.
 * Tests that start from a name go through call(), which gives each command a fresh RecordingApp;
 * table-wide tests walk commands::table(), and the decoding tests build Args directly. Error texts
 * are mostly compared in full, so rewording a message in the dispatcher or decoder means changing
 * the expectations here too.
 */
#include "application/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "../support/recording_app.hpp"

namespace {

// Runs one command through the dispatcher and waits for its reply.
Result<std::string> call(std::string_view name, Json args) {
  RecordingApp app;
  // The reply callback captures this promise by reference, so it must stay alive until the reply
  // arrives. A second reply would make set_value throw.
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  bool handled = commands::dispatch(app, name, std::move(args), [&](Result<std::string> r) { promise.set_value(r); });
  // Must come before future.get(): with no command run, nothing fulfils the promise and the wait
  // would never end.
  if (!handled) return fail(commands::not_found_text(name));
  return future.get();
}

TEST(Dispatcher, UnknownNamesAreNotCommandsEvenWhenTheyDifferOnlyInCase) {
  for (auto name : {"Write_text_file", "write_text_files", "write_text_fil", "", "WRITE_TEXT_FILE"}) {
    auto r = call(name, Json::object());
    ASSERT_FALSE(r);
    // The empty name gives "Command  not found", with two spaces.
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, EveryCommandDecodesExactlyTheKeysOfItsTableRow) {
  // Without arguments each body stops at its first key; a body decoding other keys
  // than its row declares, or in another order, stops at the table check instead.
  for (const auto& c : commands::table()) {
    if (c.args.empty()) continue;  // nothing to decode (running it would do its work)
    RecordingApp app;
    // For "isoPath diskId" this yields "isoPath"; with a single key, find returns npos and substr
    // keeps the whole string. The expected error holds only while each row's first key is
    // required, since an optional one would decode as absent.
    std::string first(c.args.substr(0, c.args.find(' ')));
    auto r = c.body(app, Args(c.name, Json::object(), c.args));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                     first, c.name));
  }
  // Both values are present and valid strings, so only the key order can cause the failure.
  auto reordered = Args("repair_disk", Json{{"diskId", "disk4"}, {"password", "x"}}, "password diskId")
                       .decode<std::string, std::string>("diskId", "password");
  ASSERT_FALSE(reordered);
  EXPECT_EQ(reordered.error(), "argument keys of command `repair_disk` differ from the command table");
  EXPECT_FALSE(Args("set_menu_language", Json{{"lang", "de"}}, "language").get<std::string>("lang"));
}

TEST(Dispatcher, HelpListsEveryCommandOfTheTableInOrder) {
  std::string help = commands::help_text();
  size_t at = 0;
  for (const auto& c : commands::table()) {
    std::string line = fmt::format("{:<24} {:<6} {}", c.name, c.mode == commands::Mode::sync ? "sync" : "async", c.args);
    // A row without arguments would otherwise end in the padding of the mode column, three spaces
    // after "sync".
    line.erase(line.find_last_not_of(' ') + 1);
    size_t found = help.find("\n" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << c.name;
    // Steps past the leading newline only, leaving the trailing one to open the next row's match.
    at = found + 1;
  }
  EXPECT_NE(help.find("burn_iso                 async  isoPath diskId password verify eject\n"), std::string::npos);
}

TEST(Dispatcher, MissingRequiredKeyNamesKeyAndCommand) {
  auto r = call("write_text_file", Json{{"path", "/tmp/x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `content` for command `write_text_file`: command write_text_file missing required key content");
}

TEST(Dispatcher, FirstFailingKeyInTableOrderDecides) {
  // Here y has the wrong type but width is absent, and width must be the key reported.
  auto r = call("save_window_state", Json{{"y", "bad"}, {"x", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `width` for command `save_window_state`: command save_window_state missing required key width");
}

TEST(Dispatcher, TypeAndRangeMismatchesNeverEchoTheValue) {
  // The bounds are tested one past the maximum: 4294967296 for u32 and 2147483648 for i32.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"width", -5}, {"height", 1}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `save_window_state`: invalid value: integer out of range, expected u32"},
      {Json{{"width", 1.5}, {"height", 1}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `save_window_state`: invalid type: floating point, expected u32"},
      {Json{{"width", 1}, {"height", 1}, {"x", "100"}, {"y", 0}},
       "invalid args `x` for command `save_window_state`: invalid type: string, expected i32"},
      {Json{{"width", 1}, {"height", 4294967296ULL}, {"x", 0}, {"y", 0}},
       "invalid args `height` for command `save_window_state`: invalid value: integer out of range, expected u32"},
      {Json{{"width", 1}, {"height", 1}, {"x", 2147483648LL}, {"y", 0}},
       "invalid args `x` for command `save_window_state`: invalid value: integer out of range, expected i32"},
      {Json{{"path", "/tmp/x"}, {"content", nullptr}},
       "invalid args `content` for command `write_text_file`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.args.contains("path") ? "write_text_file" : "save_window_state", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Args, OptionalArgumentsTreatNullAndMissingAsAbsent) {
  Json obj{{"encrypted", nullptr}, {"flag", true}, {"secret", 12}};
  Args args("format_disk", obj);
  // The outer value() unwraps the Result, so absence counts as success holding nullopt, not as an
  // error.
  EXPECT_EQ(args.get<std::optional<bool>>("encrypted").value(), std::nullopt);
  EXPECT_EQ(args.get<std::optional<std::string>>("encryptionPassword").value(), std::nullopt);
  EXPECT_EQ(args.get<std::optional<bool>>("flag").value(), true);
  auto bad = args.get<std::optional<std::string>>("secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `secret` for command `format_disk`: invalid type: integer, expected a string");
}

TEST(Args, PasswordValueNeverAppearsInTheError) {
  // Wrapping the string in an array forces a type mismatch; a plain string would decode and
  // produce no error to inspect.
  Json obj{{"password", Json::array({"hunter2"})}};
  auto r = Args("burn_iso", obj).get<std::string>("password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
}

}  // namespace
