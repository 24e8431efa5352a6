#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::optional<WindowState> get_window_state();
Status save_window_state(const WindowState& s);

}  // namespace window_state
