// The process entry of Quelmor to USB.
#include "asset_table.hpp"
#include "shell.hpp"

namespace assets {
const TableData& app_table();  // generated from src/ at build time
}

int main(int argc, char** argv) {
  shell::RunOptions options;
  options.assets = &assets::app_table();
  return shell::run(argc, argv, options);
}
