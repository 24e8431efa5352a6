/*
 * Runs the embedded boot probe as root on the raw device and turns its "NAME:value" lines into the
 * report's boot_info object. A table maps each line name to its report key and says whether the
 * value becomes a boolean or stays text. A probe that cannot be started is not an error for the
 * analysis.
 */
#include "forensic/boot_info.hpp"

#include <array>
#include <utility>

#include "embedded_scripts.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace forensic {
namespace {

enum class Kind { flag, text };

struct ProbeKey {
  std::string_view line;
  const char* key;
  Kind kind;
};

constexpr std::array<ProbeKey, 9> PROBE_KEYS{{
    {"MBR_SIG", "has_mbr_signature", Kind::flag},
    {"PARTITIONS", "mbr_partitions", Kind::text},
    {"GPT", "has_gpt", Kind::flag},
    {"GPT_GUID", "gpt_disk_guid", Kind::text},
    {"GPT_EFI", "has_efi", Kind::flag},
    {"GPT_PARTS", "gpt_partitions", Kind::text},
    {"ISO9660", "is_iso9660", Kind::flag},
    {"ISO_LABEL", "iso_volume_label", Kind::text},
    {"EL_TORITO", "has_el_torito_boot", Kind::flag},
}};

}  // namespace

MapJson boot_info_from(std::string_view probe_output) {
  MapJson info = MapJson::object();
  for (std::string_view line : text::split_lines(probe_output)) {
    // Only the first colon separates, so "GPT_PARTS:a:b" keeps the value "a:b".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    for (const ProbeKey& probe_key : PROBE_KEYS) {
      // The whole name must match, so a "GPT_GUID" line does not also set has_gpt.
      if (probe_key.line != name) continue;
      // Python prints its booleans as True and False; anything else is no yes.
      if (probe_key.kind == Kind::flag) info[probe_key.key] = value == "True";
      else info[probe_key.key] = std::string(value);
    }
  }
  return info;
}

Status collect_boot_info(Analysis& analysis) {
  MapJson info = MapJson::object();
  auto command = privileged::root_python_command(embedded_scripts::forensic_boot_probe_py,
                                                 {"/dev/r" + analysis.disk_id});
  if (command) {
    // root_output does not look at the exit status, so lines printed before a probe failed are
    // still used.
    if (auto output = root_output(analysis, privileged::shell_line(*command))) info = boot_info_from(*output);
  }
  analysis.report["boot_info"] = std::move(info);
  return {};
}

}  // namespace forensic
