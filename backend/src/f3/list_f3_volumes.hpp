#pragma once
// The volumes of a disk that the F3 test may use: the controller's list action, run as
// the user, its one line of JSON replied unchanged (keys in byte order):
//
//   [{"free_bytes", "id", "mount_point", "name", "uuid"}, ...]
//
// Neither registered nor cancellable: it changes nothing, so it may run beside any
// operation, an F3 test of the same disk included.
#include <string>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace f3 {

// {"action": "list", "disk_id": disk}
MapJson list_job(const std::string& disk_id);

// The blocking body.
Result<MapJson> list_f3_volumes(const std::string& disk_id);

// Command glue (row in commands.cpp).
Result<Json> list_f3_volumes_command(AppHandle& app, const Args& args);

}  // namespace f3
