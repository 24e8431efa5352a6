#pragma once
// The report's `smart_info`: what the drive says about its health, in one of two forms.
//
//   card form      from the card reader's profile of an SD card (its "smart_status"),
//                  made early, during the card-reader step
//   smartctl form  from smartctl's record of the disk, made late; it replaces a card
//                  form when both arise
//
// Both are maps (keys in byte order) that leave out what is unknown. Neither step ever
// fails the analysis.
#include <optional>
#include <string>

#include "forensic/analysis.hpp"
#include "json.hpp"
#include "result.hpp"
#include "smart_data.hpp"

namespace smart_info {

// The card form from a card `usb_info` object; none unless its "smart_status" is a text.
std::optional<MapJson> card_form(const MapJson& card_usb_info);

// The smartctl form of a record: display texts for capacity, hours, temperatures,
// percentages and data volumes, the other fields as they are, nulls left out.
MapJson smartctl_form(const smart::SmartData& data);

// The card step: puts the card form as the report's `smart_info`, when there is one.
void card_step(MapJson& report, const MapJson& card_usb_info);

// The smartctl step: reads the disk that `disk_info` names as "parent_disk" (else
// `disk_id`) with smartctl and, when that gives a record, puts its form as the
// report's `smart_info`, replacing a card form.
void smartctl_step(MapJson& report, const std::string& disk_id);

// The smartctl step at its place in the report's order (never fails the analysis).
Status collect_smart_info(forensic::Analysis& analysis);

}  // namespace smart_info
