// The directory scan on fixture trees in a temporary folder; the cases that need
// another user, a private mount namespace or lower limits run in a forked child.
#include "forensic_scan/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "../support/scratch_tree.hpp"

namespace {

using forensic_scan::Ranked;
using forensic_scan::scan;

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The counters at the top level of the report, each expected to be 0 when nothing was scanned.
const std::vector<std::string> COUNTERS = {
    "directory_count", "file_count",           "hidden_files_count", "symlink_count",       "total_file_count",
    "total_items",     "user_directory_count", "user_file_count",    "user_items",
};

std::vector<std::string> strings(const MapJson& array) { return array.get<std::vector<std::string>>(); }

// Drops the order of the rows, so tests of the ranking index the array itself. Looking up an
// extension that is not in the result gives 0.
std::map<std::string, uint64_t> distribution(const MapJson& report) {
  std::map<std::string, uint64_t> out;
  for (const auto& row : report["file_type_distribution"]) out[row["extension"]] = row["count"];
  return out;
}

// Leaves scan_quality to the caller: an empty folder and an unreadable root have the same empty
// lists and counters and differ only there.
void expect_empty(const MapJson& r) {
  for (const auto& key : COUNTERS) EXPECT_EQ(r[key], 0) << key;
  for (const char* key : {"file_type_distribution", "hidden_files", "largest_files", "recently_modified",
                          "top_level_items"})
    EXPECT_EQ(r[key], MapJson::array()) << key;
}

// A root that can't be opened yields one error and an otherwise empty report. The line shows the
// path as it was passed in, for example ".../missing: No such file or directory (os error 2)".
void expect_one_root_error(const MapJson& r, const std::string& path, int number) {
  expect_empty(r);
  const auto& q = r["scan_quality"];
  EXPECT_EQ(q["error_count"], 1);
  EXPECT_EQ(q["complete"], false);
  // Stops here if the list is empty, because the next line reads its first element.
  ASSERT_EQ(q["errors"].size(), 1u);
  EXPECT_EQ(q["errors"][0], path + ": " + std::strerror(number) + " (os error " + std::to_string(number) + ")");
}

// One fixture: build fills a fresh tree, root picks the path to scan and check judges the report.
// A null root is an empty function, which the loop in FixtureTrees tests for before calling it.
struct Case {
  const char* name;
  std::function<void(ScratchTree&)> build;
  // The path handed to the scan (default: the tree's root).
  std::function<std::string(const ScratchTree&)> root;
  // Gets the tree as well, since error lines contain the temporary path, which differs from run to
  // run.
  std::function<void(const MapJson&, const ScratchTree&)> check;
};

// Taken once when the program starts, while the scan runs later. The fixtures therefore use whole
// days and stay well away from the edge of the time window, so a slow run changes nothing.
const time_t NOW = std::time(nullptr);
constexpr time_t DAY = 24 * 60 * 60;

// Only describes the fixtures; nothing touches the disk until the loop calls build. The lambdas
// capture nothing, so all that build and check share is the tree.
std::vector<Case> cases() {
  return {
      {"empty root", [](ScratchTree&) {}, nullptr,
       [](const MapJson& r, const ScratchTree&) {
         // The counterpart to a failed root: the same empty report, but complete and without
         // errors.
         expect_empty(r);
         const auto& q = r["scan_quality"];
         EXPECT_EQ(q["complete"], true);
         EXPECT_EQ(q["error_count"], 0);
         EXPECT_EQ(q["errors"], MapJson::array());
         for (const char* key : {"io_error_count", "other_error_count", "permission_denied_count", "skipped_mounts",
                                 "type_overflow"})
           EXPECT_EQ(q[key], 0) << key;
       }},
      {"missing root", [](ScratchTree&) {}, [](const ScratchTree& t) { return t.path("missing"); },
       [](const MapJson& r, const ScratchTree& t) { expect_one_root_error(r, t.path("missing"), ENOENT); }},
      {"root is a file", [](ScratchTree& t) { t.file("file"); }, [](const ScratchTree& t) { return t.path("file"); },
       [](const MapJson& r, const ScratchTree& t) { expect_one_root_error(r, t.path("file"), ENOTDIR); }},
      // The path shows exactly as passed in, doubled slash included.
      {"root is a symbolic link",
       [](ScratchTree& t) {
         // The target is a real folder with a file in it, so a scan that followed the link would
         // report that file instead of ENOTDIR.
         t.file("target/inside");
         t.link("link", t.path("target"));
       },
       [](const ScratchTree& t) { return t.root() + "//link"; },
       [](const MapJson& r, const ScratchTree& t) { expect_one_root_error(r, t.root() + "//link", ENOTDIR); }},
      {"links are counted, listed and never entered",
       [](ScratchTree& t) {
         // The two files outside the scanned folder would show up in file_count if to-dir were
         // entered.
         t.file("outside/a");
         t.file("outside/b");
         t.dir("tree");
         t.link("tree/to-dir", t.path("outside"));
         // The other links would do harm in other ways if followed: this one leads to the whole
         // system, dangling to nothing and loop to itself. The scan still counts as complete, so
         // none of them is treated as an error.
         t.link("tree/to-root", "/");
         t.link("tree/dangling", "nowhere");
         t.link("tree/loop", "loop");
       },
       [](const ScratchTree& t) { return t.path("tree"); },
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(r["symlink_count"], 4);
         EXPECT_EQ(r["total_items"], 4);
         EXPECT_EQ(r["file_count"], 0);
         EXPECT_EQ(r["directory_count"], 0);
         // The order in which a folder returns its entries is not defined, so names are sorted
         // before they are compared.
         auto top = strings(r["top_level_items"]);
         std::sort(top.begin(), top.end());
         EXPECT_EQ(top, (std::vector<std::string>{"dangling", "loop", "to-dir", "to-root"}));
         EXPECT_EQ(r["scan_quality"]["complete"], true);
       }},
      {"pipes, sockets and devices count only as items",
       [](ScratchTree& t) {
         t.fifo("fifo");
         // Binding creates the socket's entry in the folder, and closing the descriptor does not
         // remove it.
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string path = t.path("socket");
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
         // Only root may create device nodes, hence the expected total below of 3 for root and 2
         // for others.
         if (::geteuid() == 0) ::mknod(t.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3));
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(r["total_items"], ::geteuid() == 0 ? 3 : 2);
         EXPECT_EQ(r["user_items"], r["total_items"]);
         EXPECT_EQ(r["file_count"], 0);
         EXPECT_EQ(r["directory_count"], 0);
         EXPECT_EQ(r["symlink_count"], 0);
         EXPECT_EQ(r["file_type_distribution"], MapJson::array());
         EXPECT_EQ(r["scan_quality"]["complete"], true);
       }},
      {"extensions",
       [](ScratchTree& t) {
         // The text after the last dot counts, in lower case. A dot at the very start does not
         // begin an extension and nothing after the dot means none, so .profile, notes and name.
         // make up the three without one, while ..x has x.
         for (const char* name : {"Report.PDF", "other.pdf", ".profile", "notes", "name.", "archive.tar.gz",
                                  "..x", "Bericht.ÜBER", "lied.ΣΑΣ"})
           t.file(std::string("docs/") + name);
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(distribution(r), (std::map<std::string, uint64_t>{
                                        {"(no extension)", 3}, {"gz", 1}, {"pdf", 2}, {"x", 1},
                                        {"über", 1}, {"σας", 1}}));  // final sigma: full Unicode rules
         // Count descending, equal counts by extension in byte order.
         EXPECT_EQ(r["file_type_distribution"][0]["extension"], "(no extension)");
         // gz and x each occur once, so the byte order decides: g comes before x, and the
         // non-ASCII extensions come after both.
         EXPECT_EQ(r["file_type_distribution"][1]["extension"], "pdf");
         EXPECT_EQ(r["file_type_distribution"][2]["extension"], "gz");
         EXPECT_EQ(r["file_type_distribution"][3]["extension"], "x");
       }},
      {"only the 15 most frequent extensions are shown",
       [](ScratchTree& t) {
         // Extension e100 gets one file, e101 two, and so on up to e119 with twenty. The fifteen
         // most frequent are those with 20 down to 6 files, so the last row is e105.
         for (int e = 0; e < 20; ++e)
           for (int n = 0; n <= e; ++n) t.file("f/" + std::to_string(n) + ".e" + std::to_string(100 + e));
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         ASSERT_EQ(r["file_type_distribution"].size(), 15u);
         EXPECT_EQ(r["file_type_distribution"][0], (MapJson{{"count", 20}, {"extension", "e119"}}));
         EXPECT_EQ(r["file_type_distribution"][14], (MapJson{{"count", 6}, {"extension", "e105"}}));
       }},
      {"system folders at any depth and in any case are not the user's",
       [](ScratchTree& t) {
         // 5 << 20 is 5,242,880 bytes, shown below as "5.00 MB": the sizes are divided by 1024 at
         // each step.
         t.file(".Trashes/501/big.iso", 5 << 20);
         t.file("photos/$Recycle.Bin/S-1-5/deleted.JPG", 10);
         t.file("photos/.SPOTLIGHT-V100/store.db");
         t.file("photos/keep.jpg", 3);
         t.dir("System Volume Information");
         // Resembles a system folder but has one letter more. The whole name has to match, so this
         // folder and its file are the user's.
         t.file("photos/.trashesX/not-system.txt");
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         // Directories: .Trashes, 501, photos, $Recycle.Bin, S-1-5, .SPOTLIGHT-V100,
         // System Volume Information, .trashesX
         EXPECT_EQ(r["directory_count"], 8);
         // photos and .trashesX. The folders 501 and S-1-5 have ordinary names but lie inside
         // system folders and share their status. With keep.jpg and not-system.txt this gives four
         // user items.
         EXPECT_EQ(r["user_directory_count"], 2);
         EXPECT_EQ(r["file_count"], 5);
         EXPECT_EQ(r["user_file_count"], 2);
         EXPECT_EQ(r["total_items"], 13);
         EXPECT_EQ(r["user_items"], 4);
         // Only the user counters leave system folders out. The largest files, the extensions and
         // the top-level items still include them, so jpg is 2 with the deleted picture.
         EXPECT_EQ(r["largest_files"][0]["path"], "/.Trashes/501/big.iso");
         EXPECT_EQ(r["largest_files"][0]["size_human"], "5.00 MB");
         EXPECT_EQ(distribution(r)["iso"], 1);
         EXPECT_EQ(distribution(r)["jpg"], 2);
         auto top = strings(r["top_level_items"]);
         std::sort(top.begin(), top.end());
         EXPECT_EQ(top, (std::vector<std::string>{".Trashes", "System Volume Information", "photos"}));
       }},
      {"sixteen files of one size",
       [](ScratchTree& t) {
         // Created out of order; the ranking sorts paths byte-wise.
         for (int i : {7, 15, 0, 12, 3, 9, 14, 1, 10, 5, 13, 2, 8, 11, 4, 6})
           t.file(std::string("same/f") + (i < 10 ? "0" : "") + std::to_string(i), 1572864);
         // Far smaller than the others, so it must not reach the list even though it is in the
         // root.
         t.file("small", 1);
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         const auto& largest = r["largest_files"];
         // Ten are shown here, although the other lists go up to 15. All sixteen sizes are equal,
         // so the paths decide, and the leading zero makes byte order the same as number order:
         // f00 to f09.
         ASSERT_EQ(largest.size(), 10u);
         for (int i = 0; i < 10; ++i) {
           EXPECT_EQ(largest[i]["path"], "/same/f0" + std::to_string(i));
           // 1,572,864 is one and a half times 1,048,576, hence "1.50 MB".
           EXPECT_EQ(largest[i]["size_bytes"], 1572864);
           EXPECT_EQ(largest[i]["size_human"], "1.50 MB");
         }
       }},
      {"recently modified",
       [](ScratchTree& t) {
         // Eight days is outside the window and six days inside. A time of 0 is simply old, and
         // one in the future still counts as recent.
         t.file("old/eight-days", 1, NOW - 8 * DAY);
         t.file("old/a-year", 1, NOW - 365 * DAY);
         t.file("old/epoch", 1, 0);
         t.file("new/six-days", 1, NOW - 6 * DAY);
         // Both files carry the same time, so the path decides: a-one-day comes first although it
         // was created second.
         t.file("new/b-one-day", 1, NOW - DAY);
         t.file("new/a-one-day", 1, NOW - DAY);
         t.file("new/future", 1, NOW + 365 * DAY);
         t.dir("new/folder");  // directories are never listed
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         // Newest first, which puts the file from the future at the top.
         EXPECT_EQ(strings(r["recently_modified"]),
                   (std::vector<std::string>{"/new/future", "/new/a-one-day", "/new/b-one-day", "/new/six-days"}));
       }},
      {"hidden files and the top-level limit",
       [](ScratchTree& t) {
         // With the folder deep the root holds 41 entries, of which the report lists 30.
         for (int i = 0; i < 40; ++i) t.file("top-" + std::to_string(i));
         for (int i = 0; i < 20; ++i) t.file("deep/.h" + std::to_string(i));
         // A folder and a link whose names start with a dot. Neither is a hidden file, so the
         // count stays at 20.
         t.dir("deep/.hidden-dir");
         t.link("deep/.hidden-link", "x");
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(r["hidden_files_count"], 20);
         auto hidden = strings(r["hidden_files"]);
         // The count covers all twenty, the list stops at fifteen. Which fifteen depends on the
         // order of reading, so only the start of each path is checked.
         ASSERT_EQ(hidden.size(), 15u);
         for (const auto& p : hidden) EXPECT_TRUE(p.starts_with("/deep/.h")) << p;
         EXPECT_EQ(r["top_level_items"].size(), 30u);
       }},
      {"names that are not UTF-8, hold a newline or need escaping",
       [](ScratchTree& t) {
         // \xff can't occur in UTF-8 at all, and \xc3 opens a two-byte character that the dot does
         // not continue. Each becomes one replacement character. The sizes 9, 8 and 7 make this
         // file the first of the largest.
         t.file("bad\xff" "name/x\xc3.txt", 9);
         t.file("line\nbreak", 8);
         t.file("quote\"back\\slash", 7);
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         auto top = strings(r["top_level_items"]);
         std::sort(top.begin(), top.end());
         EXPECT_EQ(top, (std::vector<std::string>{std::string("bad") + REPLACEMENT + "name", "line\nbreak",
                                                  "quote\"back\\slash"}));
         EXPECT_EQ(r["largest_files"][0]["path"], std::string("/bad") + REPLACEMENT + "name/x" + REPLACEMENT + ".txt");
         EXPECT_EQ(r["file_count"], 3);
         // Serialising must succeed for the whole report, whatever bytes the names on disk held.
         EXPECT_NO_THROW((void)r.dump());
       }},
      {"a tree deeper than a whole path may be long",
       [](ScratchTree& t) {
         // 30 levels of 200-byte names: a 6,000-byte path, only reachable level by level.
         std::string name(200, 'd');
         int fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
         // Each folder is made and opened relative to the one above, so no call ever gets a long
         // path. The parent is closed as soon as the child is open, which keeps at most two of
         // them open here.
         for (int i = 0; i < 30; ++i) {
           ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
           int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
           ::close(fd);
           fd = next;
         }
         int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
         // Gives the file a size without writing data. As the only file it is also the largest
         // one, which is how the check gets at its path.
         ASSERT_EQ(::ftruncate(file, 4242), 0);
         ::close(file);
         ::close(fd);
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(r["directory_count"], 30);
         EXPECT_EQ(r["scan_quality"]["complete"], true);
         std::string path = r["largest_files"][0]["path"];
         // Each level adds a slash and 200 characters, and "/bottom" adds 7: 30 * 201 + 7 = 6037.
         // Paths in the report start at the scanned root, so the temporary folder is not part of
         // the length.
         EXPECT_EQ(path.size(), 30 * 201 + 7);
         EXPECT_TRUE(path.ends_with("/bottom"));
       }},
      {"a full extension table",
       [](ScratchTree& t) {
         // 4,096 different extensions, from 100000 to 104095, fill the table. The extension new is
         // one too many and goes to type_overflow, while again.100000 uses an existing entry and
         // raises its count to 2. An overflow does not make the scan incomplete.
         for (int i = 0; i < 4096; ++i) t.file("types/f." + std::to_string(100000 + i));
         t.file("types/again.100000");
         t.file("types/f.new");
       },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         EXPECT_EQ(r["file_count"], 4098);
         EXPECT_EQ(r["scan_quality"]["type_overflow"], 1);
         EXPECT_EQ(r["scan_quality"]["complete"], true);
         EXPECT_EQ(r["file_type_distribution"][0], (MapJson{{"count", 2}, {"extension", "100000"}}));
       }},
      {"scan quality constants",
       [](ScratchTree& t) { t.file("a"); },
       nullptr,
       [](const MapJson& r, const ScratchTree&) {
         // A null max_depth stands for no depth limit. The duration varies with each run, so only
         // its type is checked.
         const auto& q = r["scan_quality"];
         EXPECT_EQ(q["follows_symlinks"], false);
         EXPECT_EQ(q["list_limit"], 15);
         EXPECT_TRUE(q["max_depth"].is_null());
         EXPECT_EQ(q["elevated"], ::geteuid() == 0);
         EXPECT_TRUE(q["duration_ms"].is_number_unsigned());
         EXPECT_EQ(r["total_file_count"], r["file_count"]);
       }},
  };
}

