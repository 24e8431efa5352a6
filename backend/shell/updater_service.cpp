// The update service: "check" fetches the release manifest and remembers the newer
// release under a handle (rid); "download_and_install" fetches that release's package
// for this platform, verifies it against the configured public key and replaces the
// installed folder (update_package.hpp has the formats). The page then asks the
// backend to restart.
//
// Fetches run on the main loop. Redirects are followed here, one hop at a time, so
// that every hop is checked to be HTTPS before anything is sent to it. A fetch ends
// with an error when the server stays silent for the I/O time-out, when the whole
// fetch outlasts its deadline (a server that trickles bytes), or when the body is
// larger than the format allows, declared or received. Progress goes to the page's
// channel as {"event": "Started", "data": {"contentLength": n}} (no contentLength
// when the server gives none) and {"event": "Progress", "data": {"chunkLength": n}}.
// The package stays in memory; verification and installation run on the blocking
// pool, and nothing is written beside the installed folder before the signature holds.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <atomic>
#include <map>

#include "runtime.hpp"
#include "shell_internal.hpp"
#include "update_package.hpp"

namespace shell {
namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr gsize READ_CHUNK = 64 * 1024;
constexpr guint IO_TIMEOUT_SECONDS = 30;
constexpr guint MANIFEST_DEADLINE_SECONDS = 60;
constexpr guint PACKAGE_DEADLINE_SECONDS = 30 * 60;

SoupSession* session() {
  static SoupSession* s = [] {
    const RunOptions& options = Shell::get().options;
    guint timeout = options.test_update_io_timeout > 0 ? options.test_update_io_timeout : IO_TIMEOUT_SECONDS;
    SoupSession* s = soup_session_new_with_options("timeout", timeout, nullptr);
    // The package is signed as served: no transparent decompression of it.
    soup_session_remove_feature_by_type(s, SOUP_TYPE_CONTENT_DECODER);
    if (!options.test_update_ca_file.empty()) {
      GError* error = nullptr;
      GTlsDatabase* db = g_tls_file_database_new(options.test_update_ca_file.c_str(), &error);
      if (!db) g_error("the test CA file cannot be read: %s", error->message);
      soup_session_set_tls_database(s, db);
      g_object_unref(db);
    }
    return s;
  }();
  return s;
}

guint deadline_seconds(guint normal) {
  guint test = Shell::get().options.test_update_deadline;
  return test > 0 ? test : normal;
}

bool plain_http_allowed() { return Shell::get().options.test_update_allow_plain_http; }

// ---- fetching ----

struct Fetch {
  std::string url;
  std::string what;  // "the release manifest", "the update package"
  size_t limit = 0;
  guint deadline = 0;  // seconds for the whole fetch, redirects included
  guint timer = 0;
  bool timed_out = false;
  GCancellable* cancel = g_cancellable_new();
  int redirects = 0;
  SoupMessage* msg = nullptr;
  GInputStream* stream = nullptr;
  std::string body;
  std::optional<goffset> length;
  std::function<void(std::optional<goffset> length)> on_start;
  std::function<void(gsize chunk)> on_chunk;
  std::function<void(Result<std::string>)> done;
};

void send(Fetch* f);

void finish(Fetch* f, Result<std::string> result) {
  if (f->timer) g_source_remove(f->timer);
  g_object_unref(f->cancel);
  if (f->stream) g_object_unref(f->stream);
  if (f->msg) g_object_unref(f->msg);
  auto done = std::move(f->done);
  delete f;
  done(std::move(result));
}

void failed(Fetch* f, GError* error) {
  std::string text = f->timed_out
                         ? fmt::format("{} could not be fetched: the server took longer than {} s", f->what, f->deadline)
                         : fmt::format("{} could not be fetched: {}", f->what, error->message);
  g_error_free(error);
  finish(f, fail(std::move(text)));
}

void too_large(Fetch* f) {
  finish(f, fail(fmt::format("{} could not be fetched: it is larger than {} MiB", f->what, f->limit >> 20)));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Fetch*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) return failed(f, error);
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size > f->limit - f->body.size()) {
    g_bytes_unref(bytes);
    return too_large(f);
  }
  if (size > 0) f->body.append(chunk, size);
  g_bytes_unref(bytes);
  if (size == 0) {
    if (f->length && static_cast<goffset>(f->body.size()) != *f->length)
      return finish(f, fail(fmt::format("{} could not be fetched: the download ended early", f->what)));
    std::string body = std::move(f->body);
    return finish(f, std::move(body));
  }
  if (f->on_chunk) f->on_chunk(size);
  g_input_stream_read_bytes_async(f->stream, READ_CHUNK, G_PRIORITY_DEFAULT, f->cancel, on_read, f);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Fetch*>(data);
  GError* error = nullptr;
  f->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!f->stream) return failed(f, error);
  guint status = soup_message_get_status(f->msg);
  SoupMessageHeaders* headers = soup_message_get_response_headers(f->msg);
  if (SOUP_STATUS_IS_REDIRECTION(status)) {
    const char* location = soup_message_headers_get_one(headers, "Location");
    if (!location) return finish(f, fail(fmt::format("{} could not be fetched (HTTP {})", f->what, status)));
    GUri* next = g_uri_parse_relative(soup_message_get_uri(f->msg), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
    if (!next) return failed(f, error);
    gchar* text = g_uri_to_string(next);
    f->url = text;
    g_free(text);
    g_uri_unref(next);
    g_clear_object(&f->stream);
    g_clear_object(&f->msg);
    if (++f->redirects > MAX_REDIRECTS)
      return finish(f, fail(fmt::format("{} could not be fetched: too many redirects", f->what)));
    return send(f);
  }
  if (status != SOUP_STATUS_OK)
    return finish(f, fail(fmt::format("{} could not be fetched (HTTP {})", f->what, status)));
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    f->length = soup_message_headers_get_content_length(headers);
  if (f->length && static_cast<guint64>(*f->length) > f->limit) return too_large(f);
  if (f->on_start) f->on_start(f->length);
  g_input_stream_read_bytes_async(f->stream, READ_CHUNK, G_PRIORITY_DEFAULT, f->cancel, on_read, f);
}

