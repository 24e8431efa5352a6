#pragma once
// The first usable volume of a disk, for the backup tab: it decides between the
// file-system backup and the raw backup only. Each partition is looked at through
// diskutil first (a mounted volume with a known file system), then through the
// file-system signature in the first 128 KiB of its raw device.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace volume_info {

struct VolumeInfo {
  std::string identifier;          // the partition (or whole disk) that was examined
  std::string mount_point;         // empty when found by signature
  std::string filesystem;          // "ISO:{}" for optical file systems
  std::string name;
  std::optional<uint64_t> bytes;
};

Json to_json(const VolumeInfo& volume);

// Substring tests against diskutil's file-system name; the optical list is tried first.
inline constexpr std::string_view OPTICAL_NAMES[] = {"ISO 9660", "cd9660", "ISO9660", "ISO", "UDF"};
inline constexpr std::string_view KNOWN_NAMES[] = {"APFS",  "Apple_APFS", "HFS+",  "Mac OS Extended",
                                                   "FAT32", "ExFAT",      "Apple_HFS", "MS-DOS",
                                                   "msdos", "FAT16",      "FAT12"};

// How much of a raw device the signature tests look at. Every field they need lies
// inside it, so one aligned read serves all of them (raw devices refuse unaligned
// reads).
inline constexpr size_t SIGNATURE_BYTES = 0x20000;

// What an on-disk signature tells.
struct Signature {
  std::string filesystem;  // "NTFS", "EXT4", "FAT32", "exFAT", "ISO 9660", "Btrfs", "XFS" ...
  std::optional<std::string> label;
  std::optional<uint64_t> total_bytes;
  std::optional<uint64_t> used_bytes;
};

struct ExtInfo {
  std::string version;  // "EXT2", "EXT3" or "EXT4"
  std::optional<std::string> label;
  std::optional<uint64_t> total_bytes;  // none when the superblock's geometry is impossible
  std::optional<uint64_t> used_bytes;
};

// Pure decoding over the bytes of a device's start (offset 0 = first byte).

// The 11-byte FAT volume label at `offset`, trimmed; none when blank or "NO NAME".
std::optional<std::string> extract_fat_label(std::span<const uint8_t> buffer, size_t offset);

// The ext superblock 1 KiB into the buffer; none without the ext magic.
std::optional<ExtInfo> extract_ext_info(std::span<const uint8_t> buffer);

// The size an NTFS boot sector states (bytes per sector times sectors); none for a
// geometry the format cannot have or a size beyond 64 bits.
std::optional<uint64_t> extract_ntfs_size(std::span<const uint8_t> buffer);

// From the first ISO 9660 volume descriptor (the 2 KiB at 0x8000): the volume size
// (none unless it is a primary descriptor with a non-zero size) and the trimmed
// volume identifier (none when blank).
std::optional<uint64_t> extract_iso_size(std::span<const uint8_t> descriptor);
std::optional<std::string> extract_iso_label(std::span<const uint8_t> descriptor);

// The signature tests in their fixed order over the device's first SIGNATURE_BYTES
// (a shorter buffer matches nothing); the first test that matches decides.
std::optional<Signature> detect_signature(std::span<const uint8_t> buffer);

// The record of a signature match; `plist` (diskutil's "info -plist" of the
// identifier) supplies the name and size the signature lacks. A signature size beyond
// the device's own "TotalSize" is no size.
VolumeInfo volume_from_signature_result(const std::string& identifier, const Signature& signature,
                                        std::string_view plist);

// The record of a volume diskutil knows: mounted (its mount point exists) with an
// optical or known file-system name.
std::optional<VolumeInfo> volume_from_plist(std::span<const std::string_view> optical_names,
                                            std::span<const std::string_view> known_names,
                                            const std::string& identifier, std::string_view plist);

// The first "disk<N>s<M>" in a listing line.
std::optional<std::string> partition_in_line(std::string_view line);

// With the tools and devices.

std::optional<VolumeInfo> volume_from_diskutil(std::span<const std::string_view> optical_names,
                                               std::span<const std::string_view> known_names,
                                               const std::string& identifier);
std::optional<VolumeInfo> volume_from_signature(const std::string& identifier);

// Holds a registration under `disk_id` for the whole query. Fails only when the
// registry refuses or the listing cannot start.
Result<std::optional<VolumeInfo>> get_volume_info(const std::string& disk_id);

// Command glue: {"diskId"} -> VolumeInfo or null.
Result<Json> get_volume_info_command(AppHandle& app, const Args& args);

}  // namespace volume_info
