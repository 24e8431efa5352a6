/*
 * Runs the application on GTK and WebKitGTK: it starts the process, opens the windows, serves
 * their pages from the embedded assets and carries messages between pages and backend. run
 * registers the services, builds the context on a helper thread and enters the main loop, whose
 * activate signal creates the web context before any window. A page's call arrives in
 * handle_message, which checks page and token before passing it on. Events travel the other way,
 * as scripts evaluated in listening pages. The Shell singleton owns the windows, and code on other
 * threads reaches them through on_main.
 */
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_config.hpp"
#include "application/window_state.hpp"
#include "embedded_shell.hpp"
#include "process.hpp"
#include "shell_internal.hpp"

namespace shell {
namespace {

// WebKit exposes this name to pages under window.webkit.messageHandlers. create_window uses it
// both to register the handler and as the signal's detail, and the two must agree.
constexpr const char* IPC_HANDLER = "quelmor_ipc";
// The page's word that its first frame is ready (client.js `window.ready`).
constexpr std::string_view READY_MESSAGE = "shell:ready";
// How long a held window waits for that word once its page has loaded, so that a
// page that never says it (a broken one) still shows. A working page says it about
// when its load finishes.
constexpr guint READY_GRACE_MS = 2000;
// The stack of the thread that builds the context. The error text in run spells out the same 8
// MiB, so change both together.
constexpr size_t STARTUP_STACK = 8 * 1024 * 1024;

// Carries a std::function through GLib's untyped data pointer. on_main allocates it and
// free_invocation deletes it.
struct Invocation {
  std::function<void()> fn;
};

// Runs once, and leaves the deletion to the destroy notification; deleting here as well would free
// it twice.
gboolean run_invocation(gpointer data) {
  static_cast<Invocation*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_invocation(gpointer data) { delete static_cast<Invocation*>(data); }

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. File names from a drop
// can contain such bytes.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// substr stops at the end of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_app_uri(std::string_view uri) {
  return uri == APP_ORIGIN || starts_with(uri, std::string(APP_ORIGIN) + "/");
}

// ---- the asset protocol ----

void finish_with(WebKitURISchemeRequest* request, std::string body, const std::string& mime,
                 const std::string* csp) {
  gsize n = body.size();
  // g_malloc(0) returns null, so an empty body asks for one byte to get a real pointer, while the
  // stream's length stays 0. The stream frees the copy with g_free.
  auto* bytes = static_cast<char*>(g_malloc(n ? n : 1));
  std::memcpy(bytes, body.data(), n);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(n), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The response takes over these headers, so they are not freed here; the response and the stream
  // remain ours and are released at the end.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  Shell& s = Shell::get();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view requested = path ? path : "/";
  // The test's hook sees the path without query or fragment: "/a.js?v=1" asks about "/a.js". serve
  // gets the path as requested.
  bool test_fails =
      s.options.test_asset_fails && s.options.test_asset_fails(requested.substr(0, requested.find_first_of("?#")));
  auto r = test_fails ? Result<assets::Response>(fail(fmt::format("asset failed on the test's request: {}", requested)))
                      : s.ctx.assets->serve(requested, s.ctx.csp);
  if (!r) {
    // The request does not take over the error, so it is freed here.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The policy header goes out only with a response that carries one; a null pointer leaves it
  // off.
  finish_with(request, std::move(r->body), r->mime, r->csp ? &*r->csp : nullptr);
}

// on_activate registers this only when both the scheme and the page function are set, so the
// function is called without a check.
void on_test_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish_with(request, Shell::get().options.test_foreign_page(path ? path : "/"), "text/html", nullptr);
}

// ---- web views ----

struct PendingReply {
  // Both are references taken in handle_message and released once the answer is given. The context
  // is kept because the returned string has to be created in the JavaScript context the message
  // came from.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // handle_message takes its own reference on the reply, so the answer may come long after this
  // handler has returned. TRUE tells WebKit that the reply is being handled.
  Shell::get().handle_message(*static_cast<Window*>(data), value, reply);
  return TRUE;
}

void open_external(const std::string& uri);

// Decides which addresses a window may show. TRUE means the decision was made here; response
// decisions are left to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Shell& s = Shell::get();
  const std::string& test_scheme = s.options.test_foreign_scheme;
  // about:blank and about:srcdoc are the addresses of empty and inline frames, which a page can
  // hold without leaving the application.
  bool inside = is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
                (!test_scheme.empty() && starts_with(uri, test_scheme + ":"));
  // A request for a new window fails this test even for one of our own pages, so it falls through
  // and is ignored at the end.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && inside) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of our windows; a link the user clicked goes to the
  // default application when the opener would accept it from this window.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && is_app_uri(w->committed_uri) &&
      s.ctx.capability.admits("plugin:opener|open_url", w->label, uri))
    open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The timer carries the label and not the window, which may be destroyed before the delay is over;
// the lookup then finds nothing.
void reveal_later(const std::string& label, guint delay_ms) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, [](gpointer p) -> gboolean {
      if (Window* w = Shell::get().window(*static_cast<std::string*>(p))) Shell::get().reveal(*w);
      return G_SOURCE_REMOVE;
    }, new std::string(label), [](gpointer p) { delete static_cast<std::string*>(p); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The page may have reported itself ready by the time the timer fires; reveal then finds the
  // window no longer held and does nothing.
  if (event == WEBKIT_LOAD_FINISHED && w->held) reveal_later(w->label, READY_GRACE_MS);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Recorded only when a page commits, so a navigation that is still pending does not change what
  // is_app_page says about the page on show.
  w->committed_uri = uri ? uri : "";
  // The listeners belonged to the page that has just been replaced; the new one registers its own.
  w->listening.clear();
}

// A page that failed to load, or whose process ended, will not say it is ready.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  Shell::get().reveal(*static_cast<Window*>(data));
  // FALSE lets WebKit go on to show its own error page in the window.
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  Shell::get().reveal(*static_cast<Window*>(data));
}

