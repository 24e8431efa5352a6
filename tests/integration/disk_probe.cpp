// disk-probe: calls one disk-discovery function inside the simulated Mac and prints
// its outcome as one JSON line, {"ok": VALUE} or {"error": TEXT}. For the functions
// that are no page command (target safety, disk size, image inspection).
#include <cstdio>
#include <string>
#include <string_view>

#include "disks.hpp"
#include "image_inspection.hpp"
#include "json.hpp"
#include "target_safety.hpp"
#include "tools.hpp"

namespace {

template <class T>
Json outcome(const Result<T>& r) {
  Json line;
  if (!r) {
    line["error"] = r.error();
  } else if constexpr (std::is_void_v<T>) {
    line["ok"] = nullptr;
  } else {
    line["ok"] = *r;
  }
  return line;
}

int usage() {
  std::fputs(
      "usage: disk-probe writable DISK | unmount DISK | size DISK | details DISK\n"
      "       | xz-compressed PATH | xz-path | xz-size XZ PATH\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view what = argv[1];
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  Json line;
  if (what == "writable" && argc == 3) {
    line = outcome(target_safety::ensure_writable_target(arg(2)));
  } else if (what == "unmount" && argc == 3) {
    line = outcome(target_safety::ensure_disk_unmounted(arg(2)));
  } else if (what == "size" && argc == 3) {
    line = outcome(disks::get_disk_size(arg(2)));
  } else if (what == "details" && argc == 3) {
    auto details = disks::get_disk_details(arg(2));
    line = details ? Json{{"ok", disks::to_json(*details)}} : Json{{"error", details.error()}};
  } else if (what == "xz-compressed" && argc == 3) {
    line = outcome(image_inspection::is_xz_compressed(arg(2)));
  } else if (what == "xz-path" && argc == 2) {
    auto path = tools::get_xz_path();
    line["ok"] = path ? Json(*path) : Json();
  } else if (what == "xz-size" && argc == 4) {
    line = outcome(image_inspection::xz_uncompressed_size(arg(2), arg(3)));
  } else {
    return usage();
  }
  std::puts(line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  return 0;
}
