// quelmor-diagnose-probe: the surface/sample/speed test's front and blocking body with
// a test script of the caller's in place of the supervisor, inside the simulated Mac.
// The password is read from the first line of standard input.
//
//   quelmor-diagnose-probe DISK MODE PROFILE SCRIPT
//     {"event": NAME, "payload": VALUE}...  then  {"reply": DiagnoseResult} | {"error": TEXT}
//
// SCRIPT is run as root through sudo exactly as the supervisor would be, with the job
// as its one argument; what it prints is what the body sees.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "app_handle.hpp"
#include "diagnostics/diagnose_commands.hpp"
#include "diagnostics/scan_run.hpp"
#include "json.hpp"
#include "process_runner/process_runner.hpp"

namespace {

void print(const Json& line) {
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

class PrintingApp final : public AppHandle {
 public:
  Status emit(std::string_view event, const Json& payload) override {
    print(Json{{"event", event}, {"payload", payload}});
    return {};
  }
  Status restart() override { return fail("no restart in the probe"); }
  Status set_menu_language(std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: quelmor-diagnose-probe DISK MODE PROFILE SCRIPT\n";
    return 2;
  }
  std::string disk = argv[1], mode = argv[2], profile = argv[3];
  std::ifstream in(argv[4], std::ios::binary);
  const std::string script(std::istreambuf_iterator<char>(in), {});
  std::string password;
  std::getline(std::cin, password);

  auto by_script = [&script](const MapJson& job, std::string_view pw, const std::atomic<bool>& cancel,
                             const process_runner::LineHandler& on_line) {
    return process_runner::run_script(script, job, pw, cancel, on_line);
  };
  PrintingApp app;
  auto result = diagnostics::run_test(app, disk, [&](operations::Guard guard) {
    return diagnostics::run_blocking(app, disk, password, mode, profile, std::move(guard), by_script);
  });
  print(result ? Json{{"reply", diagnostics::to_json(*result)}} : Json{{"error", result.error()}});
  return 0;
}
