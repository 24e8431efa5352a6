/*
 * Checks two helpers for disk images: one tells from the first bytes of a file whether it is xz
 * data, the other takes the unpacked size from the text of an xz robot listing. The first needs
 * real files, which Scratch creates and removes, because its system errors are checked too. The
 * second works on strings alone.
 */
#include "image_inspection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

using namespace image_inspection;

namespace {

// Owns one fresh directory per test and deletes it with all its content at the end, so tests do
// not see each other's files.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quelmor-image-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ignored;
    // The form with an error_code reports a failed removal there instead of throwing, and an
    // exception leaving a destructor would end the process.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, std::string_view content, mode_t mode = 0644) {
    std::string p = path_ + "/" + name;
    // The write goes by length, so NUL bytes in the content are kept. The temporary stream is
    // closed at the end of this statement, before the mode is set.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The literal is split because the 7 would otherwise be read as part of the hex escape. The length
// 6 keeps the closing NUL, which belongs to the magic.
const std::string MAGIC("\xFD" "7zXZ\0", 6);

}  // namespace

// All six bytes must match: five of them, or a last byte of 1, mean no. A file that is too short
// is a plain no and not an error, and whatever follows the magic is not judged.
TEST(ImageInspection, XzMagicDecidesNotTheExtension) {
  Scratch dir;
  struct Case {
    const char* name;
    std::string content;
    bool xz;
  } cases[] = {
      {"empty.xz", "", false},
      {"five.xz", MAGIC.substr(0, 5), false},
      {"exactly-magic.iso", MAGIC, true},
      {"damaged.img", MAGIC + "garbage", true},
      {"iso.xz", std::string("CD001\0\0\0", 8), false},
      {"one-bit-off", std::string("\xFD" "7zXZ\1", 6), false},
  };
  for (const auto& c : cases) {
    auto r = is_xz_compressed(dir.file(c.name, c.content));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.xz) << c.name;
  }
}

TEST(ImageInspection, UnreadableImagesGiveTheSystemText) {
  Scratch dir;
  auto missing = is_xz_compressed(dir.path() + "/missing.xz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Image nicht lesbar: No such file or directory (os error 2)");

  // A directory gives another German prefix than a missing file, so the two failures can be told
  // apart by their text.
  auto folder = is_xz_compressed(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Image konnte nicht geprüft werden: Is a directory (os error 21)");

  // Nothing but a regular file is read: a FIFO would block the check for good.
  std::string fifo = dir.path() + "/fifo.iso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {fifo, std::string("/dev/zero")}) {
    auto r = is_xz_compressed(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "Image konnte nicht geprüft werden: Invalid argument (os error 22)") << path;
  }

  auto nul = is_xz_compressed(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Image nicht lesbar: Invalid argument (os error 22)");
}

// The size is the fifth tab-separated field of the totals line: "totals 2 2 120 9000" gives 9000,
// the sum of the 4000 and 5000 of the two streams. A number of 2^64 gives no value instead of
// wrapping to 0, and a totals line without a usable number is passed over for a later one.
TEST(ImageInspection, TotalsLineOfTheRobotListing) {
  struct Case {
    const char* what;
    std::string listing;
    std::optional<uint64_t> total;
  } cases[] = {
      {"two streams: the totals line, not the streams",
       "name\t/tmp/a.xz\nfile\t2\t2\t120\t9000\t0.013\tCRC64\t0\t-\nstream\t1\t1\t0\t0\t60\t4000\t0.015\tCRC64\t0\n"
       "stream\t2\t1\t60\t4000\t60\t5000\t0.012\tCRC64\t0\ntotals\t2\t2\t120\t9000\t0.013\tCRC64\t0\t1\n",
       9000},
      {"plus sign", "totals\t1\t1\t60\t+42\t0.5\tCRC64\t0\t1\n", 42},
      {"zero total is decided, the caller refuses it", "totals\t1\t1\t32\t0\t---\tCRC64\t0\t1\n", 0},
      {"malformed totals lines are skipped",
       "totals\t1\t1\nTotals\t1\t1\t60\t5\ntotals\t1\t1\t60\t\ntotals\t1\t1\t60\t-5\ntotals\t1\t1\t60\t7\n", 7},
      {"exactly five fields, CR LF", "totals\t1\t1\t60\t11\r\n", 11},
      {"above 64 bits", "totals\t1\t1\t60\t18446744073709551616\n", std::nullopt},
      {"no totals line", "file\t1\t1\t60\t100\t0.6\tCRC64\t0\t-\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(robot_list_total(c.listing), c.total) << c.what;
}

