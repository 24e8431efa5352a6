#pragma once
// What the page needs to know about installed tools and file-system drivers. Only
// looks; never installs anything, never fails.
#include <string_view>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace dependencies {

struct ParagonDriverStatus {
  bool extfs = false;
  bool ntfs = false;
};
MapJson to_json(const ParagonDriverStatus& status);

// Two runs of "diskutil listFilesystems", one per driver personality.
ParagonDriverStatus check_paragon_drivers();

struct Findings {
  ParagonDriverStatus drivers;
  bool smartctl = false;
  bool e2label = false;
  bool python3 = false;
  bool homebrew = false;
};

// The DependencyReport (keys in byte order) of what was found.
MapJson dependency_report(const Findings& found);

// Looks everything up and reports it.
MapJson check_dependencies();

// Command glue (rows in commands.cpp).
Result<Json> check_smartctl_installed_command(AppHandle& app, const Args& args);
Result<Json> check_paragon_drivers_command(AppHandle& app, const Args& args);
Result<Json> check_dependencies_command(AppHandle& app, const Args& args);

}  // namespace dependencies
