/*
 * Finds out which helper tools and file-system drivers are present and shapes the answer for the
 * page. check_dependencies gathers the findings, and dependency_report turns them into JSON
 * without touching the system, so the report depends on nothing but its input. The two smaller
 * commands answer from the same look-ups.
 */
#include "dependencies.hpp"

#include "diskutil.hpp"
#include "tools.hpp"

namespace dependencies {
namespace {

// Whether diskutil's personality list names `marker`; false when it cannot run.
bool personality_listed(std::string_view marker) {
  // A plain, case-sensitive substring search: the marker counts wherever it appears in the output.
  return diskutil::output_of({"listFilesystems"}).find(marker) != std::string::npos;
}

}  // namespace

MapJson to_json(const ParagonDriverStatus& status) {
  MapJson json = MapJson::object();
  json["extfs"] = status.extfs;
  json["ntfs"] = status.ntfs;
  return json;
}

ParagonDriverStatus check_paragon_drivers() {
  ParagonDriverStatus status;
  status.ntfs = personality_listed("UFSD_NTFS");
  status.extfs = personality_listed("UFSD_EXTFS");
  return status;
}

MapJson dependency_report(const Findings& found) {
  // Holds Homebrew package names, which differ from the tools looked for: a missing e2label asks
  // for "e2fsprogs". Homebrew itself and the Paragon drivers are reported below but never added
  // here.
  MapJson missing = MapJson::array();
  if (!found.smartctl) missing.push_back("smartmontools");
  if (!found.e2label) missing.push_back("e2fsprogs");
  if (!found.python3) missing.push_back("python");
  MapJson report = MapJson::object();
  report["e2fsprogs"] = found.e2label;
  report["homebrew"] = found.homebrew;
  if (missing.empty()) {
    report["install_command"] = nullptr;
  } else {
    // With smartctl and python3 missing, this builds "brew install smartmontools python". With
    // nothing missing the field is null, while missing_brew_packages is then an empty array.
    std::string command = "brew install";
    for (const auto& name : missing) {
      command += ' ';
      command += name.get_ref<const std::string&>();
    }
    report["install_command"] = command;
  }
  report["missing_brew_packages"] = missing;
  report["paragon_extfs"] = found.drivers.extfs;
  report["paragon_ntfs"] = found.drivers.ntfs;
  report["python3"] = found.python3;
  report["smartmontools"] = found.smartctl;
  return report;
}

MapJson check_dependencies() {
  Findings found;
  found.drivers = check_paragon_drivers();
  found.smartctl = tools::get_smartctl_path().has_value();
  found.e2label = tools::has_e2label();
  found.python3 = tools::get_python3_path().has_value();
  found.homebrew = tools::has_homebrew();
  return dependency_report(found);
}

Result<Json> check_smartctl_installed_command(AppHandle&, const Args&) {
  return Json(tools::get_smartctl_path().has_value());
}

// Converted in MapJson's byte order, which the reply keeps.
Result<Json> check_paragon_drivers_command(AppHandle&, const Args&) { return Json(to_json(check_paragon_drivers())); }

Result<Json> check_dependencies_command(AppHandle&, const Args&) { return Json(check_dependencies()); }

}  // namespace dependencies
