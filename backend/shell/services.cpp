// The shell services that the pages use. Each is a named call "plugin:SERVICE|COMMAND"
// taking one JSON object; the capability has been checked before any of them runs.
#include <fmt/format.h>

#include "shell_internal.hpp"

namespace shell {
namespace {

// A missing key, arguments that are not an object and a value that is not a string all give the
// empty string, so callers have one case to test: {"label": 5} reads as no label.
std::string text_arg(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

// The window a query names, or the calling window.
Result<Window*> target_window(Window& caller, const Json& args) {
  std::string label = text_arg(args, "label");
  if (label.empty()) return &caller;
  Window* w = Shell::get().window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  return w;
}

// ---- opener ----

void open_url(Window& caller, const Json& args, PluginReply reply) {
  std::string url = text_arg(args, "url");
  GError* error = nullptr;
  GtkWindow* parent = caller.gtk;
  // On failure GTK hands over an error that belongs to this function; its message is copied first,
  // because freeing the error frees the text too.
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return reply(fail(text));
  }
  reply(Json());
}

// ---- events ----

void event_listen(Window& caller, const Json& args, PluginReply reply) {
  std::string event = text_arg(args, "event");
  if (event.empty()) return reply(fail("an event name is required"));
  // Shell::emit_text delivers an event only to windows whose set holds its name. The set is
  // cleared when a new page commits, so each page has to listen again.
  caller.listening.insert(event);
  reply(Json());
}

void event_unlisten(Window& caller, const Json& args, PluginReply reply) {
  // Erasing a name that was not listened to does nothing, so this call succeeds either way.
  caller.listening.erase(text_arg(args, "event"));
  reply(Json());
}

void event_emit(Window&, const Json& args, PluginReply reply) {
  std::string event = text_arg(args, "event");
  if (event.empty()) return reply(fail("an event name is required"));
  // value() throws on anything but an object; a non-empty event name already proves that args is
  // one. A missing payload goes out as JSON null.
  Shell::get().emit(event, args.value("payload", Json()));
  reply(Json());
}

void event_emit_to(Window&, const Json& args, PluginReply reply) {
  std::string event = text_arg(args, "event"), target = text_arg(args, "target");
  if (event.empty()) return reply(fail("an event name is required"));
  // The target is a window label. If no window bears it, or the window is not listening, nothing
  // is delivered and the call still succeeds.
  Shell::get().emit_text(event, args.value("payload", Json()).dump(-1, ' ', false, Json::error_handler_t::replace),
                         &target);
  reply(Json());
}

// ---- window queries ----

void inner_size(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  // GTK measures in logical pixels and the pages are told device pixels: 800 by 600 at scale 2 is
  // answered as 1600 by 1200.
  int width, height, scale = gtk_widget_get_scale_factor(GTK_WIDGET((*w)->gtk));
  gtk_window_get_size((*w)->gtk, &width, &height);
  reply(Json{{"width", width * scale}, {"height", height * scale}});
}

void outer_position(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  int x, y, scale = gtk_widget_get_scale_factor(GTK_WIDGET((*w)->gtk));
  // Converted like the position in on_configure's moved event, so a query and an event give the
  // same numbers.
  gtk_window_get_position((*w)->gtk, &x, &y);
  reply(Json{{"x", x * scale}, {"y", y * scale}});
}

void scale_factor(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  // The cast makes the answer a JSON floating-point number, 2.0 rather than 2.
  reply(Json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET((*w)->gtk)))));
}

// The dock's progress bar has no counterpart on this desktop: the call is checked
// and accepted, and nothing is shown.
void set_progress_bar(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  reply(Json());
}

// ---- web-view windows ----

bool valid_label(const std::string& label) {
  if (label.empty()) return false;
  // The ASCII test ignores the locale and refuses each byte of a multi-byte character: "main-2"
  // passes, "my window" fails at the space.
  for (char c : label)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

void create_webview_window(Window&, const Json& args, PluginReply reply) {
  Json o = args.is_object() ? args.value("options", Json::object()) : Json::object();
  if (!o.is_object()) return reply(fail("window options must be an object"));
  WindowConfig c;
  c.label = text_arg(o, "label");
  if (!valid_label(c.label)) return reply(fail(fmt::format("invalid window label `{}`", c.label)));
  c.url = text_arg(o, "url");
  // create_window puts the origin and one slash before this value, so it has to end up relative:
  // "/sub/page.html" becomes "sub/page.html" below.
  if (c.url.empty()) c.url = "index.html";
  // A created window shows one of our own pages, never an outside address.
  if (c.url.find(':') != std::string::npos || c.url.starts_with("//"))
    return reply(fail("a window may only show the application's own pages"));
  while (c.url.starts_with("/")) c.url.erase(0, 1);
  c.title = text_arg(o, "title");
  // A missing or non-numeric value falls back quietly instead of failing the call.
  auto number = [&](const char* key, double fallback) {
    return o.contains(key) && o[key].is_number() ? o[key].get<double>() : fallback;
  };
  c.width = number("width", 800);
  c.height = number("height", 600);
  // The minimums stay unset unless the page names them, since create_window sets a size hint as
  // soon as either one has a value.
  if (o.contains("minWidth")) c.min_width = number("minWidth", 0);
  if (o.contains("minHeight")) c.min_height = number("minHeight", 0);
  c.center = o.value("center", false);
  c.resizable = o.value("resizable", true);
  c.drag_drop = o.value("dragDropEnabled", true);
  auto w = Shell::get().create_window(c, false);
  if (!w) return reply(fail(w.error()));
  // This window is not put on hold, so it shows at once instead of waiting for its page's ready
  // message.
  gtk_widget_show_all(GTK_WIDGET((*w)->gtk));
  reply(Json());
}

}  // namespace

// The names must match what handle_message looks up, character for character. run calls this
// before the context exists, so nothing here may read ctx while registering; the lambdas below
// read it at each call.
void Shell::register_services() {
  register_updater_services(*this);
  register_plugin("plugin:opener|open_url", open_url);
  register_dialog_services(*this);
  register_notification_services(*this);
  register_plugin("plugin:event|listen", event_listen);
  register_plugin("plugin:event|unlisten", event_unlisten);
  register_plugin("plugin:event|emit", event_emit);
  register_plugin("plugin:event|emit_to", event_emit_to);
  register_plugin("plugin:window|inner_size", inner_size);
  register_plugin("plugin:window|outer_position", outer_position);
  register_plugin("plugin:window|scale_factor", scale_factor);
  register_plugin("plugin:window|set_progress_bar", set_progress_bar);
  register_plugin("plugin:webview|create_webview_window", create_webview_window);
  register_plugin("plugin:app|name", [](Window&, const Json&, PluginReply r) { r(Json(Shell::get().ctx.identity.product_name)); });
  register_plugin("plugin:app|version", [](Window&, const Json&, PluginReply r) { r(Json(Shell::get().ctx.identity.version_text)); });
  register_plugin("plugin:app|identifier", [](Window&, const Json&, PluginReply r) { r(Json(Shell::get().ctx.identity.identifier)); });
}

}  // namespace shell
