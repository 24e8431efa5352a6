/*
 * Checks how the window's size and position are saved, found and read back, and the file helper
 * used for writing text. Each test that touches files first points HOME at a scratch folder, so
 * the path computed from HOME lands there. Reading goes from path to bytes to parser, and a
 * failure at any of these steps gives an empty result. Writing instead reports the operating
 * system's error, so the tests compare exact error texts.
 */
#include "application/window_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app_config.hpp"
#include "file_io.hpp"
#include "../support/scratch_home.hpp"

using window_state::WindowState;

namespace {

// Makes the parent folders first, because an ofstream does not create them and would fail
// silently. Opening it this way empties an existing file, so repeated calls replace the content.
void write_raw(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WindowState, SavesTheSixLineFileByteForByteAndReadsItBack) {
  ScratchHome home;
  // The four values are width, height, x and y, in that order.
  ASSERT_TRUE(window_state::save_window_state({1200, 800, 100, 50}));
  auto path = home.path() + "/Library/Application Support/" + app_config::IDENTIFIER + "/window_state.json";
  EXPECT_EQ(window_state::get_window_state_path(), path);
  // The expected text has no newline after the closing brace, so a writer that adds one fails
  // here.
  EXPECT_EQ(file_io::read_file(path, 1 << 20).value(),
            "{\n  \"width\": 1200,\n  \"height\": 800,\n  \"x\": 100,\n  \"y\": 50\n}");

  // A negative x is valid, as on a screen left of the main one. This save also replaces the
  // earlier file.
  ASSERT_TRUE(window_state::save_window_state({1200, 800, -50, 30}));
  auto back = window_state::get_window_state();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1200u);
  EXPECT_EQ(back->x, -50);
  EXPECT_EQ(back->y, 30);
}

