#pragma once
// A line handler of a diagnostic run fed lines by hand: the events it emitted and the
// slots it filled.
#include <string>
#include <vector>

#include "recording_app.hpp"

template <class Slots, auto make_handler>
struct HandledLines {
  RecordingApp app;
  Slots slots;

  void lines(const std::vector<std::string>& lines) {
    auto handler = make_handler(app, slots);
    for (const auto& line : lines) handler(line);
  }
};