// Beneath the page: until the view has the page's first frame to draw (a moment
// after the window maps), it shows the page's background, not the toolkit's.
gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Empty unless the ready message brought a colour that could be parsed. FALSE at the end lets
  // the view draw itself over the paint.
  if (!w->page_background) return FALSE;
  gdk_cairo_set_source_rgba(cr, &*w->page_background);
  cairo_paint(cr);
  return FALSE;
}

// Null refuses the view a page asks for through window.open, so windows come only from
// create_window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// 128 random bits as hex, from the kernel's generator.
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on until
  // all 16 are there. They become 32 hex digits, as each byte is padded to two.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for the bridge token");
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Destroying the GTK window runs on_window_destroy, which does the rest of the clean-up.
  if (w->gtk) gtk_widget_destroy(GTK_WIDGET(w->gtk));
}

// GTK sends this event for moves and resizes alike, so each half compares with the last known
// values and reports only what changed. The payloads are in device pixels.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int width, height, x, y;
  gtk_window_get_size(w->gtk, &width, &height);
  gtk_window_get_position(w->gtk, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk));
  Shell& s = Shell::get();
  if (width != w->last_width || height != w->last_height) {
    // A negative width marks a window not measured yet: the first size is recorded without an
    // event.
    bool first = w->last_width < 0;
    w->last_width = width;
    w->last_height = height;
    if (!first)
      s.emit_text("window://resized/" + w->label, dump(Json{{"width", width * scale}, {"height", height * scale}}));
  }
  if (x != w->last_x || y != w->last_y) {
    // The marker is INT32_MIN because a small negative position can be real, for example on a
    // monitor left of the main one.
    bool first = w->last_x == INT32_MIN;
    w->last_x = x;
    w->last_y = y;
    if (!first) s.emit_text("window://moved/" + w->label, dump(Json{{"x", x * scale}, {"y", y * scale}}));
  }
  return FALSE;
}

// ---- dropped files ----

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  // Asks whether the drag offers a list of URIs. Other drags, such as selected text, give
  // GDK_NONE, and the handlers below leave them to the web view.
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  return target != GDK_NONE;
}

