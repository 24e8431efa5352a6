/*
 * Reads the disk's first two sectors through root shell pipelines and turns the printed text into
 * report sections. Each command form gets the disk identifier through output_of, and a matching
 * parser picks values from the text by position, so the parsers depend on the exact output format
 * of xxd, md5 and shasum. A parser that finds nothing usable returns none, and its section is left
 * out without failing the step. The parsers themselves run no commands and touch no report.
 */
#include "forensic/raw_sectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "text.hpp"

namespace forensic {
namespace {

// Root command lines; the disk identifier is checked ("disk" and digits).
constexpr std::string_view HEADER_DUMP = "/bin/dd if=/dev/r{} bs=512 count=2 2>/dev/null | /usr/bin/xxd -l 128 -c 16";
// Plain output breaks the 1,024 digits into 17 lines of 60 and a last one of 4, so the text needs
// joined before digits can be addressed by index.
constexpr std::string_view SECTOR0_DUMP = "/bin/dd if=/dev/r{} bs=512 count=1 2>/dev/null | /usr/bin/xxd -p -l 512";
constexpr std::string_view SECTOR1_DUMP =
    "/bin/dd if=/dev/r{} bs=512 skip=1 count=1 2>/dev/null | /usr/bin/xxd -p -l 512";
constexpr std::string_view SECTOR0_MD5 = "/bin/dd if=/dev/r{} bs=512 count=1 2>/dev/null | /sbin/md5";
constexpr std::string_view SECTOR0_SHA256 = "/bin/dd if=/dev/r{} bs=512 count=1 2>/dev/null | /usr/bin/shasum -a 256";

// Eight bytes as 16 digits; none of them is a letter, so the comparison does not depend on the
// case xxd prints.
constexpr std::string_view EFI_PART_HEX = "4546492050415254";  // "EFI PART"

struct TypeName {
  std::string_view hex;
  std::string_view name;
};

// The keys are lower-case, which is why mbr_type_name lowers its argument first.
constexpr std::array<TypeName, 17> MBR_TYPES{{
    {"01", "FAT12"},
    {"04", "FAT16"},
    {"06", "FAT16"},
    {"0e", "FAT16"},
    {"05", "Extended"},
    {"0f", "Extended"},
    {"07", "NTFS/exFAT/HPFS"},
    {"0b", "FAT32"},
    {"0c", "FAT32"},
    {"82", "Linux Swap"},
    {"83", "Linux"},
    {"8e", "Linux LVM"},
    {"af", "HFS/HFS+"},
    {"ee", "GPT Protective MBR"},
    {"ef", "EFI System"},
    {"fb", "VMware VMFS"},
    {"fd", "Linux RAID"},
}};

// The dump with its line feeds taken out: xxd -p prints 60 digits a line.
std::string joined(std::string_view dump) {
  std::string hex;
  hex.reserve(dump.size());
  for (char c : dump)
    if (c != '\n') hex += c;
  return hex;
}

// The form arrives as a parameter, so fmt can't check it at compile time and needs the runtime
// wrapper. A form must hold one {} and no other braces.
std::optional<std::string> output_of(const Analysis& analysis, std::string_view form) {
  return root_output(analysis, fmt::format(fmt::runtime(form), analysis.disk_id));
}

}  // namespace

std::string_view mbr_type_name(std::string_view type_hex) {
  std::string lower = text::ascii_lower(type_hex);
  for (const TypeName& type : MBR_TYPES)
    if (type.hex == lower) return type.name;
  return "Unknown";
}

std::optional<std::string> raw_header_hex_from(std::string_view dump) {
  if (dump.empty()) return std::nullopt;
  return std::string(text::trim(dump));
}

std::optional<MapJson> mbr_analysis_from(std::string_view plain_dump) {
  std::string hex = joined(plain_dump);
  // This test keeps all the fixed offsets below in range. A wrong signature does not stop the
  // analysis: the section is still made, with valid_mbr false.
  if (hex.size() < 1024) return std::nullopt;
  std::string_view x = hex;
  std::string_view signature = x.substr(1020, 4);
  MapJson entries = MapJson::array();
  for (unsigned slot = 1; slot <= 4; ++slot) {
    // Slot 1 starts at digit 892 and slot 4 at 988, ending right before the signature at 1020.
    std::string_view entry = x.substr(892 + 32 * (slot - 1), 32);
    std::string_view type = entry.substr(8, 2);
    // Skipped slots do not shift the numbering: with only slots 1 and 3 in use, the entries carry
    // the numbers 1 and 3.
    if (type == "00") continue;
    MapJson partition = MapJson::object();
    partition["number"] = slot;
    partition["bootable"] = entry.substr(0, 2) == "80";
    // Type digits "0c" are reported as "0C" with the name "FAT32".
    partition["type_hex"] = text::ascii_upper(type);
    partition["type_name"] = mbr_type_name(type);
    entries.push_back(std::move(partition));
  }
  MapJson mbr = MapJson::object();
  mbr["mbr_signature"] = text::ascii_upper(signature);
  // Compares the digits as xxd prints them, in lower case; the upper-case form above is for the
  // report only.
  mbr["valid_mbr"] = signature == "55aa";
  mbr["partition_entries"] = std::move(entries);
  return mbr;
}

std::optional<MapJson> gpt_analysis_from(std::string_view plain_dump) {
  std::string hex = joined(plain_dump);
  if (!hex.starts_with(EFI_PART_HEX)) return std::nullopt;
  MapJson gpt = MapJson::object();
  gpt["gpt_signature"] = "EFI PART";
  // Follows from the signature test above alone. The two fields below are added only when the dump
  // is long enough to hold them.
  gpt["valid_gpt"] = true;
  // Header bytes 8..11 and 12..15 as they lie on the disk (little-endian), not numbers.
  if (hex.size() >= 24) gpt["gpt_revision"] = hex.substr(16, 8);
  // A header size of 92 bytes, 0x5c, therefore appears as "5c000000".
  if (hex.size() >= 32) gpt["header_size_hex"] = hex.substr(24, 8);
  return gpt;
}

std::optional<std::string> md5_digest_from(std::string_view output) {
  std::string_view digest = text::trim(output);
  if (digest.empty()) return std::nullopt;
  return std::string(digest);
}

std::optional<std::string> sha256_digest_from(std::string_view output) {
  std::string_view rest = text::trim(output);
  if (rest.empty()) return std::nullopt;
  // Trimming has removed leading space, so the first word is not empty; with no space at all, the
  // whole text is taken.
  auto end = std::find_if(rest.begin(), rest.end(), text::is_ascii_space);
  return std::string(rest.begin(), end);
}

// Each view runs its own root command, so a failure leaves out just that key and the later ones
// are still tried.
Status collect_raw_header_sections(Analysis& analysis) {
  if (auto dump = output_of(analysis, HEADER_DUMP))
    if (auto header = raw_header_hex_from(*dump)) analysis.report["raw_header_hex"] = std::move(*header);
  if (auto dump = output_of(analysis, SECTOR0_DUMP))
    if (auto mbr = mbr_analysis_from(*dump)) analysis.report["mbr_analysis"] = std::move(*mbr);
  if (auto dump = output_of(analysis, SECTOR1_DUMP))
    if (auto gpt = gpt_analysis_from(*dump)) analysis.report["gpt_analysis"] = std::move(*gpt);
  return {};
}

Status collect_sector_checksums(Analysis& analysis) {
  auto md5 = output_of(analysis, SECTOR0_MD5);
  // The md5 digest decides whether the section exists, so without it the SHA-256 command is not
  // run at all.
  if (!md5) return {};
  auto md5_digest = md5_digest_from(*md5);
  if (!md5_digest) return {};
  MapJson checksums = MapJson::object();
  checksums["mbr_md5"] = std::move(*md5_digest);
  // A missing SHA-256 only leaves its key out; the md5 digest is still reported.
  if (auto sha = output_of(analysis, SECTOR0_SHA256))
    if (auto sha_digest = sha256_digest_from(*sha)) checksums["mbr_sha256"] = std::move(*sha_digest);
  analysis.report["sector_checksums"] = std::move(checksums);
  return {};
}

}  // namespace forensic
