#pragma once
// The few numbers the backend reads out of the diagnostic scripts' status and result
// objects. Everything else in those objects goes to the page untouched.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json.hpp"

namespace diagnostics {

// The member as a 64-bit float when it is a finite JSON number not below zero (a
// negative zero comes back unchanged); 0 for a missing member, any other value, or
// a value that is no object.
double number(const MapJson& value, std::string_view key);

// The member when it is a JSON number written as a non-negative integer within 64
// bits: not 1.0, 1e3, -1, "5" or true.
std::optional<uint64_t> unsigned_member(const MapJson& value, std::string_view key);

}  // namespace diagnostics
