/*
 * Checks the search for a USB stick in a nested device tree and the conversion of its raw record
 * into report fields. search_devices visits an item before its children, stops at the first
 * removable item that fits the media name, and gathers likely bridge chips met on the way. Both
 * results come back through reference arguments, already converted to the field names that
 * extract_device_info uses. The tests cover the matching rules, the order of the walk and values
 * of unexpected types.
 */
#include "forensic/find_usb_device_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using find_usb_device_info::extract_device_info;
using find_usb_device_info::search_devices;

// The "Removable" text is what makes an item eligible, both as a match and as a bridge; its name
// alone is not enough.
MapJson removable(const std::string& name) { return {{"_name", name}, {"USBKeyHardwareType", "Removable"}}; }

// The result of one search. No value in found means no match, while bridges may be filled either
// way.
struct Walk {
  std::optional<MapJson> found;
  std::vector<MapJson> bridges;
  std::optional<std::string> found_name() const {
    return found ? std::optional<std::string>((*found)["product_name"]) : std::nullopt;
  }
  std::vector<std::string> bridge_names() const {
    std::vector<std::string> names;
    // Indexing a const JSON object requires the key to exist. That holds because a converted
    // record has a product_name even when the item has no name.
    for (const auto& b : bridges) names.push_back(b["product_name"]);
    return names;
  }
};

Walk walk(const MapJson& items, const std::string& media_name) {
  // Each search starts from empty results, so no match or bridge of an earlier one can leak into
  // the next.
  Walk w;
  search_devices(items, media_name, w.found, w.bridges);
  return w;
}

