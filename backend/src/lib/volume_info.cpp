#include "volume_info.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "device_gate.hpp"
#include "disks.hpp"
#include "diskutil.hpp"
#include "operations.hpp"
#include "plist_scanner.hpp"
#include "process.hpp"
#include "target_safety.hpp"
#include "text.hpp"

namespace volume_info {
namespace {

using plist_scanner::extract_plist_string;
using plist_scanner::extract_plist_value;

using Bytes = std::span<const uint8_t>;

bool has(Bytes b, size_t offset, size_t count) { return offset <= b.size() && count <= b.size() - offset; }

bool bytes_are(Bytes b, size_t offset, std::string_view expected) {
  if (!has(b, offset, expected.size())) return false;
  return std::equal(expected.begin(), expected.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char e, uint8_t c) { return static_cast<uint8_t>(e) == c; });
}

// Little-endian fields; callers check the range first.
uint64_t le(Bytes b, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | b[offset + i];
  return value;
}
uint64_t u16(Bytes b, size_t offset) { return le(b, offset, 2); }
uint64_t u32(Bytes b, size_t offset) { return le(b, offset, 4); }
uint64_t u64(Bytes b, size_t offset) { return le(b, offset, 8); }

// On-disk labels are byte strings; each byte is read as the Latin-1 character of
// the same code.
std::string latin1(Bytes b) {
  std::string out;
  for (uint8_t c : b) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Bytes up_to_zero(Bytes b) { return b.first(static_cast<size_t>(std::find(b.begin(), b.end(), 0) - b.begin())); }

// The Latin-1 characters that Unicode counts as white space: tab to carriage
// return, blank, NEL and no-break space.
bool is_space(uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

Bytes trim_spaces(Bytes b) {
  while (!b.empty() && is_space(b.front())) b = b.subspan(1);
  while (!b.empty() && is_space(b.back())) b = b.first(b.size() - 1);
  return b;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Byte layout of the fields the signature tests read (offsets from the device start):
//
//   0x000  XFS: "XFSB" magic; label at 108, 12 bytes, NUL-padded
//   0x003  NTFS: "NTFS    " OEM id; u16 bytes/sector at 0x0B, u8 sectors/cluster at
//          0x0D, u64 sectors at 0x28
//          exFAT: "EXFAT   " OEM id
//   0x02B  FAT12/16: label (11 bytes); type "FAT1x   " at 0x36
//   0x047  FAT32: label (11 bytes); type "FAT32   " at 0x52
//   0x400  ext superblock (see extract_ext_info)
//   0x8000 ISO 9660: first volume descriptor, "CD001" at 0x8001
//   0x10040 Btrfs: superblock magic "_BHRfS_M"
constexpr size_t EXT_SUPERBLOCK_END = 0x488;
constexpr uint64_t EXT_MAX_LOG_BLOCK_SIZE = 6;
constexpr uint64_t NTFS_MAX_CLUSTER = 2 * 1024 * 1024;
constexpr size_t ISO_DESCRIPTOR = 0x8000;
constexpr size_t ISO_DESCRIPTOR_BYTES = 2048;

// Reads exactly `count` bytes from the start of `path`, or nothing.
std::optional<std::vector<uint8_t>> read_start(const std::string& path, size_t count) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> buffer(count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, buffer.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done < count) return std::nullopt;
  return buffer;
}

std::optional<VolumeInfo> volume_of(const std::string& identifier) {
  if (auto volume = volume_from_diskutil(OPTICAL_NAMES, KNOWN_NAMES, identifier)) return volume;
  return volume_from_signature(identifier);
}

}  // namespace

Json to_json(const VolumeInfo& volume) {
  Json j;
  j["identifier"] = volume.identifier;
  j["mount_point"] = volume.mount_point;
  j["filesystem"] = volume.filesystem;
  j["name"] = volume.name;
  j["bytes"] = volume.bytes ? Json(*volume.bytes) : Json();
  return j;
}

std::optional<std::string> extract_fat_label(Bytes buffer, size_t offset) {
  if (buffer.size() <= offset || buffer.size() - offset <= 11) return std::nullopt;
  auto label = latin1(trim_spaces(buffer.subspan(offset, 11)));
  if (label.empty() || label == "NO NAME") return std::nullopt;
  return label;
}

// The ext superblock, 1 KiB into the device:
//
//   0x404 u32 blocks count          0x40C u32 free blocks count
//   0x418 u32 log2(block size) - 10 0x438 u16 magic 0xEF53
//   0x45C u32 compatible features   (bit 2: has_journal -> ext3)
//   0x460 u32 incompatible features 0x464 u32 read-only compatible features
//   0x478 16 bytes volume label, NUL-padded
//
// ext4 is told by its own feature bits: incompat 0x383C0 (extents, 64bit, mmp,
// flex_bg, inline data, encryption, casefold) or ro_compat 0x4678 (huge_file,
// gdt_csum, dir_nlink, extra_isize, metadata_csum, ...). Blocks are 1 KiB to 64 KiB
// (log 0 to 6); any other block size, or more free blocks than blocks, is a damaged
// superblock whose sizes are none.
std::optional<ExtInfo> extract_ext_info(Bytes buffer) {
  if (!has(buffer, 0, EXT_SUPERBLOCK_END)) return std::nullopt;
  if (buffer[0x438] != 0x53 || buffer[0x439] != 0xEF) return std::nullopt;
  uint64_t compat = buffer[0x45C];
  uint64_t incompat = u16(buffer, 0x460) | (uint64_t{buffer[0x462]} << 16);
  uint64_t ro_compat = u16(buffer, 0x464);
  ExtInfo info;
  if ((incompat & 0x383C0) != 0 || (ro_compat & 0x4678) != 0) {
    info.version = "EXT4";
  } else if ((compat & 4) != 0) {
    info.version = "EXT3";
  } else {
    info.version = "EXT2";
  }
  info.label = non_empty(latin1(up_to_zero(buffer.subspan(0x478, 16))));
  uint64_t log_block_size = u32(buffer, 0x418);
  if (log_block_size > EXT_MAX_LOG_BLOCK_SIZE) return info;
  // At most 2^32 blocks of 2^16 bytes: no product below wraps.
  uint64_t block_size = uint64_t{1024} << log_block_size;
  uint64_t blocks = u32(buffer, 0x404);
  uint64_t free_blocks = u32(buffer, 0x40C);
  info.total_bytes = block_size * blocks;
  if (free_blocks <= blocks) info.used_bytes = block_size * (blocks - free_blocks);
  return info;
}

// The NTFS boot sector (BIOS parameter block):
//
//   0x0B u16 bytes per sector: a power of two, 256 to 4096
//   0x0D u8  sectors per cluster: 1 to 128 (a power of two), or 240 to 253 for
//            2^(256 - value); a cluster is at most 2 MiB
//   0x28 u64 sectors in the volume
std::optional<uint64_t> extract_ntfs_size(Bytes buffer) {
  if (!has(buffer, 0, 0x30)) return std::nullopt;
  uint64_t sector = u16(buffer, 0x0B);
  if (sector < 256 || sector > 4096 || !std::has_single_bit(sector)) return std::nullopt;
  uint64_t code = buffer[0x0D];
  uint64_t cluster_sectors = code >= 240 && code <= 253 ? uint64_t{1} << (256 - code) : code <= 128 ? code : 0;
  if (!std::has_single_bit(cluster_sectors) || cluster_sectors * sector > NTFS_MAX_CLUSTER) return std::nullopt;
  uint64_t sectors = u64(buffer, 0x28);
  if (sectors == 0 || sectors > std::numeric_limits<uint64_t>::max() / sector) return std::nullopt;
  return sectors * sector;
}

// The primary volume descriptor: type 1 at 0, "CD001" at 1, the little-endian half
// of the volume space size (in logical blocks) at 80, of the logical block size at
// 128; the volume identifier (32 bytes, blank-padded) at 40.
std::optional<uint64_t> extract_iso_size(Bytes descriptor) {
  if (!has(descriptor, 0, ISO_DESCRIPTOR_BYTES)) return std::nullopt;
  if (descriptor[0] != 1 || !bytes_are(descriptor, 1, "CD001")) return std::nullopt;
  uint64_t size = u32(descriptor, 80) * u16(descriptor, 128);
  if (size == 0) return std::nullopt;
  return size;
}

std::optional<std::string> extract_iso_label(Bytes descriptor) {
  if (!has(descriptor, 40, 32)) return std::nullopt;
  return non_empty(latin1(trim_spaces(descriptor.subspan(40, 32))));
}

std::optional<Signature> detect_signature(Bytes b) {
  if (b.size() < SIGNATURE_BYTES) return std::nullopt;
  if (bytes_are(b, 3, "NTFS    ")) return Signature{"NTFS", std::nullopt, extract_ntfs_size(b), std::nullopt};
  if (auto ext = extract_ext_info(b)) return Signature{ext->version, ext->label, ext->total_bytes, ext->used_bytes};
  if (bytes_are(b, 0x52, "FAT32   ")) return Signature{"FAT32", extract_fat_label(b, 0x47), std::nullopt, std::nullopt};
  for (std::string_view fat : {"FAT12", "FAT16"}) {
    if (bytes_are(b, 0x36, fmt::format("{}   ", fat)))
      return Signature{std::string(fat), extract_fat_label(b, 0x2B), std::nullopt, std::nullopt};
  }
  if (bytes_are(b, 3, "EXFAT   ")) return Signature{"exFAT", std::nullopt, std::nullopt, std::nullopt};
  if (bytes_are(b, ISO_DESCRIPTOR + 1, "CD001")) {
    auto descriptor = b.subspan(ISO_DESCRIPTOR, ISO_DESCRIPTOR_BYTES);
    auto size = extract_iso_size(descriptor);
    return Signature{"ISO 9660", extract_iso_label(descriptor), size, size};
  }
  if (bytes_are(b, 0x10040, "_BHRfS_M")) return Signature{"Btrfs", std::nullopt, std::nullopt, std::nullopt};
  if (bytes_are(b, 0, "XFSB")) return Signature{"XFS", non_empty(latin1(up_to_zero(b.subspan(108, 12)))), std::nullopt, std::nullopt};
  return std::nullopt;
}

VolumeInfo volume_from_signature_result(const std::string& identifier, const Signature& signature,
                                        std::string_view plist) {
  VolumeInfo volume;
  volume.identifier = identifier;
  const auto& fs = signature.filesystem;
  auto device_bytes = extract_plist_value(plist, "TotalSize");
  // A file system cannot be larger than the device that holds it: such a size comes
  // from a damaged or crafted header.
  auto total = signature.total_bytes;
  auto used = signature.used_bytes;
  if (total && device_bytes && *total > *device_bytes) total = used = std::nullopt;
  if (total && used) {
    volume.filesystem =
        fmt::format("{} ({} / {} belegt)", fs, disks::format_bytes(*used), disks::format_bytes(*total));
  } else if (total) {
    volume.filesystem = fmt::format("{} ({})", fs, disks::format_bytes(*total));
  } else {
    volume.filesystem = fs;
  }
  volume.bytes = total ? total : device_bytes;
  if (signature.label) {
    volume.name = *signature.label;
  } else if (auto name = extract_plist_string(plist, "VolumeName")) {
    volume.name = *name;
  } else {
    volume.name = fmt::format("{} Volume", fs);
  }
  return volume;
}

std::optional<VolumeInfo> volume_from_plist(std::span<const std::string_view> optical_names,
                                            std::span<const std::string_view> known_names,
                                            const std::string& identifier, std::string_view plist) {
  auto mount_point = extract_plist_string(plist, "MountPoint");
  if (!mount_point || mount_point->find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(mount_point->c_str(), &st) != 0) return std::nullopt;

  std::string fs;
  for (auto key : {"FilesystemName", "FilesystemUserVisibleName", "Content"}) {
    if (auto value = extract_plist_string(plist, key)) {
      fs = *value;
      break;
    }
  }
  auto contains_any = [&](std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](auto n) { return fs.find(n) != std::string::npos; });
  };
  VolumeInfo volume;
  if (contains_any(optical_names)) {
    volume.filesystem = fmt::format("ISO:{}", fs);
    volume.bytes = extract_plist_value(plist, "VolumeTotalSpace");
    if (!volume.bytes) volume.bytes = extract_plist_value(plist, "TotalSize");
  } else if (contains_any(known_names)) {
    volume.filesystem = fs;
    volume.bytes = extract_plist_value(plist, "TotalSize");
  } else {
    return std::nullopt;
  }
  volume.identifier = identifier;
  volume.mount_point = *mount_point;
  volume.name = extract_plist_string(plist, "VolumeName").value_or("USB-Volume");
  return volume;
}

