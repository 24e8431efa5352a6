/*
 * Checks three parsers that each pull a few known values out of the output of a system tool. The
 * ioreg parser keeps the first value it meets for a key, whereas the USB profile parser lets later
 * lines overwrite earlier ones. The storage parser works on parsed JSON and takes its values from
 * one matching entry. Text without known lines gives an empty object, but a storage profile
 * without usable values gives an empty optional, so callers must test that result before reading
 * it.
 */
#include "forensic/hardware_sections.hpp"

#include <gtest/gtest.h>

namespace {

using forensic::controller_info_from;
using forensic::hardware_info_from;
using forensic::storage_info_from;

// The disk's IOMedia object as ioreg prints it, then the first slice's.
constexpr std::string_view IOREG = R"(  | {
  |   "BSD Name" = "disk4"
  |   "Ejectable" = Yes
  |   "Physical Block Size" = 512
  |   "Preferred Block Size" = 4096
  |   "Removable" = No
  |   "Size" = 67108864
  |   "Whole" = Yes
  | }
  |
  +-o IOFDiskPartitionScheme  <class IOFDiskPartitionScheme, id 0x100000442>
      +-o Untitled 1@1  <class IOMedia, id 0x100000463>
          {
            "BSD Name" = "disk4s1"
            "Ejectable" = No
            "Removable" = Yes
            "Size" = 66060288
            "Whole" = No
          }
)";

TEST(HardwareInfo, TheDisksOwnLinesWin) {
  // The slice's block repeats four of the properties with other values. If later lines won, the
  // size would be 66060288 and is_whole_disk false, describing the slice instead of the disk.
  EXPECT_EQ(hardware_info_from(IOREG), (MapJson{{"exact_size_bytes", "67108864"},
                                                {"preferred_block_size", "4096"},
                                                {"physical_block_size", "512"},
                                                {"hardware_removable", false},
                                                {"ejectable", true},
                                                {"is_whole_disk", true}}));
}

TEST(HardwareInfo, LineRules) {
  struct Case {
    const char* what;
    std::string_view text;
    MapJson expected;
  };
  // A line that yields a value settles its key for good, even when the value is empty or false:
  // after an empty Size the 9 is ignored, and after a lower-case yes the later Yes cannot make
  // ejectable true. A line that yields nothing leaves the key open, so the Size line without an
  // equals sign lets 8 in. For "5 = 6" only the piece between the two equals signs is taken and
  // trimmed to 5.
  Case cases[] = {
      {"two Size lines: the first", "\"Size\" = 1\r\n\"Size\" = 2\n", {{"exact_size_bytes", "1"}}},
      {"a Size line without = gives nothing, a later one may",
       "\"Size\" 7\n\"Size\" = 8\n", {{"exact_size_bytes", "8"}}},
      {"the value ends at the next =", "  \"Size\" =  5 = 6  \n", {{"exact_size_bytes", "5"}}},
      {"an empty value is a value", "\"Size\" =\n\"Size\" = 9\n", {{"exact_size_bytes", ""}}},
      {"Size inside another name is not Size", "\"Preferred Block Size\" = 4096\n",
       {{"preferred_block_size", "4096"}}},
      {"a flag: Yes anywhere in the line", "\"Whole\" Yes\n", {{"is_whole_disk", true}}},
      {"a flag: Yes only in upper case", "\"Ejectable\" = yes\n\"Ejectable\" = Yes\n", {{"ejectable", false}}},
      {"the property name needs its quotes", "Size = 5\nRemovable = Yes\n", MapJson::object()},
      {"the first fitting name decides the line", "\"Size\" = \"Removable\" Yes\n",
       {{"exact_size_bytes", "\"Removable\" Yes"}}},
      {"nothing", "", MapJson::object()},
  };
  for (const auto& c : cases) {
    // Names the case in the failure output, since the compared objects alone do not tell which
    // rule broke.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hardware_info_from(c.text), c.expected);
  }
}