void send(Fetch* f) {
  if (auto allowed = updater::check_address(f->url, plain_http_allowed()); !allowed)
    return finish(f, fail(fmt::format("{} could not be fetched: {}", f->what, allowed.error())));
  f->msg = soup_message_new("GET", f->url.c_str());
  if (!f->msg) return finish(f, fail(fmt::format("{} could not be fetched: not a valid address", f->what)));
  soup_message_add_flags(f->msg, SOUP_MESSAGE_NO_REDIRECT);
  soup_session_send_async(session(), f->msg, G_PRIORITY_DEFAULT, f->cancel, on_sent, f);
}

gboolean on_deadline(gpointer data) {
  auto* f = static_cast<Fetch*>(data);
  f->timer = 0;
  f->timed_out = true;
  g_cancellable_cancel(f->cancel);
  return G_SOURCE_REMOVE;
}

// The first hop; redirects go through send() again under the same deadline.
void start(Fetch* f) {
  f->timer = g_timeout_add_seconds(f->deadline, on_deadline, f);
  send(f);
}

// ---- the service ----

struct PendingUpdate {
  std::string version;
  updater::PlatformPackage package;
};

// Releases found by "check", by rid. Main loop only.
std::map<long long, PendingUpdate> PENDING;
long long NEXT_RID = 0;
std::atomic<bool> INSTALLING{false};

