// quelmor-harness: the real command dispatcher without a window. Reads JSON lines
// {"cmd": NAME, "args": {...}} on standard input and writes, as things happen,
// {"event": NAME, "payload": VALUE}, {"cmd": NAME, "reply": VALUE} and
// {"cmd": NAME, "error": TEXT} lines. At end of input it waits for every started
// command to reply, then exits 0. "--help" prints the command table. Started with
// --forensic-directory-scan it is the directory scan's root helper instead, as the
// application is.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "application/dispatcher.hpp"
#include "forensic_scan/helper_mode.hpp"
#include "process.hpp"

namespace {

std::mutex out_mutex;

void write_line(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class HarnessApp final : public AppHandle {
 public:
  Status emit(std::string_view event, const Json& payload) override {
    Json line;
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
    return {};
  }

  // The harness cannot re-execute a window; it reports the restart and ends.
  Status restart() override {
    Json line;
    line["restart"] = true;
    write_line(line);
    std::_Exit(0);
  }

  // No menu without a window: the harness reports the language it was asked for.
  Status set_menu_language(std::string_view lang) override {
    Json line;
    line["menu_language"] = lang;
    write_line(line);
    return {};
  }
};

class Pending {
 public:
  void add() {
    std::lock_guard lock(m_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The directory scan starts its own executable as the root helper; here that is
  // the harness.
  if (auto code = forensic_scan::helper_exit_code(argc, argv)) return *code;
  (void)process::own_executable();
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(commands::help_text().c_str(), stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  static HarnessApp app;
  static Pending pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      Json bad;
      bad["harness_error"] = "expected {\"cmd\": NAME, \"args\": {...}}";
      write_line(bad);
      continue;
    }
    std::string name = request["cmd"].get<std::string>();
    Json args = request.contains("args") ? request["args"] : Json::object();
    pending.add();
    auto reply = [name](Result<std::string> result) {
      Json out;
      out["cmd"] = name;
      if (result) out["reply"] = Json::parse(*result);
      else out["error"] = result.error();
      write_line(out);
      pending.done();
    };
    if (!commands::dispatch(app, name, std::move(args), reply)) reply(std::unexpected(commands::not_found_text(name)));
  }
  pending.wait();
  return 0;
}