TEST(DirectoryScan, FixtureTrees) {
  // The order matters: build must finish before root is asked, and the scan runs before check.
  // Each case has its own tree, so no fixture sees another's files.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ScratchTree tree;
    c.build(tree);
    std::string root = c.root ? c.root(tree) : tree.root();
    // A failed ASSERT inside check only leaves that lambda, so the remaining cases still run.
    c.check(scan(root), tree);
  }
}

// Compares the complete key lists, so a key that is added, renamed or dropped fails here. MapJson
// iterates in sorted order, and the expected lists are sorted to match.
TEST(DirectoryScan, ReportKeysAreTheDirectoryScanReport) {
  ScratchTree tree;
  MapJson r = scan(tree.root());
  std::vector<std::string> keys, quality;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  for (const auto& [k, v] : r["scan_quality"].items()) quality.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"directory_count", "file_count", "file_type_distribution", "hidden_files",
                                            "hidden_files_count", "largest_files", "recently_modified",
                                            "scan_quality", "symlink_count", "top_level_items", "total_file_count",
                                            "total_items", "user_directory_count", "user_file_count",
                                            "user_items"}));
  EXPECT_EQ(quality, (std::vector<std::string>{"complete", "duration_ms", "elevated", "error_count", "errors",
                                               "follows_symlinks", "io_error_count", "list_limit", "max_depth",
                                               "other_error_count", "permission_denied_count", "skipped_mounts",
                                               "type_overflow"}));
}

