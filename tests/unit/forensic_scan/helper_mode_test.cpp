// The helper mode on argument lists, with its output captured, and the check the
// launcher applies to what the helper printed.
#include "forensic_scan/helper_mode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../support/scratch_tree.hpp"

namespace {

using forensic_scan::checked_report;
using forensic_scan::helper_exit_code;

// The option stands alone and the folder follows as the next argument; the cases below show that
// neither "=/x" nor a longer word is taken for it.
constexpr const char* OPTION = "--forensic-directory-scan";

// What one call left behind. An empty code means the arguments did not ask for the helper, which
// is different from exit code 0.
struct HelperRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Rewinds first, because writing left the file offset at the end and a read from there would find
// nothing. The descriptor must therefore be seekable: a temporary file, not a pipe.
std::string read_all(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  // A read error ends the loop just as the end of the file does. Appending with the length keeps
  // NUL bytes that a C string would cut off.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The two FILE objects only own the descriptors. Writing and reading both go through the
// descriptor itself, so stdio's buffers play no part, and closing removes the files.
HelperRun run(const std::vector<std::string_view>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  HelperRun r;
  r.code = helper_exit_code(args, ::fileno(out), ::fileno(err));
  r.out = read_all(::fileno(out));
  r.err = read_all(::fileno(err));
  std::fclose(out);
  std::fclose(err);
  return r;
}

// The option counts only directly after the program name; behind another argument it is ignored.
// No case here needs root, so for an ordinary user too a malformed call gets its own message
// rather than the one about missing rights.
TEST(HelperMode, ArgumentLists) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<int> code;
    std::string err;
  } cases[] = {
      // Not the helper: the application starts as usual.
      {{"quelmor"}, std::nullopt, ""},
      {{"quelmor", "--forensic-directory-scan=/x"}, std::nullopt, ""},
      {{"quelmor", "--forensic-directory-scanx", "/x"}, std::nullopt, ""},
      {{"quelmor", "--automation", OPTION, "/x"}, std::nullopt, ""},
      // The helper, refusing.
      {{"quelmor", OPTION}, 1, "Verzeichnis für die Prüfung fehlt\n"},
      {{"quelmor", OPTION, "relative/path"}, 1, "Ungültiger Aufruf der Verzeichnisprüfung\n"},
      {{"quelmor", OPTION, ""}, 1, "Ungültiger Aufruf der Verzeichnisprüfung\n"},
      {{"quelmor", OPTION, "/tmp", "extra"}, 1, "Ungültiger Aufruf der Verzeichnisprüfung\n"},
      {{"quelmor", OPTION, "relative", "extra"}, 1, "Ungültiger Aufruf der Verzeichnisprüfung\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    HelperRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Standard output stays empty on a refusal as well, so an error text can't be mistaken for a
    // report.
    EXPECT_EQ(r.out, "");
  }
}

// Starts as root and drops the rights in a child process, so the tests that run afterwards in this
// process still have theirs.
TEST(HelperMode, AnOrdinaryUserIsRefusedEvenWithAValidPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ScratchTree tree;
  std::string result = in_child([&] {
    become_nobody();
    HelperRun r = run({"quelmor", OPTION, tree.root()});
    // Only a string comes back from the child, so the three results are joined with bars. An empty
    // code would show as -1, which no expected text contains.
    return std::to_string(r.code.value_or(-1)) + "|" + r.err + "|" + r.out;
  });
  EXPECT_EQ(result, "1|Verzeichnisprüfung benötigt Administrator-Rechte\n|");
}

TEST(HelperMode, AsRootPrintsOneCompactObjectWithSortedKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  ScratchTree tree;
  tree.file("line\nbreak.txt", 3);
  tree.file("bad\xfe.bin", 2);
  tree.file("Ümlaut.dat", 1);
  HelperRun r = run({"quelmor", OPTION, tree.root()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), std::string::npos) << "one line and no line end";
  MapJson report = MapJson::parse(r.out);
  // Re-serialised with sorted keys and no spaces, it is byte for byte what was printed.
  EXPECT_EQ(report.dump(), r.out);
  EXPECT_NE(r.out.find("\"Ümlaut.dat\""), std::string::npos) << "UTF-8 written as is";
  EXPECT_EQ(report["file_count"], 3);
  EXPECT_EQ(report["scan_quality"]["elevated"], true);
  EXPECT_EQ(report["scan_quality"]["complete"], true);
  EXPECT_TRUE(checked_report(r.out).has_value());
}

// A path that can't be scanned is a result, not a failure of the helper: exit code 0, nothing on
// standard error, and the cause inside the report. Exit code 1 is for refusals and for output that
// could not be written.
TEST(HelperMode, AMissingPathIsStillAReport) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  HelperRun r = run({"quelmor", OPTION, "/nonexistent/quelmor-scan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  MapJson report = MapJson::parse(r.out);
  EXPECT_EQ(report["scan_quality"]["complete"], false);
  EXPECT_EQ(report["scan_quality"]["errors"][0],
            "/nonexistent/quelmor-scan: No such file or directory (os error 2)");
}

TEST(HelperMode, AFailedWriteIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  ScratchTree tree;
  // Every write to this device fails with ENOSPC, so the scan itself succeeds and only printing
  // the report goes wrong.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::FILE* err = std::tmpfile();
  auto code = helper_exit_code({"quelmor", OPTION, tree.root()}, full, ::fileno(err));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(read_all(::fileno(err)), "No space left on device (os error 28)\n");
  ::close(full);
  std::fclose(err);

  // A reader that has gone away: an error to report, not a death by SIGPIPE.
  int fds[2];
  // The read end is closed before the helper runs, so its write meets a pipe without readers. By
  // default the signal would end the whole test program; reaching the checks shows that it did
  // not.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  err = std::tmpfile();
  code = helper_exit_code({"quelmor", OPTION, tree.root()}, fds[1], ::fileno(err));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(read_all(::fileno(err)), "Broken pipe (os error 32)\n");
  ::close(fds[1]);
  std::fclose(err);
}

// The program file itself is 0755 and only the folder is 0777. That is enough to refuse, since
// whoever may write to the folder can replace the file in it.
TEST(PrivilegedLaunch, AProgramOthersMayChangeIsNeverStartedAsRoot) {
  ScratchTree t;
  t.dir("open", 0777);
  t.file("open/quelmor-to-usb");
  ASSERT_EQ(::chmod(t.path("open/quelmor-to-usb").c_str(), 0755), 0);
  auto report = forensic_scan::scan_privileged_with(t.path("open/quelmor-to-usb"), "/", "pw");
  ASSERT_FALSE(report.has_value());
  // The refusal comes before sudo: its own text, not one of the launch's.
  EXPECT_EQ(report.error(), "Verzeichnisprüfung nicht gestartet: Das Programm " + t.path("open/quelmor-to-usb") +
                                " oder ein Ordner darüber kann von anderen Benutzern verändert werden");
}

// Text that does not parse gives the parser's message behind a fixed prefix. Text that parses must
// hold a scan_quality object with elevated exactly true and complete a boolean of either value; 1,
// "true" and null do not count. An incomplete scan is accepted, a missing confirmation is not.
TEST(PrivilegedLaunch, CheckedOutput) {
  const std::string refused = "Bestätigung der erhöhten Rechte für die Verzeichnisprüfung fehlt";
  const std::string invalid = "Ungültiges Ergebnis der Verzeichnisprüfung: ";
  struct Case {
    std::string output;
    std::string error;  // empty: accepted unchanged; a prefix for the parser's message
  } cases[] = {
      {"", invalid},
      {"not json", invalid},
      {R"({"scan_quality":{"complete":true,"elevated":true}} trailing)", invalid},
      {"[1,2]", refused},
      {"\"text\"", refused},
      {"{}", refused},
      {R"({"scan_quality":1})", refused},
      {R"({"scan_quality":{"complete":true}})", refused},
      {R"({"scan_quality":{"complete":true,"elevated":false}})", refused},
      {R"({"scan_quality":{"complete":true,"elevated":"true"}})", refused},
      {R"({"scan_quality":{"complete":true,"elevated":1}})", refused},
      {R"({"scan_quality":{"elevated":true}})", refused},
      {R"({"scan_quality":{"complete":"true","elevated":true}})", refused},
      {R"({"scan_quality":{"complete":1,"elevated":true}})", refused},
      {R"({"scan_quality":{"complete":null,"elevated":true}})", refused},
      {R"({"scan_quality":{"elevated":true,"complete":true}})", ""},
      {R"({"file_count":3,"scan_quality":{"complete":false,"elevated":true,"errors":["/x: gone"]},"zeta":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = checked_report(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The accepted case with elevated before complete would come back swapped if the result were
      // kept in a map with sorted keys.
      EXPECT_EQ(result->dump(), Json::parse(c.output).dump()) << "returned unchanged, keys in their order";
    } else {
      ASSERT_FALSE(result.has_value());
      if (c.error == refused) {
        EXPECT_EQ(result.error(), refused);
      } else {
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        // The bare prefix would pass the check above, so the length proves that a reason was
        // added.
        EXPECT_GT(result.error().size(), c.error.size()) << "the parser's message follows";
      }
    }
  }
}

}  // namespace
