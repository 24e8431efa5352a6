/*
 * Runs system_profiler for the card readers first and for the USB host only when no card item
 * names the disk. card_usb_info and usb_device_info work on parsed profiles alone, while
 * collect_usb_info runs the commands, fixes their order and writes the report. A card ends the
 * search early, because it also changes the SMART parts of the report, which the USB path leaves
 * alone. The disk's media name must already be in `disk_info` for the USB search to use it.
 */
#include "forensic/usb_info.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "forensic/find_usb_device_info.hpp"
#include "forensic/fragments.hpp"
#include "forensic/smart_info.hpp"

namespace forensic {
namespace {

// Manufacturer ids as the profile prints them: decimal without leading zeros, or "0x"
// and lower-case hex digits; compared whole.
constexpr auto SD_MANUFACTURERS = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"1", "Panasonic"}, {"0x1", "Panasonic"}, {"0x01", "Panasonic"},
    {"2", "Toshiba"}, {"0x2", "Toshiba"}, {"0x02", "Toshiba"},
    {"3", "SanDisk"}, {"0x3", "SanDisk"}, {"0x03", "SanDisk"},
    {"27", "Samsung"}, {"0x1b", "Samsung"},
    {"29", "AData"}, {"0x1d", "AData"},
    {"39", "Phison"}, {"0x27", "Phison"},
    {"40", "Lexar"}, {"0x28", "Lexar"},
    {"49", "Silicon Power"}, {"0x31", "Silicon Power"},
    {"65", "Kingston"}, {"0x41", "Kingston"},
    {"69", "TeamGroup"}, {"0x45", "TeamGroup"},
    {"116", "Transcend"}, {"0x74", "Transcend"},
    {"118", "Patriot"}, {"0x76", "Patriot"},
    {"130", "Sony"}, {"0x82", "Sony"},
    {"156", "Angelbird"}, {"0x9c", "Angelbird"},
    {"159", "Teclast"}, {"0x9f", "Teclast"},
});

// Card item member -> `usb_info` key, copied when the member is a text.
constexpr std::pair<const char*, const char*> CARD_MEMBERS[] = {
    {"_name", "product_name"},
    {"spcardreader_card_productname", "card_model"},
    {"spcardreader_card_manufacturer-id", "manufacturer_id"},
    {"spcardreader_card_serialnumber", "serial_number"},
    {"spcardreader_card_manufacturing_date", "manufacturing_date"},
    {"spcardreader_card_productrevision", "device_version"},
    {"spcardreader_card_specversion", "sd_spec_version"},
    {"size", "capacity"},
    {"smart_status", "smart_status"},
};

// Returns a pointer into `object`, valid only as long as that is. A non-object, an absent key and
// a non-array all give null, so callers skip odd shapes without an exception.
const MapJson* array_member(const MapJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto at = object.find(key);
  return at != object.end() && at->is_array() ? &*at : nullptr;
}

// A card names the disk when its BSD name is the disk, when the disk is a slice of the
// name, or when the name is a slice of the disk once "s1" and "s2" are taken out of it
// (a no-op for a whole-disk identifier). Slices only at a slice boundary: the card of
// disk1 is not disk12's.
bool card_names_disk(std::string_view bsd_name, std::string_view disk_id) {
  if (bsd_name == disk_id) return true;
  // Here the card's name is the wider one: card disk4 matches the disk identifier disk4s1.
  if (is_disk_or_slice(bsd_name, disk_id)) return true;
  std::string whole(disk_id);
  // Each removal shortens the text, so the loop ends. For disk4s2 this leaves disk4, and a card
  // named disk4s1 then matches as its slice; the "s" in "disk" is followed by "k" and stays.
  for (std::string_view piece : {"s1", "s2"})
    for (size_t at; (at = whole.find(piece)) != std::string::npos;) whole.erase(at, piece.size());
  return is_disk_or_slice(whole, bsd_name);
}

MapJson card_form(const MapJson& reader, const MapJson& item) {
  MapJson info = MapJson::object();
  for (const auto& [member, key] : CARD_MEMBERS)
    if (const std::string* value = text_member(item, member)) info[key] = *value;
  // The raw id is already stored under "manufacturer_id", so an id the table does not know still
  // appears in the report, only without a name.
  if (const std::string* id = text_member(item, "spcardreader_card_manufacturer-id"))
    if (auto name = sd_manufacturer(*id)) info["manufacturer"] = std::string(*name);
  // These two come from the reader around the card, not from the card item. Unlike the card's
  // members, they are left out when empty.
  for (const auto& [member, key] : {std::pair{"spcardreader_link-speed", "reader_link_speed"},
                                    std::pair{"spcardreader_vendor-id", "reader_vendor_id"}})
    if (const std::string* value = text_member(reader, member); value && !value->empty()) info[key] = *value;
  info["hardware_type"] = "SD Card";
  return info;
}

}  // namespace

std::optional<std::string_view> sd_manufacturer(std::string_view manufacturer_id) {
  for (const auto& [id, name] : SD_MANUFACTURERS)
    if (id == manufacturer_id) return name;
  return std::nullopt;
}

std::optional<MapJson> card_usb_info(const MapJson& profile, std::string_view disk_id) {
  const MapJson* readers = array_member(profile, "SPCardReaderDataType");
  if (!readers) return std::nullopt;
  for (const MapJson& reader : *readers) {
    const MapJson* items = array_member(reader, "_items");
    if (!items) continue;
    for (const MapJson& item : *items) {
      const std::string* bsd_name = text_member(item, "bsd_name");
      // The first matching item in profile order wins; its reader is passed along for the link
      // speed and vendor id.
      if (bsd_name && card_names_disk(*bsd_name, disk_id)) return card_form(reader, item);
    }
  }
  return std::nullopt;
}

// One search fills both results: `found` for the device matched by name and `bridges` for the
// fallback. A match makes the bridges irrelevant, however many were collected.
std::optional<MapJson> usb_device_info(const MapJson& profile, std::string_view media_name) {
  std::optional<MapJson> found;
  std::vector<MapJson> bridges;
  if (profile.is_object())
    if (auto items = profile.find("SPUSBHostDataType"); items != profile.end())
      find_usb_device_info::search_devices(*items, media_name, found, bridges);
  if (found) return found;
  if (bridges.empty()) return std::nullopt;
  MapJson bridge = std::move(bridges.front());
  bridge["note"] = "USB-SATA Bridge Controller";
  return bridge;
}

Status collect_usb_info(Analysis& analysis) {
  MapJson& report = analysis.report;
  std::string media_name;
  // Without a text here the name stays empty and the USB search still runs.
  if (auto info = report.find("disk_info"); info != report.end())
    if (const std::string* name = text_member(*info, "media_name")) media_name = *name;

  // A profile that could not be read skips the card step and falls through to the USB query, just
  // as a profile without a matching card does.
  if (auto profile = user_json("system_profiler SPCardReaderDataType -json 2>/dev/null")) {
    if (auto card = card_usb_info(*profile, analysis.disk_id)) {
      // Must come before the next line, which moves the card's content into the report.
      smart_info::card_step(report, *card);
      report["usb_info"] = std::move(*card);
      // The object check is needed because erasing by key throws on any other JSON type.
      if (auto info = report.find("disk_info"); info != report.end() && info->is_object()) info->erase("smart_status");
      return {};
    }
  }
  if (auto profile = user_json("system_profiler SPUSBHostDataType -json 2>/dev/null"))
    if (auto device = usb_device_info(*profile, media_name)) report["usb_info"] = std::move(*device);
  return {};
}

}  // namespace forensic
