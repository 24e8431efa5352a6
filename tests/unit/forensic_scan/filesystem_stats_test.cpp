// The block and inode statistics: figures through the seam where a real file system
// cannot give them, and statvfs on real paths.
#include "forensic_scan/filesystem_stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using forensic_scan::filesystem_figures;
using forensic_scan::filesystem_stats;
using forensic_scan::FilesystemFigures;

TEST(FilesystemStats, FiguresTable) {
  struct Case {
    const char* what;
    FilesystemFigures figures;
    MapJson expected;
  };
  // Figures are given as total blocks, free blocks, total inodes, free inodes; the first case has
  // 64 - 16 = 48 used inodes, or 75%. All are unsigned, so 10 - 20 would wrap to a huge number,
  // hence the floor at 0. Inodes are handled differently: if the total is 0 or more are free than
  // exist, all four inode keys are left out.
  const Case cases[] = {
      {"full: used equals total",
       {1000, 0, 64, 16},
       {{"total_blocks", 1000}, {"free_blocks", 0}, {"used_blocks", 1000}, {"capacity_percent", "100%"},
        {"total_inodes", 64}, {"used_inodes", 48}, {"free_inodes", 16}, {"inode_usage_percent", "75%"}}},
      {"every block free, no inodes reported",
       {1000, 1000, 0, 0},
       {{"total_blocks", 1000}, {"free_blocks", 1000}, {"used_blocks", 0}, {"capacity_percent", "0%"}}},
      {"no blocks: no percentage",
       {0, 0, 0, 0},
       {{"total_blocks", 0}, {"free_blocks", 0}, {"used_blocks", 0}}},
      {"more free blocks than blocks: used floored at 0",
       {10, 20, 0, 0},
       {{"total_blocks", 10}, {"free_blocks", 20}, {"used_blocks", 0}, {"capacity_percent", "0%"}}},
      {"more free inodes than inodes: no inode keys",
       {8, 7, 5, 6},
       {{"total_blocks", 8}, {"free_blocks", 7}, {"used_blocks", 1}, {"capacity_percent", "12%"}}},
      {"every inode free",
       {8, 7, 5, 5},
       {{"total_blocks", 8}, {"free_blocks", 7}, {"used_blocks", 1}, {"capacity_percent", "12%"},
        {"total_inodes", 5}, {"used_inodes", 0}, {"free_inodes", 5}, {"inode_usage_percent", "0%"}}},
      // Beyond 32 bits: Linux's statvfs fields are 64-bit.
      {"64-bit figures",
       {1ull << 40, 1ull << 39, 1ull << 33, 1ull << 31},
       {{"total_blocks", 1ull << 40}, {"free_blocks", 1ull << 39}, {"used_blocks", 1ull << 39},
        {"capacity_percent", "50%"}, {"total_inodes", 1ull << 33}, {"used_inodes", (1ull << 33) - (1ull << 31)},
        {"free_inodes", 1ull << 31}, {"inode_usage_percent", "75%"}}},
  };
  // Whole objects are compared, so a percentage that appeared for a total of 0 would fail the
  // test.
  for (const auto& c : cases) EXPECT_EQ(filesystem_figures(c.figures), c.expected) << c.what;
}

TEST(FilesystemStats, ExactHalvesRoundToTheEvenNeighbour) {
  struct Case {
    uint64_t total, free;
    const char* percent;
  };
  // 1/8 = 12.5 %, 27/200 = 13.5 % (exactly, in double), 3/8 = 37.5 %, 5/8 = 62.5 %.
  const Case cases[] = {{8, 7, "12%"}, {200, 173, "14%"}, {8, 5, "38%"}, {8, 3, "62%"}, {3, 2, "33%"}, {3, 1, "67%"}};
  for (const auto& c : cases) {
    EXPECT_EQ(filesystem_figures({c.total, c.free, 0, 0})["capacity_percent"], c.percent) << c.total << " " << c.free;
    // The same numbers now pass as inodes, with one used block as filler, so both percentages must
    // follow the same rounding.
    EXPECT_EQ(filesystem_figures({1, 0, c.total, c.free})["inode_usage_percent"], c.percent) << c.total;
  }
}

TEST(FilesystemStats, RealPathsAndUnusableOnes) {
  MapJson root = filesystem_stats("/");
  // Stops before the reads below, which would throw on a missing value.
  ASSERT_TRUE(root.contains("total_blocks")) << root;
  // All three values come from one call, so activity on the disk cannot upset the sum.
  EXPECT_EQ(root["used_blocks"].get<uint64_t>(),
            root["total_blocks"].get<uint64_t>() - root["free_blocks"].get<uint64_t>());

  // A path that cannot be queried gives an empty object, not null and not zeros that could pass
  // for real figures.
  EXPECT_EQ(filesystem_stats("/no/such/path/here"), MapJson::object());
  EXPECT_EQ(filesystem_stats(""), MapJson::object());
  // Cut at the NUL, this would be "/", which exists.
  EXPECT_EQ(filesystem_stats(std::string("/\0etc", 5)), MapJson::object());
}

}  // namespace
