// quelmor-forensic-probe: the privileged directory scan's launcher called directly,
// for the integration tests in the simulated Mac (no page command reaches it alone).
// Like the application it is its own root helper, so the launch starts this program.
//
//   scan PATH_JSON        PATH_JSON a JSON string (so a path may hold a NUL byte);
//                         the password is the first line of standard input.
//                         Prints {"ok": REPORT} or {"error": TEXT}.
#include <cstdio>
#include <iostream>
#include <string>

#include "forensic_scan/helper_mode.hpp"
#include "json.hpp"
#include "process.hpp"

int main(int argc, char** argv) {
  if (auto code = forensic_scan::helper_exit_code(argc, argv)) return *code;
  (void)process::own_executable();
  if (argc != 3 || std::string(argv[1]) != "scan") {
    std::fputs("usage: quelmor-forensic-probe scan PATH_JSON\n", stderr);
    return 2;
  }
  Json path = Json::parse(argv[2], nullptr, false);
  if (!path.is_string()) {
    std::fputs("PATH_JSON must be a JSON string\n", stderr);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  auto report = forensic_scan::scan_privileged(path.get<std::string>(), password);
  Json out;
  if (report) out["ok"] = *report;
  else out["error"] = report.error();
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  return 0;
}
