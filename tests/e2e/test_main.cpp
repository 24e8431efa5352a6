// The window tests' variant of the application: the same shell over a test page set,
// with one extra command that emits a burst of events from a worker thread, a second
// scheme whose page stands for a page that is not ours, and, given
// --test-update-endpoint=URL and --test-update-pubkey=KEY, an update feed of the
// test's own: a plain-HTTP server on this machine (plain HTTP is then allowed for
// the feed), or an HTTPS one whose certificate --test-update-ca-file=PATH vouches
// for, with --test-update-io-timeout=S and --test-update-deadline=S to keep the
// waits short.
#include <string>
#include <string_view>
#include <thread>

#include "asset_table.hpp"
#include "shell.hpp"

namespace e2e {
const assets::TableData& test_table();  // tests/e2e/pages
}

namespace {

const char* FOREIGN_PAGE = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>foreign</title></head>
<body><p>not one of our pages</p></body></html>
)";

bool extra(AppHandle& app, std::string_view name, const Json& args, commands::Reply reply) {
  if (name != "e2e_emit_burst") return false;
  std::string event = args.value("event", std::string("burst"));
  int count = args.value("count", 100);
  std::thread([&app, event, count, reply] {
    for (int i = 0; i < count; ++i) app.emit(event, Json(i));
    reply(std::string("null"));
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  shell::RunOptions options;
  options.assets = &e2e::test_table();
  options.extra = extra;
  options.test_foreign_scheme = "foreign";
  options.test_foreign_page = [](std::string_view) { return std::string(FOREIGN_PAGE); };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--test-update-endpoint=")) {
      options.test_update_endpoint = arg.substr(arg.find('=') + 1);
      options.test_update_allow_plain_http = options.test_update_endpoint.starts_with("http:");
    } else if (arg.starts_with("--test-update-pubkey=")) {
      options.test_update_pubkey = arg.substr(arg.find('=') + 1);
    } else if (arg.starts_with("--test-update-ca-file=")) {
      options.test_update_ca_file = arg.substr(arg.find('=') + 1);
    } else if (arg.starts_with("--test-update-io-timeout=")) {
      options.test_update_io_timeout = std::stoul(std::string(arg.substr(arg.find('=') + 1)));
    } else if (arg.starts_with("--test-update-deadline=")) {
      options.test_update_deadline = std::stoul(std::string(arg.substr(arg.find('=') + 1)));
    }
  }
  return shell::run(argc, argv, options);
}
