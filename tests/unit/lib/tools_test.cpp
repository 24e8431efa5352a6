// The lookups over scratch candidate folders, with a `which` of our own first on
// the search path. The real fixed paths are exercised in the simulated Mac.
#include "tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../support/scratch_tree.hpp"

namespace fs = std::filesystem;

namespace {

// The name is what the lookup asks `which` for once no candidate fits.
std::optional<std::string> find_python3(const std::vector<std::string>& candidates) {
  return tools::detail::find_runnable(candidates, "python3");
}
// Scratch files below /tmp fail the real ownership check, so this predicate lets the order of the
// lookup be tested apart from it.
bool trust_all(const std::string&) { return true; }

// Gives each test a folder of its own and a search path made of that folder's bin alone. Tests
// place programs with file and program, script the answer of `which`, and compare the paths that
// the lookup returns. Since the search path belongs to the whole process, it is put back after
// each test.
class ToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs an array that can be
    // modified.
    char tmpl[] = "/tmp/quelmor-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    // The value is copied first, because setenv may invalidate the pointer that getenv returned.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    // With no other folder listed, the machine's own `which` cannot answer. The scripts still run,
    // as they name /bin/sh by its full path and use commands built into the shell.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name, const std::string& content, fs::perms mode) {
    auto path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement. The mode is set after that, since a
    // mode without write permission could block the writing, and a program still open for writing
    // may fail to start.
    std::ofstream(path) << content;
    fs::permissions(path, mode);
    return path.string();
  }
  std::string program(const std::string& name, const std::string& body = "exit 0") {
    return file(name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }
  // `which` prints `answer` and exits with `status`.
  void which_answers(const std::string& answer, int status = 0) {
    // The answer stands in single quotes and so must not contain one. printf adds no line end, so
    // a test that wants one puts it into the answer.
    program("bin/which", "printf '%s' '" + answer + "'\nexit " + std::to_string(status));
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST_F(ToolLookup, PythonCandidatesInOrder) {
  std::vector<std::string> candidates = {path("a/python3"), path("b/python3"), path("c/python3")};
  // An empty answer rules out the fallback, so a path found below comes from the candidates.
  which_answers("");

  EXPECT_EQ(find_python3(candidates), std::nullopt) << "nothing there, empty search";

  program("c/python3");
  EXPECT_EQ(find_python3(candidates), candidates[2]) << "the last one, although looked at last";

  file("a/python3", "#!/bin/sh\n", fs::perms::owner_read);  // exists, cannot be executed
  // The second candidate becomes a folder, so both earlier names now exist and both must be
  // skipped for a different reason.
  fs::create_directories(candidates[1]);                     // a folder is no interpreter
  EXPECT_EQ(find_python3(candidates), candidates[2]);

  program("a/python3", "exit 7");  // starts, fails on --version: still accepted
  EXPECT_EQ(find_python3(candidates), candidates[0]);
}

TEST_F(ToolLookup, PythonSymlinkIsFollowed) {
  auto target = program("real/python3.11");
  fs::create_directories(path("link"));
  fs::create_symlink(target, path("link/python3"));
  std::vector<std::string> candidates = {path("link/python3")};
  // The answer is the link's own path, not the file it points to.
  EXPECT_EQ(find_python3(candidates), path("link/python3"));
}

TEST_F(ToolLookup, PythonSearchStep) {
  // No candidate exists, which forces the lookup on to `which`.
  std::vector<std::string> none = {path("missing/python3")};
  auto found = program("elsewhere/python3");

  which_answers(found + "\n", 1);  // trailing newline stripped; exit status not looked at
  EXPECT_EQ(find_python3(none), found);
  // ...but never for what runs as root.
  EXPECT_EQ(tools::detail::find_fixed_runnable(none, trust_all), std::nullopt);

  // This file was never created, so an answer from `which` is checked before it is used.
  which_answers(path("elsewhere/nothing"));
  EXPECT_EQ(find_python3(none), std::nullopt) << "named file must exist";

  fs::remove(path("bin/which"));
  EXPECT_EQ(find_python3(none), std::nullopt) << "which cannot be started";
}

TEST_F(ToolLookup, RootInterpreterComesFromTheFixedPathsThatAreTrusted) {
  auto planted = program("planted/python3");
  auto fixed = program("fixed/python3");
  std::vector<std::string> candidates = {path("missing/python3"), planted, fixed};
  // The answer names a program that can run, yet neither result below may be that path: the lookup
  // for root stays within the candidates.
  which_answers(program("user/python3"));
  EXPECT_EQ(tools::detail::find_fixed_runnable(candidates, trust_all), planted);
  // A candidate that fails the check does not end the search, so the next one in the list is
  // returned.
  auto not_planted = [&](const std::string& p) { return p != planted; };
  EXPECT_EQ(tools::detail::find_fixed_runnable(candidates, not_planted), fixed) << "passed over, not refused";
}

TEST_F(ToolLookup, XzCandidatesInOrderBeforeWhich) {
  // The tool is placed last, behind a missing path, a folder and a file without execute
  // permission, so all three have to be passed over.
  auto tool = program("xz-ok", "exit 3");  // exit status does not matter
  file("xz-plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(path("xz-dir"));
  std::vector<std::string> candidates = {path("xz-missing"), path("xz-dir"), path("xz-plain"), tool};
  which_answers("");
  EXPECT_EQ(tools::detail::find_runnable(candidates, "xz"), tool);
  // Now the only candidate is missing and the program named by `which` is taken.
  which_answers(program("user/xz"));
  EXPECT_EQ(tools::detail::find_runnable(std::vector<std::string>{path("xz-missing")}, "xz"), path("user/xz"));
}

TEST_F(ToolLookup, OnlyRootOwnedPathsNoOneElseWritesAreTrustedForRoot) {
  using tools::detail::owned_by_root_alone;
  // Expects a system where this program and the folders above it belong to root and are closed to
  // others for writing.
  EXPECT_TRUE(owned_by_root_alone("/usr/bin/env"));
  // Scratch files live below the world-writable /tmp: never trusted.
  EXPECT_FALSE(owned_by_root_alone(program("scratch/python3")));
  EXPECT_FALSE(owned_by_root_alone("relative/python3"));
  EXPECT_FALSE(owned_by_root_alone("/nonexistent/python3"));
}

// Who may change a program that root runs on the user's behalf, over one scratch tree
// below /tmp (root's sticky folder): root and the user alone, in each entry from "/".
TEST(ProgramRunAsRoot, OnlyRootAndTheUserMayChangeItOrAFolderAboveIt) {
  // Giving a file to another account is reserved to root, so the tree below could not be built
  // otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand entries to other accounts";
  constexpr uid_t USER = 4242, OTHER = 4343;
  constexpr gid_t ADMINS = 4444;
  ScratchTree t;
  // Makes one entry with an exact mode and owner. The mode is set by chmod because that call is
  // not subject to the umask, which could remove bits such as group write. The owner's number also
  // serves as the group, so nothing belongs to ADMINS until two folders are handed over further
  // down.
  auto entry = [&](const std::string& rel, mode_t mode, uid_t owner, bool folder) {
    if (folder) t.dir(rel, mode);
    else t.file(rel);
    EXPECT_EQ(::chmod(t.path(rel).c_str(), mode), 0);
    EXPECT_EQ(::lchown(t.path(rel).c_str(), owner, owner), 0);
    return t.path(rel);
  };
  auto folder = [&](const std::string& rel, mode_t mode = 0755, uid_t owner = 0) { entry(rel, mode, owner, true); };
  auto program = [&](const std::string& rel, mode_t mode = 0755, uid_t owner = 0) {
    return entry(rel, mode, owner, false);
  };
  folder("root");
  folder("home", 0755, USER);
  folder("foreign", 0755, OTHER);
  folder("group", 0775);
  folder("open", 0777);
  // In a sticky folder, an entry can be renamed or removed by its owner, the folder's owner or
  // root, but not by others who may write there. Acceptance therefore depends on who owns the
  // entry below: "mine" passes and "theirs" does not.
  folder("sticky", 01777);
  folder("sticky/mine", 0755, USER);
  folder("sticky/theirs", 0755, OTHER);
  folder("applications", 0775);
  folder("applications-open", 0777);
  // Together with "group", this isolates the group rule: both folders have mode 0775, but group
  // write is accepted for ADMINS and refused for group 0. The open variant shows that write
  // permission for everyone is refused even when the group is right.
  EXPECT_EQ(::lchown(t.path("applications").c_str(), 0, ADMINS), 0);
  EXPECT_EQ(::lchown(t.path("applications-open").c_str(), 0, ADMINS), 0);
  // The nested call creates the target and returns its path. The table below names open/app and
  // root/app by path alone, so these lines must run before it.
  t.link("root/link-to-open", program("open/app"));
  t.link("open/link-to-root", program("root/app"));
  t.link("root/link-to-root", t.path("root/app"));

  // A path is accepted when no account other than root and the user could change the program or
  // swap an entry on the way to it. For a link this covers both ends, the folder that holds the
  // link and the place it leads to, so one open folder at either end is enough to refuse. Relative
  // and missing paths are refused too.
  struct Case {
    const char* name;
    std::string path;
    bool accepted;
  } cases[] = {
      {"root's install", t.path("root/app"), true},
      {"the user's own folder", program("home/app", 0755, USER), true},
      {"a sticky folder, the entry below the user's", program("sticky/mine/app", 0755, USER), true},
      {"a link to a root install", t.path("root/link-to-root"), true},
      {"another account owns the program", program("root/theirs", 0755, OTHER), false},
      {"another account owns the folder", program("foreign/app"), false},
      {"group may write the program", program("root/group-writable", 0775), false},
      {"others may write the program", program("root/world-writable", 0757), false},
      {"group may write the folder", program("group/app"), false},
      {"others may write the folder", t.path("open/app"), false},
      {"a sticky folder, the entry below another's", program("sticky/theirs/app"), false},
      {"a link to a program in an open folder", t.path("root/link-to-open"), false},
      {"a link in an open folder", t.path("open/link-to-root"), false},
      {"the administrators' group may write the folder", program("applications/app", 0755, USER), true},
      {"everyone may write the administrators' folder", program("applications-open/app", 0755, USER), false},
      {"relative", "root/app", false},
      {"missing", t.path("root/none"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::detail::changeable_only_by(c.path, USER, ADMINS), c.accepted);
  }
  // The interpreter check stays as strict as it was: no sticky folder on the way.
  EXPECT_FALSE(tools::detail::owned_by_root_alone(t.path("root/app"))) << "below the sticky /tmp";
}

TEST(ToolCandidates, FixedPathsInLookupOrder) {
  using V = std::vector<std::string>;
  // The order decides which install is used when several are present: python3 and xz prefer the
  // system path, whereas smartctl and e2label put the Homebrew folders first.
  EXPECT_EQ(tools::python3_candidates(), (V{"/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"}));
  EXPECT_EQ(tools::xz_candidates(), (V{"/usr/bin/xz", "/opt/homebrew/bin/xz", "/usr/local/bin/xz"}));
  EXPECT_EQ(tools::smartctl_candidates(), (V{"/opt/homebrew/bin/smartctl", "/usr/local/bin/smartctl",
                                             "/usr/bin/smartctl", "/usr/sbin/smartctl"}));
  EXPECT_EQ(tools::e2label_candidates(),
            (V{"/opt/homebrew/opt/e2fsprogs/sbin/e2label", "/usr/local/opt/e2fsprogs/sbin/e2label",
               "/usr/local/sbin/e2label", "/usr/sbin/e2label"}));
}

TEST_F(ToolLookup, Smartctl) {
  std::vector<std::string> c = {path("a/smartctl"), path("b/smartctl")};
  const auto& candidates = c;

  which_answers("  " + path("somewhere/smartctl") + "\n");
  // Nothing was created at this path. Unlike the python3 lookup, this one takes the answer of
  // `which` without looking at the file, after stripping the blanks around it.
  EXPECT_EQ(tools::detail::find_smartctl(candidates), path("somewhere/smartctl")) << "used unchanged, untested";

  which_answers(path("somewhere/smartctl"), 1);
  // The exit status counts here, which is again the reverse of the python3 lookup, where an answer
  // given with status 1 was accepted.
  EXPECT_EQ(tools::detail::find_smartctl(candidates), std::nullopt) << "which failed";

  which_answers("\n");
  // An answer that is empty after stripping counts as none, even with status 0.
  EXPECT_EQ(tools::detail::find_smartctl(candidates), std::nullopt);

  fs::create_directories(c[1]);  // existence is the only test
  EXPECT_EQ(tools::detail::find_smartctl(candidates), c[1]);
  // An empty file without execute permission is enough for the first candidate to win over the
  // second.
  file("a/smartctl", "", fs::perms::owner_read);
  EXPECT_EQ(tools::detail::find_smartctl(candidates), c[0]);
}

TEST_F(ToolLookup, E2label) {
  std::vector<std::string> candidates = {path("a/e2label")};
  // The status of 1 stays set throughout, so the success further down shows that the lookup
  // ignores it and goes by whether the named file exists.
  which_answers(path("brew/e2label") + "\n", 1);
  EXPECT_FALSE(tools::detail::find_e2label(candidates)) << "search answer names nothing";
  file("brew/e2label", "", fs::perms::owner_read);
  EXPECT_TRUE(tools::detail::find_e2label(candidates)) << "on the search path only";
  // The file in brew is still there, but without `which` nothing leads to it.
  fs::remove(path("bin/which"));
  EXPECT_FALSE(tools::detail::find_e2label(candidates));
  file("a/e2label", "", fs::perms::owner_read);
  // A fixed candidate is found without the help of `which`, and being readable is enough.
  EXPECT_TRUE(tools::detail::find_e2label(candidates));
}

}  // namespace
