// The command table: one row per page command, its mode, the function in the module
// that owns the work (it decodes the arguments and runs it), and the argument keys
// in the order that function decodes them (checked on every call; `quelmor-harness
// --help` prints them).
//
// Where things go:
//   a new command        a module with `<module>::<command>_command(AppHandle&, const Args&)`
//                        plus one row here: an operation that drives the process
//                        runner under backend/src/disk_operations/ (or diagnostics/,
//                        f3/, forensic/), a query under backend/src/lib/; a module
//                        includes only its own folder and the layers below it
//                        (scripts/check-include-layers holds their order);
//   a new supervisor     one file in backend/src/process_runner/scripts/supervisor/modes/
//   mode                 plus one row of the MODES table in supervisor/tail.py, and a
//                        line handler in the command's module reading the lines with
//                        supervisor_lines;
//   a new root probe     a Python file under backend/src/process_runner/scripts/, its
//                        parameters as arguments, run through
//                        privileged::root_python_command + run_as_root;
//   a new simulated      one stand-in under sim/lib/standins plus its world keys
//   program              (sim/README.md).
#include <array>

#include "dependencies.hpp"
#include "diagnostics/diagnose_commands.hpp"
#include "diagnostics/full_test.hpp"
#include "disk_operations/backup_filesystem.hpp"
#include "disk_operations/backup_raw.hpp"
#include "disk_operations/boot_check.hpp"
#include "disk_operations/burn.hpp"
#include "disk_operations/format_disk.hpp"
#include "disk_operations/repair_disk.hpp"
#include "disk_operations/secure_erase.hpp"
#include "disks.hpp"
#include "dispatcher.hpp"
#include "f3/diagnose_f3.hpp"
#include "f3/list_f3_volumes.hpp"
#include "file_io.hpp"
#include "forensic/forensic_analysis.hpp"
#include "menu.hpp"
#include "operations.hpp"
#include "smart.hpp"
#include "volume_info.hpp"
#include "window_state.hpp"

namespace commands {
namespace {

constexpr auto TABLE = std::to_array<Command>({
    {"list_disks", Mode::sync, disks::list_disks_command, ""},
    {"get_disk_info", Mode::sync, disks::get_disk_info_command, "diskId"},
    {"burn_iso", Mode::async, burn::burn_iso_command, "isoPath diskId password verify eject"},
    {"format_disk", Mode::async, format_disk::format_disk_command,
     "diskId filesystem name scheme password encrypted encryptionPassword"},
    {"repair_disk", Mode::async, repair_disk::repair_disk_command, "diskId password"},
    {"secure_erase", Mode::async, secure_erase::secure_erase_command, "diskId level password"},
    {"check_bootable", Mode::async, boot_check::check_bootable_command, "diskId password"},
    {"backup_usb_raw", Mode::async, backup_raw::backup_usb_raw_command,
     "diskId destination diskSize password extractIso"},
    {"backup_usb_filesystem", Mode::async, backup_filesystem::backup_usb_filesystem_command,
     "mountPoint destination volumeName"},
    {"get_volume_info", Mode::sync, volume_info::get_volume_info_command, "diskId"},
    {"get_smart_data", Mode::sync, smart::get_smart_data_command, "diskId"},
    {"forensic_analysis", Mode::async, forensic::forensic_analysis_command, "diskId password"},
    {"cancel_burn", Mode::sync, operations::cancel_burn_command, ""},
    {"cancel_backup", Mode::sync, operations::cancel_backup_command, ""},
    {"cancel_tools", Mode::sync, operations::cancel_tools_command, ""},
    {"cancel_diagnose", Mode::sync, operations::cancel_diagnose_command, ""},
    {"diagnose_surface_scan", Mode::async, diagnostics::diagnose_surface_scan_command, "diskId password sampled"},
    {"diagnose_speed_test", Mode::async, diagnostics::diagnose_speed_test_command, "diskId password profile"},
    {"diagnose_full_test", Mode::async, diagnostics::diagnose_full_test_command, "diskId password"},
    {"diagnose_f3", Mode::async, f3::diagnose_f3_command, "diskId volumeId volumeUuid"},
    {"list_f3_volumes", Mode::async, f3::list_f3_volumes_command, "diskId"},
    {"check_smartctl_installed", Mode::sync, dependencies::check_smartctl_installed_command, ""},
    {"check_paragon_drivers", Mode::sync, dependencies::check_paragon_drivers_command, ""},
    {"check_dependencies", Mode::sync, dependencies::check_dependencies_command, ""},
    {"reserve_update", Mode::sync, operations::reserve_update_command, ""},
    {"release_update", Mode::sync, operations::release_update_command, ""},
    {"restart_application", Mode::sync, operations::restart_application_command, ""},
    {"write_text_file", Mode::sync, file_io::write_text_file_command, "path content"},
    {"get_window_state", Mode::sync, window_state::get_window_state_command, ""},
    {"save_window_state", Mode::sync, window_state::save_window_state_command, "width height x y"},
    {"set_menu_language", Mode::sync, menu::set_menu_language_command, "lang"},
});

}  // namespace

std::span<const Command> table() { return TABLE; }

}  // namespace commands
