// The lookups over scratch candidate folders, with a `which` of our own first on
// the search path. The real fixed paths are exercised in the simulated Mac.
#include "tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quelmor-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name, const std::string& content, fs::perms mode) {
    auto path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    fs::permissions(path, mode);
    return path.string();
  }
  std::string program(const std::string& name, const std::string& body = "exit 0") {
    return file(name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }
  // `which` prints `answer` and exits with `status`.
  void which_answers(const std::string& answer, int status = 0) {
    program("bin/which", "printf '%s' '" + answer + "'\nexit " + std::to_string(status));
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST_F(ToolLookup, PythonCandidatesInOrder) {
  std::vector<std::string> c = {path("a/python3"), path("b/python3"), path("c/python3")};
  std::vector<std::string_view> candidates(c.begin(), c.end());
  which_answers("");

  EXPECT_EQ(tools::detail::find_python3(candidates), std::nullopt) << "nothing there, empty search";

  program("c/python3");
  EXPECT_EQ(tools::detail::find_python3(candidates), c[2]) << "the last one, although looked at last";

  file("a/python3", "#!/bin/sh\n", fs::perms::owner_read);  // exists, cannot be executed
  fs::create_directories(c[1]);                              // a folder is no interpreter
  EXPECT_EQ(tools::detail::find_python3(candidates), c[2]);

  program("a/python3", "exit 7");  // starts, fails on --version: still accepted
  EXPECT_EQ(tools::detail::find_python3(candidates), c[0]);
}

TEST_F(ToolLookup, PythonSymlinkIsFollowed) {
  auto target = program("real/python3.11");
  fs::create_directories(path("link"));
  fs::create_symlink(target, path("link/python3"));
  auto link = path("link/python3");
  std::vector<std::string_view> candidates = {link};
  EXPECT_EQ(tools::detail::find_python3(candidates), path("link/python3"));
}

TEST_F(ToolLookup, PythonSearchStep) {
  auto missing = path("missing/python3");
  std::vector<std::string_view> none = {missing};
  auto found = program("elsewhere/python3");

  which_answers(found + "\n", 1);  // trailing newline stripped; exit status not looked at
  EXPECT_EQ(tools::detail::find_python3(none), found);
  // ...but never for what runs as root.
  EXPECT_EQ(tools::detail::find_root_python3(none), std::nullopt);

  which_answers(path("elsewhere/nothing"));
  EXPECT_EQ(tools::detail::find_python3(none), std::nullopt) << "named file must exist";

  fs::remove(path("bin/which"));
  EXPECT_EQ(tools::detail::find_python3(none), std::nullopt) << "which cannot be started";
}

TEST_F(ToolLookup, RootInterpreterComesFromTheFixedPaths) {
  auto fixed = program("fixed/python3");
  auto missing = path("missing/python3");
  std::vector<std::string_view> candidates = {missing, fixed};
  which_answers(program("user/python3"));
  EXPECT_EQ(tools::detail::find_root_python3(candidates), fixed);
}

TEST_F(ToolLookup, Smartctl) {
  std::vector<std::string> c = {path("a/smartctl"), path("b/smartctl")};
  std::vector<std::string_view> candidates(c.begin(), c.end());

  which_answers("  " + path("somewhere/smartctl") + "\n");
  EXPECT_EQ(tools::detail::find_smartctl(candidates), path("somewhere/smartctl")) << "used unchanged, untested";

  which_answers(path("somewhere/smartctl"), 1);
  EXPECT_EQ(tools::detail::find_smartctl(candidates), std::nullopt) << "which failed";

  which_answers("\n");
  EXPECT_EQ(tools::detail::find_smartctl(candidates), std::nullopt);

  fs::create_directories(c[1]);  // existence is the only test
  EXPECT_EQ(tools::detail::find_smartctl(candidates), c[1]);
  file("a/smartctl", "", fs::perms::owner_read);
  EXPECT_EQ(tools::detail::find_smartctl(candidates), c[0]);
}

TEST_F(ToolLookup, E2label) {
  std::vector<std::string> c = {path("a/e2label")};
  std::vector<std::string_view> candidates(c.begin(), c.end());
  which_answers(path("brew/e2label") + "\n", 1);
  EXPECT_FALSE(tools::detail::find_e2label(candidates)) << "search answer names nothing";
  file("brew/e2label", "", fs::perms::owner_read);
  EXPECT_TRUE(tools::detail::find_e2label(candidates)) << "on the search path only";
  fs::remove(path("bin/which"));
  EXPECT_FALSE(tools::detail::find_e2label(candidates));
  file("a/e2label", "", fs::perms::owner_read);
  EXPECT_TRUE(tools::detail::find_e2label(candidates));
}

}  // namespace
