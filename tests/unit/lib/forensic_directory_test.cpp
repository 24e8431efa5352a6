// The directory handle on fixture trees: what it refuses to open, what it lists and
// how it reports entries, with raw byte names.
#include "forensic_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "../support/scratch_tree.hpp"

namespace {

using forensic_directory::Directory;

#ifdef __APPLE__
// The error for opening a link as the last component depends on the platform, so the tests compare
// with this constant instead of one fixed number.
constexpr int LINK_REFUSED = ELOOP;
#else
constexpr int LINK_REFUSED = ENOTDIR;
#endif

// Reads to the end of the listing. next() has three outcomes: nothing at the end, an entry name,
// or an error in place of a name.
std::vector<std::string> list_all(Directory& dir) {
  std::vector<std::string> names;
  while (auto item = dir.next()) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. The break below then stops at the first error, so one that keeps
    // coming back cannot loop for ever.
    EXPECT_TRUE(item->has_value()) << item->error().text();
    if (!*item) break;
    names.emplace_back(**item);
  }
  return names;
}

TEST(ForensicDirectory, OpensOnlyRealDirectoriesAndNeverTheLastLink) {
  ScratchTree tree;
  tree.dir("real/sub");
  tree.link("link", tree.path("real"));
  tree.file("file");
  struct Case {
    std::string path;
    int error;  // 0: opens
  } cases[] = {
      {tree.path("real"), 0},
      {tree.path("link"), LINK_REFUSED},
      {tree.path("file"), ENOTDIR},
      {tree.path("missing"), ENOENT},
      // Leading components are followed; only the last one is refused as a link.
      {tree.path("link/sub"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto dir = Directory::open_at(AT_FDCWD, c.path);
    if (c.error == 0) {
      ASSERT_TRUE(dir.has_value()) << dir.error().text();
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().number, c.error);
      // The text is the system's message with the number added, so ENOENT reads "No such file or
      // directory (os error 2)".
      EXPECT_EQ(dir.error().text(), std::string(std::strerror(c.error)) + " (os error " + std::to_string(c.error) + ")");
    }
  }
}

TEST(ForensicDirectory, OpensRelativeToAParentAndReportsItsDevice) {
  ScratchTree tree;
  tree.dir("a/b");
  // The link leads to an existing directory, so the refusal below can only come from its being a
  // link, not from a missing target.
  tree.link("a/up", "..");
  auto a = Directory::open_at(AT_FDCWD, tree.path("a"));
  ASSERT_TRUE(a.has_value());
  struct stat st;
  ASSERT_EQ(::stat(tree.path("a").c_str(), &st), 0);
  // The type of st_dev differs between platforms; both sides are compared as int64_t.
  EXPECT_EQ(a->device(), static_cast<int64_t>(st.st_dev));
  // "b" exists only below a, so this open succeeds only if the name is resolved against the
  // descriptor of a and not against the working directory.
  EXPECT_TRUE(Directory::open_at(a->fd(), "b").has_value());
  auto up = Directory::open_at(a->fd(), "up");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().number, LINK_REFUSED);
}

TEST(ForensicDirectory, ListsEveryEntryOnceWithoutDotEntries) {
  ScratchTree tree;
  tree.dir("empty");
  auto empty = Directory::open_at(AT_FDCWD, tree.path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->next().has_value());
  EXPECT_FALSE(empty->next().has_value()) << "the end stays the end";

  tree.file("full/one");
  tree.dir("full/two");
  tree.link("full/three", "one");
  tree.file("full/.hidden");
  auto full = Directory::open_at(AT_FDCWD, tree.path("full"));
  ASSERT_TRUE(full.has_value());
  auto names = list_all(*full);
  // The system promises no order for directory entries, so the names are sorted first. The dot
  // sorts before the letters, which puts .hidden in front.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "three", "two"}));
}

TEST(ForensicDirectory, MetadataDoesNotFollowLinksAndNeverGoesStale) {
  ScratchTree tree;
  tree.file("d/file", 1234);
  tree.link("d/link", "file");
  auto dir = Directory::open_at(AT_FDCWD, tree.path("d"));
  ASSERT_TRUE(dir.has_value());

  auto file = dir->metadata("file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(S_ISREG(file->st_mode));
  // The odd size shows that the status belongs to this very file.
  EXPECT_EQ(file->st_size, 1234);
  auto link = dir->metadata("link");
  ASSERT_TRUE(link.has_value());
  // Following the link would report a regular file here, since its target is d/file.
  EXPECT_TRUE(S_ISLNK(link->st_mode));

  // Listed, then removed before its status is read.
  auto names = list_all(*dir);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(::unlink(tree.path("d/file").c_str()), 0);
  // The status is read by name at the time of the call, so an entry that was listed and then
  // removed gives ENOENT instead of remembered data. Callers must expect this for each listed
  // name.
  auto gone = dir->metadata("file");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().number, ENOENT);
}

TEST(ForensicDirectory, InvalidUtf8NamesPassThroughUnchanged) {
  ScratchTree tree;
  const std::string raw = "caf\xe9-\xff\xfe";  // Latin-1 bytes, not UTF-8
  tree.file(raw + "/inside", 7);
  auto root = Directory::open_at(AT_FDCWD, tree.root());
  ASSERT_TRUE(root.has_value());
  // The listed bytes must equal the created ones exactly: a replacement character or a changed
  // byte would give a name that the calls below could no longer find.
  EXPECT_EQ(list_all(*root), std::vector<std::string>{raw});
  auto status = root->metadata(raw);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(S_ISDIR(status->st_mode));
  auto sub = Directory::open_at(root->fd(), raw);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->metadata("inside")->st_size, 7);
  EXPECT_TRUE(Directory::open_at(AT_FDCWD, tree.path(raw)).has_value());
}

TEST(ForensicDirectory, ANameHoldingNulIsRefusedBeforeTheSystem) {
  ScratchTree tree;
  // This file makes a cut name visible: a C string ends at the NUL, so "a\0b" would be looked up
  // as "a" and found.
  tree.file("a");
  auto root = Directory::open_at(AT_FDCWD, tree.root());
  ASSERT_TRUE(root.has_value());
  using namespace std::string_view_literals;
  auto status = root->metadata("a\0b"sv);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "data provided contains a nul byte");
  // The explicit length 3 keeps the NUL and what follows. Without it nothing would be appended,
  // and the root itself would open.
  auto opened = Directory::open_at(AT_FDCWD, tree.root() + std::string("\0/x", 3));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "data provided contains a nul byte");
}

TEST(ForensicDirectory, AFailedOpenLeavesNoDescriptorOpen) {
  ScratchTree tree;
  tree.file("file");
  tree.dir("dir");
  // dup returns the lowest free descriptor, so its number, taken and given back at once, serves as
  // a probe for leaks. Descriptor 0 must be open for this to work.
  int before = ::dup(0);
  ::close(before);
  // Each round runs one failed open, one good open and one move. Many rounds make a leak plain, as
  // each lost descriptor pushes the lowest free number up.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(Directory::open_at(AT_FDCWD, tree.path("file")).has_value());
    auto dir = Directory::open_at(AT_FDCWD, tree.path("dir"));
    EXPECT_TRUE(dir.has_value());
    // The move must leave the source without the descriptor; the new handle closes it at the end
    // of the round.
    Directory moved = std::move(*dir);
  }
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before) << "the lowest free descriptor moved: a handle leaked";
}

}  // namespace
