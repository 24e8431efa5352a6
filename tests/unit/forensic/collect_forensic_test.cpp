/*
 * Runs the whole forensic analysis of a disk against a scripted root shell and checks both the
 * report and the commands issued. FakeRoot maps a command line to its output and records the
 * calls, so the lines built here must match the production text character for character. The
 * analysis starts with the administrator check, goes on to disk, slices and layout, and then to
 * the raw header and content sections. Several tests start from gpt_disk() and change one answer.
 * The last test goes through the command entry point and the registry of running operations.
 */
#include "forensic/collect_forensic.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>


#include "embedded_scripts.hpp"
#include "fake_root.hpp"
#include "forensic/forensic_analysis.hpp"
#include "../support/recording_app.hpp"
#include "operations.hpp"
#include "privileged.hpp"

namespace {

using forensic::collect_forensic;

std::string line(const std::string& label, const std::string& value) { return "   " + label + ":   " + value + "\n"; }

// The slice number goes in without quotes, while the whole-disk lines below quote the identifier.
// Outputs are stored under the full line, so the two forms are not interchangeable here.
std::string info(int slice) { return fmt::format("/usr/sbin/diskutil info disk5s{} 2>/dev/null", slice); }
const std::string WHOLE_INFO = "/usr/sbin/diskutil info 'disk5' 2>/dev/null";
const std::string LIST = "/usr/sbin/diskutil list 'disk5' 2>/dev/null";

// A GPT disk: an EFI slice 1, a larger data slice 2 and nothing after it.
FakeRoot gpt_disk() {
  FakeRoot root;
  // The mounted list must hold the data slice's mount point, or the content steps skip the scan.
  root.mounted = {"/Volumes/DATA"};
  // "Not applicable" stands for no volume name on the whole disk; the report takes the name of the
  // main partition instead.
  root.outputs[WHOLE_INFO] = line("Device Identifier", "disk5") + line("Whole", "Yes") +
                             line("Volume Name", "Not applicable (no file system)") +
                             line("Removable Media", "Fixed");
  root.outputs[info(1)] = line("Device Identifier", "disk5s1") + line("Volume Name", "EFI") +
                          line("Partition Type", "EFI") + line("File System Personality", "MS-DOS FAT16") +
                          line("Disk Size", "16.8 MB (16777216 Bytes)");
  root.outputs[info(2)] = line("Device Identifier", "disk5s2") + line("Volume Name", "DATA") +
                          line("Mount Point", "/Volumes/DATA") + line("File System Personality", "ExFAT") +
                          line("Name (User Visible)", "ExFAT") + line("Disk Size", "240.0 MB (240000000 Bytes)") +
                          line("Volume Free Space", "200.0 MB (200000000 Bytes)");
  // A slice that answers without a "Device Identifier" does not exist.
  root.outputs[info(3)] = "Could not find disk: disk5s3\n";
  // The blank lines around the layout are there to be trimmed; the expected partition_layout
  // starts at /dev/disk5 and ends with its last line of text.
  root.outputs[LIST] = "\n/dev/disk5 (external, physical):\n   0:  GUID_partition_scheme  *268.4 MB  disk5\n\n";
  return root;
}

// "2025-01-31 23:59:07": digits where the form has them, its separators elsewhere.
bool looks_like_local_time(const std::string& text) {
  // The zeros in the form mark digit places and the other characters must match themselves, so
  // ranges are not checked: 2025-99-99 99:99:99 would pass too.
  constexpr std::string_view form = "0000-00-00 00:00:00";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i)
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
  return true;
}

// The root lines after the disk sections, in the report's order (md5 prints nothing
// here, so shasum is not asked).
std::vector<std::string> raw_structure_calls() {
  std::vector<std::string> calls;
  // Without a root interpreter on the machine running the tests the probe is not expected, so the
  // other lines are still compared.
  if (auto probe = privileged::root_python_command(embedded_scripts::forensic_boot_probe_py, {"/dev/rdisk5"}))
    calls.push_back(privileged::shell_line(*probe));
  calls.push_back("/usr/sbin/diskutil list disk5 2>/dev/null | "
                  "/usr/bin/grep -i 'EFI\\|Recovery\\|hidden\\|Microsoft Reserved'");
  calls.push_back("/bin/dd if=/dev/rdisk5 bs=512 count=2 2>/dev/null | /usr/bin/xxd -l 128 -c 16");
  calls.push_back("/bin/dd if=/dev/rdisk5 bs=512 count=1 2>/dev/null | /usr/bin/xxd -p -l 512");
  // skip=1 steps over one block of 512 bytes, so this reads bytes 512 to 1023, the second sector,
  // where the line before reads the first.
  calls.push_back("/bin/dd if=/dev/rdisk5 bs=512 skip=1 count=1 2>/dev/null | /usr/bin/xxd -p -l 512");
  calls.push_back("/bin/dd if=/dev/rdisk5 bs=512 count=1 2>/dev/null | /sbin/md5");
  return calls;
}

