#pragma once
// The USB device behind a disk, found by name in the USB host profile
// (system_profiler SPUSBHostDataType -json): a tree of items, each with "_name",
// "USBKeyHardwareType" and "_items" (its children), and the device keys below.
//
//   item member                     device record key
//   "_name" (trimmed, "" if none)   product_name        always
//   "USBDeviceKeyVendorID"          vendor_id           a non-empty text
//     its vendor-table name, else "USBDeviceKeyVendorName" trimmed -> manufacturer
//   "USBDeviceKeyProductID"         product_id
//   "USBDeviceKeySerialNumber"      serial_number       not empty, not "Not Provided"
//   "USBDeviceKeyLinkSpeed"         usb_speed
//   "USBDeviceKeyProductVersion"    device_version
//   "USBDeviceKeyPowerAllocation"   power_allocation
//   "USBKeyLocationID"              location_id
//                                   hardware_type       "USB Storage Device"
//
// A member that is not a text counts as absent. Neither function fails.
#include <optional>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace find_usb_device_info {

// Walks `items` (an array of items; anything else is left alone) depth first, each
// item before its children. For an item marked "Removable": when `media_name` is not
// empty and the item's name matches it, `found` receives the item's record and the
// walk ends; otherwise an item whose name carries a bridge marker (ASM1153, JMS,
// SATA …) is appended to `bridges`, once. Items not marked "Removable" are only walked
// through.
void search_devices(const MapJson& items, std::string_view media_name, std::optional<MapJson>& found,
                    std::vector<MapJson>& bridges);

// The flat device record of one item (table above).
MapJson extract_device_info(const MapJson& item);

}  // namespace find_usb_device_info
