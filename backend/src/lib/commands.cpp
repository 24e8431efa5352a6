// The command table: one row per page command, its mode, and the function that
// decodes its arguments and calls the module that does the work.
#include <array>

#include "backup_filesystem.hpp"
#include "backup_raw.hpp"
#include "boot_check.hpp"
#include "burn.hpp"
#include "dependencies.hpp"
#include "dispatcher.hpp"
#include "disks.hpp"
#include "file_io.hpp"
#include "format_disk.hpp"
#include "menu.hpp"
#include "operations.hpp"
#include "repair_disk.hpp"
#include "secure_erase.hpp"
#include "volume_info.hpp"
#include "window_state.hpp"

namespace commands {
namespace {

// Both keys are required strings. A decoding error and a write error reach the page the same way,
// as the command's error text; success replies with JSON null.
Result<Json> write_text_file(AppHandle&, const Args& args) {
  auto a = args.decode<std::string, std::string>("path", "content");
  if (!a) return fail(a.error());
  auto& [path, content] = *a;
  if (auto done = file_io::write_text_file(path, content); !done) return fail(done.error());
  return Json();
}

// A missing state is not an error: the page gets null and has to cope without stored values.
Result<Json> get_window_state(AppHandle&, const Args&) {
  auto state = window_state::get_window_state();
  return state ? window_state::to_json(*state) : Json();
}

// Width and height are unsigned, so a negative one is refused while decoding. x and y are signed
// because a window on a screen left of or above the main one has negative coordinates, for example
// x = -1200.
Result<Json> save_window_state(AppHandle&, const Args& args) {
  auto a = args.decode<uint32_t, uint32_t, int32_t, int32_t>("width", "height", "x", "y");
  if (!a) return fail(a.error());
  auto [width, height, x, y] = *a;
  // The braces fill the state by position, so this order has to match the order of its fields.
  if (auto done = window_state::save_window_state({width, height, x, y}); !done) return fail(done.error());
  return Json();
}

// Each row pairs the name the page sends with a mode and a handler; the handlers share one
// signature, which lets them sit in one array. Burning, formatting, repairing, erasing, the boot
// check and both backups are async, while look-ups, cancels and window commands are sync. to_array
// takes the length from the rows, so adding a command needs no count to be changed.
constexpr auto TABLE = std::to_array<Command>({
    {"list_disks", Mode::sync, disks::list_disks_command},
    {"get_disk_info", Mode::sync, disks::get_disk_info_command},
    {"burn_iso", Mode::async, burn::burn_iso_command},
    {"format_disk", Mode::async, format_disk::format_disk},
    {"repair_disk", Mode::async, repair_disk::repair_disk},
    {"secure_erase", Mode::async, secure_erase::secure_erase},
    {"check_bootable", Mode::async, boot_check::check_bootable},
    {"backup_usb_raw", Mode::async, backup_raw::backup_usb_raw},
    {"backup_usb_filesystem", Mode::async, backup_filesystem::backup_usb_filesystem},
    {"get_volume_info", Mode::sync, volume_info::get_volume_info_command},
    {"cancel_burn", Mode::sync, operations::cancel_burn_command},
    {"cancel_backup", Mode::sync, operations::cancel_backup_command},
    {"cancel_tools", Mode::sync, operations::cancel_tools_command},
    {"cancel_diagnose", Mode::sync, operations::cancel_diagnose_command},
    {"check_smartctl_installed", Mode::sync, dependencies::check_smartctl_installed_command},
    {"check_paragon_drivers", Mode::sync, dependencies::check_paragon_drivers_command},
    {"check_dependencies", Mode::sync, dependencies::check_dependencies_command},
    {"reserve_update", Mode::sync, operations::reserve_update_command},
    {"release_update", Mode::sync, operations::release_update_command},
    {"restart_application", Mode::sync, operations::restart_application_command},
    {"write_text_file", Mode::sync, write_text_file},
    {"get_window_state", Mode::sync, get_window_state},
    {"save_window_state", Mode::sync, save_window_state},
    {"set_menu_language", Mode::sync, menu::set_menu_language},
});

}  // namespace

// The array has static storage, so the span stays valid for the whole run, and its elements are
// const.
std::span<const Command> table() { return TABLE; }

}  // namespace commands