// Width and height must fit unsigned 32 bits, x and y signed 32 bits: 4294967295 passes as a width
// and 4294967296 does not. Objects may have their keys in any order and carry unknown ones, but a
// repeated or missing key is refused. An array needs exactly four numbers, in the order width,
// height, x, y.
TEST(WindowState, ParserAcceptsAndRefusesTheseTexts) {
  struct Case {
    const char* text;
    // 64 signed bits hold both ranges, from -2147483648 for x up to 4294967295 for width.
    std::optional<std::array<int64_t, 4>> expected;
  } cases[] = {
      {R"({"y": 4, "x": 3, "height": 2, "width": 1})", std::array<int64_t, 4>{1, 2, 3, 4}},
      {R"({"width": 1, "height": 2, "x": 3, "y": 4, "maximized": true})", std::array<int64_t, 4>{1, 2, 3, 4}},
      {" [1200, 800, 10, 20] \n", std::array<int64_t, 4>{1200, 800, 10, 20}},
      {R"({"width": 4294967295, "height": 0, "x": -2147483648, "y": 2147483647})",
       std::array<int64_t, 4>{4294967295LL, 0, -2147483648LL, 2147483647}},
      {R"({"width": 1200.5, "height": 800, "x": 1, "y": 2})", std::nullopt},
      {R"({"width": 1200, "height": 800, "x": "100", "y": 2})", std::nullopt},
      {R"({"width": 1200, "height": 800, "x": 1})", std::nullopt},
      {R"({"width": 1200, "width": 900, "height": 800, "x": 1, "y": 2})", std::nullopt},
      {R"({"width": -1, "height": 800, "x": 1, "y": 2})", std::nullopt},
      {R"({"width": 4294967296, "height": 800, "x": 1, "y": 2})", std::nullopt},
      {R"({"width": 1, "height": 800, "x": 2147483648, "y": 2})", std::nullopt},
      {"[1200, 800, 10]", std::nullopt},
      {"[1200, 800, 10, 20, 30]", std::nullopt},
      {R"({"width": 1, "height": 2, "x": 3, "y": 4} x)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = window_state::parse(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->width, (*c.expected)[0]) << c.text;
    EXPECT_EQ(got->height, (*c.expected)[1]) << c.text;
    EXPECT_EQ(got->x, (*c.expected)[2]) << c.text;
    EXPECT_EQ(got->y, (*c.expected)[3]) << c.text;
  }
}

TEST(WindowState, MissingUnreadableOrNonUtf8FileGivesNone) {
  ScratchHome home;
  auto path = window_state::get_window_state_path();
  EXPECT_FALSE(window_state::get_window_state());  // missing

  // The bad byte sits in an unknown key, which the parser would otherwise ignore, so only the
  // encoding can cause the refusal.
  write_raw(path, "{\"width\": 1, \"height\": 2, \"x\": 3, \"y\": 4, \"n\": \"\xff\"}");
  EXPECT_FALSE(window_state::get_window_state());  // not UTF-8

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder cannot be read as a file
  EXPECT_FALSE(window_state::get_window_state());
}

// Runs `fn` on another thread and gives its result if it answers within a second.
template <class F>
auto within_a_second(F fn) {
  // The call needs its own thread because a blocked open or an endless read cannot be stopped from
  // here. EXPECT records a late answer and goes on, so get() still waits for the thread to finish.
  auto answer = std::async(std::launch::async, fn);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "no answer within a second";
  return answer.get();
}

TEST(WindowState, OnlyASmallRegularFileIsRead) {
  ScratchHome home;
  auto path = window_state::get_window_state_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string state = R"({"width": 1, "height": 2, "x": 3, "y": 4})";

  // The largest file still read: the state padded with blanks to 64 KiB.
  write_raw(path, state + std::string(window_state::MAX_FILE_BYTES - state.size(), ' '));
  EXPECT_TRUE(window_state::get_window_state());
  write_raw(path, state + std::string(window_state::MAX_FILE_BYTES - state.size() + 1, ' '));
  EXPECT_FALSE(window_state::get_window_state()) << "one byte more counts as absent";

  std::filesystem::remove(path);
  // The old file has to go first, since creating a link or FIFO fails when the name is taken.
  std::filesystem::create_symlink("/dev/zero", path);  // would read until memory runs out
  EXPECT_FALSE(within_a_second([] { return window_state::get_window_state(); }));

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // would never answer
  EXPECT_FALSE(within_a_second([] { return window_state::get_window_state(); }));
  // Opening a FIFO for writing normally waits for a reader. Error 6 is what a non-blocking open
  // gives when there is none, so the save returns at once.
  auto saved = within_a_second([] { return window_state::save_window_state({1, 2, 3, 4}); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No such device or address (os error 6)") << "a FIFO without reader";
}

TEST(WindowState, WithoutHomeTheFileLivesBelowTmp) {
  ScratchHome home;  // restores HOME afterwards
  // Must come after the scratch home is set up, which itself sets HOME.
  unsetenv("HOME");
  EXPECT_EQ(window_state::get_window_state_path(),
            std::string("/tmp/Library/Application Support/") + app_config::IDENTIFIER + "/window_state.json");
}

TEST(WindowState, SaveFailureIsTheBareOperatingSystemText) {
  ScratchHome home;
  // A file where the folder should be: the folder cannot be made, the write fails.
  write_raw(home.path() + "/Library/Application Support/" + app_config::IDENTIFIER, "");
  // The failed folder creation is not reported itself; what the caller sees is the error of the
  // write that follows. Unlike write_text_file, the text has no German prefix.
  auto r = window_state::save_window_state({1, 2, 3, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(WriteTextFile, MissingFolderEmptyContentAndExactBytes) {
  ScratchHome home;
  // The helper does not create parent folders, so the missing one shows up as error 2.
  auto r = file_io::write_text_file(home.path() + "/missing/out.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datei konnte nicht erstellt werden: No such file or directory (os error 2)");

  auto empty = home.path() + "/empty.txt";
  ASSERT_TRUE(file_io::write_text_file(empty, ""));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);

  auto crlf = home.path() + "/log.txt";
  ASSERT_TRUE(file_io::write_text_file(crlf, "long old content"));
  // The new text is shorter than the old one, so leftovers would show if the file were not
  // emptied. The mixed line ends prove that none are converted.
  ASSERT_TRUE(file_io::write_text_file(crlf, "a\r\nü\n"));
  EXPECT_EQ(file_io::read_file(crlf, 1 << 20).value(), "a\r\nü\n");

  // An existing file that is not a regular file is refused, never written to.
  auto fifo = home.path() + "/fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto to_fifo = within_a_second([&] { return file_io::write_text_file(fifo, "x"); });
  ASSERT_FALSE(to_fifo);
  EXPECT_EQ(to_fifo.error(), "Datei konnte nicht erstellt werden: No such device or address (os error 6)");
  {
    // With a reader at the other end the FIFO opens, and is still refused.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds without a writer, so the test cannot hang here.
    ASSERT_GE(reader, 0);
    // The reader makes the open succeed, so the refusal must now come from the check of the file
    // type. That is why the error is 22 and no longer 6.
    auto read_by_someone = within_a_second([&] { return file_io::write_text_file(fifo, "x"); });
    ::close(reader);
    ASSERT_FALSE(read_by_someone);
    EXPECT_EQ(read_by_someone.error(), "Datei konnte nicht erstellt werden: Invalid argument (os error 22)");
  }
  // A device opens without trouble, so it too is caught only by its type.
  auto device = file_io::write_text_file("/dev/null", "x");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "Datei konnte nicht erstellt werden: Invalid argument (os error 22)");

  // The explicit length 4 keeps the NUL inside the string. Passed on as a C string, the path would
  // end at "/a" and a wrong file would be created.
  auto nul = file_io::write_text_file(home.path() + std::string("/a\0b", 4), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Datei konnte nicht erstellt werden: Invalid argument (os error 22)");
}

}  // namespace