void check(Window&, const Json&, PluginReply reply) {
  const AppContext& ctx = Shell::get().ctx;
  if (ctx.updater.endpoints.empty()) return reply(fail("no update endpoint is configured"));
  auto* f = new Fetch;
  f->url = ctx.updater.endpoints.front();
  f->what = "the release manifest";
  f->limit = updater::MAX_MANIFEST_BYTES;
  f->deadline = deadline_seconds(MANIFEST_DEADLINE_SECONDS);
  f->done = [reply = std::move(reply)](Result<std::string> body) {
    if (!body) return reply(fail(body.error()));
    auto release = updater::parse_manifest(*body);
    if (!release) return reply(fail(release.error()));
    const Identity& current = Shell::get().ctx.identity;
    auto newer = updater::is_newer(release->version, current.version_text);
    if (!newer) return reply(fail(newer.error()));
    if (!*newer) return reply(Json());
    auto package = release->platforms.find(updater::platform_key());
    if (package == release->platforms.end())
      return reply(fail(fmt::format("the release manifest has no package for {}", updater::platform_key())));
    long long rid = ++NEXT_RID;
    PENDING[rid] = PendingUpdate{release->version, package->second};
    Json update;
    update["version"] = release->version;
    update["currentVersion"] = current.version_text;
    update["body"] = release->notes;
    update["rid"] = rid;
    reply(update);
  };
  start(f);
}

// "__CHANNEL__:<id>", as the client script serialises a Channel.
std::optional<long long> channel_id(const Json& args) {
  if (!args.contains("onEvent") || !args["onEvent"].is_string()) return std::nullopt;
  std::string_view text = args["onEvent"].get_ref<const std::string&>();
  constexpr std::string_view PREFIX = "__CHANNEL__:";
  if (!text.starts_with(PREFIX)) return std::nullopt;
  try {
    return std::stoll(std::string(text.substr(PREFIX.size())));
  } catch (...) {
    return std::nullopt;
  }
}

void download_and_install(Window& caller, const Json& args, PluginReply reply) {
  Shell& shell = Shell::get();
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
    return reply(fail("no update is pending: check for updates first"));
  auto pending = PENDING.find(args["rid"].get<long long>());
  if (pending == PENDING.end()) return reply(fail("no update is pending: check for updates first"));
  if (shell.executable_path.empty()) return reply(fail("the update could not be installed: the executable's path is unknown"));
  // Key and signature are read before anything is fetched: without them nothing
  // could be installed anyway.
  auto key = updater::parse_public_key(shell.ctx.updater.pubkey);
  if (!key) return reply(fail(key.error()));
  auto signature = updater::parse_signature(pending->second.package.signature);
  if (!signature) return reply(fail(signature.error()));
  if (INSTALLING.exchange(true)) return reply(fail("an update is already being installed"));

  long long rid = pending->first;
  auto* f = new Fetch;
  f->url = pending->second.package.url;
  f->what = "the update package";
  f->limit = updater::MAX_PACKAGE_BYTES;
  f->deadline = deadline_seconds(PACKAGE_DEADLINE_SECONDS);
  if (auto channel = channel_id(args)) {
    std::string label = caller.label;
    long long id = *channel;
    f->on_start = [label, id](std::optional<goffset> length) {
      Json data = Json::object();
      if (length) data["contentLength"] = *length;
      Shell::get().send_to_channel(label, id, Json{{"event", "Started"}, {"data", data}});
    };
    f->on_chunk = [label, id](gsize chunk) {
      Shell::get().send_to_channel(label, id, Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
  }
  f->done = [reply = std::move(reply), key = *key, signature = *signature, rid, version = pending->second.version,
             target = shell.executable_path](Result<std::string> package) mutable {
    if (!package) {
      INSTALLING = false;
      return reply(fail(package.error()));
    }
    runtime::spawn_blocking_raw([reply = std::move(reply), key, signature = std::move(signature), rid, version,
                                 target, package = std::move(*package)] {
      Status done = updater::verify_release(key, signature, package, version, updater::platform_key());
      if (done) done = updater::install_folder(package, target);
      INSTALLING = false;
      if (!done) return reply(fail(done.error()));
      on_main([rid] { PENDING.erase(rid); });
      reply(Json());
    });
  };
  start(f);
}

}  // namespace

void register_updater_services(Shell& s) {
  s.register_plugin("plugin:updater|check", check);
  s.register_plugin("plugin:updater|download_and_install", download_and_install);
}

}  // namespace shell
