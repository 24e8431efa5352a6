#pragma once
// An application handle for unit tests: records events instead of sending them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"

class RecordingApp : public AppHandle {
 public:
  Status emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    if (refuse_emits) return fail("window gone");
    return {};
  }
  Status restart() override {
    restarted = true;
    return {};
  }
  Status set_menu_language(std::string_view lang) override {
    std::lock_guard lock(mutex);
    menu_languages.emplace_back(lang);
    return {};
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  bool restarted = false;
  bool refuse_emits = false;  // each emit is recorded, then reported as failed
  std::vector<std::string> menu_languages;
};