// The first calls of an analysis; the sections after the disk sections add theirs behind.
std::vector<std::string> leading(const std::vector<std::string>& calls, size_t n) {
  // Capping n at the size keeps the end iterator inside the vector when the analysis stopped
  // early; the comparison then fails on the length instead of reading past the end.
  return {calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(n, calls.size()))};
}

std::vector<std::string> expected_calls(bool with_slices) {
  std::vector<std::string> calls{"true", WHOLE_INFO};
  // All ten slice numbers are asked, although slice 3 already answers that it does not exist: a
  // gap does not end the search. With slices the list has 1 + 1 + 10 + 1 = 13 lines, without them
  // 3.
  for (int slice = 1; with_slices && slice <= 10; ++slice) calls.push_back(info(slice));
  calls.push_back(LIST);
  return calls;
}

// Whether `part` appears in `calls` in its order, other sections' calls between.
bool in_order(const std::vector<std::string>& calls, const std::vector<std::string>& part) {
  // The search goes on behind the last match, so a call that is listed twice must also have run
  // twice, and a call that ran too early does not count.
  auto at = calls.begin();
  for (const auto& call : part) {
    at = std::find(at, calls.end(), call);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

TEST(CollectForensic, OnlyWholeDiskIdentifiersPassAndNothingRunsBeforeTheCheck) {
  // Near misses for the accepted form of "disk" and digits: no number, a slice, a capital, a
  // device path, a trailing blank, a sign and nothing at all.
  for (const char* id : {"disk", "disk4s1", "Disk4", "/dev/disk4", "disk4 ", "disk-1", ""}) {
    FakeRoot root;
    auto report = collect_forensic(id, "pw", root.shell());
    ASSERT_FALSE(report) << id;
    EXPECT_EQ(report.error(), "Invalid disk identifier");
    EXPECT_TRUE(root.calls.empty()) << id;
  }
  FakeRoot root;
  auto report = collect_forensic("disk12", "pw", root.shell());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["disk_id"], "disk12");
}

TEST(CollectForensic, TheAdministratorCheckComesFirstAndEndsTheAnalysis) {
  FakeRoot refused = gpt_disk();
  // Here the check runs and is refused, which is reported as a wrong password; below it cannot
  // even start, which gives a different text with the system's error.
  refused.admin_status = 1;
  auto wrong = collect_forensic("disk5", "pw", refused.shell());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Falsches Passwort. Bitte geben Sie Ihr Admin-Passwort korrekt ein.");
  EXPECT_EQ(refused.calls, std::vector<std::string>{"true"});

  FakeRoot no_sudo = gpt_disk();
  no_sudo.unstartable = {"true"};
  auto not_started = collect_forensic("disk5", "pw", no_sudo.shell());
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error(), "Administrator-Prüfung fehlgeschlagen: No such file or directory (os error 2)");
  EXPECT_EQ(no_sudo.calls, std::vector<std::string>{"true"});
}

TEST(CollectForensic, DiskAndPartitionSectionsOfAGptDisk) {
  FakeRoot root = gpt_disk();
  auto report = collect_forensic("disk5", "pw", root.shell(), root.scan(), root.mounts());
  ASSERT_TRUE(report) << report.error();
  // Only the first 13 calls are compared one by one; the later sections are checked by order
  // alone, as other commands may run between them.
  EXPECT_EQ(leading(root.calls, expected_calls(true).size()), expected_calls(true));
  EXPECT_TRUE(in_order(root.calls, raw_structure_calls()));
  EXPECT_EQ(root.scanned, std::vector<std::string>{"/Volumes/DATA"});

  const MapJson& r = *report;
  EXPECT_TRUE(looks_like_local_time(r["timestamp"].get<std::string>())) << r["timestamp"];
  // Slices 3 to 10 answer without a device identifier and leave no entry.
  ASSERT_EQ(r["partitions"].size(), 2u);
  EXPECT_EQ(r["partitions"][0]["partition_id"], "disk5s1");
  EXPECT_EQ(r["partitions"][1]["partition_id"], "disk5s2");
  // The data slice is the main partition; the EFI slice never is.
  MapJson expected_disk_info = {{"device_id", "disk5"},
                                {"is_whole_disk", true},
                                {"removable", false},
                                {"volume_name", "DATA"},
                                {"mount_point", "/Volumes/DATA"},
                                {"filesystem", "ExFAT"},
                                {"filesystem_name", "ExFAT"},
                                {"free_space", "200.0 MB (200000000 Bytes)"}};
  EXPECT_EQ(r["disk_info"], expected_disk_info);
  EXPECT_EQ(r["partition_layout"], "/dev/disk5 (external, physical):\n   0:  GUID_partition_scheme  *268.4 MB  disk5");
  EXPECT_EQ(r["paragon_drivers"]["ntfs"], false);  // no diskutil on this machine: not installed
  EXPECT_EQ(r["boot_info"], MapJson::object());  // the probe printed nothing
  // Each top-level key but analysis_quality itself counts as a section here: ten keys are listed
  // below, which makes nine.
  EXPECT_EQ(r["analysis_quality"]["sections_collected"], 9);

  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis_quality", "boot_info", "content_analysis", "disk_id", "disk_info",
                                            "filesystem_details", "paragon_drivers", "partition_layout",
                                            "partitions", "timestamp"}));
  // No such folder here: no figures, only the scan's keys.
  EXPECT_EQ(r["filesystem_details"], MapJson(*root.scan_reply));
}

