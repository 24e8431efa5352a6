#pragma once
// The checks before an operation changes a drive or takes it for itself: never a
// fixed internal disk, and nothing of the disk left mounted.
#include <string>
#include <string_view>

#include "process.hpp"
#include "result.hpp"

namespace target_safety {

// Refuses an invalid identifier ("Invalid disk identifier", before anything runs)
// and any disk that is internal and not removable media ("Refusing to operate on
// '{}': only external or removable devices are permitted"). Fail-closed: facts that
// are missing or cannot be read never accept a disk.
Status ensure_writable_target(const std::string& disk_id);

// ensure_writable_target that hands back diskutil's "info -plist" run of the accepted
// disk, so an operation reads the disk's facts (its size among them) only once.
Result<process::Output> writable_target_info(const std::string& disk_id);

// ensure_writable_target, then the password checked by sudo running nothing: what a
// command that unmounts the drive for a root run asks first, so that a refusal
// leaves every volume as it was.
Status ensure_target_and_password(const std::string& disk_id, std::string_view password);

// Forced unmount of every volume of the disk (validated by the caller), then the
// device gate's proof that nothing of it is still mounted.
Status ensure_disk_unmounted(const std::string& disk_id);

// The forced unmount alone, for an operation whose next step is a runner job on the
// raw device: the runner's device gate gives the proof right before the job starts.
Status unmount_disk(const std::string& disk_id);

// The decision of ensure_writable_target over diskutil's "info -plist" text.
bool is_writable_target(std::string_view plist);

}  // namespace target_safety
