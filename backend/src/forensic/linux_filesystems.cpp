/*
 * Gathers Linux file-system findings by running one root probe per device and merging the JSON
 * lists that come back into a single array. The device identifiers come from diskutil's listing
 * and pass through keep_own_devices before any command is built from them. Each device then goes
 * through command, run, parse and merge in turn, so a run without usable output costs only that
 * device's findings.
 */
#include "forensic/linux_filesystems.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "diskutil.hpp"
#include "embedded_scripts.hpp"
#include "forensic/ext_correction.hpp"
#include "forensic/root_probe.hpp"
#include "forensic/special_structures.hpp"

namespace forensic {
namespace {

// A value that is not an object also gives none, so same_finding treats two such list elements as
// equal and only the first is kept.
std::optional<MapJson> member(const MapJson& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto at = value.find(key);
  if (at == value.end()) return std::nullopt;
  return *at;
}

bool same_finding(const MapJson& a, const MapJson& b) {
  return member(a, "partition") == member(b, "partition") && member(a, "filesystem") == member(b, "filesystem");
}

}  // namespace

std::vector<std::string> linux_probe_devices(const std::string& disk_id, std::string_view listing) {
  std::vector<std::string> devices{disk_id};
  // The temporary vector lives until the loop ends, so its words may be moved out.
  for (std::string& word : last_words(listing))
    if (word.starts_with("disk") && std::find(devices.begin(), devices.end(), word) == devices.end())
      devices.push_back(std::move(word));
  return devices;
}

std::optional<std::string> linux_probe_command(std::string_view device) {
  return root_python_line(fill_placeholders(embedded_scripts::linux_fs_probe_py,
                                            {{"{DEVICE}", json_literal(fmt::format("/dev/r{}", device))},
                                             {"{PARTITION}", json_literal(device)}}));
}

std::optional<MapJson> probe_list(std::string_view output) {
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  MapJson list = MapJson::parse(output, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  return list;
}

void add_probe_results(MapJson& results, const MapJson& list) {
  for (const MapJson& entry : list) {
    // Searches results while it grows, so repeats inside one list are dropped too.
    bool known = std::any_of(results.begin(), results.end(), [&](const MapJson& r) { return same_finding(r, entry); });
    if (!known) results.push_back(entry);
  }
}

Status collect_linux_filesystem_details(Analysis& analysis) {
  MapJson results = MapJson::array();
  // As the user: the listing needs no rights.
  auto devices = linux_probe_devices(analysis.disk_id, diskutil::output_of({"list", analysis.disk_id}));
  keep_own_devices(analysis.disk_id, devices);
  for (const std::string& device : devices) {
    auto command = linux_probe_command(device);
    if (!command) break;  // no root interpreter: nothing can be probed
    auto output = root_output(analysis, *command);
    if (!output) continue;
    if (auto list = probe_list(*output)) add_probe_results(results, *list);
  }
  if (!results.empty()) analysis.report["linux_filesystem_details"] = MapJson{{"filesystems", std::move(results)}};
  // The name map is built from the report, so the findings are stored first.
  correct_ext_names(analysis.report, ext_name_map(analysis.report));
  return {};
}

}  // namespace forensic
