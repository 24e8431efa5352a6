// quelmor-runner-probe: the privileged helpers, the device gate and the process
// runner called directly, for the integration tests in the simulated Mac. Each call
// prints JSON lines; a password is read from the first line of standard input,
// never taken from an argument.
//
//   gate DISK                         {"ok": null} | {"error": TEXT}
//   tools                             {"python3": P, "root_python3": P, "smartctl": P}
//   sudo-sh COMMAND                   {"status": N, "out": TEXT, "err": TEXT} | {"error": TEXT}
//   run JOB [--password] [--cancel-on LINE] [--script FILE]
//                                     {"line": TEXT}... then {"ok": null} | {"error": TEXT},
//                                     with "cancel_ms" (flag set → run returned) when cancelled;
//                                     the flag is set 250 ms after LINE, from another thread,
//                                     while the runner waits for output; --script runs
//                                     FILE's text in place of the supervisor
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_gate.hpp"
#include "json.hpp"
#include "privileged.hpp"
#include "process_runner/process_runner.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace {

void print(const Json& line) {
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

Json outcome(const Status& status) {
  Json out;
  if (status) out["ok"] = nullptr;
  else out["error"] = status.error();
  return out;
}

std::string read_password() {
  std::string password;
  std::getline(std::cin, password);
  return password;
}

int usage() {
  std::fputs("usage: quelmor-runner-probe gate DISK | tools | sudo-sh COMMAND | run JOB [--password] [--cancel-on LINE] "
      "[--script FILE]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& what = args[0];

  if (what == "gate" && args.size() == 2) {
    print(outcome(device_gate::verify_disk_unmounted(args[1])));
    return 0;
  }
  if (what == "tools" && args.size() == 1) {
    Json out;
    out["python3"] = optional_text(tools::get_python3_path());
    out["root_python3"] = optional_text(tools::get_root_python3_path());
    out["smartctl"] = optional_text(tools::get_smartctl_path());
    print(out);
    return 0;
  }
  if (what == "sudo-sh" && args.size() == 2) {
    auto password = read_password();
    auto result = privileged::sudo_sh(password, args[1]);
    Json out;
    if (!result) {
      out["error"] = result.error();
    } else {
      out["status"] = result->status.exited ? result->status.code : -result->status.signal;
      out["out"] = text::utf8_lossy(result->out);
      out["err"] = text::utf8_lossy(result->err);
    }
    print(out);
    return 0;
  }
  if (what == "run" && args.size() >= 2) {
    MapJson job = MapJson::parse(args[1], nullptr, false);
    if (job.is_discarded()) return usage();
    std::optional<std::string> password;
    std::optional<std::string> cancel_on;
    std::optional<std::string> script;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--password") password = read_password();
      else if (args[i] == "--cancel-on" && i + 1 < args.size()) cancel_on = args[++i];
      else if (args[i] == "--script" && i + 1 < args.size()) {
        std::ifstream in(args[++i], std::ios::binary);
        script = std::string(std::istreambuf_iterator<char>(in), {});
      }
      else return usage();
    }
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller;
    std::optional<std::string_view> pw;
    if (password) pw = *password;
    auto on_line = [&](std::string_view line) {
      Json out;
      out["line"] = std::string(line);
      print(out);
      if (cancel_on && line == *cancel_on && !canceller.joinable()) {
        canceller = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          cancelled_at = std::chrono::steady_clock::now();
          cancel.store(true);
        });
      }
    };
    auto status = script ? process_runner::run_script(*script, job, pw, cancel, on_line)
                         : process_runner::run(job, pw, cancel, on_line);
    if (canceller.joinable()) canceller.join();
    Json out = outcome(status);
    if (cancel)
      out["cancel_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancelled_at).count();
    print(out);
    return 0;
  }
  return usage();
}