std::optional<std::string> partition_in_line(std::string_view line) {
  auto digits_from = [&](size_t at) {
    size_t end = at;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    return end;
  };
  for (size_t at = line.find("disk"); at != std::string_view::npos; at = line.find("disk", at + 1)) {
    size_t disk_end = digits_from(at + 4);
    if (disk_end == at + 4 || disk_end >= line.size() || line[disk_end] != 's') continue;
    size_t part_end = digits_from(disk_end + 1);
    if (part_end == disk_end + 1) continue;
    return std::string(line.substr(at, part_end - at));
  }
  return std::nullopt;
}

std::optional<VolumeInfo> volume_from_diskutil(std::span<const std::string_view> optical_names,
                                               std::span<const std::string_view> known_names,
                                               const std::string& identifier) {
  auto info = diskutil::run({"info", "-plist", identifier});
  if (!info) return std::nullopt;
  return volume_from_plist(optical_names, known_names, identifier, text::utf8_lossy(info->out));
}

std::optional<VolumeInfo> volume_from_signature(const std::string& identifier) {
  auto buffer = read_start(fmt::format("/dev/r{}", identifier), SIGNATURE_BYTES);
  if (!buffer) return std::nullopt;
  auto signature = detect_signature(*buffer);
  if (!signature) return std::nullopt;
  auto info = diskutil::run({"info", "-plist", identifier});
  if (!info) return std::nullopt;
  return volume_from_signature_result(identifier, *signature, text::utf8_lossy(info->out));
}

