/*
 * Turns single keys of a command's JSON argument object into typed C++ values or error texts.
 * Args::get checks the key against the declared list, looks it up and hands the value to the
 * convert specialisation for its type; the integer types share one range-checked template. The
 * detail text that convert returns is then wrapped with the key and the command name, so the
 * helpers need to know neither.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <limits>

namespace {

// The kind of a JSON value as the decoder's messages name it. Values themselves are
// never echoed, so a mistyped password cannot end up in an error text.
std::string_view kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind(v), expected);
}

// The JSON library keeps signed and unsigned integers as separate kinds, hence two branches. For
// uint32_t, 4294967295 passes, while 4294967296 and -1 are out of range; 3.0 is a floating point
// value and so a type mismatch, never rounded.
template <class Int>
Result<Int> integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer out of range, expected {}", name));
    return static_cast<Int>(n);
  }
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first; a
  // value above the int64_t maximum would otherwise be misread here.
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (n < 0) return fail(fmt::format("invalid value: integer out of range, expected {}", name));
      if (static_cast<uint64_t>(n) > std::numeric_limits<Int>::max())
        return fail(fmt::format("invalid value: integer out of range, expected {}", name));
    } else {
      if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
        return fail(fmt::format("invalid value: integer out of range, expected {}", name));
    }
    return static_cast<Int>(n);
  }
  return fail(type_mismatch(v, name));
}

// Has no general definition: a type without a specialisation below cannot be built into the
// program.
template <class T>
Result<T> convert(const Json& v);

template <>
Result<std::string> convert(const Json& v) {
  if (!v.is_string()) return fail(type_mismatch(v, "a string"));
  return v.get<std::string>();
}
template <>
Result<bool> convert(const Json& v) {
  if (!v.is_boolean()) return fail(type_mismatch(v, "a boolean"));
  return v.get<bool>();
}
template <>
Result<uint32_t> convert(const Json& v) { return integer<uint32_t>(v, "u32"); }
template <>
Result<uint64_t> convert(const Json& v) { return integer<uint64_t>(v, "u64"); }
template <>
Result<int32_t> convert(const Json& v) { return integer<int32_t>(v, "i32"); }

// Lets Args::get choose at compile time between optional and required handling; inner exists only
// for optionals.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

}  // namespace

// Points into the caller's JSON object without copying. If the arguments are not an object, each
// key counts as missing.
const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::error(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

std::string Args::undeclared() const {
  return fmt::format("argument keys of command `{}` differ from the command table", command_);
}

bool Args::is_declared(std::string_view key) const {
  if (!declared_) return true;
  std::string_view rest = *declared_;
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    // Whole words are compared, so "disk" does not match a declared "diskId". For the last word
    // blank is npos, and substr then returns all that is left.
    if (rest.substr(0, blank) == key) return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}

template <class T>
Result<T> Args::get(std::string_view key) const {
  if (!is_declared(key)) return fail(undeclared());
  const Json* v = find(key);
  if constexpr (is_optional<T>::value) {
    if (!v || v->is_null()) return T{};
    auto value = convert<typename is_optional<T>::inner>(*v);
    if (!value) return fail(error(key, value.error()));
    return T{std::move(*value)};
  } else {
    // Only an absent key ends here. An explicit null for a required key goes on to convert and is
    // reported as a type mismatch.
    if (!v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
    auto value = convert<T>(*v);
    if (!value) return fail(error(key, value.error()));
    return value;
  }
}

// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations. Another argument type needs a line here as well as a convert specialisation.
template Result<std::string> Args::get(std::string_view) const;
template Result<bool> Args::get(std::string_view) const;
template Result<uint32_t> Args::get(std::string_view) const;
template Result<uint64_t> Args::get(std::string_view) const;
template Result<int32_t> Args::get(std::string_view) const;
template Result<std::optional<std::string>> Args::get(std::string_view) const;
template Result<std::optional<bool>> Args::get(std::string_view) const;
