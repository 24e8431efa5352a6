#pragma once
// Shared by the shell's translation units; nothing outside backend/shell includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "context.hpp"
#include "json.hpp"
#include "native_menu.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace shell {

struct Window {
  std::string label;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string committed_uri;          // the page whose scripts may talk to us
  std::string bridge_token;           // known only to the client script of our top frame
  std::set<std::string> listening;    // events the page listens to
  int last_width = -1, last_height = -1, last_x = INT32_MIN, last_y = INT32_MIN;
  bool drag_inside = false;
  bool held = false;                  // unmapped until its page's first frame is ready (Shell::hold)
  std::optional<GdkRGBA> page_background;  // named in the page's word; drawn beneath the page
};

// One answer to a page's call; may be called from any thread, exactly once.
using PluginReply = std::function<void(Result<Json>)>;
using PluginFn = std::function<void(Window& caller, const Json& args, PluginReply reply)>;

class Shell;
void register_updater_services(Shell& s);       // updater_service.cpp
void register_dialog_services(Shell& s);        // desktop_services.cpp
void register_notification_services(Shell& s);  // desktop_services.cpp

// Runs `fn` on the main loop: at once when called there, queued otherwise.
void on_main(std::function<void()> fn);

class Shell final : public AppHandle {
 public:
  static Shell& get();

  // AppHandle
  Status emit(std::string_view event, const Json& payload) override;
  Status restart() override;
  Status set_menu_language(std::string_view lang) override;

  // Emits to pages; `only` limits delivery to one window label.
  void emit_text(const std::string& event, const std::string& payload_text, const std::string* only = nullptr);
  void send_to_channel(const std::string& label, long long channel, const Json& message);

  Result<Window*> create_window(const WindowConfig& config, bool automation_view);
  // A window made at start maps once its page says that its first frame shows
  // what the page settles in (`page_ready`, with the page's background colour);
  // `reveal` maps a held window and does nothing to any other.
  void hold(Window& w);
  void page_ready(Window& w, const Json& args);
  void reveal(Window& w);
  Window* window(std::string_view label);
  bool is_app_page(const Window& w) const;

  void register_plugin(std::string name, PluginFn fn) { plugins_[std::move(name)] = std::move(fn); }
  void register_services();  // services.cpp

  AppContext ctx;
  RunOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  bool automation = false;
  bool setup_done = false;
  std::unique_ptr<NativeMenu> menu;
  std::vector<std::string> argv;
  std::string executable_path;  // resolved at start; what an update replaces and restart runs
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  Status setup_hook();

 private:
  std::map<std::string, PluginFn, std::less<>> plugins_;
};

}  // namespace shell