TEST(CollectForensic, AFailedDirectoryScanEndsTheAnalysisWithItsText) {
  FakeRoot root = gpt_disk();
  root.scan_reply = fail("Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: sudo: unable to run");
  auto report = collect_forensic("disk5", "pw", root.shell(), root.scan(), root.mounts());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: sudo: unable to run");
  EXPECT_EQ(root.scanned, std::vector<std::string>{"/Volumes/DATA"});
}

TEST(CollectForensic, AnIncompleteScanIsALimitationOnce) {
  FakeRoot root = gpt_disk();
  // Both an incomplete flag and a skipped mount are given, yet only one limitation may come out of
  // them.
  root.scan_reply = Json{{"scan_quality", {{"complete", false}, {"elevated", true}, {"skipped_mounts", 1}}}};
  auto report = collect_forensic("disk5", "pw", root.shell(), root.scan(), root.mounts());
  ASSERT_TRUE(report) << report.error();
  const MapJson& quality = (*report)["analysis_quality"];
  EXPECT_EQ(quality["limitations"], (MapJson{"smart_unavailable", "filesystem_scan_incomplete"}));
  EXPECT_EQ(quality["sources"], (MapJson{"diskutil", "raw disk header", "mounted filesystem metadata"}));
}

TEST(CollectForensic, AWholeDiskInfoThatCannotStartLeavesOutDiskAndPartitionsButNotTheLayout) {
  FakeRoot root = gpt_disk();
  root.unstartable = {WHOLE_INFO};
  auto report = collect_forensic("disk5", "pw", root.shell());
  ASSERT_TRUE(report) << report.error();
  // A call that cannot start is still recorded, so the whole-disk line appears; without its answer
  // no slice is asked and the layout follows directly.
  EXPECT_EQ(leading(root.calls, expected_calls(false).size()), expected_calls(false));
  EXPECT_FALSE(report->contains("disk_info"));
  EXPECT_FALSE(report->contains("partitions"));
  EXPECT_TRUE(report->contains("partition_layout"));
  EXPECT_EQ((*report)["analysis_quality"]["sections_collected"], 5);
}

TEST(CollectForensic, FailingProbesLeaveOutOnlyWhatTheyWouldHaveGiven) {
  // Every probe after the check runs and fails: an empty disk_info, no partitions, an
  // empty layout.
  FakeRoot failing;
  auto report = collect_forensic("disk5", "pw", failing.shell());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["disk_info"], MapJson::object());
  EXPECT_FALSE(report->contains("partitions"));
  EXPECT_EQ((*report)["partition_layout"], "");

  // Every probe after the check cannot start: only the frame's keys and an empty boot_info.
  FakeRoot unstartable;
  for (const auto& call : expected_calls(true)) unstartable.unstartable.insert(call);
  // expected_calls also lists the administrator check, which has to succeed here or the analysis
  // would end before the first probe.
  unstartable.unstartable.erase("true");
  auto bare = collect_forensic("disk5", "pw", unstartable.shell());
  ASSERT_TRUE(bare) << bare.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"analysis_quality", "boot_info", "disk_id", "paragon_drivers", "timestamp"}));
  EXPECT_EQ((*bare)["boot_info"], MapJson::object());
  EXPECT_EQ((*bare)["analysis_quality"]["sections_collected"], 4);
}

TEST(ForensicAnalysisCommand, AFailedAnalysisFreesTheRegistryAtOnce) {
  RecordingApp app;
  auto failed = forensic::forensic_analysis_command(app, Args("forensic_analysis",
                                                               Json{{"diskId", "disk4s1"}, {"password", "pw"}},
                                                               "diskId password"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid disk identifier");
  // An id of 0 means that no operation is registered; a leftover one would make the begin below
  // fail.
  EXPECT_EQ(operations::current_id(), 0u);
  EXPECT_TRUE(app.events.empty()) << "no operation_start";
  // While another operation holds the registry, the analysis is refused.
  auto held = operations::begin("disk7");
  ASSERT_TRUE(held);
  auto busy = forensic::forensic_analysis_command(app, Args("forensic_analysis",
                                                             Json{{"diskId", "disk4"}, {"password", "pw"}},
                                                             "diskId password"));
  // The disk identifier is valid this time, so the refusal can only come from the registry, and
  // its text names the holder disk7 rather than the requested disk4.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Ein Vorgang läuft bereits (disk7). Bitte dessen Abschluss abwarten.");
}

}  // namespace
