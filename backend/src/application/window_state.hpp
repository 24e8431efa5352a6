#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace window_state {

struct WindowState {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
};

Json to_json(const WindowState& s);

// $HOME/Library/Application Support/<identifier>/window_state.json (/tmp without HOME).
std::string get_window_state_path();

// Decodes the file's text: an object with the four keys (any order, others ignored,
// none repeated) or an array of exactly four numbers.
std::optional<WindowState> parse(std::string_view text);

// The saved state; none when the file is missing, unreadable, not a regular file,
// larger than MAX_FILE_BYTES or not a valid state.
std::optional<WindowState> get_window_state();
Status save_window_state(const WindowState& s);

inline constexpr size_t MAX_FILE_BYTES = 64 * 1024;

// Commands "get_window_state" (-> WindowState or null) and "save_window_state"
// ({width, height, x, y} -> null).
Result<Json> get_window_state_command(AppHandle& app, const Args& args);
Result<Json> save_window_state_command(AppHandle& app, const Args& args);

}  // namespace window_state