Result<std::optional<VolumeInfo>> get_volume_info(const std::string& disk_id) {
  // Held until the answer is built: no disk operation starts while we read the disk.
  auto guard = operations::begin(disk_id);
  if (!guard) return fail(guard.error());
  // Nothing is mounted or read on a disk the app may not work on (an internal
  // disk's EFI partition would otherwise mount without any password).
  if (!device_gate::is_valid_disk_id(disk_id) || !target_safety::ensure_writable_target(disk_id)) return std::nullopt;

  // Mount what macOS can, so the diskutil view has mount points; its outcome does not
  // matter, and the pause lets the mounts settle.
  (void)diskutil::run({"mount", disk_id});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto listing = diskutil::run({"list", disk_id});
  if (!listing) return fail(fmt::format("diskutil Fehler: {}", listing.error()));
  std::string out = text::utf8_lossy(listing->out);
  for (std::string_view line : text::split_lines(out)) {
    if (auto partition = partition_in_line(line)) {
      if (auto volume = volume_of(*partition)) return volume;
    }
  }
  // A disk without a partition table carries its file system itself.
  return volume_of(disk_id);
}

Result<Json> get_volume_info_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string>("diskId");
  if (!a) return fail(a.error());
  auto volume = get_volume_info(std::get<0>(*a));
  if (!volume) return fail(volume.error());
  return *volume ? to_json(**volume) : Json();
}

}  // namespace volume_info
