/*
 * Fills the report's `special_structures` from two findings: the lines a grep filter keeps of a
 * diskutil listing, and a look into the folders where the disk is mounted. belongs_to_disk decides
 * which devices count as the disk's own, both for the mount-listing parser and for the device
 * filter. It takes the store lookup as a function, so disk_mount_points works on given text and
 * current_mount_points supplies the real command output. A command or folder that cannot be read
 * gives an empty answer, and detection goes on with what is left.
 */
#include "forensic/special_structures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "disks.hpp"
#include "diskutil.hpp"
#include "forensic/fragments.hpp"
#include "plist_scanner.hpp"
#include "process.hpp"
#include "text.hpp"

namespace forensic {
namespace {

// The pattern's "\|" are grep's alternation bars (basic regular expressions).
constexpr std::string_view SPECIAL_PARTITIONS =
    "{} list {} 2>/dev/null | /usr/bin/grep -i 'EFI\\|Recovery\\|hidden\\|Microsoft Reserved'";
constexpr const char* MOUNT = "/sbin/mount";

bool mounted_recovery_folder(const Analysis& analysis) {
  return std::ranges::any_of(analysis.mount_points(analysis.disk_id), holds_recovery_folder);
}

}  // namespace

// A failed diskutil run gives an empty list, which belongs_to_disk reads as "no store on this
// disk".
std::vector<std::string> diskutil_physical_stores(const std::string& device) {
  auto info = diskutil::run({"info", "-plist", device});
  if (!info) return {};
  return plist_scanner::extract_plist_strings(text::utf8_lossy(info->out), "APFSPhysicalStore");
}

bool belongs_to_disk(std::string_view disk_id, const std::string& device, const PhysicalStores& stores) {
  // A device on the same whole disk is settled here, without asking `stores`. For disk5, the
  // volume disk6s1 goes on to the lookup and belongs through its store disk5s2.
  if (disks::whole_disk_of(device) == disk_id) return is_disk_or_slice(disk_id, device);
  return std::ranges::any_of(stores(device), [&](const std::string& store) {
    return disks::whole_disk_of(store) == disk_id && is_disk_or_slice(disk_id, store);
  });
}

void keep_own_devices(std::string_view disk_id, std::vector<std::string>& devices) {
  // A synthesized disk's listing names its physical store, which is no slice of it.
  std::optional<std::vector<std::string>> own_stores;
  auto is_own_store = [&](const std::string& device) {
    // Asked at most once for the whole list, and only after some device has failed
    // belongs_to_disk.
    if (!own_stores) own_stores = diskutil_physical_stores(std::string(disk_id));
    return std::ranges::find(*own_stores, device) != own_stores->end();
  };
  std::erase_if(devices, [&](const std::string& device) {
    return !belongs_to_disk(disk_id, device, diskutil_physical_stores) && !is_own_store(device);
  });
}

std::vector<std::string> current_mount_points(const std::string& disk_id) {
  auto listing = process::run({MOUNT});
  if (!listing) return {};
  return disk_mount_points(text::utf8_lossy(listing->out), disk_id, diskutil_physical_stores);
}

std::vector<std::string> disk_mount_points(std::string_view listing, std::string_view disk_id,
                                           const PhysicalStores& stores) {
  constexpr std::string_view on = " on ", options = " (", dev = "/dev/";
  std::vector<std::string> points;
  for (std::string_view line : text::split_lines(listing)) {
    size_t at = line.find(on);
    // The prefix check also ensures that `at` is not less than dev.size(), so the subtraction
    // below cannot wrap. For "/dev/disk4s1 on ...", `at` is 12 and the device is the 7 characters
    // from position 5.
    if (at == std::string_view::npos || !line.substr(0, at).starts_with(dev)) continue;
    std::string device(line.substr(dev.size(), at - dev.size()));
    std::string_view rest = line.substr(at + on.size());
    // A mount point may hold " (" itself; the options are the last bracket.
    size_t open = rest.rfind(options);
    if (open == std::string_view::npos) continue;
    if (belongs_to_disk(disk_id, device, stores)) points.emplace_back(rest.substr(0, open));
  }
  return points;
}

bool holds_recovery_folder(const std::string& folder) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (folder.find('\0') != std::string::npos) return false;
  // O_NONBLOCK: should the path be a FIFO after all, the open must not wait for a writer.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and closedir releases it; on failure it must be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    // The converted name serves the comparison only; fstatat needs the raw bytes of the entry.
    std::string name = text::utf8_lossy(entry->d_name);
    if (name.size() != 8 || text::ascii_lower(name) != "recovery") continue;
    struct stat st {};
    // Flag 0 follows a link, so a link to a folder passes and a dangling one fails.
    found = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
  ::closedir(dir);
  return found;
}

Status detect_special_structures(Analysis& analysis) {
  MapJson special = MapJson::object();
  auto listing = root_output(analysis, fmt::format(fmt::runtime(SPECIAL_PARTITIONS), diskutil::PATH, analysis.disk_id));
  if (listing && !text::trim(*listing).empty()) special["special_partitions"] = trimmed_lines(*listing);
  if (mounted_recovery_folder(analysis)) special["has_windows_recovery"] = true;
  if (!special.empty()) analysis.report["special_structures"] = std::move(special);
  return {};
}

}  // namespace forensic
