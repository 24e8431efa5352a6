#pragma once
// The report's views of the first two sectors, each read as root with dd and a dump
// or digest tool:
//
//   raw_header_hex     xxd of bytes 0..127, 16 a line
//   mbr_analysis       sector 0 as a master boot record (xxd -p: 1,024 hex digits)
//   gpt_analysis       sector 1, when it begins with "EFI PART"
//   sector_checksums   md5 and SHA-256 of sector 0
//
// Sector 0 as xxd -p prints it, by hex-digit index (two digits a byte):
//
//      892 + 32*(s-1)   MBR slot s (bytes 446 + 16*(s-1)): digits 0-1 status, 8-9 type
//     1020..1023        bytes 510, 511: the signature, 55aa
#include <optional>
#include <string>
#include <string_view>

#include "forensic/analysis.hpp"
#include "json.hpp"

namespace forensic {

// The name of an MBR type byte given as two hex digits ("0c", "EE"); "Unknown" else.
std::string_view mbr_type_name(std::string_view type_hex);

// xxd's dump trimmed; nothing for empty output.
std::optional<std::string> raw_header_hex_from(std::string_view dump);

// mbr_signature, valid_mbr and the used slots; nothing below 1,024 hex digits.
std::optional<MapJson> mbr_analysis_from(std::string_view plain_dump);

// gpt_signature, valid_gpt, and the revision and header size as stored; nothing
// unless the dump begins with "EFI PART".
std::optional<MapJson> gpt_analysis_from(std::string_view plain_dump);

// md5's digest, trimmed; nothing for output of only white space.
std::optional<std::string> md5_digest_from(std::string_view output);

// The first word of shasum's "digest  -"; nothing without a word.
std::optional<std::string> sha256_digest_from(std::string_view output);

// raw_header_hex, mbr_analysis and gpt_analysis, in this order.
Status collect_raw_header_sections(Analysis& analysis);

// sector_checksums: md5, then SHA-256 of sector 0; no section without an md5 digest.
Status collect_sector_checksums(Analysis& analysis);

}  // namespace forensic
