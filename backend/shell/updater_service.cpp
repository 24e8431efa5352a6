// The update service: "check" fetches the release manifest and remembers the newer
// release under a handle (rid); "download_and_install" fetches that release's package
// for this platform, verifies it against the configured public key and replaces the
// executable (update_package.hpp has the formats). The page then asks the backend
// to restart.
//
// Fetches run on the main loop. Redirects are followed here, one hop at a time, so
// that every hop is checked to be HTTPS before anything is sent to it. Progress goes
// to the page's channel as {"event": "Started", "data": {"contentLength": n}} (no
// contentLength when the server gives none) and {"event": "Progress", "data":
// {"chunkLength": n}}. The package stays in memory; verification and installation
// run on the blocking pool, and nothing is written beside the executable before the
// signature holds.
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

bool newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

SoupSession* session() {
  static SoupSession* s = [] {
    SoupSession* s = soup_session_new_with_options("timeout", 30, nullptr);
    // The package is signed as served: no transparent decompression of it.
    soup_session_remove_feature_by_type(s, SOUP_TYPE_CONTENT_DECODER);
    return s;
  }();
  return s;
}

bool plain_http_allowed() { return Shell::get().options.test_update_allow_plain_http; }

// ---- fetching ----

struct Fetch {
  std::string url;
  std::string what;  // "the release manifest", "the update package"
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
  if (f->stream) g_object_unref(f->stream);
  if (f->msg) g_object_unref(f->msg);
  auto done = std::move(f->done);
  delete f;
  done(std::move(result));
}

void failed(Fetch* f, GError* error) {
  std::string text = fmt::format("{} could not be fetched: {}", f->what, error->message);
  g_error_free(error);
  finish(f, fail(std::move(text)));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Fetch*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) return failed(f, error);
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size > 0) f->body.append(chunk, size);
  g_bytes_unref(bytes);
  if (size == 0) {
    if (f->length && static_cast<goffset>(f->body.size()) != *f->length)
      return finish(f, fail(fmt::format("{} could not be fetched: the download ended early", f->what)));
    std::string body = std::move(f->body);
    return finish(f, std::move(body));
  }
  if (f->on_chunk) f->on_chunk(size);
  g_input_stream_read_bytes_async(f->stream, READ_CHUNK, G_PRIORITY_DEFAULT, nullptr, on_read, f);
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
  if (f->on_start) f->on_start(f->length);
  g_input_stream_read_bytes_async(f->stream, READ_CHUNK, G_PRIORITY_DEFAULT, nullptr, on_read, f);
}

void send(Fetch* f) {
  if (auto allowed = updater::check_address(f->url, plain_http_allowed()); !allowed)
    return finish(f, fail(fmt::format("{} could not be fetched: {}", f->what, allowed.error())));
  f->msg = soup_message_new("GET", f->url.c_str());
  if (!f->msg) return finish(f, fail(fmt::format("{} could not be fetched: not a valid address", f->what)));
  soup_message_add_flags(f->msg, SOUP_MESSAGE_NO_REDIRECT);
  soup_session_send_async(session(), f->msg, G_PRIORITY_DEFAULT, nullptr, on_sent, f);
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
  f->done = [reply = std::move(reply)](Result<std::string> body) {
    if (!body) return reply(fail(body.error()));
    auto release = updater::parse_manifest(*body);
    if (!release) return reply(fail(release.error()));
    auto version = parse_version(release->version);
    if (!version) return reply(fail("the release manifest is not valid"));
    const Identity& current = Shell::get().ctx.identity;
    if (!newer(*version, current.version)) return reply(Json());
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
  send(f);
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
  f->done = [reply = std::move(reply), key = *key, signature = *signature, rid,
             target = shell.executable_path](Result<std::string> package) mutable {
    if (!package) {
      INSTALLING = false;
      return reply(fail(package.error()));
    }
    runtime::spawn_blocking_raw([reply = std::move(reply), key, signature = std::move(signature), rid, target,
                                 package = std::move(*package)] {
      Status done = updater::verify(key, signature, package);
      if (done) done = updater::install_executable(package, target);
      INSTALLING = false;
      if (!done) return reply(fail(done.error()));
      on_main([rid] { PENDING.erase(rid); });
      reply(Json());
    });
  };
  send(f);
}

}  // namespace

void register_updater_services(Shell& s) {
  s.register_plugin("plugin:updater|check", check);
  s.register_plugin("plugin:updater|download_and_install", download_and_install);
}

}  // namespace shell
