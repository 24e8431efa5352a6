#pragma once
// One row of a drive's SMART attribute table, as the SMART reader fills it.
#include <cstdint>
#include <optional>
#include <string>

namespace smart {

struct SmartAttribute {
  uint32_t id = 0;
  std::string name;
  std::string value;
  std::optional<std::string> worst;
  std::optional<std::string> threshold;
  std::string raw_value;
  std::string status;  // "warning" or "ok"
  std::optional<std::string> flags;
  std::optional<bool> prefailure;
};

}  // namespace smart
