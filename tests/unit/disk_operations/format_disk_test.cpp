/*
 * Checks formatting in the order it happens: the request is checked, names and scheme are mapped
 * to tokens, a shell command is built, and its output lines become progress. For encrypted APFS
 * the new volume is then looked up and handed to diskutil with its passphrase. No disk is touched:
 * commands are compared as text, the volume search talks to a recorded diskutil, and encryption
 * runs a small shell script in its place. That script leaves its arguments and input in files, so
 * the tests can see how the passphrase travelled.
 */
#include "disk_operations/format_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Goes through the same three mappings for every case, so the tests compare the final command and
// not its parts.
std::string command_for(std::string_view fs, std::string_view scheme, std::string_view name) {
  auto mapped = format_disk::map_file_system(fs);
  // A failed mapping is reported here but does not stop the helper; the file systems passed in
  // must be supported ones.
  EXPECT_TRUE(mapped) << fs;
  return format_disk::build_command(*mapped, format_disk::scheme_token(scheme), format_disk::filter_volume_name(name),
                                    "/dev/disk4");
}

// NTFS and the ext family take two stages: the disk is first erased as FAT32, then its data
// partition is erased again with the other file system. That partition is s1 under MBR but s2
// under GPT, where diskutil puts an EFI partition first. The marker is chained with &&, so it is
// printed only if the first stage succeeded.
TEST(FormatCommand, EveryFileSystemOnBothSchemes) {
  struct Case {
    std::string_view fs, scheme, expected;
  } cases[] = {
      {"FAT32", "MBR", R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" MBR /dev/disk4)"},
      {"FAT32", "GPT", R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" GPT /dev/disk4)"},
      {"ExFAT", "MBR", R"(/usr/sbin/diskutil eraseDisk "ExFAT" "STICK" MBR /dev/disk4)"},
      {"ExFAT", "GPT", R"(/usr/sbin/diskutil eraseDisk "ExFAT" "STICK" GPT /dev/disk4)"},
      {"APFS", "MBR", R"(/usr/sbin/diskutil eraseDisk "APFS" "STICK" MBR /dev/disk4)"},
      {"APFS", "GPT", R"(/usr/sbin/diskutil eraseDisk "APFS" "STICK" GPT /dev/disk4)"},
      {"HFS+", "MBR", R"(/usr/sbin/diskutil eraseDisk "JHFS+" "STICK" MBR /dev/disk4)"},
      {"HFS+", "GPT", R"(/usr/sbin/diskutil eraseDisk "JHFS+" "STICK" GPT /dev/disk4)"},
      {"NTFS", "MBR",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" MBR /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_NTFS "STICK" /dev/disk4s1)"},
      {"NTFS", "GPT",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" GPT /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_NTFS "STICK" /dev/disk4s2)"},
      {"ext2", "MBR",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" MBR /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS "STICK" /dev/disk4s1)"},
      {"ext2", "GPT",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" GPT /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS "STICK" /dev/disk4s2)"},
      {"ext3", "MBR",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" MBR /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS3 "STICK" /dev/disk4s1)"},
      {"ext3", "GPT",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" GPT /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS3 "STICK" /dev/disk4s2)"},
      {"ext4", "MBR",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" MBR /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS4 "STICK" /dev/disk4s1)"},
      {"ext4", "GPT",
       R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "STICK" GPT /dev/disk4 && /usr/bin/printf 'QUELMOR_FORMAT_FINAL_STAGE\n' && /bin/sleep 1 && /bin/echo "y" | /usr/sbin/diskutil eraseVolume UFSD_EXTFS4 "STICK" /dev/disk4s2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_for(c.fs, c.scheme, "STICK"), c.expected) << c.fs << " " << c.scheme;
}

// The name stands inside double quotes in a shell line, so a quote, backquote, dollar sign or
// backslash in it could end the string or start a command. Letters, digits and the hyphens
// survive, which leaves "xrm-rfid".
TEST(FormatCommand, TheNameIsFilteredBeforeItReachesTheShellLine) {
  EXPECT_EQ(command_for("FAT32", "MBR", "x\"; rm -rf / #`$(id)`\\"),
            R"(/usr/sbin/diskutil eraseDisk "MS-DOS FAT32" "xrm-rfid" MBR /dev/disk4)");
}

// The comparison is exact: lower case or a trailing blank already leads to GPT, as does an unknown
// or empty scheme.
TEST(FormatScheme, OnlyExactMbrIsMbr) {
  std::map<std::string, std::string> cases{
      {"MBR", "MBR"}, {"mbr", "GPT"}, {"GPT", "GPT"}, {"gpt", "GPT"}, {"APM", "GPT"}, {"", "GPT"}, {"MBR ", "GPT"}};
  for (const auto& [scheme, token] : cases) EXPECT_EQ(format_disk::scheme_token(scheme), token) << scheme;
}

// Unwanted characters are dropped before the cut to eleven: "Mein Stick! 2024" becomes
// "MeinStick2024" and then "MeinStick20". Cutting first would leave just "MeinStick". If nothing
// remains, the name is USB_STICK.
TEST(FormatVolumeName, KeepsLettersAndDigitsOfAnyScriptUpToElevenCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Mein Stick! 2024", "MeinStick20"},  // eleven characters, as FAT32 labels allow
      {"!!!", "USB_STICK"},
      {"", "USB_STICK"},
      {" \t\n", "USB_STICK"},
      {"Größe", "Größe"},
      {"my-usb_stk", "my-usb_stk"},
      {"ÄÖÜäöüßÄÖÜäöü", "ÄÖÜäöüßÄÖÜä"},  // counts characters, not bytes
      {"Флешка 1", "Флешка1"},
      {"写真 2024", "写真2024"},
      {"٣٤ ½ Ⅻ ²", "٣٤½Ⅻ²"},  // Arabic-Indic digits, vulgar fraction, roman numeral, superscript
      {"a€b😀c\u00a0d", "abcd"},  // currency, emoji and no-break space are dropped
      {"a.b,c'd\"e$f`g\\h", "abcdefgh"},
      {"a\xff\xfe" "b\xc3", "ab"},  // invalid UTF-8 is dropped
      {"12345678901234", "12345678901"},
  };
  // The input is shown on failure because several results look alike.
  for (const auto& c : cases) EXPECT_EQ(format_disk::filter_volume_name(c.in), c.out) << c.in;
}

