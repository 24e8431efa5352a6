#pragma once
// The report's `usb_info`: what stands behind the disk on the USB side, read as the user.
//
//   system_profiler SPCardReaderDataType -json   a card in a reader whose "bsd_name" is
//                                                the disk or one of its slices ->
//                                                the card form, "SD Card"; its SMART
//                                                status becomes the card `smart_info`,
//                                                and `disk_info` loses "smart_status"
//   system_profiler SPUSBHostDataType -json      only without a card: the removable
//                                                device named like the disk's media,
//                                                else the first bridge seen, with a
//                                                "note"
//
// A profile that cannot be read or used leaves `usb_info` out; the report goes on.
#include <optional>
#include <string_view>

#include "forensic/analysis.hpp"
#include "json.hpp"

namespace forensic {

// The SD card manufacturer of a card's manufacturer-id text ("3", "0x3", "0x03" …,
// compared whole and case-sensitively); none for an unknown id.
std::optional<std::string_view> sd_manufacturer(std::string_view manufacturer_id);

// The card form of `usb_info` for the disk, from the parsed card-reader profile;
// none when no card item names the disk.
std::optional<MapJson> card_usb_info(const MapJson& card_reader_profile, std::string_view disk_id);

// The USB form of `usb_info`, from the parsed USB host profile: the device whose name
// matches `media_name`, else the first bridge with "note"; none with neither.
std::optional<MapJson> usb_device_info(const MapJson& usb_host_profile, std::string_view media_name);

Status collect_usb_info(Analysis& analysis);

}  // namespace forensic