TEST(ControllerInfo, LineRules) {
  constexpr std::string_view PROFILE = R"(USB:

    USB 3.0 Bus:

      Host Controller Driver: AppleUSBXHCIFL1100
      PCI Device ID: 0x1100
      PCI Revision ID: 0x0010
      PCI Vendor ID: 0x1b73

    USB 3.1 Bus:

      Host Controller Driver: AppleUSBXHCITR
      Host Controller Location: Built-in USB
      PCI Device ID: 0x15f0
      PCI Vendor ID : 0x8086

        USB3.0 Hub:
          Product ID: 0x0817
            Media:
                BSD Name: disk4
)";
  // The location line follows the driver line and replaces its value, so host_controller ends as
  // Built-in USB. The second bus has no revision line, so 0x0010 remains from the first one and
  // the object holds values of both. The blank before the colon in the vendor line does not
  // prevent a match.
  EXPECT_EQ(controller_info_from(PROFILE), (MapJson{{"usb_bus", "USB 3.1 Bus:"},
                                                    {"host_controller", "Built-in USB"},
                                                    {"pci_device_id", "0x15f0"},
                                                    {"pci_vendor_id", "0x8086"},
                                                    {"pci_revision_id", "0x0010"}}));
  // A bus line is kept whole and needs no colon, while a controller line without one has no value
  // to give. The heading "USB:" is not taken for a bus.
  EXPECT_EQ(controller_info_from("USB:\nHost Controller Driver AppleUSB\nUSB Bus\n"),
            (MapJson{{"usb_bus", "USB Bus"}}));
  // Holding both words is not enough; with Bus ahead of USB the line is ignored.
  EXPECT_EQ(controller_info_from("Bus USB 2.0:\n"), MapJson::object());
  EXPECT_EQ(controller_info_from(""), MapJson::object());
}

TEST(StorageInfo, EntryMembers) {
  MapJson entry = {{"_name", "QUELMOR"},
                   {"bsd_name", "disk4s1"},
                   {"size_in_bytes", 66060288},
                   {"free_space_in_bytes", 65000000},
                   {"writable", "yes"},
                   {"ignore_ownership", "yes"},
                   {"mount_point", "/Volumes/QUELMOR"}};
  // The entry without bsd_name must be skipped without an error. Both disk4s1 and disk4s2 belong
  // to disk4, and the earlier one supplies the values.
  MapJson profile = {{"SPStorageDataType", MapJson::array({{{"bsd_name", "disk1s1"}, {"_name", "Macintosh HD"}},
                                                           {{"_name", "no bsd_name"}},
                                                           entry,
                                                           {{"bsd_name", "disk4s2"}, {"_name", "SECOND"}}})}};
  auto info = storage_info_from(profile, "disk4");
  // Stops the test here when the result is empty, because the next line dereferences it.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), R"({"free_space_in_bytes":65000000,"ignore_ownership":"yes","size_in_bytes":66060288,)"
                          R"("storage_name":"QUELMOR","writable":"yes"})");

  // Sizes are copied as whatever they are; texts only as texts.
  entry = {{"bsd_name", "disk4"}, {"_name", 3}, {"size_in_bytes", "64 MB"}, {"free_space_in_bytes", nullptr},
           {"writable", true}, {"ignore_ownership", "no"}};
  info = storage_info_from(MapJson{{"SPStorageDataType", MapJson::array({entry})}}, "disk4");
  ASSERT_TRUE(info);
  // The numeric name and the boolean writable are left out since they are not texts, whereas the
  // null size is carried over as null.
  EXPECT_EQ(info->dump(), R"({"free_space_in_bytes":null,"ignore_ownership":"no","size_in_bytes":"64 MB"})");

  // A matching entry without any of the keys, or no matching entry: nothing.
  EXPECT_FALSE(storage_info_from(MapJson{{"SPStorageDataType", MapJson::array({{{"bsd_name", "disk4"}}})}}, "disk4"));
  EXPECT_FALSE(storage_info_from(profile, "disk5"));
  // A section that is not an array, or a profile that is not an object, counts as no match.
  EXPECT_FALSE(storage_info_from(MapJson{{"SPStorageDataType", "x"}}, "disk4"));
  EXPECT_FALSE(storage_info_from(MapJson::array(), "disk4"));
}

}  // namespace
