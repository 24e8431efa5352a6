#pragma once
// The device gate before any raw access to a drive: a plain whole-disk identifier,
// and proof that nothing of that disk is mounted (including the volumes of an APFS
// container, which carry another, synthesized disk identifier).
#include <string>
#include <string_view>

#include "result.hpp"

namespace device_gate {

// "disk" followed by one or more ASCII digits and nothing else.
bool is_valid_disk_id(std::string_view text);

// Fail-closed: success only when the embedded unmount check proves that no volume
// of `disk_id` (validated by the caller, without "/dev/") is mounted. Runs the
// check as the user; blocks while it runs (each diskutil call is bounded to 30 s).
Status verify_disk_unmounted(const std::string& disk_id);

}  // namespace device_gate
