/*
 * Checks how the right entry for a disk is picked out of system profile JSON and turned into USB
 * information. Cards are found by bsd_name, USB devices by media name with a SATA bridge as
 * fallback, and SD manufacturer ids are looked up in a table. Small helpers wrap an item in the
 * nesting the profile uses, so a test states just the part that matters. Much of the input is
 * deliberately of the wrong type or shape, and the expected answer to that is an empty result.
 */
#include "forensic/usb_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "forensic/fragments.hpp"
#include "forensic/hardware_sections.hpp"

namespace {

using forensic::card_usb_info;

MapJson card(const std::string& bsd_name) {
  return {{"_name", "SDXC Card"}, {"bsd_name", bsd_name}};
}

MapJson profile_of(MapJson readers) { return {{"SPCardReaderDataType", std::move(readers)}}; }

// The braces matter: the inner pair is key and value, the pair around it makes the reader object,
// and the outer one lists the elements of the array. One level fewer would change the shape of the
// JSON.
MapJson one_card(const MapJson& item) { return profile_of(MapJson::array({{{"_items", MapJson::array({item})}}})); }

MapJson storage_of(const std::string& bsd_name) {
  return {{"SPStorageDataType", MapJson::array({{{"_name", "VOL"}, {"bsd_name", bsd_name}}})}};
}

// The one boundary rule of the card tests and the storage entry: the disk itself or one
// of its slices, never a disk whose number merely begins alike.
TEST(DiskOrSlice, CardAndStorageMatchTheSameNames) {
  struct Case {
    const char* disk;
    const char* bsd_name;
    bool matches;
  };
  // A match is the disk name, followed by any number of groups of "s" and digits up to the end of
  // the text. So "disk4s1s1" passes, while "disk4s", "disk4s1s" and "disk4s1x" stop in the middle
  // of a group. "disk41" fails because a digit follows directly, and letter case counts.
  Case cases[] = {
      {"disk4", "disk4", true},     {"disk4", "disk4s1", true},   {"disk4", "disk4s1s1", true},
      {"disk4", "disk4s12", true},  {"disk4", "disk41", false},   {"disk4", "disk4s", false},
      {"disk4", "disk4sx", false},  {"disk4", "disk", false},     {"disk4", "disk4s1x", false},
      {"disk4", "", false},         {"disk12", "disk1", false},   {"disk12", "disk1s2", false},
      {"disk1", "disk12", false},   {"disk4", "disk4s1s", false}, {"disk4", "Disk4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.disk) + " / \"" + c.bsd_name + "\"");
    // The same name goes through both lookups, so a change to the rule in one of them alone would
    // fail here.
    EXPECT_EQ(card_usb_info(one_card(card(c.bsd_name)), c.disk).has_value(), c.matches);
    EXPECT_EQ(forensic::storage_info_from(storage_of(c.bsd_name), c.disk).has_value(), c.matches);
  }
  // An empty disk name matches nothing, although the two texts are equal; otherwise entries with
  // an empty bsd_name would be taken for the disk.
  EXPECT_FALSE(forensic::is_disk_or_slice("", ""));
}

TEST(SdManufacturer, IdTexts) {
  struct Case {
    const char* id;
    const char* name;  // nullptr: none
  };
  // An id is either decimal without a leading zero or lower-case hex after "0x" with one or two
  // digits. So "27" and "0x1b" are the same maker, as are "159" and "0x9f", while "03", "0x003"
  // and "0x1B" find none. The text is not trimmed either, as " 3" shows.
  Case cases[] = {
      {"0x03", "SanDisk"}, {"3", "SanDisk"},    {"0x3", "SanDisk"},      {"0x1b", "Samsung"},
      {"27", "Samsung"},   {"0x1B", nullptr},   {"03", nullptr},         {"0x003", nullptr},
      {"0x9f", "Teclast"}, {"159", "Teclast"},  {"0x31", "Silicon Power"}, {"", nullptr},
      {" 3", nullptr},     {"0x00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto name = forensic::sd_manufacturer(c.id);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_FALSE(name);
    }
  }
}

TEST(CardUsbInfo, CardForm) {
  // The item has every member the form uses, plus an OEM id that must not show up in the result.
  MapJson item = {{"_name", "SDXC Card"},
                  {"bsd_name", "disk2"},
                  {"size", "134.2 MB"},
                  {"smart_status", "Verified"},
                  {"spcardreader_card_manufacturer-id", "0x03"},
                  {"spcardreader_card_manufacturing_date", "2023-06"},
                  {"spcardreader_card_oem-id", "0x5344"},
                  {"spcardreader_card_productname", "SD128"},
                  {"spcardreader_card_productrevision", "8.0"},
                  {"spcardreader_card_serialnumber", "0x9a3f12c4"},
                  {"spcardreader_card_specversion", "3.0"}};
  // The link speed and vendor id come from the reader around the card. The product name must be
  // the card's "_name", not the reader's.
  MapJson reader = {{"_name", "Built in SD Card Reader"},
                    {"spcardreader_link-speed", "2.5 GT/s"},
                    {"spcardreader_vendor-id", "0x14e4"},
                    {"_items", MapJson::array({item})}};
  auto info = card_usb_info(profile_of(MapJson::array({reader})), "disk2");
  ASSERT_TRUE(info);
  // Comparing whole objects also fails on extra keys, which single lookups would miss.
  EXPECT_EQ(*info, (MapJson{{"product_name", "SDXC Card"},
                            {"card_model", "SD128"},
                            {"manufacturer_id", "0x03"},
                            {"manufacturer", "SanDisk"},
                            {"serial_number", "0x9a3f12c4"},
                            {"manufacturing_date", "2023-06"},
                            {"device_version", "8.0"},
                            {"sd_spec_version", "3.0"},
                            {"capacity", "134.2 MB"},
                            {"smart_status", "Verified"},
                            {"reader_link_speed", "2.5 GT/s"},
                            {"reader_vendor_id", "0x14e4"},
                            {"hardware_type", "SD Card"}}));

  // An upper-case hex id keeps manufacturer_id and gives no manufacturer; an empty link
  // speed and a vendor id that is no text give no reader keys; odd members are left out.
  item["spcardreader_card_manufacturer-id"] = "0x1B";
  // The size is now a number. Capacity is passed on as text and not formatted from bytes, so the
  // key disappears.
  item["size"] = 134217728;
  item.erase("smart_status");
  // The reader must be built again, because the earlier one holds a copy of the item from before
  // these changes.
  reader = {{"spcardreader_link-speed", ""}, {"spcardreader_vendor-id", 5356}, {"_items", MapJson::array({item})}};
  info = card_usb_info(profile_of(MapJson::array({reader})), "disk2");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["manufacturer_id"], "0x1B");
  for (const char* key : {"manufacturer", "reader_link_speed", "reader_vendor_id", "capacity", "smart_status"})
    EXPECT_FALSE(info->contains(key)) << key;
  EXPECT_EQ((*info)["hardware_type"], "SD Card");
}

