#pragma once
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

// What a command body may ask of the application around it. The GTK shell and the
// headless harness each provide one; command bodies never know which.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event to every page of the application. Callable from any thread;
  // events from one thread arrive in the order they were emitted.
  virtual Status emit(std::string_view event, const Json& payload) = 0;

  // Re-executes the application. Returns only if the restart could not happen.
  virtual Status restart() = 0;

  // Rebuilds the native menu in the language ("en" English, anything else German);
  // the error is the shell's menu error. The old menu stays on failure.
  virtual Status set_menu_language(std::string_view lang) = 0;
};
