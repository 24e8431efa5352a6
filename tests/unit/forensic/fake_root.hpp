#pragma once
// A stand-in for sudo in the forensic tests: answers root command lines from a table,
// records every line it was asked to run, and fails to start the lines it is told to;
// the directory scan and the mount listing answer from the test too.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "forensic/analysis.hpp"

struct FakeRoot {
  std::map<std::string, std::string> outputs;  // command line -> standard output
  std::set<std::string> unstartable;           // command lines that cannot be started
  int admin_status = 0;                        // exit status of "true"
  std::vector<std::string> calls;
  // The directory scan: what it answers, and the paths it was asked to scan.
  Result<Json> scan_reply = Json{{"file_count", 0}, {"scan_quality", {{"complete", true}, {"elevated", true}}}};
  std::vector<std::string> scanned;
  // The disk's mount points in the mount listing.
  std::vector<std::string> mounted;

  forensic::RootShell shell() {
    return [this](std::string_view command_line) -> Result<process::Output> {
      std::string line(command_line);
      calls.push_back(line);
      if (unstartable.contains(line)) return fail("No such file or directory (os error 2)");
      process::Output out;
      out.status.exited = true;
      auto at = outputs.find(line);
      out.status.code = line == "true" ? admin_status : at == outputs.end() ? 1 : 0;
      if (at != outputs.end()) out.out = at->second;
      return out;
    };
  }

  forensic::DirectoryScan scan() {
    return [this](std::string_view path, std::string_view) -> Result<Json> {
      scanned.emplace_back(path);
      return scan_reply;
    };
  }

  forensic::MountPoints mounts() {
    return [this](const std::string&) { return mounted; };
  }

  forensic::Analysis analysis(std::string disk_id = "disk4") {
    forensic::Analysis a;
    a.disk_id = std::move(disk_id);
    a.password = "pw";
    a.root_sh = shell();
    a.scan_directory = scan();
    a.mount_points = mounts();
    return a;
  }
};
