#pragma once
// The application shell on GTK 3 and WebKitGTK 4.1: windows by label, the pages
// served from the asset table under the app scheme, the IPC bridge to the command
// dispatcher and the shell services, events to the pages, the native menu.
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "application/dispatcher.hpp"
#include "asset_table.hpp"
#include "json.hpp"

namespace shell {

// A command handled before the dispatcher (the window tests' variant adds one);
// returns false for names it does not know.
using ExtraCommand = std::function<bool(AppHandle&, std::string_view name, const Json& args, commands::Reply)>;

// Page tests only: sees a page's call together with the calling window's label (a
// program command before `extra` and the dispatcher, a shell-service call once the
// grants have admitted it); returns false to leave the call to the shell.
using TestCall = std::function<bool(std::string_view window, std::string_view name, const Json& args, commands::Reply)>;

struct RunOptions {
  const assets::TableData* assets = nullptr;
  ExtraCommand extra;
  // Window and page tests only: a second scheme whose pages (by request path) stand
  // for pages that are not ours, served without a policy, so that the bridge's
  // refusal can be shown and exported documents can run on their own.
  std::string test_foreign_scheme;
  std::function<std::string(std::string_view path)> test_foreign_page;
  // Window tests only: an update feed and key of the test's own, and plain HTTP
  // allowed for it (a local server); the application itself fetches over HTTPS only.
  // A CA file that replaces the system's trust for the feed's HTTPS, and shorter
  // time-outs in seconds (0: the service's own): silence on the connection, and the
  // deadline of each whole fetch.
  std::string test_update_endpoint;
  std::string test_update_pubkey;
  bool test_update_allow_plain_http = false;
  std::string test_update_ca_file;
  unsigned test_update_io_timeout = 0;
  unsigned test_update_deadline = 0;
  // Page tests only: the calls of the pages (see TestCall), a script injected into
  // the app's pages after the client script, and request paths (without the query)
  // that the asset protocol answers with a failure.
  TestCall test_calls;
  std::string test_page_script;
  std::function<bool(std::string_view path)> test_asset_fails;
};

// Builds and runs the application; returns the process's exit status.
int run(int argc, char** argv, const RunOptions& options);

// Page tests only: an event to the pages and a message to a page's progress channel,
// delivered as the shell's own services deliver them. Callable from any thread.
void test_emit(std::string_view event, const Json& payload);
void test_send_to_channel(const std::string& window, long long channel, const Json& message);

// Page tests only: prints the window's current page to a PDF file at `path` with the
// web view's print operation, without a dialog, as a user's "print to file" does;
// `done` gets an empty text or the failure. Callable from any thread.
void test_print_to_pdf(const std::string& window, const std::string& path,
                       std::function<void(std::string error)> done);

}  // namespace shell