TEST(DirectoryScan, UnreadableFoldersScannedUnprivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ScratchTree tree;
  // Created by root with mode 0700, so the child can't read them after dropping its rights. Their
  // parent stays readable, which is why they can still be counted.
  for (int i = 0; i < 25; ++i) tree.dir("locked-" + std::to_string(100 + i), 0700);
  tree.file("open/visible", 5);
  // The child can only hand back text, so the report is serialised there and parsed again here.
  MapJson r = MapJson::parse(in_child([&] {
    become_nobody();
    return scan(tree.root()).dump();
  }));
  const auto& q = r["scan_quality"];
  EXPECT_EQ(q["elevated"], false);
  EXPECT_EQ(q["error_count"], 25);
  EXPECT_EQ(q["permission_denied_count"], 25);
  EXPECT_EQ(q["io_error_count"], 0);
  EXPECT_EQ(q["other_error_count"], 0);
  EXPECT_EQ(q["complete"], false);
  // All 25 failures are counted but only 20 lines are kept.
  ASSERT_EQ(q["errors"].size(), 20u);
  for (const auto& line : q["errors"]) {
    std::string text = line;
    // The names run from 100 to 124, so this holds for whichever twenty were met first.
    EXPECT_TRUE(text.starts_with("/locked-1")) << text;
    EXPECT_TRUE(text.ends_with(": Permission denied (os error 13)")) << text;
  }
  // The folders themselves are seen; only their content is missing.
  EXPECT_EQ(r["directory_count"], 26);
  EXPECT_EQ(r["file_count"], 1);
}