// The position is converted to device pixels like the window events: (10, 20) at scale 2 becomes
// (20, 40). The paths are empty until the drop, when the data is first fetched.
Json drag_payload(const char* type, const std::vector<std::string>& paths, int x, int y, GtkWidget* widget) {
  int scale = gtk_widget_get_scale_factor(widget);
  Json j;
  j["type"] = type;
  j["paths"] = paths;
  j["position"] = Json{{"x", x * scale}, {"y", y * scale}};
  return j;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!carries_files(widget, context)) return FALSE;
  // The first motion since the last leave or drop is an "enter", later ones are "over".
  // drag_inside carries that between the calls.
  const char* kind = w->drag_inside ? "over" : "enter";
  w->drag_inside = true;
  Shell::get().emit_text(std::string("window://drag-") + kind + "/" + w->label, dump(drag_payload(kind, {}, x, y, widget)));
  // Returning TRUE claims the drag, and whoever claims it has to give GDK a status; this one
  // offers a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!carries_files(widget, context)) return;
  // The web view's own handler is kept out, as on_drag_motion kept it out of the motion.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before every drop too; the drop reports itself.
  std::string label = w->label;
  // Reporting waits for an idle call so that a drop can come first: on_drag_drop clears
  // drag_inside, and the check here then stays silent. The label stands in for the window, which
  // may be gone by then.
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* label = static_cast<std::string*>(p);
      if (Window* w = Shell::get().window(*label); w && w->drag_inside) {
        w->drag_inside = false;
        Json j;
        j["type"] = "leave";
        Shell::get().emit_text("window://drag-leave/" + *label, dump(j));
      }
      return G_SOURCE_REMOVE;
    }, new std::string(label), [](gpointer p) { delete static_cast<std::string*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int, int, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!carries_files(widget, context)) return FALSE;
  w->drag_inside = false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  // This only requests the data; it arrives in on_drag_data, which reports the drop and finishes
  // the drag.
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;  // not ours: the web view handles it
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  Shell::get().emit_text("window://drag-drop/" + w->label, dump(drag_payload("drop", paths, x, y, widget)));
  // The drop succeeded, and the FALSE tells the source not to delete its files: this was a copy.
  gtk_drag_finish(context, TRUE, FALSE, time);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Shell& s = Shell::get();
  // The handlers go first, because they hold a pointer to the Window that is about to be freed.
  g_signal_handlers_disconnect_by_data(w->content, w);
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  auto it = s.windows.find(w->label);
  if (it != s.windows.end() && it->second.get() == w) {
    // The window's widgets still refer to it while the destroy runs.
    Window* owned = it->second.release();
    // From here on the label finds no window, so pending timers and idle calls do nothing and the
    // label can be used again. The memory itself is freed by the idle call below, after the
    // destroy has run its course.
    s.windows.erase(it);
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer p) -> gboolean {
        auto* w = static_cast<Window*>(p);
        g_object_unref(w->content);
        delete w;
        return G_SOURCE_REMOVE;
      }, owned, nullptr);
  }
}

// A failure is only printed: the call comes from a policy decision, where no page is waiting for
// an answer.
void open_external(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    g_printerr("could not open %s: %s\n", uri.c_str(), error->message);
    g_error_free(error);
  }
}

// ---- start-up ----

