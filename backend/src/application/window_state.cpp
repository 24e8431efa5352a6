/*
 * Keeps the window's size and position in a small JSON file under the user's home directory.
 * Loading goes from the path through a size-limited read and a UTF-8 check to a strict parser, and
 * any failure on that way gives no state instead of an error. Saving writes the object form that
 * the parser accepts, and there a failed write is reported to the caller.
 */
#include "window_state.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "app_config.hpp"
#include "file_io.hpp"
#include "text.hpp"

namespace window_state {
namespace {

// Converts without wrapping or rounding. The unsigned test has to come first, since the library
// counts unsigned numbers as integers too. For uint32_t, 4294967296 and -1 both give none, and so
// does 800.0, which is a floating-point value.
template <class Int>
std::optional<Int> fit(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<Int>::min())) return std::nullopt;
    // The test for n > 0 keeps a negative number from being cast to a huge unsigned one and
    // refused as too large.
    if (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return std::nullopt;
    return static_cast<Int>(n);
  }
  return std::nullopt;
}

// All or nothing: one value of the wrong type or range discards the other three as well.
std::optional<WindowState> from_values(const Json& w, const Json& h, const Json& x, const Json& y) {
  auto width = fit<uint32_t>(w), height = fit<uint32_t>(h);
  auto px = fit<int32_t>(x), py = fit<int32_t>(y);
  if (!width || !height || !px || !py) return std::nullopt;
  return WindowState{*width, *height, *px, *py};
}

}  // namespace

Json to_json(const WindowState& s) {
  Json j;
  j["width"] = s.width;
  j["height"] = s.height;
  j["x"] = s.x;
  j["y"] = s.y;
  return j;
}

// A HOME that is not valid UTF-8 is treated like an unset one.
std::string get_window_state_path() {
  const char* home = std::getenv("HOME");
  std::string base = (home && text::is_valid_utf8(home)) ? home : "/tmp";
  return base + "/Library/Application Support/" + app_config::IDENTIFIER + "/window_state.json";
}

std::optional<WindowState> parse(std::string_view text) {
  // The library keeps the last of repeated keys silently; a repeated field is an error.
  bool repeated = false;
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the top-level object, so a "width" inside a nested value is not counted as a
    // repeat.
    if (depth == 1 && event == Json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if ((key == "width" || key == "height" || key == "x" || key == "y") && !seen.insert(key).second)
        repeated = true;
    }
    // Returning true keeps the element; the callback only observes and filters nothing out.
    return true;
  };
  // With exceptions off, malformed text comes back as a discarded value, which the next line
  // tests.
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_array()) {
    // The array form carries no names, so the order is fixed: width, height, x, y.
    if (value.size() != 4) return std::nullopt;
    return from_values(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return std::nullopt;
  // The keys are checked before the lookups below, because operator[] on a mutable object would
  // insert a missing key as null.
  for (auto key : {"width", "height", "x", "y"})
    if (!value.contains(key)) return std::nullopt;
  return from_values(value["width"], value["height"], value["x"], value["y"]);
}

std::optional<WindowState> get_window_state() {
  // Anything but a small regular file counts as absent, as an unreadable one does.
  auto content = file_io::read_file(get_window_state_path(), MAX_FILE_BYTES);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return parse(*content);
}

Status save_window_state(const WindowState& s) {
  std::filesystem::path path = get_window_state_path();
  std::error_code ignored;
  // The error is dropped here because a directory that is really missing makes the write below
  // fail, and that result is returned.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return file_io::write_file(path.string(), to_json(s).dump(2));
}

Result<Json> get_window_state_command(AppHandle&, const Args&) {
  auto state = get_window_state();
  // No saved state is a normal answer, sent as null and not as an error.
  return state ? to_json(*state) : Json();
}

Result<Json> save_window_state_command(AppHandle&, const Args& args) {
  auto a = args.decode<uint32_t, uint32_t, int32_t, int32_t>("width", "height", "x", "y");
  if (!a) return fail(a.error());
  auto [width, height, x, y] = *a;
  if (auto done = save_window_state({width, height, x, y}); !done) return fail(done.error());
  return Json();
}

}  // namespace window_state
