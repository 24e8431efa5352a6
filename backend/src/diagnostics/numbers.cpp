#include "numbers.hpp"

#include <cmath>

namespace diagnostics {
namespace {

const MapJson* member(const MapJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

double number(const MapJson& value, std::string_view key) {
  const MapJson* m = member(value, key);
  if (m == nullptr || !m->is_number()) return 0;
  double n = m->get<double>();
  return std::isfinite(n) && !(n < 0) ? n : 0;
}

std::optional<uint64_t> unsigned_member(const MapJson& value, std::string_view key) {
  const MapJson* m = member(value, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  // The parser keeps a non-negative integer unsigned; a value built in code may be signed.
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  int64_t n = m->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace diagnostics