struct ContextJob {
  // The job lives on run's stack. The thread writes it and run reads it only after pthread_join,
  // so it needs no lock.
  const assets::AssetTable* assets;
  AppContext ctx;
  std::string error;
  bool ok = false;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  // An exception leaving a thread function would terminate the process, so each one becomes text
  // that run prints.
  try {
    job->ctx = build_context(shell_data::app_json, shell_data::capability_json, *job->assets);
    job->ok = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Called when the driver wants a web view. It makes the same steps as the end of on_activate, for
// the main window alone: create, set up, hold.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  Shell& s = Shell::get();
  if (s.window("main")) return nullptr;  // one session drives the main window only
  const WindowConfig* config = nullptr;
  for (const auto& c : s.ctx.windows)
    if (c.label == "main") config = &c;
  if (!config) return nullptr;
  auto w = s.create_window(*config, true);
  if (!w) {
    g_printerr("%s\n", w.error().c_str());
    return nullptr;
  }
  if (auto done = s.setup_hook(); !done) {
    std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
    std::exit(101);
  }
  s.hold(**w);
  // Pairs with the hold in on_activate. The main window now belongs to the application and keeps
  // it running instead.
  g_application_release(G_APPLICATION(s.app));
  return (*w)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  Shell& s = Shell::get();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quelmor-to-usb");
  const Version& v = s.ctx.identity.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected while the session starts, so that the handler is in place when the driver asks for
  // its view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_activate(GtkApplication* app, gpointer) {
  Shell& s = Shell::get();
  // Activation can happen more than once. Under automation setup_done is still false after the
  // first time, so the web context is checked as well.
  if (s.setup_done || s.web) return;
  std::string id = s.ctx.identity.identifier;
  // Website data and cache go into folders named after the application's identifier, below the
  // user's data and cache directories.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  s.web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(APP_SCHEME);
  // The scheme has to be known before the first window loads its page, so this comes ahead of any
  // create_window. The two calls below make its pages a secure context and allow cross-origin
  // requests to it.
  webkit_web_context_register_uri_scheme(s.web, scheme.c_str(), on_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (!s.options.test_foreign_scheme.empty() && s.options.test_foreign_page)
    webkit_web_context_register_uri_scheme(s.web, s.options.test_foreign_scheme.c_str(), on_test_scheme, nullptr,
                                           nullptr);

  // Only the object is made here; setup_hook builds the bar, and until this point
  // set_menu_language fails. The lambda looks the main window up each time, as it can close while
  // the menu lives on.
  s.menu = std::make_unique<NativeMenu>(
      app, s, [] { return Shell::get().window("main") != nullptr; }, app_config::PROJECT_PAGE_URL);

  if (s.automation) {
    // The driver's session creates the main window's web view; hold the
    // application until it has.
    webkit_web_context_set_automation_allowed(s.web, TRUE);
    g_signal_connect(s.web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    g_application_hold(G_APPLICATION(app));
    return;
  }
  // Borrowed pointers for the last loop; the shell's map owns the windows.
  std::vector<Window*> created;
  for (const auto& c : s.ctx.windows) {
    auto w = s.create_window(c, false);
    if (!w) {
      std::fprintf(stderr, "error while running application: %s\n", w.error().c_str());
      std::exit(101);
    }
    created.push_back(*w);
  }
  if (auto done = s.setup_hook(); !done) {
    std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
    std::exit(101);
  }
  // Holding comes after setup_hook, so the main window already has its saved size and place when
  // it is first shown. The pages are loading by now, but their ready messages need the main loop,
  // which waits for this function to return.
  for (Window* w : created) s.hold(*w);
}

}  // namespace

// On the thread that owns the default main context, fn runs before this returns; from other
// threads it is queued. Callers must be correct in both cases.
void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_invocation, new Invocation{std::move(fn)},
                             free_invocation);
}

Shell& Shell::get() {
  static Shell shell;
  return shell;
}

// The payload is turned into text on the calling thread, so only strings cross to the main loop.
// Success means that the event was passed on, not that a page received it.
Status Shell::emit(std::string_view event, const Json& payload) {
  on_main([this, event = std::string(event), text = dump(payload)] { emit_text(event, text); });
  return {};
}