TEST(SearchDevices, MatchRules) {
  struct Case {
    const char* what;
    std::string item_name;
    std::string media_name;
    bool matches;
  };
  const std::string eight = "ABCDEFG\xC3\xA9";  // "ABCDEFGé": the é spans bytes 8 and 9
  // Rule 4 looks for the lower-cased first 8 bytes of the media name in the lower-cased item name,
  // and needs a media name of at least 4 bytes. "Ultra Fit USB Device" gives "ultra fi", which is
  // in "ultra fit" but not in "ultra f". Bytes are counted, not letters: in "übersticker" the ü
  // takes two, so the piece is "übersti".
  Case cases[] = {
      {"the name contains the media name", "SanDisk Cruzer Blade Media", "Cruzer Blade", true},
      {"rule 2: the media name contains the name", "SanDisk 3.2Gen1", "SanDisk 3.2Gen1 Media", true},
      {"rule 3: equal ignoring ASCII case", "SanDisk", "SANDISK", true},
      {"rule 3 trims both", " SanDisk ", "  sandisk\t", true},
      {"rule 4: the first 8 bytes, lower-cased", "ULTRA FIT", "Ultra Fit USB Device", true},
      {"rule 4 needs all 8 bytes", "ULTRA F", "Ultra Fit USB Device", false},
      {"4 bytes take rule 4", "my abcd stick", "ABCD", true},
      {"3 bytes: only rules 1 to 3", "my abc stick", "ABC", false},
      {"3 bytes, rule 1 still", "my ABC stick", "ABC", true},
      {"unrelated names", "Cruzer Blade", "Samsung T7", false},
      {"ninth byte inside a character: cut back to 7",
       "abcdefg-tail", eight + "xyz", true},
      {"rule 4 folds non-ASCII letters too", "ÜBERSTICK PRO", "übersticker", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Walk w = walk(MapJson::array({removable(c.item_name)}), c.media_name);
    EXPECT_EQ(w.found.has_value(), c.matches);
  }
}

TEST(SearchDevices, WalkOrderKindsAndBridges) {
  // Not removable: neither matched (its name holds the media name) nor collected (it
  // carries a marker), but its children are walked.
  MapJson not_removable = {{"_name", "Cruzer Blade USB3.0 Hub"},
                           {"_items", MapJson::array({removable("ASM1153E SATA Bridge"), removable("JMS583 NVMe"),
                                                      removable("Cruzer Blade")})}};
  // The wanted stick sits two levels below the bus, so it is reached only if the walk descends
  // through items that do not qualify themselves.
  MapJson tree = MapJson::array({{{"_name", "USB 3.1 Bus"}, {"_items", MapJson::array({not_removable})}}});

  // Found below a hub that is itself neither matched nor collected; the bridges met on
  // the way are in the list, the first one once although three markers fit it.
  Walk w = walk(tree, "Cruzer Blade");
  EXPECT_EQ(w.found_name(), "Cruzer Blade");
  // Both bridges come before the stick among the hub's children, so they are collected before the
  // match ends the walk.
  EXPECT_EQ(w.bridge_names(), (std::vector<std::string>{"ASM1153E SATA Bridge", "JMS583 NVMe"}));

  // Nothing matches: every bridge, in walk order.
  w = walk(tree, "Samsung T7");
  EXPECT_FALSE(w.found);
  EXPECT_EQ(w.bridge_names(), (std::vector<std::string>{"ASM1153E SATA Bridge", "JMS583 NVMe"}));

  // An empty media name finds nothing, not even an item without a name; bridges still.
  MapJson unnamed = {{"USBKeyHardwareType", "Removable"}};
  w = walk(MapJson::array({unnamed, removable("GL3523 reader")}), "");
  // An empty text is contained in every name, so without a check for an empty media name the first
  // removable item would match.
  EXPECT_FALSE(w.found);
  EXPECT_EQ(w.bridge_names(), (std::vector<std::string>{"GL3523 reader"}));

  // A removable item without "_name" matches any non-empty media name.
  w = walk(MapJson::array({unnamed}), "Anything");
  // Rule 2 applies here: the missing name is read as empty, and an empty text is contained in
  // "Anything".
  ASSERT_TRUE(w.found);
  EXPECT_EQ((*w.found)["product_name"], "");

  // A media name cut inside a character for rule 4 leaves the walk going on.
  w = walk(MapJson::array({removable("zzz"), removable("abcdefg stick")}), "ABCDEFG\xC3\xA9 Media");
  // The eighth byte would split the é, so the cut falls back to "abcdefg". That does not fit "zzz"
  // but does fit the second item.
  EXPECT_EQ(w.found_name(), "abcdefg stick");

  // The first match ends the whole walk: later bridges are not collected.
  w = walk(MapJson::array({removable("Stick"), removable("SATA adapter")}), "Stick");
  EXPECT_EQ(w.found_name(), "Stick");
  EXPECT_TRUE(w.bridges.empty());
}

TEST(SearchDevices, OddValuesAreLeftAlone) {
  Walk w = walk(MapJson::object({{"_name", "x"}}), "x");
  EXPECT_FALSE(w.found);
  MapJson nested = removable("Stick");
  nested["USBKeyLocationID"] = "0x02100000";
  // Numbers, texts and null among the items are skipped, and an "_items" that is no array is not
  // walked. The first "Stick" has a number as its hardware type, so it is not removable and must
  // not match.
  MapJson odd = MapJson::array({42, "text", nullptr,
                                {{"_name", "Stick"}, {"USBKeyHardwareType", 1}},  // kind not a text
                                {{"_name", "Other"}, {"_items", "no array"}},
                                {{"_name", "Hub"}, {"_items", MapJson::array({nested})}}});
  w = walk(odd, "Stick");
  ASSERT_TRUE(w.found);
  // Only the stick inside the hub has a location, so this tells it apart from the one of the same
  // name at the top level.
  EXPECT_EQ((*w.found)["location_id"], "0x02100000");
  // A "_name" that is not a text counts as none: an unnamed removable item.
  w = walk(MapJson::array({{{"_name", 7}, {"USBKeyHardwareType", "Removable"}}}), "Stick");
  ASSERT_TRUE(w.found);
  EXPECT_EQ((*w.found)["product_name"], "");
}

// Whole objects are compared, so a field without a value has to be missing, not null or empty.
// Only product_name and hardware_type are present in every result.
TEST(ExtractDeviceInfo, Fields) {
  struct Case {
    const char* what;
    MapJson item;
    MapJson expected;
  };
  // The vendor table comes before the name the device reports: 0x0781 turns "SanDisk" into
  // "SanDisk Corporation". The reported name serves only when no row fits, and with neither there
  // is no manufacturer. The lookup ignores letter case but needs the whole id, so 0x07810 does not
  // fall back to 0x0781. An empty id is dropped whereas an empty vendor name is kept.
  Case cases[] = {
      {"a whole record",
       {{"_name", " Cruzer Blade "},
        {"USBDeviceKeyVendorID", "0x0781"},
        {"USBDeviceKeyVendorName", "SanDisk"},
        {"USBDeviceKeyProductID", "0x5567"},
        {"USBDeviceKeySerialNumber", "4C530001230518101484"},
        {"USBDeviceKeyLinkSpeed", "480 Mb/s"},
        {"USBDeviceKeyProductVersion", "1.00"},
        {"USBDeviceKeyPowerAllocation", "224 mA"},
        {"USBKeyLocationID", "0x01100000"}},
       {{"product_name", "Cruzer Blade"},
        {"vendor_id", "0x0781"},
        {"manufacturer", "SanDisk Corporation"},
        {"product_id", "0x5567"},
        {"serial_number", "4C530001230518101484"},
        {"usb_speed", "480 Mb/s"},
        {"device_version", "1.00"},
        {"power_allocation", "224 mA"},
        {"location_id", "0x01100000"},
        {"hardware_type", "USB Storage Device"}}},
      {"upper-case X and digits find the row; vendor_id keeps the text",
       {{"_name", "T"}, {"USBDeviceKeyVendorID", "0X174C"}},
       {{"product_name", "T"}, {"vendor_id", "0X174C"}, {"manufacturer", "ASMedia Technology Inc."},
        {"hardware_type", "USB Storage Device"}}},
      {"the last table row",
       {{"USBDeviceKeyVendorID", "0x0fe6"}},
       {{"product_name", ""}, {"vendor_id", "0x0fe6"}, {"manufacturer", "ICS Advent"},
        {"hardware_type", "USB Storage Device"}}},
      {"unknown vendor: the name trimmed",
       {{"USBDeviceKeyVendorID", "0x1234"}, {"USBDeviceKeyVendorName", "  Acme Corp \t"}},
       {{"product_name", ""}, {"vendor_id", "0x1234"}, {"manufacturer", "Acme Corp"},
        {"hardware_type", "USB Storage Device"}}},
      {"a longer id finds no row",
       {{"USBDeviceKeyVendorID", "0x07810"}},
       {{"product_name", ""}, {"vendor_id", "0x07810"}, {"hardware_type", "USB Storage Device"}}},
      {"an empty vendor id: no id, the name (even empty) as manufacturer",
       {{"USBDeviceKeyVendorID", ""}, {"USBDeviceKeyVendorName", ""}},
       {{"product_name", ""}, {"manufacturer", ""}, {"hardware_type", "USB Storage Device"}}},
      {"serial Not Provided",
       {{"USBDeviceKeySerialNumber", "Not Provided"}},
       {{"product_name", ""}, {"hardware_type", "USB Storage Device"}}},
      {"empty serial",
       {{"USBDeviceKeySerialNumber", ""}},
       {{"product_name", ""}, {"hardware_type", "USB Storage Device"}}},
      {"members that are not texts count as absent",
       {{"_name", 5}, {"USBDeviceKeyVendorID", 1921}, {"USBDeviceKeyVendorName", nullptr},
        {"USBDeviceKeyProductID", 1}, {"USBDeviceKeySerialNumber", true}, {"USBKeyLocationID", {1, 2}}},
       {{"product_name", ""}, {"hardware_type", "USB Storage Device"}}},
      {"not an object", "just text", {{"product_name", ""}, {"hardware_type", "USB Storage Device"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_device_info(c.item), c.expected);
  }
}

}  // namespace
