// The mounted-content analysis over fixture trees (real file tests and shell lines),
// and the two report steps with a stand-in directory scan.
#include "forensic/content_analysis.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/scratch_tree.hpp"
#include "fake_root.hpp"

namespace {

using forensic::analyze_mounted_content;
using forensic::os_release_fields;

const MapJson SCAN = {{"file_count", 3}, {"scan_quality", {{"complete", true}, {"elevated", true}}}};

void write(ScratchTree& tree, std::string_view rel, std::string_view content) {
  tree.file(rel);
  std::ofstream(tree.path(rel), std::ios::binary) << content;
}

// The keys of an object (the figures of a real file system change as others write).
std::vector<std::string> keys_of(const MapJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function with a
// result. A missing result turns into null, which lets the later comparisons fail instead of
// dereferencing an empty optional.
MapJson analyzed(const std::string& mount_point) {
  auto result = analyze_mounted_content(mount_point, SCAN);
  EXPECT_TRUE(result);
  return result ? *result : MapJson();
}

// What a result adds to the scan's keys.
MapJson added(MapJson result) {
  // The result is taken by value, so erasing the scan's keys leaves the caller's object alone.
  // What remains is what the analysis found by itself.
  for (const auto& [key, value] : SCAN.items()) {
    EXPECT_EQ(result[key], value) << key;
    result.erase(key);
  }
  return result;
}

// Four lines count: PRETTY_NAME, NAME, VERSION and ID, each matched from the start of the line up
// to the equals sign. VERSION_ID and ID_LIKE therefore do not pass for VERSION and ID. In the
// quoting case the value ends in a blank and not in a quote, so only the two leading quotes are
// stripped and the trailing ones stay.
TEST(OsRelease, FieldsTable) {
  struct Case {
    const char* text;
    MapJson expected;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\nID_LIKE=ubuntu\n",
       {{"pretty_name", "Debian GNU/Linux 12 (bookworm)"}, {"name", "Debian GNU/Linux"},
        {"version", "12 (bookworm)"}, {"id", "debian"}}},
      // Single quotes and blanks stay; every double quote at either end goes.
      {"NAME='Arch Linux'\r\nPRETTY_NAME=\"\"Two\"\" \n", {{"name", "'Arch Linux'"}, {"pretty_name", "Two\"\" "}}},
      {"VERSION_ID=12\nID_LIKE=debian\nHOME_URL=x\n", MapJson::object()},
      // A later line replaces an earlier value; an empty value is a value.
      {"ID=first\nID=second\nPRETTY_NAME=\n", {{"id", "second"}, {"pretty_name", ""}}},
      {" NAME=indented\nname=lower\n", MapJson::object()},
      {"", MapJson::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_fields(c.text), c.expected) << c.text;
}

// The scan is the base the findings are added to, so a value that is no object gives no result at
// all. An empty object is a valid base and stays empty when the volume has no markers.
TEST(AnalyzeMountedContent, OnlyAnObjectScanGivesAResult) {
  ScratchTree tree;
  for (const MapJson& scan : {MapJson(nullptr), MapJson::array({1}), MapJson("text"), MapJson(3)})
    EXPECT_FALSE(analyze_mounted_content(tree.root(), scan)) << scan;
  EXPECT_EQ(analyze_mounted_content(tree.root(), MapJson::object()), MapJson::object());
  EXPECT_EQ(analyze_mounted_content(tree.root(), SCAN), SCAN);
}

// Two separate questions are asked of each tree. detected_os follows from particular marker files,
// while windows_system_info needs only an entry named Windows, be it a plain file. Hence a
// top-level bootmgr gives the first without the second, and Windows/SystemApps the second without
// the first.
TEST(AnalyzeMountedContent, SystemsRecognisedByTheirMarkers) {
  struct Case {
    const char* what;
    std::function<void(ScratchTree&)> build;
    MapJson detected;  // null: no detected_os
    MapJson windows;   // null: no windows_system_info
  };
  const Case cases[] = {
      {"only a top-level bootmgr", [](ScratchTree& t) { t.file("bootmgr"); }, {"Windows"}, nullptr},
      {"a plain file named Windows", [](ScratchTree& t) { t.file("Windows"); }, nullptr,
       {{"is_windows_system", true}}},
      {"System32 and os-release",
       [](ScratchTree& t) {
         t.dir("Windows/System32");
         t.file("etc/os-release");
       },
       {"Windows", "Linux"}, {{"is_windows_system", true}}},
      {"SystemApps", [](ScratchTree& t) { t.dir("Windows/SystemApps"); }, nullptr,
       {{"is_windows_system", true}, {"version_hint", "Windows 10/11"}}},
      {"Boot/BCD", [](ScratchTree& t) { t.file("Boot/BCD"); }, {"Windows"}, nullptr},
      {"CoreServices", [](ScratchTree& t) { t.dir("System/Library/CoreServices"); }, {"macOS"}, nullptr},
      {"an installer named by its version only",
       [](ScratchTree& t) { t.dir("Install macOS Sonoma.app"); }, nullptr, nullptr},
      {"Install macOS itself", [](ScratchTree& t) { t.dir("Install macOS"); }, {"macOS"}, nullptr},
      {".IABootFiles", [](ScratchTree& t) { t.dir(".IABootFiles"); }, {"macOS"}, nullptr},
      // Links are followed, also out of the volume; a dangling one is no entry.
      {"bin/bash linked to the host's shell", [](ScratchTree& t) { t.link("bin/bash", "/bin/sh"); }, {"Linux"},
       nullptr},
      {"a dangling boot/vmlinuz", [](ScratchTree& t) { t.link("boot/vmlinuz", "/no/such/kernel"); }, nullptr,
       nullptr},
      {"all three, in their order",
       [](ScratchTree& t) {
         // Created in the reverse of the expected order, so the order of the result comes from the
         // analysis and not from the tree.
         t.dir("System/Library/CoreServices");
         t.dir("boot/grub");
         t.file("Windows/explorer.exe");
       },
       {"Windows", "Linux", "macOS"}, {{"is_windows_system", true}}},
  };
  for (const auto& c : cases) {
    ScratchTree tree;
    c.build(tree);
    MapJson extra = added(analyzed(tree.root()));
    MapJson expected = MapJson::object();
    // A null in the table means that the key must be absent, not that it holds a null.
    if (!c.detected.is_null()) expected["detected_os"] = c.detected;
    if (!c.windows.is_null()) expected["windows_system_info"] = c.windows;
    EXPECT_EQ(extra, expected) << c.what;
  }
}

TEST(AnalyzeMountedContent, LinuxDetails) {
  ScratchTree tree;
  write(tree, "etc/os-release",
        "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nNAME='Ubuntu'\nVERSION_ID=\"24.04\"\nVERSION=\"24.04 LTS\"\nID=ubuntu\n");
  for (const char* user : {"alice", "bob smith", ".hidden"}) tree.dir(std::string("home/") + user);
  // Counted are the lines that begin with "Package:". The last one is indented and does not count,
  // which leaves 3, reported as text and not as a number.
  write(tree, "var/lib/dpkg/status", "Package: a\nStatus: ok\n\nPackage: b\n\nPackage: c\n Package: not\n");
  // Of these eight names config-6.1 is no kernel file, which leaves seven; cut to five, the list
  // ends at vmlinuz-6.1, and vmlinuz-6.2 and vmlinuz-6.3 drop out.
  for (const char* name : {"config-6.1", "initrd.img-6.1", "initrd.img-6.2", "initrd.img-6.3", "vmlinuz",
                           "vmlinuz-6.1", "vmlinuz-6.2", "vmlinuz-6.3"})
    tree.file(std::string("boot/") + name);
  tree.dir("boot/grub");

  MapJson expected = {
      {"detected_os", {"Linux"}},
      {"linux_distribution", "Ubuntu 24.04 LTS"},
      {"linux_system_info", {{"id", "ubuntu"}, {"name", "'Ubuntu'"}, {"pretty_name", "Ubuntu 24.04 LTS"},
                             {"version", "24.04 LTS"}}},
      {"linux_home_users", {"alice", "bob smith"}},
      {"installed_packages_dpkg", "3"},
      // Seven matching names, the first five as ls sorts them.
      {"kernel_files", {"initrd.img-6.1", "initrd.img-6.2", "initrd.img-6.3", "vmlinuz", "vmlinuz-6.1"}},
  };
  EXPECT_EQ(added(analyzed(tree.root())), expected);
}

TEST(AnalyzeMountedContent, LinuxDetailsLeftOut) {
  {
    // An empty status file counts 0; an empty home and a boot folder without kernels
    // give no lists; no PRETTY_NAME, no distribution.
    ScratchTree tree;
    write(tree, "etc/os-release", "ID=alpine\n");
    tree.dir("home");
    tree.file("boot/config");
    write(tree, "var/lib/dpkg/status", "");
    EXPECT_EQ(added(analyzed(tree.root())),
              (MapJson{{"detected_os", {"Linux"}}, {"linux_system_info", {{"id", "alpine"}}},
                       {"installed_packages_dpkg", "0"}}));
  }
  {
    // No status file, and an os-release without any of the four lines.
    ScratchTree tree;
    // VERSION_ID is none of the four fields, so linux_system_info is left out, yet the file was
    // readable and the home folder is still listed.
    write(tree, "etc/os-release", "VERSION_ID=1\n");
    tree.dir("home/alice");
    EXPECT_EQ(added(analyzed(tree.root())),
              (MapJson{{"detected_os", {"Linux"}}, {"linux_home_users", {"alice"}}}));
  }
  {
    // Invalid UTF-8: the marker still counts, but no detail key at all.
    ScratchTree tree;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Home folder, kernel and package list
    // are all present, so their absence from the result shows that the undecodable text stops the
    // whole detail step.
    write(tree, "etc/os-release", "PRETTY_NAME=\"Bad \xff\xfe\"\n");
    tree.dir("home/alice");
    tree.file("boot/vmlinuz-1");
    write(tree, "var/lib/dpkg/status", "Package: a\n");
    EXPECT_EQ(added(analyzed(tree.root())), (MapJson{{"detected_os", {"Linux"}}}));
  }
  {
    // Details come from os-release alone, markers or not; without it, none.
    ScratchTree tree;
    tree.file("boot/vmlinuz");
    tree.dir("home/alice");
    EXPECT_EQ(added(analyzed(tree.root())), (MapJson{{"detected_os", {"Linux"}}}));
  }
}

TEST(AnalyzeMountedContent, WindowsDetails) {
  ScratchTree tree;
  tree.dir("Windows/System32");
  // The excluded names are compared whole: Public, Default, Default User and All Users go, while
  // Defaults and Public2 merely begin like them and must stay.
  for (const char* name : {"Public", "Default", "Default User", "All Users", "Alice", "Defaults", "Public2"})
    tree.dir(std::string("Users/") + name);
  tree.file("Users/desktop.ini");
  tree.file("Users/desktopXini");  // the dot of the pattern matches any character
  // More folders than the limit of 20 programs. Starting at 101 keeps all numbers three digits
  // long, so sorting by text gives the numeric order and the last five, App 121 to App 125, are
  // the ones cut.
  for (int i = 1; i <= 25; ++i) tree.dir("Program Files/App " + std::to_string(100 + i));
  MapJson programs = MapJson::array();
  for (int i = 1; i <= 20; ++i) programs.push_back("App " + std::to_string(100 + i));
  EXPECT_EQ(added(analyzed(tree.root())),
            (MapJson{{"detected_os", {"Windows"}},
                     {"windows_system_info",
                      {{"is_windows_system", true}, {"installed_programs", programs},
                       {"user_profiles", {"Alice", "Defaults", "Public2"}}}}}));
}

TEST(AnalyzeMountedContent, MountPointsThatNeedQuoting) {
  ScratchTree tree;
  // Names with a quote, a command substitution, backquotes, a backslash, a semicolon and a leading
  // dash. If one reached the shell unquoted, paths would break apart or a command in the name
  // would run.
  for (std::string name : {"it's a volume", "$(touch pwned)", "a\"b `c` \\d;e", "-n"}) {
    std::string volume = name;
    tree.dir(volume + "/Windows/SystemApps");
    tree.dir(volume + "/Users/Bob");
    tree.dir(volume + "/Program Files/Tool");
    // Needed for the home, kernel and package findings, which are gathered only when os-release
    // can be read.
    write(tree, volume + "/etc/os-release", "ID=x\n");
    tree.dir(volume + "/home/carol");
    tree.file(volume + "/boot/vmlinuz-6");
    write(tree, volume + "/var/lib/dpkg/status", "Package: a\n");
    tree.dir(volume + "/.IABootFiles");
    MapJson extra = added(analyzed(tree.path(volume)));
    EXPECT_EQ(extra, (MapJson{{"detected_os", {"Linux", "macOS"}},
                              {"installed_packages_dpkg", "1"},
                              {"kernel_files", {"vmlinuz-6"}},
                              {"linux_home_users", {"carol"}},
                              {"linux_system_info", {{"id", "x"}}},
                              {"windows_system_info",
                               {{"is_windows_system", true}, {"version_hint", "Windows 10/11"},
                                {"user_profiles", {"Bob"}}, {"installed_programs", {"Tool"}}}}}))
        << name;
  }
  // Had the substitution run, its file would lie in the test's working directory or in the tree's
  // root, so both places are looked at.
  struct stat st;
  EXPECT_NE(::stat("pwned", &st), 0);
  EXPECT_NE(::stat(tree.path("pwned").c_str(), &st), 0);
}

// The length 3 in the string below keeps the NUL byte; built from the plain literal, the string
// would be empty and the mount point just the volume's root, where these markers would be found.
TEST(AnalyzeMountedContent, AMountPointWithANulByteFindsNothing) {
  ScratchTree tree;
  tree.file("bootmgr");
  tree.dir("System/Library/CoreServices");
  write(tree, "etc/os-release", "ID=x\n");
  tree.file("Windows");
  // Cut at the NUL, every path would name the volume's root folder, which exists.
  EXPECT_EQ(analyzed(tree.root() + std::string("\0/x", 3)), SCAN);
}

// The decision for untrusted volumes: os-release and the dpkg status file are used only
// as regular files, os-release only up to 1 MiB, and nothing waits on a FIFO.
TEST(AnalyzeMountedContent, HostileFilesNeitherHangNorFlood) {
  struct Case {
    const char* what;
    std::function<void(ScratchTree&)> build;
    MapJson expected;
  };
  // "ID=big" and its line feed take 7 bytes, so with OS_RELEASE_LIMIT - 7 filler characters the
  // text is exactly as long as the limit allows, and one more # goes over it. The ID comes first
  // so that reading only a part of a longer file would show up as a found field.
  const std::string limit_text = "ID=big\n" + std::string(forensic::OS_RELEASE_LIMIT - 7, '#');
  // Each os-release entry exists and so still marks the volume as Linux; only its content is
  // ignored. Reading /dev/zero would never reach an end, and opening a FIFO for reading normally
  // waits for a writer.
  const Case cases[] = {
      {"os-release a link to /dev/zero", [](ScratchTree& t) { t.link("etc/os-release", "/dev/zero"); },
       {{"detected_os", {"Linux"}}}},
      {"os-release a FIFO", [](ScratchTree& t) { t.fifo("etc/os-release"); }, {{"detected_os", {"Linux"}}}},
      {"os-release a sparse file of 1 GiB", [](ScratchTree& t) { t.file("etc/os-release", off_t(1) << 30); },
       {{"detected_os", {"Linux"}}}},
      {"os-release one byte above the limit",
       [&](ScratchTree& t) { write(t, "etc/os-release", limit_text + "#"); }, {{"detected_os", {"Linux"}}}},
      {"os-release exactly at the limit", [&](ScratchTree& t) { write(t, "etc/os-release", limit_text); },
       {{"detected_os", {"Linux"}}, {"linux_system_info", {{"id", "big"}}}}},
      {"os-release a folder", [](ScratchTree& t) { t.dir("etc/os-release"); }, {{"detected_os", {"Linux"}}}},
      {"dpkg status a FIFO",
       [](ScratchTree& t) {
         // With a usable os-release the analysis does get to the package count; without it the
         // missing key would prove nothing about the status file.
         write(t, "etc/os-release", "ID=x\n");
         t.fifo("var/lib/dpkg/status");
       },
       {{"detected_os", {"Linux"}}, {"linux_system_info", {{"id", "x"}}}}},
      {"dpkg status a link to /dev/zero",
       [](ScratchTree& t) {
         write(t, "etc/os-release", "ID=x\n");
         t.link("var/lib/dpkg/status", "/dev/zero");
       },
       {{"detected_os", {"Linux"}}, {"linux_system_info", {{"id", "x"}}}}},
      {"a FIFO as Windows marker and boot folder",
       [](ScratchTree& t) {
         // The first FIFO counts as a marker by its mere existence, while the one named boot can
         // hold no kernel or grub folder and so marks nothing.
         t.fifo("bootmgr");
         t.fifo("boot");
       },
       {{"detected_os", {"Windows"}}}},
  };
  for (const auto& c : cases) {
    ScratchTree tree;
    c.build(tree);
    // In a child that a hang ends after a few seconds, so a fault fails instead of waiting.
    std::string result = in_child([&] {
      ::alarm(10);
      // The child hands its answer back as text, so the object is dumped there and compared with
      // the dump of the expected one.
      return added(analyzed(tree.root())).dump();
    });
    EXPECT_EQ(result, c.expected.dump()) << c.what;
  }
}

// The two report steps.

MapJson disk_info_at(const std::string& mount_point) { return {{"mount_point", mount_point}}; }

// A null in the list leaves disk_info out of the report; the others give it without a usable path:
// no key, an empty text, a number, a null or no object at all. Both steps must then succeed
// without touching report, scanner or kept scans.
TEST(ContentSteps, NoMountPointNoScanNoKeys) {
  for (const MapJson& info : {MapJson(nullptr), MapJson::object(), disk_info_at(""), MapJson{{"mount_point", 5}},
                              MapJson{{"mount_point", nullptr}}, MapJson("text")}) {
    FakeRoot root;
    auto analysis = root.analysis();
    if (!info.is_null()) analysis.report["disk_info"] = info;
    MapJson before = analysis.report;
    ASSERT_TRUE(forensic::collect_content_analysis(analysis));
    ASSERT_TRUE(forensic::collect_filesystem_details(analysis));
    EXPECT_EQ(analysis.report, before) << info;
    EXPECT_TRUE(root.scanned.empty()) << info;
    EXPECT_TRUE(analysis.kept_scans.empty());
  }
}

// Shows how the two steps depend on each other: the first scans and keeps the raw reply under the
// mount point, the second reads that copy instead of scanning again.
TEST(ContentSteps, ScanKeysAndFiguresSideBySide) {
  ScratchTree tree;
  tree.dir("Windows/System32");
  FakeRoot root;
  root.scan_reply = Json(SCAN);
  root.mounted = {"/Volumes/Other", tree.root()};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at(tree.root());
  ASSERT_TRUE(forensic::collect_content_analysis(analysis));
  EXPECT_EQ(root.scanned, std::vector<std::string>{tree.root()});
  EXPECT_EQ(analysis.kept_scans.at(tree.root()), SCAN);
  ASSERT_TRUE(forensic::collect_filesystem_details(analysis));

  const MapJson& content = analysis.report["content_analysis"];
  EXPECT_EQ(content["detected_os"], MapJson{"Windows"});
  EXPECT_EQ(content["file_count"], 3);

  MapJson details = analysis.report["filesystem_details"];
  for (const auto& [key, value] : SCAN.items()) EXPECT_EQ(details[key], value) << key;
  // Eight figures plus the two scan keys, file_count and scan_quality. Only names are compared
  // since the numbers belong to the machine's live file system.
  EXPECT_EQ(keys_of(details),
            (std::vector<std::string>{"capacity_percent", "file_count", "free_blocks", "free_inodes",
                                      "inode_usage_percent", "scan_quality", "total_blocks", "total_inodes",
                                      "used_blocks", "used_inodes"}));
}

TEST(ContentSteps, AScanValueThatIsNoObjectKeepsOnlyTheFigures) {
  ScratchTree tree;
  FakeRoot root;
  root.scan_reply = Json::array({"not", "an", "object"});
  root.mounted = {tree.root()};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at(tree.root());
  ASSERT_TRUE(forensic::collect_content_analysis(analysis));
  // The reply was kept although it is no object, so this step finds it and does not fail; it
  // merely has no keys to add to the figures.
  ASSERT_TRUE(forensic::collect_filesystem_details(analysis));
  EXPECT_FALSE(analysis.report.contains("content_analysis"));
  EXPECT_EQ(keys_of(analysis.report["filesystem_details"]),
            (std::vector<std::string>{"capacity_percent", "free_blocks", "free_inodes", "inode_usage_percent",
                                      "total_blocks", "total_inodes", "used_blocks", "used_inodes"}));
}

TEST(ContentSteps, WithoutFiguresOrScanKeysThereIsNoSection) {
  FakeRoot root;
  root.scan_reply = Json::object();
  // Listed as mounted but missing on the machine, so the scan is asked while no figures can be
  // had. With an empty scan object content_analysis becomes an empty section, and
  // filesystem_details, having nothing to show, is left out.
  root.mounted = {"/no/such/volume"};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at("/no/such/volume");
  ASSERT_TRUE(forensic::collect_content_analysis(analysis));
  ASSERT_TRUE(forensic::collect_filesystem_details(analysis));
  EXPECT_EQ(analysis.report["content_analysis"], MapJson::object());
  EXPECT_FALSE(analysis.report.contains("filesystem_details"));
}

TEST(ContentSteps, AFailedScanEndsTheStepWithItsText) {
  FakeRoot root;
  root.scan_reply = fail(std::string("Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: sudo: nope"));
  root.mounted = {"/Volumes/X"};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at("/Volumes/X");
  auto step = forensic::collect_content_analysis(analysis);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: sudo: nope");
  EXPECT_FALSE(analysis.report.contains("content_analysis"));
  // Nothing is kept from a failed scan, so a later step cannot mistake it for a result.
  EXPECT_TRUE(analysis.kept_scans.empty());
}

TEST(ContentSteps, AnAbsoluteMountPointNotOfTheDiskIsNotScanned) {
  // diskutil's value cut short by a line feed or trailing blanks in a volume name, or
  // a volume that went away: neither step looks at the folder, neither fails.
  ScratchTree tree;
  FakeRoot root;
  // The mounted path is one blank longer than the one in disk_info; the two must be equal, so a
  // path that only begins alike does not count.
  root.mounted = {tree.root() + " ", "/Volumes/X"};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at(tree.root());
  MapJson before = analysis.report;
  ASSERT_TRUE(forensic::collect_content_analysis(analysis));
  ASSERT_TRUE(forensic::collect_filesystem_details(analysis));
  EXPECT_EQ(analysis.report, before);
  EXPECT_TRUE(root.scanned.empty());
}

TEST(ContentSteps, TheFileSystemStepNeedsTheScanOfItsMountPoint) {
  FakeRoot root;
  root.mounted = {"/Volumes/X"};
  auto analysis = root.analysis();
  analysis.report["disk_info"] = disk_info_at("/Volumes/X");
  // A scan is kept, but for another path. The step must refuse it, since figures of /Volumes/X
  // would otherwise stand beside the scan of another volume.
  analysis.kept_scans["/Volumes/Other"] = SCAN;
  auto step = forensic::collect_filesystem_details(analysis);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Ergebnis der Verzeichnisprüfung fehlt");
  EXPECT_FALSE(analysis.report.contains("filesystem_details"));
}

}  // namespace
