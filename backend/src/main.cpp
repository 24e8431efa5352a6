// The process entry of Quelmor to USB.
#include "asset_table.hpp"
#include "forensic_scan/helper_mode.hpp"
#include "shell.hpp"

namespace assets {
const TableData& app_table();  // generated from src/ at build time
}

int main(int argc, char** argv) {
  // Started as the root helper of the directory scan: nothing of the application runs.
  if (auto code = forensic_scan::helper_exit_code(argc, argv)) return *code;
  shell::RunOptions options;
  options.assets = &assets::app_table();
  return shell::run(argc, argv, options);
}
