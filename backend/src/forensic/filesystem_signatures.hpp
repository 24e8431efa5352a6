#pragma once
// The report's `filesystem_signatures`: the file systems found on a disk and its
// partitions, from three sources in this order:
//
//   ISO 9660     the primary volume descriptor at byte 32,768 of the whole disk
//   personality  what diskutil names for each partition of its listing
//   signature    the embedded probe, run as root on every device no finding names yet:
//                magic numbers in the device's first 128 KiB
//
// Findings read "NAME (DEVICE)" for a partition ("EFI (NAME) (DEVICE)" on an EFI
// partition), the bare name for the whole disk, or one of the ISO forms; each text
// appears once. Without any finding the key stays out. Nothing here fails the analysis.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forensic/analysis.hpp"
#include "json.hpp"
#include "result.hpp"

namespace forensic {

// The root command lines of the ISO check for a whole-disk identifier. The size line
// needs the root interpreter: none without one.
std::string iso_identifier_command(std::string_view disk_id);
std::string iso_label_command(std::string_view disk_id);
std::optional<std::string> iso_size_command(std::string_view disk_id);

// The volume size printed by the size command: a decimal other than 0, else none.
std::optional<uint64_t> iso_size_from(std::string_view output);

// "ISO 9660 'LABEL' (SIZE)", "ISO 9660 'LABEL'", "ISO 9660 (SIZE)" or "ISO 9660"; an
// empty label counts as none.
std::string iso_finding(std::string_view label, std::optional<uint64_t> size);

// The whole disk, then the last word of each listing line that begins with "disk",
// has at least 4 bytes and is not the disk itself, in listing order (repeats stay).
std::vector<std::string> signature_devices(const std::string& disk_id, std::string_view listing);

// The file-system name that diskutil's information text gives through its last
// "File System Personality:" line, when a rule knows it.
std::optional<std::string> personality_name(std::string_view info_text);

// The names of the probe's "KEY:True" lines, in output order (exactly "True" after
// the first colon; unknown keys ignored).
std::vector<std::string> probe_names(std::string_view probe_output);

// Whether a partition's "Partition Type" lines mark an EFI partition.
bool is_efi_type(std::string_view info_text);

// The root command line of the signature probe for one device identifier.
std::optional<std::string> signature_probe_command(std::string_view device);

std::optional<MapJson> detect_filesystem_signatures(const Analysis& analysis);

// Puts what detect_filesystem_signatures finds.
Status collect_filesystem_signatures(Analysis& analysis);

}  // namespace forensic
