/*
 * Looks up the item of a USB device tree whose name fits a disk's media name and flattens it into
 * a plain record. search_devices descends the tree and puts each removable item's name to
 * name_matches; a match passes through extract_device_info into `found`, which the outer recursion
 * levels read as the signal to stop. Removable items that do not become the match are tested by
 * is_bridge instead and collected in `bridges`. Both results live in the caller's objects and are
 * shared by all recursion levels.
 */
#include "forensic/find_usb_device_info.hpp"

#include <array>
#include <string>
#include <utility>

#include "forensic/fragments.hpp"
#include "text.hpp"

namespace find_usb_device_info {
namespace {

using forensic::text_member;

// Ids must stand here in lower case with their "0x", because vendor_name lower-cases only the id
// it looks up and then compares whole strings: "0x058F" finds "0x058f", but an entry written
// "0x058F" would never be found. The first of two equal ids would win.
constexpr auto VENDORS = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"0x0781", "SanDisk Corporation"},
    {"0x0951", "Kingston Technology"},
    {"0x8564", "Transcend Information"},
    {"0x058f", "Alcor Micro Corp."},
    {"0x090c", "Silicon Motion"},
    {"0x13fe", "Phison Electronics"},
    {"0x1f75", "Innostor Technology"},
    {"0x0bda", "Realtek Semiconductor"},
    {"0x1908", "GEMBIRD"},
    {"0x0930", "Toshiba Corporation"},
    {"0x1b1c", "Corsair"},
    {"0x154b", "PNY Technologies"},
    {"0x18a5", "Verbatim"},
    {"0x0dd8", "Netac Technology"},
    {"0x1005", "Apacer Technology"},
    {"0x04e8", "Samsung Electronics"},
    {"0x0ea0", "Ours Technology"},
    {"0x048d", "Integrated Technology Express"},
    {"0x1307", "USBest Technology"},
    {"0x05dc", "Lexar Media"},
    {"0x3538", "Power Quotient International"},
    {"0x0cf2", "ENE Technology"},
    {"0x1e3d", "Chipsbrand Technologies"},
    {"0x174c", "ASMedia Technology Inc."},
    {"0x152d", "JMicron Technology Corp."},
    {"0x1058", "Western Digital Technologies"},
    {"0x0bc2", "Seagate Technology"},
    {"0x04fc", "Sunplus Technology"},
    {"0x2109", "VIA Labs Inc."},
    {"0x14cd", "Super Top"},
    {"0x1bcf", "Sunplus Innovation"},
    {"0x0080", "Assmann Electronic"},
    {"0x0480", "Toshiba America Inc."},
    {"0x07ab", "Freecom Technologies"},
    {"0x059b", "Iomega Corporation"},
    {"0x4971", "SimpleTech"},
    {"0x067b", "Prolific Technology"},
    {"0x05ac", "Apple Inc."},
    {"0x046d", "Logitech Inc."},
    {"0x045e", "Microsoft Corporation"},
    {"0x1d5c", "Fresco Logic"},
    {"0x1a40", "Terminus Technology Inc."},
    {"0x8087", "Intel Corporation"},
    {"0x0b95", "ASIX Electronics"},
    {"0x2357", "TP-Link Technologies"},
    {"0x0fe6", "ICS Advent"},
});

// Name fragments of USB-to-SATA bridge controllers.
constexpr auto BRIDGE_MARKERS = std::to_array<std::string_view>({
    "ASM105", "ASM115", "ASM235", "ASM1351", "ASM1352", "ASM1153", "JMS", "JMicron", "VL71", "VL716", "GL33",
    "GL35", "RTL9210", "USB3.0", "USB 3.0", "SATA",
});

// Rule 4 of name_matches compares only the media name's first 8 bytes, cut back to a
// character start.
constexpr size_t PREFIX_BYTES = 8;

std::string item_name(const MapJson& item) {
  const std::string* name = text_member(item, "_name");
  return name ? std::string(text::trim(*name)) : std::string();
}

// Bytes outside A-Z are compared as they are, so accented letters that differ in case stay
// different. The length test comes first and keeps b[i] in range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Cuts without splitting a character. "Datenträger" at 8 bytes would end inside the "ä", which
// fills bytes 7 and 8; byte 8 is a continuation byte, so the cut moves back to 7 and gives
// "Datentr". The early return for short texts is what makes reading s[bytes] valid.
std::string_view utf8_prefix(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  // Back up while the first byte left out continues a character (10xxxxxx).
  while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
  return s.substr(0, bytes);
}

