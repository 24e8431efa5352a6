#pragma once
// The report's `boot_info`: what the forensic boot probe (forensic_boot_probe.py, run
// as root) finds in the first 64 KiB of the raw device. Always present; each key only
// when the probe printed its line:
//
//   MBR_SIG -> has_mbr_signature   GPT -> has_gpt              ISO9660 -> is_iso9660
//   PARTITIONS -> mbr_partitions   GPT_GUID -> gpt_disk_guid    ISO_LABEL -> iso_volume_label
//                                  GPT_EFI -> has_efi           EL_TORITO -> has_el_torito_boot
//                                  GPT_PARTS -> gpt_partitions
#include <string_view>

#include "forensic/analysis.hpp"
#include "json.hpp"

namespace forensic {

// The probe's lines as `boot_info`: key before the first ":", value the untrimmed
// rest; a boolean is true only for exactly "True"; unknown keys (ERROR) are passed
// over, and a key seen twice keeps its last value.
MapJson boot_info_from(std::string_view probe_output);

// Runs the probe as root on "/dev/r" + the disk; without a root interpreter, or when
// sudo cannot start, an empty object.
Status collect_boot_info(Analysis& analysis);

}  // namespace forensic
