#pragma once
// The application shell on GTK 3 and WebKitGTK 4.1: windows by label, the pages
// served from the asset table under the app scheme, the IPC bridge to the command
// dispatcher and the shell services, events to the pages, the native menu.
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "asset_table.hpp"
#include "dispatcher.hpp"
#include "json.hpp"

namespace shell {

// A command handled before the dispatcher (the window tests' variant adds one);
// returns false for names it does not know.
using ExtraCommand = std::function<bool(AppHandle&, std::string_view name, const Json& args, commands::Reply)>;

struct RunOptions {
  const assets::TableData* assets = nullptr;
  ExtraCommand extra;
  // Window tests only: a second scheme whose one page stands for a page that is not
  // ours, so that the bridge's refusal can be shown.
  std::string test_foreign_scheme;
  std::string test_foreign_page;
  // Window tests only: an update feed and key of the test's own, and plain HTTP
  // allowed for it (a local server); the application itself fetches over HTTPS only.
  std::string test_update_endpoint;
  std::string test_update_pubkey;
  bool test_update_allow_plain_http = false;
};

// Builds and runs the application; returns the process's exit status.
int run(int argc, char** argv, const RunOptions& options);

}  // namespace shell
