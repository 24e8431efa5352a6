#pragma once
// Boot check: reads a drive's first sectors as root with the embedded boot probe
// (boot_probe.py) and classifies what it finds (MBR and its boot flags, GPT, EFI
// system partition, ISO 9660 with El Torito).
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "process.hpp"
#include "result.hpp"

namespace boot_check {

struct BootCheckResult {
  std::string boot_type;
  bool bootable = false;
  bool has_bootable_flag = false;
  bool has_efi = false;
  bool has_el_torito = false;
  bool has_gpt = false;
  bool has_mbr = false;
  bool is_iso = false;
};

// A map: keys in byte order.
MapJson to_json(const BootCheckResult& result);


// The flags the probe printed, and the boot type that follows from them.
BootCheckResult classify(std::string_view probe_output);

// The probe's outcome as the command's answer: the result, or "Bootcheck failed: {}"
// with the probe's ERROR line, else sudo's (or the interpreter's) standard error.
Result<BootCheckResult> interpret(const process::Output& outcome);

// The whole check of one drive as root; blocks the calling thread while the probe runs.
Result<BootCheckResult> check_disk(const std::string& disk_id, const std::string& password);

// Command glue of check_bootable: registers under the identifier for the whole check.
Result<Json> check_bootable_command(AppHandle& app, const Args& args);

}  // namespace boot_check