TEST(DirectoryScan, NestedMountsAreCountedButNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ScratchTree tree;
  tree.file("disk/data/a.txt", 1);
  tree.dir("disk/mnt");
  std::string out = in_child([&] {
    // The child gets its own mount table, and marking every mount private stops the new one from
    // spreading back to the host. Both are needed before anything is mounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("skip: no private mount namespace");
    std::string mnt = tree.path("disk/mnt");
    // A skip can't be raised from the child, so the reason goes back as text with a prefix that
    // the parent turns into one.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return std::string("skip: no tmpfs");
    ::mkdir((mnt + "/below").c_str(), 0755);
    ::close(::open((mnt + "/below/hidden.txt").c_str(), O_WRONLY | O_CREAT, 0644));
    // The handle of a mount point reports the mounted volume's device.
    auto handle = forensic_directory::Directory::open_at(AT_FDCWD, mnt);
    auto parent = forensic_directory::Directory::open_at(AT_FDCWD, tree.path("disk"));
    MapJson r = scan(tree.path("disk"));
    // Not part of a real report: the result is added as an extra key so that it travels back in
    // the same string.
    r["handle_devices_differ"] = handle && parent && handle->device() != parent->device();
    return r.dump();
  });
  if (out.starts_with("skip:")) GTEST_SKIP() << out;
  MapJson r = MapJson::parse(out);
  EXPECT_EQ(r["handle_devices_differ"], true);
  EXPECT_EQ(r["directory_count"], 2);  // data, mnt
  EXPECT_EQ(r["file_count"], 1);
  // data, mnt and a.txt. The mount point counts as a folder, while below and hidden.txt on the
  // mounted volume do not appear.
  EXPECT_EQ(r["total_items"], 3);
  EXPECT_EQ(r["scan_quality"]["skipped_mounts"], 1);
  EXPECT_EQ(r["scan_quality"]["error_count"], 0);
  // Skipping a mount is no error, yet its content is missing from the report, so the scan is not
  // complete.
  EXPECT_EQ(r["scan_quality"]["complete"], false);
}