TEST(CardUsbInfo, WalkOfReadersAndItems) {
  MapJson no_bsd = {{"_name", "Nameless slot"}};
  MapJson odd_bsd = {{"_name", "Odd"}, {"bsd_name", 4}};
  MapJson other = card("disk3");
  MapJson first = card("disk4s1");
  first["_name"] = "First";
  MapJson second = card("disk4");
  second["_name"] = "Second";
  // Readers that are no objects, or whose "_items" is empty, missing or no list, are skipped
  // without ending the walk. The object in place of a list even carries a fitting bsd_name, to
  // show that it is not searched. The slice disk4s1 in reader A then wins over the whole disk in
  // reader B: order decides, not how close the match is.
  MapJson readers = MapJson::array({
      "not a reader",
      {{"_name", "Empty"}, {"_items", MapJson::array()}},
      {{"_name", "No items"}},
      {{"_name", "Items not a list"}, {"_items", {{"bsd_name", "disk4"}}}},
      {{"_name", "A"}, {"_items", MapJson::array({no_bsd, odd_bsd, other, first})}},
      {{"_name", "B"}, {"_items", MapJson::array({second})}},
  });
  auto info = card_usb_info(profile_of(readers), "disk4");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["product_name"], "First") << "the first item that passes a test";
  // An item without a "bsd_name" text matches no disk.
  EXPECT_FALSE(card_usb_info(one_card(no_bsd), "disk4"));
  EXPECT_FALSE(card_usb_info(one_card(odd_bsd), "disk4"));
  // Wrong shapes from the outside in: null, a list, an empty object, a text where the readers
  // belong, and an empty list of readers.
  for (const MapJson& profile : {MapJson(), MapJson::array(), MapJson::object(),
                                 MapJson{{"SPCardReaderDataType", "x"}}, profile_of(MapJson::array())})
    EXPECT_FALSE(card_usb_info(profile, "disk4")) << profile.dump();
}

TEST(UsbDeviceInfo, DeviceBridgeOrNothing) {
  auto item = [](const std::string& name) {
    return MapJson{{"_name", name}, {"USBKeyHardwareType", "Removable"}};
  };
  // The devices sit one level down, under the bus, so the search has to go into "_items". Two
  // bridges stand before the stick to test both precedence and order.
  MapJson host = {{"SPUSBHostDataType",
                   MapJson::array({{{"_name", "USB 3.0 Bus"},
                                    {"_items", MapJson::array({item("ASM235CM SATA Bridge"),
                                                               item("JMS578 SATA"), item("Cruzer Blade")})}}})}};
  auto device = forensic::usb_device_info(host, "Cruzer Blade");
  ASSERT_TRUE(device);
  // The device whose name matches wins although both bridges come before it in the list.
  EXPECT_EQ((*device)["product_name"], "Cruzer Blade");
  EXPECT_FALSE(device->contains("note"));

  // No match: the first bridge with the note.
  device = forensic::usb_device_info(host, "Samsung PSSD T7 Media");
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)["product_name"], "ASM235CM SATA Bridge");
  EXPECT_EQ((*device)["note"], "USB-SATA Bridge Controller");
  // An empty media name can give only a bridge.
  device = forensic::usb_device_info(host, "");
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)["note"], "USB-SATA Bridge Controller");

  // Here the device is at the top level and no bridge is present, so a name that does not match
  // leaves nothing to fall back on. The next two inputs lack the outer object or have null in
  // place of the list.
  MapJson plain = {{"SPUSBHostDataType", MapJson::array({item("Cruzer Blade")})}};
  EXPECT_FALSE(forensic::usb_device_info(plain, "Samsung T7"));
  EXPECT_FALSE(forensic::usb_device_info(MapJson::array({item("Cruzer Blade")}), "Cruzer Blade"));
  EXPECT_FALSE(forensic::usb_device_info(MapJson{{"SPUSBHostDataType", nullptr}}, "Cruzer Blade"));
}

}  // namespace