// Must run on the main loop. The payload is encoded twice, as JSON and then as a string literal,
// so {"a":1} reaches deliver as the text "{\"a\":1}". In a page without the client script the &&
// makes the script do nothing. A null only addresses every listening window.
void Shell::emit_text(const std::string& event, const std::string& payload_text, const std::string* only) {
  std::string script = "window.__QUELMOR_IPC__&&window.__QUELMOR_IPC__.deliver(" + dump(Json(event)) + "," +
                       dump(Json(payload_text)) + ")";
  for (auto& [label, w] : windows) {
    if (only && label != *only) continue;
    if (!is_app_page(*w) || !w->listening.contains(event)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void test_emit(std::string_view event, const Json& payload) { Shell::get().emit(event, payload); }

void test_send_to_channel(const std::string& window, long long channel, const Json& message) {
  Shell::get().send_to_channel(window, channel, message);
}

namespace {
// Lives from the start of a print until "finished". An error that is still empty then means
// success.
struct PrintJob {
  std::function<void(std::string)> done;
  std::string error;
};
}  // namespace

void test_print_to_pdf(const std::string& label, const std::string& path, std::function<void(std::string)> done) {
  on_main([label, path, done = std::move(done)] {
    Window* w = Shell::get().window(label);
    if (!w) {
      done("no window " + label);
      return;
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    // Printer, format and target are all fixed here, so the operation can print without a dialog.
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    WebKitPrintOperation* operation = webkit_print_operation_new(w->view);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    auto* job = new PrintJob{done, {}};
    g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                       static_cast<PrintJob*>(data)->error = error && error->message ? error->message : "print failed";
                     }), job);
    // "finished" follows "failed" too; it ends the job either way.
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                       // The one place where the job is deleted and the reference from creating
                       // the operation is dropped; "failed" only records the text.
                       auto* finished = static_cast<PrintJob*>(data);
                       finished->done(finished->error);
                       delete finished;
                       g_object_unref(op);
                     }), job);
    webkit_print_operation_print(operation);
  });
}