TEST(DirectoryScan, RunningOutOfDescriptorsCostsSubtreesNotTheScan) {
  ScratchTree tree;
  std::string chain;
  // Sixty folders inside one another, each named d, more levels than the child may have
  // descriptors.
  for (int i = 0; i < 60; ++i) chain += (i ? "/" : "") + std::string("d");
  tree.file(chain + "/deepest");
  tree.file("shallow");
  MapJson r = MapJson::parse(in_child([&] {
    // Lowers the soft and the hard limit together. An ordinary process can't raise the hard one
    // again, so this has to happen in a child.
    rlimit limit{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return scan(tree.root()).dump();
  }));
  const auto& q = r["scan_quality"];
  EXPECT_EQ(q["complete"], false);
  EXPECT_EQ(q["error_count"], 1) << "one folder could not be opened; nothing below it was tried";
  // Running out of descriptors is neither a permission nor a device problem, so it falls under the
  // remaining errors.
  EXPECT_EQ(q["other_error_count"], 1);
  std::string line = q["errors"][0];
  EXPECT_TRUE(line.ends_with(": Too many open files (os error 24)")) << line;
  EXPECT_EQ(r["file_count"], 1);  // shallow
}

TEST(DirectoryScan, ErrorsAreCountedByKindAndTheFirstTwentyKept) {
  using forensic_directory::Error;
  forensic_scan::Scan s;
  // The first two are permission errors, EIO, ENXIO and ENODEV are I/O errors, and the last three
  // are neither: 2 + 3 + 3 = 8.
  for (int n : {EACCES, EPERM, EIO, ENXIO, ENODEV, ENOENT, ELOOP, Error::NUL_IN_NAME}) s.error("/p", Error{n});
  EXPECT_EQ(s.error_count, 8u);
  EXPECT_EQ(s.permission_denied_count, 2u);
  EXPECT_EQ(s.io_error_count, 3u);
  EXPECT_EQ(s.other_error_count, 3u);
  EXPECT_EQ(s.error_lines[2], "/p: Input/output error (os error 5)");
  // A NUL byte in a name is not an error of the operating system, so its text has no number.
  EXPECT_EQ(s.error_lines[7], "/p: data provided contains a nul byte");
  // The counters go on to 8 + 30 = 38 and 3 + 30 = 33, but the list has room for only twelve more
  // lines, /q0 to /q11.
  for (int i = 0; i < 30; ++i) s.error("/q" + std::to_string(i), Error{EIO});
  EXPECT_EQ(s.error_count, 38u);
  EXPECT_EQ(s.io_error_count, 33u);
  ASSERT_EQ(s.error_lines.size(), 20u);
  EXPECT_EQ(s.error_lines.back(), "/q11: Input/output error (os error 5)");
}

// The list is always ordered by value descending and by path ascending among equals. An entry that
// would come after the last of a full list is dropped, and one that belongs further up pushes the
// last out.
TEST(DirectoryScan, TopKeepsFifteenByValueThenPath) {
  Ranked list;
  for (int i = 0; i < 15; ++i) forensic_scan::top(list, 100, "/b" + std::to_string(10 + i));
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.front().second, "/b10");
  EXPECT_EQ(list.back().second, "/b24");

  // A copy to compare with, since both of the next calls must leave the list untouched.
  Ranked before = list;
  forensic_scan::top(list, 100, "/c");  // equal value, sorts after the last: dropped at once
  forensic_scan::top(list, 99, "/a");   // smaller: dropped
  EXPECT_EQ(list, before);

  forensic_scan::top(list, 100, "/a");  // equal value, sorts first: in, the last cut
  EXPECT_EQ(list.front().second, "/a");
  EXPECT_EQ(list.back().second, "/b23");
  forensic_scan::top(list, 101, "/z");  // larger: first
  EXPECT_EQ(list.front(), (Ranked::value_type{101, "/z"}));
  EXPECT_EQ(list.size(), 15u);

  // A path that is the beginning of another comes first. The bytes must be compared as unsigned:
  // as a signed char \xc3 would be negative and sort before b.
  Ranked prefix;
  forensic_scan::top(prefix, 1, "/ab");
  forensic_scan::top(prefix, 1, "/a");
  forensic_scan::top(prefix, 1, "/a\xc3\xa4");  // byte-wise: after every ASCII byte
  forensic_scan::top(prefix, 1, "/b");
  EXPECT_EQ(prefix, (Ranked{{1, "/a"}, {1, "/ab"}, {1, "/a\xc3\xa4"}, {1, "/b"}}));
}

}  // namespace
