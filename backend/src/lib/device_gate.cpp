#include "device_gate.hpp"

#include "embedded_scripts.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace device_gate {

bool is_valid_disk_id(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("disk")) return false;
  for (char c : text.substr(4))
    if (c < '0' || c > '9') return false;
  return true;
}

Status verify_disk_unmounted(const std::string& disk_id) {
  auto python = tools::get_python3_path();
  if (!python) return fail("Python 3 fehlt zur Mountprüfung");
  // Isolated and started in "/": no module from the current folder or the
  // environment can stand in for the check that guards every raw write.
  process::Options options;
  options.pipe_stdin = false;
  options.cwd = "/";
  auto out = process::run({*python, "-I", "-c", std::string(embedded_scripts::unmount_check_py), disk_id}, {}, options);
  if (!out) return fail(out.error());
  if (out->status.success()) return {};
  return fail(std::string(text::trim(text::utf8_lossy(out->err))));
}

}  // namespace device_gate