// The message is encoded twice, as in emit_text, but the window's listening set plays no part. The
// window is looked up on the main loop, because it may have closed since the call.
void Shell::send_to_channel(const std::string& label, long long channel, const Json& message) {
  std::string script = fmt::format("window.__QUELMOR_IPC__&&window.__QUELMOR_IPC__.channel({},{})", channel,
                                   dump(Json(dump(message))));
  on_main([label, script] {
    Window* w = Shell::get().window(label);
    if (!w || !Shell::get().is_app_page(*w)) return;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// On success execv replaces the process and never returns, so reaching the last line means
// failure. The array points into argv's own strings and needs the closing null.
Status Shell::restart() {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // By path, not /proc/self/exe: after an update that names the replaced old file.
  execv(executable_path.empty() ? "/proc/self/exe" : executable_path.c_str(), args.data());
  return fail(os_error_text(errno));
}

// The pointer is borrowed and ends with the window. Code that runs later keeps the label and asks
// again.
Window* Shell::window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// Before the first page commits, the recorded address gives no match, so a new window is not
// trusted with messages or events yet.
bool Shell::is_app_page(const Window& w) const { return is_app_uri(w.committed_uri); }

// Needs the view, so it comes after create_window. The window stays hidden until reveal, and these
// handlers cover the cases where no ready message will come.
void Shell::hold(Window& w) {
  w.held = true;
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(w.view, "draw", G_CALLBACK(on_view_draw), &w);
}

void Shell::page_ready(Window& w, const Json& args) {
  // A second ready message, or one that arrives after the grace period, changes nothing.
  if (!w.held) return;
  // gdk_rgba_parse reads forms such as "#1e1e1e" and "rgb(30,30,30)". Anything else leaves the
  // background unset, and the window is shown all the same. The colour is set before reveal so
  // that the first draw has it.
  GdkRGBA colour;
  if (args.is_object() && args.contains("background") && args["background"].is_string() &&
      gdk_rgba_parse(&colour, args["background"].get_ref<const std::string&>().c_str()))
    w.page_background = colour;
  reveal(w);
}

void Shell::reveal(Window& w) {
  if (!w.held) return;
  // The ready message, the timer, a failed load and an ended process all come here; the first one
  // shows the window, and clearing the flag turns the others into no-ops.
  w.held = false;
  gtk_widget_show_all(GTK_WIDGET(w.gtk));
}

// Leaves the window hidden: the caller shows it or puts it on hold. It needs the web context, so
// it can only run once on_activate has created that.
Result<Window*> Shell::create_window(const WindowConfig& c, bool automation_view) {
  if (windows.contains(c.label)) return fail(fmt::format("a window with label `{}` already exists", c.label));
  auto owned = std::make_unique<Window>();
  // The signal handlers get this raw pointer. It stays valid when the owner moves into the map,
  // since the object itself does not move.
  Window* w = owned.get();
  w->label = c.label;

  w->content = webkit_user_content_manager_new();
  std::string client(shell_data::client_js);
  const std::string marker = "__WINDOW_LABEL__";
  // dump adds the quotes, so the label main is inserted as the string literal "main". Only the
  // first marker is replaced, and one must be there: without it, replace throws std::out_of_range.
  client.replace(client.find(marker), marker.size(), dump(Json(c.label)));
  // Every frame of a page can post to the message handler, and WebKitGTK does not
  // say which frame posted. The client script, injected into the top frame of our
  // pages only, signs each message with a token no other frame can read.
  w->bridge_token = random_token();
  const std::string token_marker = "__BRIDGE_TOKEN__";
  client.replace(client.find(token_marker), token_marker.size(), dump(Json(w->bridge_token)));
  std::string pattern = std::string(APP_ORIGIN) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // The test's script goes in by the same rules as the client: top frame, own origin, before the
  // page's scripts run. When it is empty it is skipped.
  for (const std::string* text : {&client, &options.test_page_script}) {
    if (text->empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, IPC_HANDLER, nullptr);
  g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + IPC_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), w);

  // These three properties can be set only while the view is constructed, hence g_object_new.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", w->content,
                                         "is-controlled-by-automation", automation_view ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Drawn on the CPU: a view that composites on the GPU shows nothing for a while
  // after its window maps (with a software renderer, a good part of a second), so
  // the window's first frames would be empty; drawn this way, the first frame of a
  // mapped window is its page. A view under WebKitWebDriver keeps compositing: the
  // driver's screenshots wait for a composited frame, which a still page drawn on
  // the CPU never brings.
  if (!automation_view)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // w is the data of each handler, and on_window_destroy uses it to disconnect them.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  // Without these handlers the web view deals with dropped files itself.
  if (c.drag_drop) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
  }

  GtkWidget* win = gtk_application_window_new(app);
  w->gtk = GTK_WINDOW(win);
  gtk_window_set_title(w->gtk, c.title.c_str());
  gtk_window_set_default_size(w->gtk, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_resizable(w->gtk, c.resizable);
  // This tests whether a minimum was given, not its value. One alone is enough: a minimum width of
  // 400 gives 400 by 0.
  if (c.min_width || c.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(c.min_width.value_or(0));
    geometry.min_height = static_cast<int>(c.min_height.value_or(0));
    gtk_window_set_geometry_hints(w->gtk, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (c.center) gtk_window_set_position(w->gtk, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);

  // Ownership passes to the map before the load starts, so the window can be found by label when
  // its page begins to act.
  windows.emplace(c.label, std::move(owned));
  std::string url = std::string(APP_ORIGIN) + "/" + c.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  return w;
}

void Shell::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Freed only inside answer, so each path below has to call it exactly once: without a call the
  // page waits forever, and a second one would use freed memory.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Replies may come from any thread; they are answered on the main loop, once.
  commands::Reply answer = [pending](Result<std::string> result) {
    on_main([pending, result = std::move(result)] {
      if (result) {
        JSCValue* v = jsc_value_new_string(pending->context, result->c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
    });
  };

  if (!is_app_page(w)) return answer(fail("IPC is open only to the application's own pages"));
  Json message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // With exceptions off, malformed text gives a discarded value. That is no object, so it is
    // refused below, like a message that was not a string at all.
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("token") || message["token"] != w.bridge_token)
    return answer(fail("IPC is open only to the application's own pages"));
  if (!message.contains("cmd") || !message["cmd"].is_string()) return answer(fail("invalid IPC message"));
  std::string cmd = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  // Handled ahead of the plugin and command lookup, so it needs no capability. Answers are JSON
  // text, hence the string "null".
  if (cmd == READY_MESSAGE) {
    page_ready(w, args);
    return answer(std::string("null"));
  }

  if (starts_with(cmd, "plugin:")) {
    // The view points into args, so args must stay unmoved until the capability has been asked.
    std::optional<std::string_view> url;
    if (args.is_object() && args.contains("url") && args["url"].is_string())
      url = args["url"].get_ref<const std::string&>();
    if (!ctx.capability.admits(cmd, w.label, url))
      return answer(fail(fmt::format("{} not allowed on window `{}`", cmd, w.label)));
    // Comes after the capability check, so a test sees only admitted plugin calls. True means that
    // the hook has taken over the answer.
    if (options.test_calls && options.test_calls(w.label, cmd, args, answer)) return;
    auto it = plugins_.find(cmd);
    if (it == plugins_.end()) return answer(fail(fmt::format("{} is not available", cmd)));
    // Plugins answer with JSON values and the bridge wants text, so an empty Json() becomes
    // "null". answer is captured by copy because a plugin may reply after this function has
    // returned.
    it->second(w, args, [answer](Result<Json> r) {
      if (r) answer(dump(*r));
      else answer(fail(r.error()));
    });
    return;
  }
  if (options.test_calls && options.test_calls(w.label, cmd, args, answer)) return;
  if (options.extra && options.extra(*this, cmd, args, answer)) return;
  // The last stop, after the two optional hooks, so args can be moved. dispatch returns false for
  // a command it does not know.
  if (!commands::dispatch(*this, cmd, std::move(args), answer)) answer(fail(commands::not_found_text(cmd)));
}

Status Shell::setup_hook() {
  setup_done = true;
  Window* main = window("main");
  // A configuration without a main window skips the geometry. Size and position are applied
  // independently, as either may be missing.
  if (main && main->view) {
    auto apply = geometry_to_apply(window_state::get_window_state());
    if (apply.size)
      gtk_window_resize(main->gtk, static_cast<int>(apply.size->first), static_cast<int>(apply.size->second));
    if (apply.position)
      gtk_window_move(main->gtk, static_cast<int>(apply.position->first), static_cast<int>(apply.position->second));
  }
  // The menu always starts in German; the page sends its language afterwards.
  if (auto built = menu->build("de"); !built) return built;
  menu->install_actions();
  return {};
}

Status Shell::set_menu_language(std::string_view lang) {
  if (!menu) return fail("the application is not running, so it has no menu bar");
  return menu->build(lang);
}

int run(int argc, char** argv, const RunOptions& options) {
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Shell& s = Shell::get();
  s.options = options;
  s.argv.assign(argv, argv + argc);
  // Read at the start, while the path still names the running file; restart uses it later and
  // falls back to /proc/self/exe if it is empty.
  s.executable_path = process::own_executable().value_or(std::string());
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) s.automation = true;

  // Services in the order the application registers them: updater, opener,
  // dialogs, notifications, then the shell's own (events, windows, web views).
  s.register_services();

  // Static storage keeps the table alive after run returns; the context is built from it by
  // reference.
  static assets::AssetTable table(*options.assets);
  ContextJob job{&table, {}, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STARTUP_STACK);
  pthread_t thread;
  // pthread_create returns its error code and does not set errno, so the message is made from rc.
  if (int rc = pthread_create(&thread, &attr, build_context_thread, &job); rc != 0) {
    std::fprintf(stderr, "failed to spawn the start-up thread with an 8 MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "app-context");
  // Joined at once: the thread is there for its larger stack, not to work in parallel.
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    return 101;
  }
  s.ctx = std::move(job.ctx);
  // Applied after the context has been moved in, which would otherwise overwrite the test's
  // values.
  if (!options.test_update_endpoint.empty()) s.ctx.updater.endpoints = {options.test_update_endpoint};
  if (!options.test_update_pubkey.empty()) s.ctx.updater.pubkey = options.test_update_pubkey;

  // Set before GTK starts, because GTK derives the window class from the program name.
  g_set_prgname("quelmor-to-usb");
  g_set_application_name(s.ctx.identity.product_name.c_str());
  // Unlike gtk_init, this returns false without a display, so the message and exit code are our
  // own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running application: cannot open the display\n");
    return 101;
  }
  // No application id: one process per start, and no session bus needed.
  s.app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  // Only the program name is passed on; our own options, such as --automation, have been read
  // above and stay out of GApplication's command-line handling.
  char* app_argv[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(s.app), 1, app_argv);
  return status == 0 ? 0 : 101;
}

}  // namespace shell