// An item's name matches the disk's media name by the first rule that holds:
//   1. the name contains the media name;
//   2. the media name contains the name (an unnamed item matches every media name);
//   3. both, trimmed, are equal ignoring ASCII case;
//   4. for a media name of 4 bytes or more, the lower-cased name contains the
//      lower-cased prefix of the media name (PREFIX_BYTES).
bool name_matches(std::string_view name, std::string_view media_name) {
  if (name.find(media_name) != std::string_view::npos) return true;
  if (media_name.find(name) != std::string_view::npos) return true;
  if (equal_ignoring_ascii_case(text::trim(name), text::trim(media_name))) return true;
  // Counted in bytes and before any trimming. A very short media name would turn up inside too
  // many unrelated names once case is ignored.
  if (media_name.size() < 4) return false;
  // For the media name "SanDisk Ultra" the prefix is "SanDisk " with its blank, so "SANDISK
  // Cruzer" matches here although the three rules above reject it.
  return text::lower_case(name).find(text::lower_case(utf8_prefix(media_name, PREFIX_BYTES))) != std::string::npos;
}

// Markers are upper-cased as well, since some, such as "JMicron", contain small letters. They are
// searched as substrings: "GL3510" is a hit for "GL35".
bool is_bridge(std::string_view name) {
  std::string upper = text::upper_case(name);
  for (std::string_view marker : BRIDGE_MARKERS)
    if (upper.find(text::upper_case(marker)) != std::string::npos) return true;
  return false;
}

// The result views the constant table, not the argument, so it stays valid after `vendor_id` is
// gone.
std::optional<std::string_view> vendor_name(std::string_view vendor_id) {
  std::string key = text::lower_case(vendor_id);
  for (const auto& [id, name] : VENDORS)
    if (id == key) return name;
  return std::nullopt;
}

}  // namespace

// Pass `found` empty: a value already in it turns matching off and ends the walk after the first
// item that has children. `bridges` is only appended to, so bridges met before a match remain in
// it.
void search_devices(const MapJson& items, std::string_view media_name, std::optional<MapJson>& found,
                    std::vector<MapJson>& bridges) {
  if (!items.is_array()) return;
  for (const MapJson& item : items) {
    const std::string* kind = text_member(item, "USBKeyHardwareType");
    if (kind && *kind == "Removable") {
      std::string name = item_name(item);
      if (!media_name.empty() && !found && name_matches(name, media_name)) {
        found = extract_device_info(item);
        return;
      }
      // Reached by removable items that were not the match. With an empty media name that is each
      // removable item, so such a call gathers bridges alone.
      if (is_bridge(name)) bridges.push_back(extract_device_info(item));
    }
    // text_member above copes with an item that is no object, so this check is first needed where
    // `find` is called directly.
    if (!item.is_object()) continue;
    if (auto children = item.find("_items"); children != item.end()) {
      search_devices(*children, media_name, found, bridges);
      // Without this the remaining siblings would still be walked and their bridges added after
      // the match.
      if (found) return;
    }
  }
}

MapJson extract_device_info(const MapJson& item) {
  MapJson info = MapJson::object();
  info["product_name"] = item_name(item);
  const std::string* vendor_id = text_member(item, "USBDeviceKeyVendorID");
  if (vendor_id && !vendor_id->empty()) info["vendor_id"] = *vendor_id;
  std::optional<std::string_view> manufacturer;
  if (vendor_id && !vendor_id->empty()) manufacturer = vendor_name(*vendor_id);
  if (manufacturer) {
    // The table's name takes precedence over the device's own text, which serves when the id is
    // absent, empty or unknown.
    info["manufacturer"] = std::string(*manufacturer);
  } else if (const std::string* vendor = text_member(item, "USBDeviceKeyVendorName")) {
    info["manufacturer"] = std::string(text::trim(*vendor));
  }
  const std::string* serial = text_member(item, "USBDeviceKeySerialNumber");
  if (serial && !serial->empty() && *serial != "Not Provided") info["serial_number"] = *serial;
  constexpr std::pair<const char*, const char*> COPIED[] = {
      {"USBDeviceKeyProductID", "product_id"},
      {"USBDeviceKeyLinkSpeed", "usb_speed"},
      {"USBDeviceKeyProductVersion", "device_version"},
      {"USBDeviceKeyPowerAllocation", "power_allocation"},
      {"USBKeyLocationID", "location_id"},
  };
  // Unlike the vendor id and the serial number, these are copied even when the text is empty.
  for (const auto& [member, key] : COPIED)
    if (const std::string* value = text_member(item, member)) info[key] = *value;
  info["hardware_type"] = "USB Storage Device";
  return info;
}

}  // namespace find_usb_device_info
