// The shell services that the pages use. Each is a named call "plugin:SERVICE|COMMAND"
// taking one JSON object; the capability has been checked before any of them runs.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <atomic>

#include "shell_internal.hpp"

namespace shell {
namespace {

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

// ---- updater ----

bool newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

struct CheckJob {
  PluginReply reply;
  std::string current;
  Version current_version;
};

void on_manifest(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CheckJob> job(static_cast<CheckJob*>(data));
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  if (!body) {
    job->reply(fail(error->message));
    g_error_free(error);
    return;
  }
  SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  guint status = msg ? soup_message_get_status(msg) : 0;
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
  Json manifest = Json::parse(std::string_view(bytes ? bytes : "", size), nullptr, false);
  g_bytes_unref(body);
  if (status != 200) return job->reply(fail(fmt::format("the release manifest could not be fetched (HTTP {})", status)));
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    return job->reply(fail("the release manifest is not valid"));
  std::string text = manifest["version"].get<std::string>();
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  auto version = parse_version(text);
  if (!version) return job->reply(fail("the release manifest is not valid"));
  if (!newer(*version, job->current_version)) return job->reply(Json());
  Json update;
  update["version"] = text;
  update["currentVersion"] = job->current;
  update["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"] : Json("");
  update["rid"] = 1;
  job->reply(update);
}

void updater_check(Window&, const Json&, PluginReply reply) {
  const AppContext& ctx = Shell::get().ctx;
  if (ctx.updater.endpoints.empty()) return reply(fail("no update endpoint is configured"));
  static SoupSession* session = soup_session_new_with_options("timeout", 30, nullptr);
  SoupMessage* msg = soup_message_new("GET", ctx.updater.endpoints.front().c_str());
  if (!msg) return reply(fail("the update endpoint is not a valid address"));
  auto* job = new CheckJob{std::move(reply), ctx.identity.version_text, ctx.identity.version};
  soup_session_send_and_read_async(session, msg, G_PRIORITY_DEFAULT, nullptr, on_manifest, job);
  g_object_unref(msg);
}

// ---- opener ----

void open_url(Window& caller, const Json& args, PluginReply reply) {
  std::string url = text_arg(args, "url");
  GError* error = nullptr;
  GtkWindow* parent = caller.gtk;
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
  caller.listening.insert(event);
  reply(Json());
}

void event_unlisten(Window& caller, const Json& args, PluginReply reply) {
  caller.listening.erase(text_arg(args, "event"));
  reply(Json());
}

void event_emit(Window&, const Json& args, PluginReply reply) {
  std::string event = text_arg(args, "event");
  if (event.empty()) return reply(fail("an event name is required"));
  Shell::get().emit(event, args.value("payload", Json()));
  reply(Json());
}

void event_emit_to(Window&, const Json& args, PluginReply reply) {
  std::string event = text_arg(args, "event"), target = text_arg(args, "target");
  if (event.empty()) return reply(fail("an event name is required"));
  Shell::get().emit_text(event, args.value("payload", Json()).dump(-1, ' ', false, Json::error_handler_t::replace),
                         &target);
  reply(Json());
}

// ---- window queries ----

void inner_size(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  int width, height, scale = gtk_widget_get_scale_factor(GTK_WIDGET((*w)->gtk));
  gtk_window_get_size((*w)->gtk, &width, &height);
  reply(Json{{"width", width * scale}, {"height", height * scale}});
}

void outer_position(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
  int x, y, scale = gtk_widget_get_scale_factor(GTK_WIDGET((*w)->gtk));
  gtk_window_get_position((*w)->gtk, &x, &y);
  reply(Json{{"x", x * scale}, {"y", y * scale}});
}

void scale_factor(Window& caller, const Json& args, PluginReply reply) {
  auto w = target_window(caller, args);
  if (!w) return reply(fail(w.error()));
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
  if (c.url.empty()) c.url = "index.html";
  // A created window shows one of our own pages, never an outside address.
  if (c.url.find(':') != std::string::npos || c.url.starts_with("//"))
    return reply(fail("a window may only show the application's own pages"));
  while (c.url.starts_with("/")) c.url.erase(0, 1);
  c.title = text_arg(o, "title");
  auto number = [&](const char* key, double fallback) {
    return o.contains(key) && o[key].is_number() ? o[key].get<double>() : fallback;
  };
  c.width = number("width", 800);
  c.height = number("height", 600);
  if (o.contains("minWidth")) c.min_width = number("minWidth", 0);
  if (o.contains("minHeight")) c.min_height = number("minHeight", 0);
  c.center = o.value("center", false);
  c.resizable = o.value("resizable", true);
  c.drag_drop = o.value("dragDropEnabled", true);
  auto w = Shell::get().create_window(c, false);
  if (!w) return reply(fail(w.error()));
  gtk_widget_show_all(GTK_WIDGET((*w)->gtk));
  reply(Json());
}

}  // namespace

void Shell::register_services() {
  register_plugin("plugin:updater|check", updater_check);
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
