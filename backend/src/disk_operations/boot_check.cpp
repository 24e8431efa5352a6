/*
 * Runs the boot probe on a drive as root and turns its printed flags into a verdict for the page.
 * The command registers the drive and calls check_disk, which passes the probe's outcome to
 * interpret. That function decides between failure and classification, and classify reads the
 * flags from the text before it derives the boot type from them. The drive is not unmounted for
 * this.
 */
#include "boot_check.hpp"

#include <fmt/format.h>

#include "device_gate.hpp"
#include "embedded_scripts.hpp"
#include "operations.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace boot_check {
namespace {

// The first matching rule wins, so the order carries meaning. GPT disks normally hold a protective
// MBR too, and has_mbr may then be set as well: with MBR, GPT and EFI all present the answer is
// "UEFI (GPT)", because that rule stands ahead of the hybrid one.
std::string_view boot_type_of(const BootCheckResult& r) {
  if (r.has_gpt && r.has_efi) return "UEFI (GPT)";
  if (r.has_mbr && r.has_efi) return "Hybrid (UEFI + Legacy)";
  if (r.has_mbr && r.has_bootable_flag) return "Legacy (MBR)";
  if (r.is_iso && r.has_el_torito) return "ISO Boot (El Torito)";
  if (r.is_iso) return "ISO (nicht bootfähig)";
  if (r.has_mbr) return "MBR vorhanden (nicht bootfähig)";
  return "Nicht bootfähig";
}

// The first line that begins with "ERROR:", with every "ERROR:" taken out of it.
std::string probe_error(std::string_view out) {
  constexpr std::string_view marker = "ERROR:";
  for (std::string_view line : text::split_lines(out)) {
    if (line.starts_with(marker)) {
      std::string message(line);
      // The search resumes at the place of the removal, because the following text has moved
      // there: "ERROR:ERROR:x" becomes "ERROR:x" and then "x".
      for (auto at = message.find(marker); at != std::string::npos; at = message.find(marker, at))
        message.erase(at, marker.size());
      return message;
    }
  }
  // Reached when the marker occurs only inside a line: interpret looks for it anywhere in the
  // text, this function only at the start of a line.
  return "Unknown error";
}

}  // namespace

MapJson to_json(const BootCheckResult& r) {
  MapJson j;
  j["boot_type"] = r.boot_type;
  j["bootable"] = r.bootable;
  j["has_bootable_flag"] = r.has_bootable_flag;
  j["has_efi"] = r.has_efi;
  j["has_el_torito"] = r.has_el_torito;
  j["has_gpt"] = r.has_gpt;
  j["has_mbr"] = r.has_mbr;
  j["is_iso"] = r.is_iso;
  return j;
}

BootCheckResult classify(std::string_view out) {
  // A plain substring search over the whole output. A flag that is absent or printed with 0 stays
  // false, and the order of the lines does not matter.
  auto has = [&](std::string_view line) { return out.find(line) != std::string_view::npos; };
  BootCheckResult r;
  r.has_mbr = has("MBR:1");
  r.has_gpt = has("GPT:1");
  r.has_efi = has("EFI:1");
  r.has_bootable_flag = has("BOOTABLE:1");
  r.is_iso = has("ISO:1");
  r.has_el_torito = has("ELTORITO:1");
  // Bootable and the boot type are separate judgements: a GPT disk without an EFI
  // system partition counts as bootable yet is classified by the later rules.
  r.bootable = r.has_gpt || r.has_bootable_flag || r.has_el_torito || r.has_efi;
  r.boot_type = std::string(boot_type_of(r));
  return r;
}

Result<BootCheckResult> interpret(const process::Output& outcome) {
  std::string out = text::utf8_lossy(outcome.out);
  bool reported_error = out.find("ERROR:") != std::string::npos;
  // Exit status 0 alone is not enough: an "ERROR:" in the output makes the check fail even then.
  if (outcome.status.success() && !reported_error) return classify(out);
  if (reported_error) return fail(fmt::format("Bootcheck failed: {}", probe_error(out)));
  return fail(fmt::format("Bootcheck failed: {}", text::utf8_lossy(outcome.err)));
}

Result<BootCheckResult> check_disk(const std::string& disk_id, const std::string& password) {
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  auto command = privileged::root_python_command(embedded_scripts::boot_probe_py, {"/dev/r" + disk_id});
  if (!command) return fail(command.error());
  auto outcome = privileged::run_as_root(password, std::move(*command));
  if (!outcome) return fail(fmt::format("Fehler beim Ausführen: {}", outcome.error()));
  return interpret(*outcome);
}

Result<Json> check_bootable_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string, std::string>("diskId", "password");
  if (!a) return fail(a.error());
  auto& [disk_id, password] = *a;
  // The named local keeps the registration until the function returns; a discarded temporary would
  // give it up before the probe starts.
  auto guard = operations::begin(disk_id);
  if (!guard) return fail(guard.error());
  auto result = check_disk(disk_id, password);
  if (!result) return fail(result.error());
  return Json(to_json(*result));
}

}  // namespace boot_check
