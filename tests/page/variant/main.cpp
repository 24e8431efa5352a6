// The page tests' variant of the application: the real pages (the asset table of
// src/) in the real shell, with the calls of the pages answered by the test. Like
// the application, it doubles as the forensic directory scan's root helper.
//
//   --page-test-socket=PATH    the test's Unix socket (required)
//   --page-test-services-only  program commands go to the real dispatcher; only the
//                              shell services go to the test
//   --page-test-clock=real     leave the pages' timers and clock alone (default: the
//                              harness script's fake clock, moved by the test)
//   --page-test-now=MS         the fake clock's time before the test sets one
//
// The socket carries one JSON object per line:
//
//   to the test    {"call": N, "window": "main", "cmd": "list_disks", "args": {...}}
//                  {"ack": SEQ}
//   from the test  {"reply": N, "value": V}  or  {"reply": N, "error": "text"}
//                  {"emit": "progress", "payload": P}
//                  {"channel": ID, "window": "main", "message": M}
//                  {"seq": SEQ, "fail_assets": ["/forensic.css"]}
//                  {"seq": SEQ, "document": "/report.html", "html": "..."}
//                  {"seq": SEQ, "print_pdf": "/tmp/x.pdf", "window": "main"}
//                      (acknowledged once printed: {"ack": SEQ, "error": "text or empty"})
//
// The grant check stays in front of the test, and the event service stays the
// shell's. When the test closes the socket the variant ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "asset_table.hpp"
#include "embedded_page_test.hpp"
#include "forensic_scan/helper_mode.hpp"
#include "shell.hpp"

namespace assets {
const TableData& app_table();  // generated from src/ at build time
}

namespace {

constexpr std::string_view TEST_SCHEME = "pagetest";
// The harness script's own calls: the test hears of every page load, in both modes.
constexpr std::string_view HARNESS_PREFIX = "page_test:";

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

class TestLink {
 public:
  bool connect_to(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  void start_reader() {
    std::thread([this] { read_loop(); }).detach();
  }

  void forward(std::string_view window, std::string_view cmd, const Json& args, commands::Reply reply) {
    long long id;
    {
      std::lock_guard lock(mu_);
      id = next_call_++;
      pending_[id] = std::move(reply);
    }
    Json line;
    line["call"] = id;
    line["window"] = window;
    line["cmd"] = cmd;
    line["args"] = args;
    send(line);
  }

  bool asset_fails(std::string_view path) {
    std::lock_guard lock(mu_);
    return failing_assets_.contains(std::string(path));
  }

  std::string document(std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = documents_.find(std::string(path));
    if (it != documents_.end()) return it->second;
    return "<!DOCTYPE html><title>no such test document</title><p>no such test document</p>";
  }

 private:
  void send(const Json& line) {
    std::string text = dump(line) + "\n";
    std::lock_guard lock(write_mu_);
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
        handle(Json::parse(buffer.substr(0, end), nullptr, false));
    }
    // The test is gone: nothing would ever answer the pages again.
    std::fflush(nullptr);
    _exit(0);
  }

  void handle(const Json& m) {
    if (!m.is_object()) return;
    if (m.contains("reply")) {
      commands::Reply reply;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(m["reply"].get<long long>());
        if (it == pending_.end()) return;
        reply = std::move(it->second);
        pending_.erase(it);
      }
      if (m.contains("error")) reply(fail(m["error"].get<std::string>()));
      else reply(dump(m.value("value", Json())));
    } else if (m.contains("emit")) {
      shell::test_emit(m["emit"].get<std::string>(), m.value("payload", Json()));
    } else if (m.contains("channel")) {
      shell::test_send_to_channel(m.value("window", std::string("main")), m["channel"].get<long long>(),
                                  m.value("message", Json()));
    } else if (m.contains("fail_assets")) {
      std::lock_guard lock(mu_);
      failing_assets_.clear();
      for (const Json& p : m["fail_assets"]) failing_assets_.insert(p.get<std::string>());
    } else if (m.contains("document")) {
      std::lock_guard lock(mu_);
      documents_[m["document"].get<std::string>()] = m.value("html", std::string());
    } else if (m.contains("print_pdf")) {
      // Acknowledged when the print has ended, not when it starts.
      Json seq = m.value("seq", Json());
      shell::test_print_to_pdf(m.value("window", std::string("main")), m["print_pdf"].get<std::string>(),
                               [this, seq](std::string error) { send(Json{{"ack", seq}, {"error", error}}); });
      return;
    }
    if (m.contains("seq")) send(Json{{"ack", m["seq"]}});
  }

  int fd_ = -1;
  std::mutex write_mu_;
  std::mutex mu_;
  long long next_call_ = 1;
  std::map<long long, commands::Reply> pending_;
  std::set<std::string> failing_assets_;
  std::map<std::string, std::string> documents_;
};

TestLink LINK;

std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
  }
  return {};
}

bool flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The forensic analysis starts this same executable again as its root helper, as
  // it does the application: then nothing of the variant runs.
  if (auto code = forensic_scan::helper_exit_code(argc, argv)) return *code;
  std::string socket_path = option(argc, argv, "--page-test-socket");
  if (socket_path.empty() || !LINK.connect_to(socket_path)) {
    std::fprintf(stderr, "quelmor-to-usb-page: cannot reach the test's socket `%s`\n", socket_path.c_str());
    return 2;
  }
  bool services_only = flag(argc, argv, "--page-test-services-only");
  std::string now = option(argc, argv, "--page-test-now");

  Json config;
  config["clock"] = option(argc, argv, "--page-test-clock") == "real" ? "real" : "manual";
  config["now"] = now.empty() ? 0LL : std::stoll(now);
  std::string script(page_test::harness_js);
  const std::string marker = "__PAGE_TEST_CONFIG__";
  script.replace(script.find(marker), marker.size(), dump(config));

  shell::RunOptions options;
  options.assets = &assets::app_table();
  options.test_calls = [services_only](std::string_view window, std::string_view name, const Json& args,
                                       commands::Reply reply) {
    bool service = name.starts_with("plugin:");
    if (name.starts_with("plugin:event|")) return false;
    if (!service && services_only && !name.starts_with(HARNESS_PREFIX)) return false;
    LINK.forward(window, name, args, std::move(reply));
    return true;
  };
  options.test_page_script = script;
  options.test_asset_fails = [](std::string_view path) { return LINK.asset_fails(path); };
  options.test_foreign_scheme = TEST_SCHEME;
  options.test_foreign_page = [](std::string_view path) { return LINK.document(path); };
  LINK.start_reader();
  return shell::run(argc, argv, options);
}