// The file system is checked before encryption, so "apfs" with encryption is refused for its
// spelling, since names are case-sensitive. Encrypted HFS+ has its own message, separate from the
// general one for FAT32, NTFS and ext4.
TEST(FormatChecks, RefusalsInOrderBeforeTheDriveIsTouched) {
  struct Case {
    std::string fs;
    bool encrypted;
    std::string error;  // empty: accepted
  } cases[] = {
      {"fat32", false, "Nicht unterstütztes Dateisystem: fat32"},
      {"apfs", true, "Nicht unterstütztes Dateisystem: apfs"},
      {"", false, "Nicht unterstütztes Dateisystem: "},
      {"HFS+", true, "Verschlüsseltes HFS+ wird von macOS nicht mehr unterstützt. Bitte APFS als Dateisystem wählen."},
      {"FAT32", true, "Verschlüsselung ist für FAT32 nicht möglich. Bitte APFS wählen."},
      {"NTFS", true, "Verschlüsselung ist für NTFS nicht möglich. Bitte APFS wählen."},
      {"ext4", true, "Verschlüsselung ist für ext4 nicht möglich. Bitte APFS wählen."},
      {"APFS", true, ""},
      {"HFS+", false, ""},
      {"ext3", false, ""},
  };
  for (const auto& c : cases) {
    auto r = format_disk::check_request(c.fs, c.encrypted);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.fs;
      // An accepted request keeps the file system's name as it was given.
      EXPECT_EQ(r->value, c.fs);
    } else {
      ASSERT_FALSE(r) << c.fs;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The line must equal the marker exactly; a trailing blank or other case yields no progress.
TEST(FormatLineHandler, TwoStagesReportOnlyTheMarker) {
  using format_disk::progress_for_line;
  auto marker = progress_for_line(true, "NTFS", "QUELMOR_FORMAT_FINAL_STAGE");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->percent, 70u);
  EXPECT_EQ(marker->status, "format:final:NTFS");
  for (auto line : {"Started erase on disk4", "DONE", "QUELMOR_FORMAT_FINAL_STAGE ", "", "quelmor_format_final_stage"})
    EXPECT_FALSE(progress_for_line(true, "NTFS", line)) << line;
}

// Without a second stage the marker has no special meaning and is shown like other output, and an
// empty line still counts as progress.
TEST(FormatLineHandler, OneStageShowsEveryLineAtFiftyPercent) {
  using format_disk::progress_for_line;
  for (auto line : {"Started erase on disk4", "DONE", "", "QUELMOR_FORMAT_FINAL_STAGE"}) {
    auto p = progress_for_line(false, "FAT32", line);
    ASSERT_TRUE(p) << line;
    EXPECT_EQ(p->percent, 50u);
    EXPECT_EQ(p->status, line);
  }
}

// A recorded diskutil: answers by argument list, counts calls.
struct FakeDiskutil {
  // Each list needs at least one entry, because find takes the last index from its size.
  std::map<std::string, std::vector<process::Output>> answers;  // a list replays in order, the last one sticks
  // Counted even for questions without an answer, so a test can prove that something was asked or
  // was not.
  std::map<std::string, int> calls;
  // Takes the place of the real wait between attempts, so the retries cost no time.
  int pauses = 0;

  // Joins the arguments with a blank after each one, the last included; the keys in the tests
  // therefore end in a blank.
  static std::string key(const std::vector<std::string>& args) {
    std::string k;
    for (const auto& a : args) k += a + " ";
    return k;
  }
  static process::Output ok(std::string out) { return {{true, 0, 0}, std::move(out), ""}; }
  // The tool ran and exited with code 1. That differs from a tool that could not be started, which
  // is an error of the Result itself.
  static process::Output failed() { return {{true, 1, 0}, "", "Could not find disk"}; }

  Result<std::string> find(const std::string& disk) {
    auto diskutil = [this](const std::vector<std::string>& args) -> Result<process::Output> {
      auto k = key(args);
      // The count before this call is the index of its answer; operator[] starts a new key at 0.
      int n = calls[k]++;
      auto it = answers.find(k);
      if (it == answers.end()) return failed();
      // Past the end the index stays on the last entry: with three answers, the fourth call and
      // later ones get the third again.
      return it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
    };
    return format_disk::find_apfs_volume(disk, diskutil, [this] { ++pauses; });
  }
};

// Just enough of a property list for the search: the identifiers in the given order, which matters
// because the first match is taken.
std::string listing(std::initializer_list<std::string> ids) {
  std::string s = "<dict>\n\t<key>AllDisks</key>\n\t<array>\n";
  for (const auto& id : ids) s += "\t\t<key>DeviceIdentifier</key>\n\t\t<string>" + id + "</string>\n";
  return s + "\t</array>\n</dict>\n";
}

// What info answers for a partition that belongs to an APFS container; ref names the container's
// own disk.
std::string container_ref(const std::string& ref) {
  return "<dict>\n\t<key>APFSContainerReference</key>\n\t<string>" + ref + "</string>\n</dict>\n";
}

// disk4s1 has no container reference, so the search moves on to disk4s2, which leads to disk5.
// There disk5 itself and disk50s1 are passed over and disk5s1 is the volume.
TEST(FindApfsVolume, FollowsThePhysicalStoreToTheContainersFirstVolume) {
  FakeDiskutil d;
  d.answers["list -plist disk4 "] = {FakeDiskutil::ok(listing({"disk4", "disk40s1", "disk4s1", "disk4s2"}))};
  d.answers["info -plist disk4s1 "] = {FakeDiskutil::ok("<dict>\n</dict>\n")};
  d.answers["info -plist disk4s2 "] = {FakeDiskutil::ok(container_ref("disk5"))};
  d.answers["list -plist disk5 "] = {FakeDiskutil::ok(listing({"disk5", "disk50s1", "disk5s1"}))};
  auto r = d.find("disk4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "disk5s1");
  EXPECT_EQ(d.pauses, 0);
  // "disk40s1" begins with the text "disk4", so a match on the bare disk name would be too wide.
  EXPECT_EQ(d.calls.count("info -plist disk40s1 "), 0u);  // another disk's slice is never asked
  EXPECT_EQ(d.calls.count("info -plist disk4 "), 0u);
}

// The first listing fails, the second shows no partition yet, and the third has disk4s2: three
// attempts with two pauses between them.
TEST(FindApfsVolume, RetriesUntilTheContainerAppears) {
  FakeDiskutil d;
  d.answers["list -plist disk4 "] = {FakeDiskutil::failed(), FakeDiskutil::ok(listing({"disk4"})),
                                     FakeDiskutil::ok(listing({"disk4", "disk4s2"}))};
  d.answers["info -plist disk4s2 "] = {FakeDiskutil::ok(container_ref("disk5"))};
  d.answers["list -plist disk5 "] = {FakeDiskutil::ok(listing({"disk5s1"}))};
  auto r = d.find("disk4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "disk5s1");
  EXPECT_EQ(d.pauses, 2);
}

TEST(FindApfsVolume, FailuresAndTheirTexts) {
  {  // ten attempts, nine pauses, the last error wins
    // The partition is there but has no container, so each attempt ends the same way until they
    // run out.
    FakeDiskutil d;
    d.answers["list -plist disk4 "] = {FakeDiskutil::ok(listing({"disk4", "disk4s1"}))};
    d.answers["info -plist disk4s1 "] = {FakeDiskutil::ok("<dict>\n</dict>\n")};
    auto r = d.find("disk4");
    EXPECT_EQ(r.error(), "APFS-Container konnte nicht ermittelt werden");
    EXPECT_EQ(d.pauses, 9);
    EXPECT_EQ(d.calls["list -plist disk4 "], 10);
  }
  {
    FakeDiskutil d;  // the disk is never listed
    // No answers are recorded, so each listing exits with code 1 and is taken as a missing disk,
    // which is retried.
    auto r = d.find("disk4");
    EXPECT_EQ(r.error(), "Datenträger disk4 nicht gefunden");
    EXPECT_EQ(d.pauses, 9);
  }
  {
    FakeDiskutil d;
    d.answers["list -plist disk4 "] = {FakeDiskutil::ok(listing({"disk4s2"}))};
    d.answers["info -plist disk4s2 "] = {FakeDiskutil::ok(container_ref("disk5"))};
    auto r = d.find("disk4");  // the container's listing fails: no retry
    EXPECT_EQ(r.error(), "APFS-Container disk5 ist nicht lesbar");
    EXPECT_EQ(d.calls["list -plist disk5 "], 1);
    // The call count goes on from the search above, but a list with one entry answers every call
    // with it. disk55s1 belongs to another disk and does not count as a volume of disk5.
    d.answers["list -plist disk5 "] = {FakeDiskutil::ok(listing({"disk5", "disk55s1"}))};
    EXPECT_EQ(d.find("disk4").error(), "Kein Volume im APFS-Container disk5");
  }
  {  // diskutil cannot be started: no retries
    int pauses = 0;
    // The Result itself is the error here, so waiting for the disk to appear would not help and
    // the search stops at once.
    auto r = format_disk::find_apfs_volume(
        "disk4", [](const std::vector<std::string>&) -> Result<process::Output> { return fail("No such file or directory (os error 2)"); },
        [&] { ++pauses; });
    EXPECT_EQ(r.error(), "diskutil list Fehler: No such file or directory (os error 2)");
    EXPECT_EQ(pauses, 0);
  }
}

// A stand-in tool that records its arguments and standard input.
class FakeTool {
 public:
  // Builds an executable script that saves its arguments, one a line, and its whole standard
  // input, and then runs body, which sets the output and exit code of the case.
  explicit FakeTool(const std::string& body) {
    char tmpl[] = "/tmp/quelmor-encrypt-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/diskutil";
    // The stream is a temporary and closes at the end of the statement; the script has to be
    // complete and closed before it is run.
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/args\ncat > " << dir_ << "/stdin\n"
                         << body;
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeTool() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // A file that does not exist reads as an empty string, which a test below uses to show that the
  // tool was not run.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_, path_;
};

// Arguments can be seen in a process listing, so the passphrase must not be among them.
TEST(EncryptApfsVolume, PassphraseTravelsOnlyOnStandardInput) {
  FakeTool tool("exit 0\n");
  ASSERT_TRUE(format_disk::encrypt_apfs_volume_with(tool.path(), "disk5s1", "geheim 'pass\""));
  EXPECT_EQ(tool.read("args"), "apfs\nencryptVolume\ndisk5s1\n-user\ndisk\n-stdinpassphrase\n");
  // Quotes and blanks arrive unchanged, followed by one line break.
  EXPECT_EQ(tool.read("stdin"), "geheim 'pass\"\n");
}

// Blanks around the tool's message are trimmed. Standard output is used when standard error is
// empty, as in the second case.
TEST(EncryptApfsVolume, FailureTextsPreferStandardErrorThenStandardOutput) {
  {
    FakeTool tool("echo 'ignored out'; echo '  Passphrase too weak  ' >&2; exit 1\n");
    EXPECT_EQ(format_disk::encrypt_apfs_volume_with(tool.path(), "disk5s1", "x").error(),
              "Verschlüsselung fehlgeschlagen: Passphrase too weak");
  }
  {
    FakeTool tool("echo '  Volume is busy '; exit 2\n");
    EXPECT_EQ(format_disk::encrypt_apfs_volume_with(tool.path(), "disk5s1", "x").error(),
              "Verschlüsselung fehlgeschlagen: Volume is busy");
  }
  {  // a NUL byte would cut the passphrase short inside the tool: refused before it starts
    FakeTool tool("exit 0\n");
    // The length is given because a string made from the bare literal would stop at the NUL and
    // hold just "ab".
    EXPECT_EQ(format_disk::encrypt_apfs_volume_with(tool.path(), "disk5s1", std::string("ab\0cd", 5)).error(),
              "Passphrase konnte nicht übergeben werden: Invalid argument (os error 22)");
    EXPECT_EQ(tool.read("args"), "");
  }
  // A tool that cannot be started has its own text, distinct from one that ran and failed.
  EXPECT_EQ(format_disk::encrypt_apfs_volume_with("/nonexistent/diskutil", "disk5s1", "x").error(),
            "Verschlüsselung konnte nicht gestartet werden: No such file or directory (os error 2)");
}

}  // namespace
