/*
 * Decides from diskutil's property list whether a disk may be written, and force-unmounts disks
 * before they are used raw. The checks build on each other: the identifier is tested before it
 * becomes a diskutil argument, then the plist gives the verdict, and a password is looked at only
 * for an accepted disk. The first failure ends the chain.
 */
#include "target_safety.hpp"

#include <fmt/format.h>

#include "device_gate.hpp"
#include "diskutil.hpp"
#include "plist_scanner.hpp"
#include "privileged.hpp"
#include "text.hpp"

namespace target_safety {

bool is_writable_target(std::string_view plist) {
  // A missing value equals neither false nor true, so a plist with neither key ends in a refusal.
  if (plist_scanner::extract_plist_bool(plist, "Internal") == false) return true;
  // Internal, or not known to be external: only a removable medium (a built-in card
  // reader's card) may be written.
  return plist_scanner::extract_plist_bool(plist, "RemovableMedia") == true;
}

Result<process::Output> writable_target_info(const std::string& disk_id) {
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  auto info = diskutil::run({"info", "-plist", disk_id});
  // A failed start and a rejected plist give the same refusal.
  if (!info || !is_writable_target(text::utf8_lossy(info->out)))
    return fail(fmt::format("Refusing to operate on '{}': only external or removable devices are permitted", disk_id));
  return std::move(*info);
}

Status ensure_writable_target(const std::string& disk_id) {
  if (auto info = writable_target_info(disk_id); !info) return fail(info.error());
  return {};
}

Status ensure_target_and_password(const std::string& disk_id, std::string_view password) {
  if (auto target = ensure_writable_target(disk_id); !target) return target;
  return privileged::validate_password(password);
}

Status unmount_disk(const std::string& disk_id) {
  auto out = diskutil::run({"unmountDisk", "force", fmt::format("/dev/{}", disk_id)});
  if (!out) return fail(fmt::format("diskutil unmountDisk konnte nicht gestartet werden: {}", out.error()));
  if (!out->status.success())
    return fail(fmt::format("Aushängen fehlgeschlagen: {}", text::trim(text::utf8_lossy(out->err))));
  return {};
}

Status ensure_disk_unmounted(const std::string& disk_id) {
  if (auto unmounted = unmount_disk(disk_id); !unmounted) return unmounted;
  // The unmount's exit status alone is not taken as proof.
  return device_gate::verify_disk_unmounted(disk_id);
}

}  // namespace target_safety
