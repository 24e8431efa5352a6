/*
 * Checks the helpers that turn diskutil text into disk ids, names, sizes and a removable flag. The
 * inputs are strings held in the tests: a listing for the header parser, and small property lists
 * built by plist() for the detail and removable checks. The size and name helpers are checked on
 * plain values. Most tests walk a table, so a new rule usually needs only a new row.
 */
#include "disks.hpp"

#include <gtest/gtest.h>

using namespace disks;

namespace {

// diskutil's "list external physical" form: one header per disk, partitions indented.
constexpr std::string_view LISTING = R"(/dev/disk4 (external, physical):
   #:                       TYPE NAME                    SIZE       IDENTIFIER
   0:     FDisk_partition_scheme                        *15.9 GB    disk4
   1:                 DOS_FAT_32 STICK                   15.9 GB    disk4s1
  /dev/disk9 (external, physical):
/dev/disk12 (external, physical):
/dev/diskX (external, physical):
/dev/disk4 (external, physical):
/dev/disk٤ (external, physical):
x/dev/disk5 (external, physical):
)";

// Values are passed as whole XML elements, so a case can pick the element type, such as a string
// where a number is expected. Nothing is escaped here: an ampersand in a value must already be
// written as an entity. Each value lands on the line after its key, and an empty list still gives
// a complete property list.
std::string plist(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (auto [key, value] : entries) text += std::string("\t<key>") + key + "</key>\n\t" + value + "\n";
  return text + "</dict>\n</plist>\n";
}

}  // namespace

TEST(Disks, ListingTakesOnlyUnindentedDiskHeaders) {
  // disk4 twice: list_disks keeps the first; indented, non-numeric and non-ASCII
  // headers are no disks.
  EXPECT_EQ(listed_disk_ids(LISTING), (std::vector<std::string>{"disk4", "disk12", "disk4"}));
  // The words in parentheses do not filter: an internal disk is listed too. The carriage return
  // does not end up in the id.
  EXPECT_EQ(listed_disk_ids("/dev/disk2 (internal, physical):\r\n"), (std::vector<std::string>{"disk2"}));
  EXPECT_TRUE(listed_disk_ids("").empty());
}

TEST(Disks, DetailsFromPropertyList) {
  struct Case {
    std::string text;
    std::string name, size;
    // Empty when no usable size was found; the size text is then "Unknown Size" and the JSON holds
    // null, not 0.
    std::optional<uint64_t> bytes;
  } cases[] = {
      {plist({{"MediaName", "<string>Ultra</string>"}, {"TotalSize", "<integer>15931539456</integer>"}}), "Ultra",
       "15.9 GB", 15931539456u},
      // Empty names fall through to the next key; Size stands in for a TotalSize that is no number.
      {plist({{"MediaName", "<string></string>"},
              {"IORegistryEntryName", "<string>Card Reader</string>"},
              {"TotalSize", "<integer>-1</integer>"},
              {"Size", "<integer>1000000</integer>"}}),
       "Card Reader", "1.0 MB", 1000000u},
      {plist({{"VolumeName", "<string>DATA &amp; MORE</string>"}}), "DATA & MORE", "Unknown Size", std::nullopt},
      {plist({}), "Unknown Device", "Unknown Size", std::nullopt},
      {"", "Unknown Device", "Unknown Size", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The id comes from the caller and not from the text, so it survives even an empty property
    // list.
    auto disk = disk_info_from_plist("disk7", c.text);
    EXPECT_EQ(disk.id, "disk7");
    EXPECT_EQ(disk.name, c.name);
    EXPECT_EQ(disk.size, c.size);
    EXPECT_EQ(disk.bytes, c.bytes);
  }
  // The dumped text is compared as a whole, so the order of the fields counts as well as their
  // values.
  EXPECT_EQ(to_json(disk_info_from_plist("disk7", "")).dump(),
            R"({"id":"disk7","name":"Unknown Device","size":"Unknown Size","bytes":null})");
  EXPECT_EQ(to_json({"disk4", "Ultra", "512 B", 512}).dump(), R"({"id":"disk4","name":"Ultra","size":"512 B","bytes":512})");
}

// The two formats differ in base and precision: size_text divides by 1000 and shows one decimal,
// format_bytes divides by 1024 and shows two. 15931539456 is 15.93 times 1000^3 but 14.84 times
// 1024^3. Plain bytes carry no decimals, and TB is the last unit, so larger values only get a
// longer number.
TEST(Disks, SizeTexts) {
  struct Case {
    uint64_t bytes;
    const char* decimal;
    const char* binary;
  } cases[] = {
      {0, "0 B", "0 B"},
      {512, "512 B", "512 B"},
      {999, "999 B", "999 B"},
      {1000, "1.0 KB", "1000 B"},
      {1023, "1.0 KB", "1023 B"},
      {1024, "1.0 KB", "1.00 KB"},
      {1000000, "1.0 MB", "976.56 KB"},
      {1048576, "1.0 MB", "1.00 MB"},
      {15931539456u, "15.9 GB", "14.84 GB"},
      {1099511627776u, "1.1 TB", "1.00 TB"},
      {2000000000000000u, "2000.0 TB", "1818.99 TB"},
      {UINT64_MAX, "18446744.1 TB", "16777216.00 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.decimal);
    EXPECT_EQ(format_bytes(c.bytes), c.binary);
  }
}

// Only a slice suffix after "disk" and digits is cut: disk10s3 becomes disk10. The digits are kept
// as text, so the zeros of disk007 stay, and a name of another form comes back unchanged.
TEST(Disks, WholeDiskOf) {
  std::pair<const char*, const char*> cases[] = {
      {"disk4s2", "disk4"}, {"disk12", "disk12"}, {"disk10s3", "disk10"}, {"disk", "disk"},
      {"diskX", "diskX"},   {"rdisk4", "rdisk4"}, {"", ""},               {"disk007s1", "disk007"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(whole_disk_of(in), out) << in;
}

// A RemovableMedia boolean wins in both directions, even against a string that says the opposite.
// Without it, the string must equal yes, true or removable in whatever letter case; " yes" fails
// because blanks are not trimmed.
TEST(Disks, RemovableMediaDecidesBeforeTheRemovableString) {
  struct Case {
    std::string text;
    bool removable;
  } cases[] = {
      {plist({{"RemovableMedia", "<false/>"}, {"Removable", "<string>Removable</string>"}}), false},
      {plist({{"RemovableMedia", "<true/>"}, {"Removable", "<string>Fixed</string>"}}), true},
      {plist({{"Removable", "<string>YeS</string>"}}), true},
      {plist({{"Removable", "<string>TRUE</string>"}}), true},
      {plist({{"Removable", "<string>removable</string>"}}), true},
      {plist({{"Removable", "<string>Fixed</string>"}}), false},
      {plist({{"Removable", "<string> yes</string>"}}), false},
      {plist({}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_removable(c.text), c.removable) << c.text;
}
